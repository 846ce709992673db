#!/usr/bin/env python3
# ktape exclusions and pattern matching side by side with GNU tar on the
# same tree: --exclude-vcs, --exclude-backups, the tag and cache-tag
# options, --exclude-vcs-ignores, and the matching options (--anchored,
# --wildcards, --wildcards-match-slash, --ignore-case and their negations)
# for --exclude patterns and for the operands of -t and -x.
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.environ.get("KOVO_TESTS", os.path.dirname(__file__) + "/.."), "lib"))
import ktape_write_testlib as t  # noqa: E402

t.require_peers("tar")
c = t.Checks()
work = t.workdir()
os.chdir(work)

VCS = ["CVS", "RCS", "SCCS", ".git", ".gitignore", ".gitattributes", ".gitmodules", ".arch-ids",
       "{arch}", "=RELEASE-ID", "=meta-update", "=update", ".bzr", ".bzrignore", ".bzrtags", ".hg",
       ".hgignore", ".hgtags", "_darcs", ".svn", ".cvsignore"]
SIGNATURE = b"Signature: 8a477f597d28d172789f06886806bc55\n"


def tree():
    shutil.rmtree("v", ignore_errors=True)
    for n in VCS:
        t.write(f"v/files/{n}", b"f")      # as files
        t.write(f"v/dirs/{n}/inside", b"d")  # as directories
        t.write(f"v/files/x{n}", b"near miss")
    for n in ["a~", "#a#", ".#a", "a.orig", "a~b", "b#"]:
        t.write(f"v/bak/{n}", b"b")
    # Cache directories: a real tag, a tag without the signature, a tag
    # that is a directory, and a user tag.
    t.write("v/cache/CACHEDIR.TAG", SIGNATURE + b"# made by a test\n")
    t.write("v/cache/f", b"c")
    t.write("v/cache/in/g", b"c")
    t.write("v/nosig/CACHEDIR.TAG", b"Signature: 0000\n")
    t.write("v/nosig/f", b"n")
    t.write("v/tagdir/CACHEDIR.TAG/x", SIGNATURE)
    t.write("v/tagged/TAG", b"")
    t.write("v/tagged/f", b"t")
    t.write("v/tagged/in/TAG", b"")
    t.write("v/tagged/in/g", b"t")
    # Ignore files.
    t.write("v/g/.gitignore", b"*.o\n# comment\n\nbuild\n/top\n")  # GNU tar: /top matches nothing
    t.write("v/g/a.o", b"")
    t.write("v/g/top", b"")
    t.write("v/g/s/top", b"")
    t.write("v/g/s/b.o", b"")
    t.write("v/g/s/t/c.o", b"")
    t.write("v/g/build/x", b"")
    t.write("v/g/s/build/x", b"")
    t.write("v/g/keep", b"")
    t.write("v/g/s/.bzrignore", b"keep\n")
    t.write("v/g/s/keep", b"")
    t.write("v/g/h/.hgignore", b"x\\.h$\nsyntax: glob\n*.hh\n")
    t.write("v/g/h/x.h", b"")
    t.write("v/g/h/y.hh", b"")
    t.write("v/g/h/yh", b"")
    t.write("v/g/c/.cvsignore", b"k*\n")
    t.write("v/g/c/kk", b"")


def names(archive):
    return sorted(t.tar_names(archive))


def both_create(*opts, root="v"):
    """Runs GNU tar and ktape with the same options; the two name lists."""
    st, _, err = t.run(["tar", "-cf", "gnu.tar", *opts, root])
    c.equal((st, err), (0, ""), f"GNU tar {' '.join(opts)}")
    st, _, err = t.ktape("-cf", "k.tar", *opts, root)
    c.equal((st, err), (0, ""), f"ktape {' '.join(opts)}")
    return names("gnu.tar"), names("k.tar")


tree()

c.group = "fixed lists"
for opts in [("--exclude-vcs",), ("--exclude-backups",), ("--exclude-vcs", "--exclude-backups")]:
    gnu, ours = both_create(*opts)
    c.equal(ours, gnu, f"{' '.join(opts)}: same names as GNU tar")
gnu, ours = both_create("--exclude-vcs")
c.check("v/files/x.git" in ours and "v/files/.git" not in ours and "v/dirs/.svn/inside" not in ours,
        "--exclude-vcs takes whole names only, files and directories")

c.group = "tags"
for opts in [("--exclude-caches",), ("--exclude-caches-under",), ("--exclude-caches-all",),
             ("--exclude-tag=TAG",), ("--exclude-tag-under=TAG",), ("--exclude-tag-all=TAG",),
             ("--exclude-tag", "TAG", "--exclude-caches-all")]:
    gnu, ours = both_create(*opts)
    c.equal(ours, gnu, f"{' '.join(opts)}: same names as GNU tar")
_, ours = both_create("--exclude-caches")
c.check("v/cache/CACHEDIR.TAG" in ours and "v/cache/f" not in ours and "v/nosig/f" in ours
        and "v/tagdir/CACHEDIR.TAG/x" in ours,
        "a cache tag needs its signature and must be a file")
# The strongest of two tags in one directory wins.
t.write("v/tagged/ALL", b"")
gnu, ours = both_create("--exclude-tag=TAG", "--exclude-tag-all=ALL")
c.equal((ours, "v/tagged/" in ours), (gnu, False), "-all wins over a weaker tag")
os.unlink("v/tagged/ALL")
st, _, err = t.ktape("-cvf", "k.tar", "--exclude-tag=TAG", "v/tagged")
c.contains(err, "ktape: v/tagged/: contains a cache directory tag TAG; contents not dumped", "-v says so")
st, _, err = t.ktape("-cf", "k.tar", "--exclude-tag=a/b", "v")
c.equal((st, err), (1, "ktape: Invalid tag file name 'a/b'\n"), "a tag name with a slash")

c.group = "--exclude-vcs-ignores"
gnu, ours = both_create("--exclude-vcs-ignores", root="v/g")
# GNU tar also drops .cvsignore itself and everything else in its directory.
c.equal([n for n in ours if not n.startswith("v/g/c/")], [n for n in gnu if not n.startswith("v/g/c/")],
        "git, bzr, hg: same names as GNU tar")
c.equal([n for n in ours if n.startswith("v/g/c/")], ["v/g/c/", "v/g/c/.cvsignore"],
        ".cvsignore: its patterns, in its own directory")

c.group = "--exclude and the matching options"
t.write("m/Dir/a.c", b"")
t.write("m/Dir/sub/b.c", b"")
t.write("m/x[1]", b"")
t.write("m/sub/x", b"")
for opts in [("--exclude=sub",), ("--anchored", "--exclude=sub"), ("--anchored", "--exclude=m/sub"),
             ("--exclude=*.c",), ("--no-wildcards-match-slash", "--exclude=m*c"),
             ("--wildcards-match-slash", "--exclude=m*c"), ("--exclude=dir",),
             ("--ignore-case", "--exclude=dir"), ("--ignore-case", "--no-ignore-case", "--exclude=dir"),
             ("--no-wildcards", "--exclude=x[1]"), ("--exclude=x[1]",),
             ("--no-wildcards", "--wildcards", "--exclude=x[1]"),
             # Positional: the setting holds for the patterns after it.
             ("--exclude=A.C", "--ignore-case", "--exclude=B.C")]:
    gnu, ours = both_create(*opts, root="m")
    c.equal(ours, gnu, f"{' '.join(opts)}: same names as GNU tar")

c.group = "operands of -t and -x"
st, _, _ = t.run(["tar", "-cf", "m.tar", "m"])
for opts in [("--wildcards", "*.c"), ("--wildcards", "m/*.c"),
             ("--wildcards", "--no-wildcards-match-slash", "m/*/*.c"),
             ("--wildcards", "--no-wildcards-match-slash", "*.c"),
             ("--no-anchored", "b.c"), ("--no-anchored", "--wildcards", "*b.c"),
             ("--ignore-case", "m/dir/A.C"), ("--no-wildcards", "m/x[1]"), ("--no-wildcards", "m/*.c"),
             ("m/Dir",), ("--wildcards", "--anchored", "Dir")]:
    g = t.run(["tar", "-tf", "m.tar", *opts])
    k = t.ktape("-tf", "m.tar", *opts)
    # GNU tar ends with status 2 where ktape ends with 1.
    c.equal((k[0] != 0, sorted(k[1].decode().split())), (g[0] != 0, sorted(g[1].decode().split())),
            f"-t {' '.join(opts)}: same outcome and names as GNU tar")
# Without --wildcards an operand is still a pattern, as it always was for
# ktape (GNU tar takes it literally).
st, out, _ = t.ktape("-tf", "m.tar", "m/*/a.c")
c.equal((st, out), (0, b"m/Dir/a.c\n"), "operands are patterns by default")
os.makedirs("x", exist_ok=True)
st, _, err = t.ktape("-xf", "../m.tar", "--no-wildcards", "m/x[1]", cwd="x")
c.equal((st, err, os.listdir("x/m")), (0, "", ["x[1]"]), "-x --no-wildcards extracts the literal name")
shutil.rmtree("x")
os.makedirs("x")
st, _, err = t.ktape("-xf", "../m.tar", "--exclude-vcs", "--exclude=sub", "--ignore-case", "--exclude=*.C",
                     cwd="x")
c.equal((st, sorted(os.path.join(d, f)[2:] for d, _, fs in os.walk("x") for f in fs)), (0, ["m/x[1]"]),
        "exclusions while extracting")

shutil.rmtree(work)
c.finish()
