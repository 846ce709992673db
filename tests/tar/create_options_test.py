#!/usr/bin/env python3
# ktape -c options and operands, checked through GNU tar's view of the
# result: -C between operands, -T name files with -C lines and --null,
# --exclude/--include/-X, the --newer options, @archive inclusion, -n, the
# symbolic-link modes, -s, -b, --totals, -l, -w, and the refusals.
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.environ.get("KOVO_TESTS", os.path.dirname(__file__) + "/.."), "lib"))
import ktape_write_testlib as t  # noqa: E402

t.require_peers("tar", "gzip")
c = t.Checks()
work = t.workdir()
os.chdir(work)

SEC = 10**9
T0 = 1_500_000_000


def tree():
    """d/{a,b.o,c.txt,sub/{x,y.o}}, e/{f}, a link pair and links."""
    shutil.rmtree("d", ignore_errors=True)
    shutil.rmtree("e", ignore_errors=True)
    for p, sec in [("d/a", T0), ("d/b.o", T0), ("d/c.txt", T0 + 100), ("d/sub/x", T0 + 200),
                   ("d/sub/y.o", T0), ("e/f", T0 + 300)]:
        t.write(p, p.encode() + b"\n", mtime=sec * SEC)
    os.symlink("a", "d/lnk")
    os.utime("d/lnk", ns=(T0 * SEC, T0 * SEC), follow_symlinks=False)
    t.set_dir_times("d", T0 * SEC)
    t.set_dir_times("e", T0 * SEC)


def names(archive="out.tar"):
    return t.tar_names(archive)


tree()

# ---- operands and -C ----
c.group = "-C between operands"
os.makedirs("other/deeper", exist_ok=True)
t.write("other/o1", b"o1")
t.write("other/deeper/o2", b"o2")
st, _, err = t.ktape("-cf", "out.tar", "d/a", "-C", "other", "o1", "-C", "deeper", "o2",
                      f"-C{work}/d", "sub/x")
c.equal((st, err), (0, ""), "status")
c.equal(names(), ["d/a", "o1", "o2", "sub/x"],
        "relative -C are relative to the last; -Cdir form")
st, _, err = t.ktape("-cf", f"{work}/abs.tar", "-C", f"{work}/other", "o1", cwd="/")
c.equal((st, names(f"{work}/abs.tar")), (0, ["o1"]), "-C with an absolute directory")

st, _, err = t.ktape("-cf", "out.tar", "d/a", "-C")
c.equal(st, 1, "-C as the last operand fails")
c.contains(err, "ktape: Missing argument for -C\n", "its message")

c.group = "no operands"
st, _, err = t.ktape("-cf", "out.tar")
c.equal((st, err), (1, "ktape: no files or directories specified\n"), "create without operands")
t.write("empty.list", b"")
st, _, err = t.ktape("-cf", "out.tar", "-T", "empty.list")
c.equal((st, err, names()), (0, "", []), "-T with an empty list makes an empty archive")
c.equal(open("out.tar", "rb").read(), bytes(1024), "an empty archive is the end marker alone")

# ---- -T name files ----
c.group = "-T"
t.write("names.list", b"d/a\n-C\nd\nsub\n-C\nsub\nx\n")
st, _, err = t.ktape("-cf", f"{work}/out.tar", "-T", "names.list")
c.equal((st, err), (0, ""), "status")
# "-C d" then "-C sub" accumulate: x is taken from d/sub.
c.equal(sorted(names()), ["d/a", "sub/", "sub/x", "sub/y.o", "x"], "names and -C lines")
t.write("names.list", b"d/a\n-C\n")
st, _, err = t.ktape("-cf", "out.tar", "-T", "names.list")
c.equal(st, 1, "list ending after -C fails")
c.contains(err, "Unexpected end of filename list; directory expected after -C", "its message")

# --null: names end at NUL bytes and may hold newlines; "-C" is then just a name.
t.write("d2/line\nbreak", b"nl")
t.write("nul.list", b"d2/line\nbreak\0d/a\0")
st, _, err = t.ktape("-cf", "out.tar", "--null", "-T", "nul.list")
c.equal((st, err), (0, ""), "--null status")
c.equal(names(), ["d2/line\\nbreak", "d/a"], "--null names (GNU tar shows the newline escaped)")
t.write("nul.list", b"-C\0d\0")
st, _, err = t.ktape("-cf", "out.tar", "--null", "-T", "nul.list")
c.equal(st, 1, "with --null, -C is an ordinary (missing) name")
c.contains(err, "-C: Cannot stat", "its message")

t.write("stdin.list", b"")
st, _, err = t.ktape("-cf", "out.tar", "-T", "-", input=b"d/a\ne/f\n")
c.equal((st, names()), (0, ["d/a", "e/f"]), "-T - reads names from standard input")

# ---- patterns ----
c.group = "patterns"
t.write("excl.list", b"*.txt\nsub\n")
CASES = [
    (["--exclude", "*.o"], ["d/", "d/a", "d/c.txt", "d/lnk", "d/sub/", "d/sub/x"]),
    (["--exclude", "sub"], ["d/", "d/a", "d/b.o", "d/c.txt", "d/lnk"]),
    (["-X", "excl.list"], ["d/", "d/a", "d/b.o", "d/lnk"]),
    (["--include", "d", "--exclude", "*.o"], ["d/", "d/a", "d/c.txt", "d/lnk", "d/sub/", "d/sub/x"]),
    (["--include", "nothing"], []),
]
for opts, want in CASES:
    st, _, err = t.ktape("-cf", "out.tar", *opts, "d")
    c.equal((st, sorted(names())), (0, sorted(want)), f"{opts}")

# ---- --newer ----
c.group = "--newer"
t.write("ref", b"", mtime=(T0 + 150) * SEC)
CASES = [
    (["--newer-mtime-than", "ref"], ["d/sub/x", "e/f"]),
    (["--newer-mtime", "2017-07-14 02:42:30 UTC"], ["d/sub/x", "e/f"]),
]
for opts, want in CASES:
    st, _, err = t.ktape("-cf", "out.tar", *opts, "d", "e")
    c.equal((st, err), (0, ""), f"{opts} status")
    # Old directories are not archived, but the walk still looks inside.
    c.equal(sorted(names()), want, f"{opts}: only newer files, found inside old directories")
# Change times cannot be set back: ref was made after the tree, and
# changing a file's mode moves its change time past ref's.
st, _, _ = t.ktape("-cf", "out.tar", "--newer-than", "ref", "d/a", "d/c.txt")
c.equal(names(), [], "--newer-than: nothing changed since ref")
os.chmod("d/c.txt", 0o600)
st, _, _ = t.ktape("-cf", "out.tar", "--newer-than", "ref", "d/a", "d/c.txt")
c.equal(names(), ["d/c.txt"], "--newer-than: the file changed after ref")
st, _, _ = t.ktape("-cf", "out.tar", "--newer", "2001-01-01", "d/a")
c.equal(names(), ["d/a"], "--newer a past date takes the file")
st, _, _ = t.ktape("-cf", "out.tar", "--newer-ctime", "tomorrow", "d/a")
c.equal(names(), [], "--newer-ctime a future date takes nothing")
st, _, err = t.ktape("-cf", "out.tar", "--newer-mtime-than", "no-such-ref", "d")
c.equal((st, err), (1, "ktape: Can't open file no-such-ref\n"), "a missing reference file")

# ---- @archive ----
c.group = "@archive"
subprocess.run(["tar", "-cf", "gnu.tar", "--format=gnu", "e", "d/sub"], check=True)
subprocess.run(["tar", "-czf", "gnu.tgz", "e/f"], check=True)
st, _, err = t.ktape("-cf", "out.tar", "d/a", "@gnu.tar", "d/c.txt")
c.equal((st, err), (0, ""), "status")
c.equal(names(), ["d/a", "e/", "e/f", "d/sub/", "d/sub/x", "d/sub/y.o", "d/c.txt"], "members copied in place")
out = t.workdir()
subprocess.run(["tar", "-xf", "out.tar", "-C", out], check=True)
c.equal(open(f"{out}/d/sub/x", "rb").read(), b"d/sub/x\n", "copied data")
shutil.rmtree(out)
if t.ktape("-tf", "gnu.tgz")[0] == 0:
    st, _, err = t.ktape("-cf", "outz.tar", "@gnu.tgz")
    c.equal((st, err, names("outz.tar")), (0, "", ["e/f"]), "a compressed archive is copied too")
else:
    print("note: gzip reading not built yet; @archive.tgz not tried", file=sys.stderr)
st, _, err = t.ktape("-cf", "out.tar", "--exclude", "*.o", "@-", input=open("gnu.tar", "rb").read())
c.equal((st, names()), (0, ["e/", "e/f", "d/sub/", "d/sub/x"]), "@- reads standard input; excludes apply")
st, _, err = t.ktape("-cf", "out.tar", "--newer-mtime-than", "ref", "@gnu.tar")
c.equal(names(), ["e/f", "d/sub/x"], "--newer applies to copied members")

st, _, err = t.ktape("-cf", "out.tar", "@missing.tar", "d/a")
c.equal(st, 1, "a missing archive fails the run")
c.contains(err, "missing.tar", "and is named")
c.equal(names(), ["d/a"], "the operands after it are still written")

# A copy that meets damage stops with a warning and status 1, keeping what came before.
data = open("gnu.tar", "rb").read()
t.write("cut.tar", data[:512 * 3 + 100])
st, _, err = t.ktape("-cf", "out.tar", "@cut.tar", "d/a")
c.equal(st, 1, "a truncated archive fails the run")
c.check(err.startswith("ktape: ") and "Error exit delayed" in err, f"with a warning: {err}")
got = names()
c.check(got[:2] == ["e/", "e/f"] and got[-1] == "d/a", f"members before the damage and later operands: {got}")

# ---- the archive itself ----
c.group = "archive itself"
os.makedirs("self", exist_ok=True)
t.write("self/keep", b"k")
st, _, err = t.ktape("-cf", "a.tar", ".", cwd="self")
c.equal(st, 1, "status")
c.contains(err, "ktape: ./a.tar: Can't add archive to itself\n", "message")
c.equal(sorted(t.tar_names("self/a.tar")), ["./", "./keep"], "everything else is archived")

# ---- -n, links, -s, -b, --totals, -l, -w, stdout ----
c.group = "more options"
st, _, _ = t.ktape("-cnf", "out.tar", "d")
c.equal(names(), ["d/"], "-n adds only the directory")
for opt, want_type in [("-h", "-"), ("-L", "-"), ("-H", "-")]:
    st, out, _ = t.run([t.KTAPE, "-cf", "-", opt, "d/lnk"])
    st2, listing, _ = t.run(["tar", "-tvf", "-"], input=out)
    c.equal(listing.decode()[:1], want_type, f"{opt}: a link operand is archived as its file")
os.symlink("d", "dlink")
st, out, _ = t.run([t.KTAPE, "-cf", "-", "-H", "dlink"])
listing = t.run(["tar", "-tvf", "-"], input=out)[1].decode().splitlines()
c.check(listing[0].startswith("d") and any(l.startswith("l") and "dlink/lnk -> a" in l for l in listing),
        f"-H follows the operand only, not links inside: {listing}")
st, out, _ = t.run([t.KTAPE, "-cf", "-", "dlink"])
c.equal(t.run(["tar", "-tvf", "-"], input=out)[1].decode()[:1], "l", "without -H/-L a link is a link")

st, _, err = t.ktape("-cf", "out.tar", "-s", ",^d/,renamed/,", "d/a", "d/sub")
c.equal(sorted(names()), ["renamed/a", "renamed/sub/", "renamed/sub/x", "renamed/sub/y.o"], "-s renames")

st, _, _ = t.ktape("-cf", "out.tar", "-b", "20", "d/a")
c.equal(os.path.getsize("out.tar") % 10240, 0, "-b 20 ends the archive on a 10240-byte block")
st, _, _ = t.ktape("-cf", "out.tar", "-b", "1", "d/a")
c.equal(os.path.getsize("out.tar"), 512 * 4, "-b 1: header, data block, end marker")
st, _, err = t.ktape("-cf", "out.tar", "--totals", "d")
c.equal(err, f"Total bytes written: {os.path.getsize('out.tar')}\n", "--totals counts the bytes out")

t.write("l/one", b"1")
os.link("l/one", "l/two")
os.link("l/one", "l/three")
st, _, err = t.ktape("-cf", "out.tar", "-l", "l/one")
c.equal((st, err), (0, "ktape: Missing links to l/one\n"), "-l reports links left out")
st, _, err = t.ktape("-cf", "out.tar", "--check-links", "l")
c.equal((st, err), (0, ""), "-l is quiet when all links are archived")

st, out, err = t.run([t.KTAPE, "-cf", "-", "d/a"])
c.equal((st, t.run(["tar", "-tf", "-"], input=out)[1].decode().split()), (0, ["d/a"]),
        "-f - writes standard output")
c.equal(len(out) % 10240, 0, "standard output gets whole blocks")

st, _, err = t.ktape("-cvf", "out.tar", "d/a", "e")
c.equal(err, "a d/a\na e\na e/f\n", "-v lists what is added")

asked = []
st, msgs = t.ktape_prompted(["-cwf", "out.tar", "d"], work,
                            lambda name, p: asked.append(name) or name != "d/sub")
c.equal(st, 0, "-w status")
c.check("d/sub" in asked and "d/sub/x" not in asked, f"-w asks for each name, not inside refused dirs: {asked}")
c.equal(sorted(names()), ["d/", "d/a", "d/b.o", "d/c.txt", "d/lnk"], "-w keeps what was accepted")

# --nodump leaves out files and directories flagged with chattr +d.
t.write("nd/keep", b"k")
t.write("nd/skip", b"s")
t.write("nd/skipdir/inner", b"i")
if shutil.which("chattr") and t.run(["chattr", "+d", "nd/skip", "nd/skipdir"])[0] == 0:
    st, _, _ = t.ktape("-cf", "out.tar", "--nodump", "nd")
    c.equal((st, sorted(names())), (0, ["nd/", "nd/keep"]), "--nodump skips flagged files and what they hold")
    st, _, _ = t.ktape("-cf", "out.tar", "nd")
    c.equal(len(names()), 5, "without --nodump the flag is ignored")
else:
    print("note: this file system keeps no no-dump flag; --nodump not tried", file=sys.stderr)

# ---- refusals ----
c.group = "refusals"
usage = ("Usage:\n  List:    ktape -tf <archive-filename>\n  Extract: ktape -xf <archive-filename>\n"
         "  Create:  ktape -cf <archive-filename> [filenames...]\n  Help:    ktape --help\n")
st, _, err = t.ktape("-cf", "out.tar", "--format", "bogus", "d")
c.equal((st, err), (1, "Can't use format bogus: No such format 'bogus'\n" + usage), "unknown format")
st, _, err = t.ktape("-cf", "no/such/dir/out.tar", "d")
c.equal(st, 1, "an archive that cannot be created")
c.contains(err, "Failed to open 'no/such/dir/out.tar'", "its message")

shutil.rmtree(work, ignore_errors=True)
c.finish()
