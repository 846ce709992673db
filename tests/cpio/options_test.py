"""kcopy's GNU cpio options beside GNU cpio on the same tree and archives:
-A/--append, --to-stdout, -D/--directory, --reproducible,
--renumber-inodes and --ignore-devno (the inode and device fields
themselves), --nonmatching and --pattern-file, --absolute-filenames,
--sparse, and -r/--rename without a terminal."""

import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kcopytest import *  # noqa: E402,F401,F403

need_peer("cpio", "setsid")

work = tmpdir()
os.chdir(work)
names = make_tree(os.path.join(work, "src"))
name_list = ("\n".join(names) + "\n").encode()


def gnu(args, **kw):
    return run(["cpio", "--quiet"] + args, **kw)


def newc_members(data):
    """(name, ino, nlink, devmajor, devminor, size, data) of each newc member."""
    out, p = [], 0
    while True:
        h = data[p:p + 110]
        f = [int(h[6 + 8 * i:14 + 8 * i], 16) for i in range(13)]
        name = data[p + 110:p + 110 + f[11] - 1].decode()
        p = (p + 110 + f[11] + 3) & ~3
        body = data[p:p + f[6]]
        p = (p + f[6] + 3) & ~3
        if name == "TRAILER!!!":
            return out
        out.append((name, f[0], f[4], f[7], f[8], f[6], body))


def listing(archive):
    """GNU cpio's long listing, sorted; the size of a multiply-linked file
    shows on the link that carries the data, which follows the writer's
    order, so it is left out of those lines."""
    rc, o, e = gnu(["-itv", "-F", archive])
    check_eq(rc, 0, "GNU cpio lists %s: %r" % (archive, e))
    lines = []
    for line in o.decode().splitlines():
        f = line.split()
        if f[1] != "1" and f[0].startswith("-"):
            f[4] = "-"
        lines.append(" ".join(f))
    return sorted(lines)


# --reproducible, --renumber-inodes, --ignore-devno: the same inode and
# device fields as GNU cpio, in newc.
for opts in (["--reproducible"], ["--renumber-inodes"], ["--ignore-devno"]):
    _, g, _ = gnu(["-o", "-H", "newc"] + opts, input=name_list)
    rc, k, e = kcopy(["-o", "-H", "newc", "--quiet"] + opts, input=name_list)
    check_eq((rc, e), (0, b""), "kcopy %s" % opts)
    gm, km = newc_members(g), newc_members(k)
    if opts == ["--ignore-devno"]:
        check_eq([m[3:5] for m in km], [(0, 0)] * len(km), "%s: device 0" % opts)
        check_eq([m[3:5] for m in km], [m[3:5] for m in gm], "%s: as GNU cpio" % opts)
    else:
        # Which link of a file carries its data (and so comes last) follows
        # each program's order; the numbers given to each name do not.
        check_eq(sorted((m[0], m[1], m[2]) for m in km), sorted((m[0], m[1], m[2]) for m in gm),
                 "%s: names, inodes and link counts as GNU cpio" % opts)
    # Each archive extracts with GNU cpio (links still links).
    out = os.path.join(work, "x" + opts[0])
    os.mkdir(out)
    rc, _, e = gnu(["-idm"], input=k, cwd=out)
    check_eq(rc, 0, "GNU cpio extracts kcopy %s: %r" % (opts, e))
    st = os.stat(os.path.join(out, "src", "linked"))
    check_eq(st.st_nlink, 3, "%s: the links are kept" % opts)
# Two runs on copies of the tree give the same bytes.
# (cp -a keeps the hard links, which copytree would break apart.)
run(["cp", "-a", "src", "src2"])
_, a, _ = kcopy(["-o", "-H", "newc", "--reproducible", "--quiet"], input=name_list)
os.rename("src", "src-orig")
os.rename("src2", "src")
_, b, _ = kcopy(["-o", "-H", "newc", "--reproducible", "--quiet"], input=name_list)
os.rename("src", "src2")
os.rename("src-orig", "src")
check_eq(newc_members(a) == newc_members(b), True, "--reproducible: a copy of the tree gives the same members")

# -A: appending to odc and newc archives, as GNU cpio appends.
first = ("\n".join(n for n in names if "dir" not in n) + "\n").encode()
second = ("\n".join(n for n in names if "dir" in n) + "\n").encode()
for fmt in ("odc", "newc"):
    for who, prog in (("gnu", gnu), ("k", lambda args, **kw: kcopy(["--quiet"] + args, **kw))):
        path = os.path.join(work, "%s-%s.cpio" % (who, fmt))
        rc, _, e = prog(["-o", "-H", fmt, "-O", path], input=first)
        check_eq(rc, 0, "%s %s create: %r" % (who, fmt, e))
        rc, _, e = prog(["-o", "-A", "-H", fmt, "-O", path], input=second)
        check_eq(rc, 0, "%s %s append: %r" % (who, fmt, e))
    check_eq(listing("k-%s.cpio" % fmt), listing("gnu-%s.cpio" % fmt), "-A %s: GNU cpio lists the same" % fmt)
    # Without -H the archive's format is kept; another format is refused.
    rc, _, e = kcopy(["-o", "-A", "--quiet", "-O", "k-%s.cpio" % fmt], input=b"src/a.txt\n")
    check_eq((rc, e), (0, b""), "-A %s without -H" % fmt)
    other = "newc" if fmt == "odc" else "odc"
    before = open("k-%s.cpio" % fmt, "rb").read()
    rc, _, e = kcopy(["-o", "-A", "-H", other, "-O", "k-%s.cpio" % fmt], input=b"src/a.txt\n")
    check(rc == 1 and b"not " + other.encode() in e, "-A refuses %s over %s: %r" % (other, fmt, e))
    check_eq(open("k-%s.cpio" % fmt, "rb").read(), before, "a refused -A leaves the archive alone")
with open("not-cpio", "wb") as f:
    f.write(b"just text\n" * 100)
rc, _, e = kcopy(["-o", "-A", "-O", "not-cpio"], input=b"src/a.txt\n")
check(rc == 1, "-A on something that is no archive fails: %r" % e)

# -H bin: the old binary format, which GNU cpio lists and extracts like
# its own; what 16 bits cannot hold is refused by name.
rc, k, e = kcopy(["-o", "-H", "bin", "--quiet"], input=name_list)
check_eq((rc, e), (0, b""), "-H bin")
_, g, _ = gnu(["-o", "-H", "bin"], input=name_list)
with open("k.bin", "wb") as f:
    f.write(k)
with open("g.bin", "wb") as f:
    f.write(g)
check_eq(listing("k.bin"), listing("g.bin"), "-H bin: GNU cpio lists the same")
os.mkdir("bin-out")
rc, _, e = gnu(["-idm"], input=k, cwd="bin-out")
check_eq(rc, 0, "GNU cpio extracts -H bin: %r" % e)
check_eq(snapshot("bin-out/src", times=False), snapshot("src", times=False), "-H bin round trip")
rc, _, e = kcopy(["-o", "-H", "bin", "-R", "70000:0"], input=b"src/a.txt\n")
check(rc == 1 and b"User ID too large for the binary cpio format" in e, "-H bin refuses a large uid: %r" % e)

# An archive GNU cpio wrote, for the copy-in options.
_, arch, _ = gnu(["-o", "-H", "newc"], input=name_list)
with open("g.cpio", "wb") as f:
    f.write(arch)

# --to-stdout: the data of the regular files, in archive order.
rc, g, _ = gnu(["-i", "--to-stdout", "-F", "g.cpio"])
rc2, k, e = kcopy(["-i", "--to-stdout", "--quiet", "-F", "g.cpio"])
check_eq((rc2, k, e), (rc, g, b""), "--to-stdout gives GNU cpio's bytes")
rc, g, _ = gnu(["-i", "--to-stdout", "-F", "g.cpio", "src/dir/*"])
rc2, k, _ = kcopy(["-i", "--to-stdout", "--quiet", "-F", "g.cpio", "src/dir/*"])
check_eq(k, g, "--to-stdout with a pattern")

# -D: the archive is opened where the run started, the members go to DIR.
for who, prog in (("gnu", gnu), ("k", lambda args, **kw: kcopy(["--quiet"] + args, **kw))):
    os.mkdir("D-" + who)
    rc, _, e = prog(["-idm", "-D", "D-" + who, "-F", "g.cpio"])
    check_eq(rc, 0, "%s -D: %r" % (who, e))
# GNU cpio leaves directory times as the extraction made them.
def no_dir_times(snap):
    return {k: {f: v for f, v in d.items() if not (f == "mtime" and d["type"] == 0o040000)}
            for k, d in snap[0].items()}, snap[1]


check_eq(no_dir_times(snapshot("D-k")), no_dir_times(snapshot("D-gnu")), "-D: the same tree as GNU cpio")
os.mkdir("D-out")
rc, o, e = kcopy(["-o", "-H", "newc", "--quiet", "--directory=src", "-F", "D-out/a.cpio"], input=b"a.txt\n")
check_eq((rc, e), (0, b""), "-o -D")
check_eq([m[0] for m in newc_members(open("D-out/a.cpio", "rb").read())], ["a.txt"], "-o -D reads names in DIR")

# --nonmatching and --pattern-file select as -f and -E do, as in GNU cpio.
with open("patterns", "w") as f:
    f.write("src/*.txt\n*link*\n")
for opts in (["--nonmatching", "src/dir*"], ["--pattern-file=patterns"], ["-E", "patterns"],
             ["--nonmatching", "--pattern-file", "patterns"]):
    rc, g, _ = gnu(["-it", "-F", "g.cpio"] + opts)
    rc2, k, e = kcopy(["-it", "--quiet", "-F", "g.cpio"] + opts)
    check_eq(sorted(k.split(b"\n")), sorted(g.split(b"\n")), "%s: the same names as GNU cpio" % opts)

# Patterns selecting some links of a newc file: each name selected gets
# the data, which newc stores with the last link only.
os.makedirs("hl/d")
with open("hl/d/a", "wb") as f:
    f.write(b"shared")
os.link("hl/d/a", "hl/d/b")
os.link("hl/d/a", "hl/d/c")
_, hl, _ = gnu(["-o", "-H", "newc"], input=b"d\nd/a\nd/b\nd/c\n", cwd="hl")
for pattern in ("d/a", "d/b", "d/c", "d/[ab]", "d/[bc]", "d/[ac]", "d/*"):
    trees = []
    for who, prog in (("gnu", gnu), ("k", lambda args, **kw: kcopy(["--quiet"] + args, **kw))):
        out = os.path.join(work, "sel-%s-%s" % (who, pattern.replace("/", "_").replace("*", "S")))
        os.mkdir(out)
        rc, _, e = prog(["-id", pattern], input=hl, cwd=out)
        check_eq((who, rc), (who, 0), "%s selecting %s: %r" % (who, pattern, e))
        files = {}
        for n in sorted(os.listdir(os.path.join(out, "d"))):
            p = os.path.join(out, "d", n)
            files[n] = (open(p, "rb").read(), os.stat(p).st_nlink)
        trees.append(files)
    check_eq(trees[1], trees[0], "selecting %s from newc links: as GNU cpio" % pattern)

# --absolute-filenames keeps a leading "/" (the default removes it).
root = tmpdir()
target = os.path.join(root, "abs", "f")
os.makedirs(os.path.dirname(target))
with open(target, "wb") as f:
    f.write(b"absolute")
_, absarch, _ = gnu(["-o", "-H", "newc"], input=(target + "\n").encode())
os.remove(target)
rc, _, e = kcopy(["-id", "--quiet"], input=absarch, cwd=root)
check(os.path.exists(os.path.join(root, target.lstrip("/"))) and not os.path.exists(target),
      "without --absolute-filenames the name is made relative")
rc, _, e = kcopy(["-id", "--quiet", "--no-absolute-filenames"], input=absarch, cwd=root)
check(not os.path.exists(target), "--no-absolute-filenames keeps it relative")
rc, _, e = kcopy(["-id", "--quiet", "--absolute-filenames"], input=absarch, cwd=root)
check_eq((rc, open(target, "rb").read()), (0, b"absolute"), "--absolute-filenames restores the absolute path")

# --sparse: runs of zeros become holes.
with open("zeros", "wb") as f:
    f.write(b"x" + bytes(4 << 20) + b"y")
_, zarch, _ = gnu(["-o", "-H", "newc"], input=b"zeros\n")
for who, prog in (("gnu", gnu), ("k", lambda args, **kw: kcopy(["--quiet"] + args, **kw))):
    os.mkdir("sp-" + who)
    rc, _, e = prog(["-i", "--sparse"], input=zarch, cwd="sp-" + who)
    check_eq(rc, 0, "%s --sparse: %r" % (who, e))
    p = os.path.join("sp-" + who, "zeros")
    check_eq(open(p, "rb").read(), open("zeros", "rb").read(), "%s --sparse contents" % who)
    check(os.stat(p).st_blocks * 512 < (1 << 20), "%s --sparse leaves holes" % who)

# -r without a terminal stops with an error, as GNU cpio does, and
# restores nothing.
for who, cmd in (("gnu", ["cpio", "-i", "-r", "-F", "../g.cpio"]),
                 ("k", [KCOPY, "-i", "-r", "--rename", "-F", "../g.cpio"])):
    os.mkdir("r-" + who)
    rc, _, e = run(["setsid", "-w"] + cmd, cwd="r-" + who)
    check(rc != 0, "%s -r without a terminal fails" % who)
    if who == "k":
        check(b"/dev/tty" in e, "the message names the terminal: %r" % e)
check_eq(os.listdir("r-k"), [], "nothing restored without answers")

os.chdir("/")
shutil.rmtree(work, ignore_errors=True)
shutil.rmtree(root, ignore_errors=True)
finish()
