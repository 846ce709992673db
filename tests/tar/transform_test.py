#!/usr/bin/env python3
# ktape --transform/--xform beside GNU tar on the same tree: sed expressions
# with their flags (g, a number, i, x, r/s/h and R/S/H), "&", \1..\9 and the
# case conversions, several expressions, the order after -s, extraction,
# --show-transformed-names, and the refusal of bad expressions.
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.environ.get("KOVO_TESTS", os.path.dirname(__file__) + "/.."), "lib"))
import ktape_write_testlib as t  # noqa: E402

t.require_peers("tar", "sed")
c = t.Checks()
work = t.workdir()
os.chdir(work)

t.write("tr/Dir/a.c", b"a")
t.write("tr/Dir/sub/b.c", b"b")
t.write("tr/hard", b"h")
os.symlink("Dir/a.c", "tr/lnk")
os.link("tr/hard", "tr/Dir/zlink")


def listing(archive):
    """Names with their symbolic-link targets, as GNU tar lists them, and
    the pairs of names a hard link joins (which of the two is stored first
    depends on the walk)."""
    st, out, err = t.run(["tar", "-tvf", archive])
    if st != 0:
        return [f"<tar -tvf failed: {err.strip()}>"]
    names, pairs = [], []
    for line in out.decode().splitlines():
        text = " ".join(line.split()[5:])
        if " link to " in text:
            name, target = text.split(" link to ")
            names.append(name)
            pairs.append(sorted([name, target]))
        else:
            names.append(text)
    return sorted(names), sorted(pairs)


c.group = "beside GNU tar"
for expr in [["s/Dir/DIR/"], ["s,a,X,g"], [r"s/\(.*\)\.c$/\1.cc/"], ["s/tr/top/;s/c$/C/"],
             ["s/tr/top/", "--xform=s/c$/C/"], ["s/a/A/S"], ["s/a/A/H"], ["s/a/A/R"], ["s/a/A/h"],
             ["s/a/A/RSh"], [r"s/a/\u&x/gx"], [r"s/D(ir)/\L&\E!\1/x"], ["s/dir/d/i"], ["s/b/\\n/"],
             [r"s/\//-/g"], [r"s/r\(.\)/\U\1/g"]]:
    opts = [f"--transform={expr[0]}", *expr[1:]]
    st, _, err = t.run(["tar", "--sort=name", "-cf", "gnu.tar", *opts, "tr"])
    c.equal((st, err), (0, ""), f"GNU tar {opts}")
    st, _, err = t.ktape("--sort=name", "-cf", "k.tar", *opts, "tr")
    c.equal((st, err), (0, ""), f"ktape {opts}")
    c.equal(listing("k.tar"), listing("gnu.tar"), f"{opts}: same names and targets as GNU tar")

c.group = "where GNU tar goes wrong"
# sed's own results for a number with and without g, where GNU tar 1.34
# repeats text.
# An empty match there makes GNU tar run out of memory.
for expr, name in [("s|/|_|3", "tr/Dir/sub/b.c"), (r"s/[a-z]/\U&/2g", "tr/Dir/a.c"), ("s/x*/-/g", "tr/Dir/a.c"),
                   ("s/[a-z]/&&/3", "tr/lnk")]:
    st, sed_out, _ = t.run(["sed", expr], input=name.encode() + b"\n")
    t.ktape("-cf", "k.tar", "--transform", expr, name)
    c.equal(t.tar_names("k.tar"), [sed_out.decode().strip()], f"{expr} on {name} as sed does it")

c.group = "order, extraction and listing"
st, _, err = t.ktape("-cf", "k.tar", "-s", ",^tr,top,", "--transform=s,^top,new,", "tr/Dir/a.c")
c.equal((st, t.tar_names("k.tar")), (0, ["new/Dir/a.c"]), "--transform applies after -s")
t.run(["tar", "--sort=name", "-cf", "plain.tar", "tr"])
os.makedirs("x")
st, _, err = t.ktape("-xf", "../plain.tar", "--transform=s,^tr/Dir,d,", "--transform=s/a/A/S", cwd="x")
c.equal((st, err), (0, ""), "extract with transforms")
c.equal((sorted(os.listdir("x/d")), os.readlink("x/tr/lnk"), os.stat("x/tr/hArd").st_ino == os.stat("x/d/zlink").st_ino),
        (["A.c", "sub", "zlink"], "Dir/a.c", True), "names, symlink target kept, hard link renamed")
st, out, _ = t.ktape("-tf", "plain.tar", "--transform=s,^tr,T,", "tr/Dir/a.c")
c.equal((st, out), (0, b"tr/Dir/a.c\n"), "-t lists the stored names and matches them")
st, out, _ = t.ktape("-tf", "plain.tar", "--show-transformed-names", "--transform=s,^tr,T,", "tr/Dir/a.c")
g = t.run(["tar", "-tf", "plain.tar", "--show-transformed-names", "--transform=s,^tr,T,", "tr/Dir/a.c"])
c.equal((st, out), (0, g[1]), "--show-transformed-names lists the new names, as GNU tar")
st, _, err = t.ktape("-cf", "k.tar", "--transform=s/.*//", "tr/Dir/a.c", "tr/hard")
c.equal((st, t.tar_names("k.tar")), (0, []), "a name transformed to nothing is left out")

c.group = "bad expressions"
for bad, why in [("x/a/b/", "expected s/REGEX/REPLACEMENT/[FLAGS]"), ("s/a/b", "unterminated expression"),
                 ("s/a/b/q", "unknown flag"), ("s/a/b/0", "a match number must be 1 or more"),
                 (r"s/a/\1/", "reference to a missing sub-expression"), ("s/a/b/;;s/x/y/", "expected"),
                 ("s", "expected"), ("s/\\(/x/", "")]:
    st, _, err = t.ktape("-cf", "k.tar", f"--transform={bad}", "tr")
    c.check(st == 1 and err.startswith(f"ktape: Invalid --transform expression '{bad}': ") and why in err,
            f"{bad!r}: {err!r}")

shutil.rmtree(work)
c.finish()
