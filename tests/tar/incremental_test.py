#!/usr/bin/env python3
# Incremental archives with GNU tar as the peer: ktape -g makes a level-0 and
# a level-1 archive and a snapshot file GNU tar reads; GNU tar -G restores the
# two to the tree as it was at level 1, and so does ktape (-G and -g
# /dev/null), with GNU tar's own archives of both its formats too. The chain
# also goes on across programs on one snapshot file. Hostile directory lists
# remove nothing outside the extraction directory.
import io
import os
import shutil
import subprocess
import sys
import tarfile
import time

sys.path.insert(0, os.path.join(os.environ.get("KOVO_TESTS", os.path.dirname(__file__) + "/.."), "lib"))
import ktape_write_testlib as t  # noqa: E402

t.require_peers("tar")
c = t.Checks()
work = t.workdir()
os.chdir(work)
os.umask(0o022)


def level0_tree():
    shutil.rmtree("t", ignore_errors=True)
    t.write("t/a", b"a\n")
    t.write("t/keep", b"keep\n")
    t.write("t/d/b", b"b\n")
    t.write("t/gone/x", b"x\n")
    t.write("t/gone/deeper/y", b"y\n")
    os.makedirs("t/d/empty")
    os.symlink("a", "t/link")


def level1_changes():
    # The snapshot keeps the start time to the nanosecond; a second apart,
    # every change is after it.
    time.sleep(1.1)
    t.write("t/a", b"a, changed\n")
    shutil.rmtree("t/gone")
    os.unlink("t/keep")
    t.write("t/d/new", b"new\n")
    os.makedirs("t/newdir")
    t.write("t/newdir/n", b"n\n")
    os.unlink("t/link")
    os.symlink("d/b", "t/link")


def restore(extract_cmds, archives, what):
    out = t.workdir()
    for cmd, archive in zip(extract_cmds, archives):
        st, _, err = t.run([*cmd, "-xf", os.path.abspath(archive), "-C", out])
        c.equal((st, t.gnu_tar_complaints(err)), (0, []), f"{what}: {cmd} {archive}")
    t.compare_trees(c, "t", f"{out}/t", what)
    shutil.rmtree(out)


def make_chain(make0, make1):
    for f in ["snap", "l0.tar", "l1.tar"]:
        if os.path.exists(f):
            os.unlink(f)
    level0_tree()
    st, _, err = t.run([*make0, "-g", "snap", "-cf", "l0.tar", "t"])
    c.equal((st, t.gnu_tar_complaints(err)), (0, []), f"{make0}: level 0")
    level1_changes()
    st, _, err = t.run([*make1, "-g", "snap", "-cf", "l1.tar", "t"])
    c.equal((st, t.gnu_tar_complaints(err)), (0, []), f"{make1}: level 1")


KTAPE = [t.KTAPE]
GNU = ["tar"]
GNU_POSIX = ["tar", "--format=posix"]

def dumpdir_lines(out):
    """The directory-list lines of a -tvv listing: "code name", and the
    blank line after each list."""
    lines = out.decode("utf-8", "backslashreplace").splitlines()
    return [line for line in lines if line == "" or (line[1:2] == " " and line[0] in "YNDRTX")]


def same_dumpdir_listing(what):
    """ktape -tvvG and -tvv -g /dev/null show each archive's directory lists
    as GNU tar -tvvG does; without -G or -g, and with -tv, none."""
    for archive in ["l0.tar", "l1.tar"]:
        _, want, _ = t.run(["tar", "-tvvG", "-f", archive])
        c.check(any(line.startswith("D ") or line.startswith("Y ") for line in dumpdir_lines(want)),
                f"{what}: GNU tar lists the directory lists of {archive}")
        for opts in (["-G"], ["-g", "/dev/null"]):
            st, got, err = t.ktape("-tvv", *opts, "-f", archive)
            c.equal((st, dumpdir_lines(got)), (0, dumpdir_lines(want)), f"{what}: ktape -tvv {opts} {archive}")
        for opts in (["-tvv"], ["-tvG"]):
            _, got, _ = t.ktape(*opts, "-f", archive)
            c.equal(dumpdir_lines(got), [], f"{what}: ktape {opts} shows no lists")


# ---- our archives, restored by GNU tar and by ktape ----
c.group = "ktape -g"
make_chain(KTAPE, KTAPE)
head = open("snap", "rb").read().split(b"\n", 1)[0]
gnu_head = subprocess.run(["tar", "--version"], stdout=subprocess.PIPE, text=True).stdout.split()[3]
c.equal(head, f"GNU tar-{gnu_head}-2".encode(), "snapshot header as GNU tar writes it")
c.equal(sorted(t.tar_names("l1.tar")), sorted(["t/", "t/a", "t/d/", "t/d/empty/", "t/d/new", "t/link",
                                               "t/newdir/", "t/newdir/n"]),
        "level 1 holds the directories and what changed")
restore([["tar", "-G"], ["tar", "-G"]], ["l0.tar", "l1.tar"], "GNU tar -G restores")
restore([KTAPE + ["-G"], KTAPE + ["-g", "/dev/null"]], ["l0.tar", "l1.tar"], "ktape restores")
same_dumpdir_listing("ktape -g")
# Without -G or -g nothing is removed.
out = t.workdir()
for archive in ["l0.tar", "l1.tar"]:
    t.ktape("-xf", archive, "-C", out)
c.check(os.path.exists(f"{out}/t/gone/x") and os.path.exists(f"{out}/t/keep"), "plain -x removes nothing")
shutil.rmtree(out)

# --level=0 starts over: everything goes in again.
st, _, _ = t.ktape("-g", "snap", "--level=0", "-cf", "again.tar", "t")
t.ktape("-cf", "full.tar", "t")
c.equal((st, sorted(t.tar_names("again.tar"))), (0, sorted(t.tar_names("full.tar"))),
        "--level=0 stores everything")

# ---- GNU tar's archives, restored by ktape ----
for fmt, make in [("gnu", GNU), ("posix", GNU_POSIX)]:
    c.group = f"GNU tar -g, {fmt} format"
    make_chain(make, make)
    restore([KTAPE + ["-G"], KTAPE + ["-G"]], ["l0.tar", "l1.tar"], "ktape -G restores")
    same_dumpdir_listing(f"GNU tar {fmt}")

# A directory renamed between the levels: GNU tar's list of the parent
# names it as it was and as it is, and its files are not stored again.
c.group = "GNU tar -g, renamed directory"
for f in ["snap", "l0.tar", "l1.tar"]:
    if os.path.exists(f):
        os.unlink(f)
level0_tree()
subprocess.run(["tar", "-g", "snap", "-cf", "l0.tar", "t"], check=True)
time.sleep(1.1)
os.rename("t/d", "t/moved")
subprocess.run(["tar", "-g", "snap", "-cf", "l1.tar", "t"], check=True)
c.check("t/moved/b" not in t.tar_names("l1.tar"), "the moved file is not stored again")
restore([KTAPE + ["-G"], KTAPE + ["-G"]], ["l0.tar", "l1.tar"], "ktape -G restores")
same_dumpdir_listing("renamed directory")

# ---- one snapshot across the two programs ----
c.group = "mixed chain"
for make0, make1 in [(GNU, KTAPE), (KTAPE, GNU)]:
    make_chain(make0, make1)
    restore([["tar", "-G"], ["tar", "-G"]], ["l0.tar", "l1.tar"], f"{make0[0]} then {make1[0]}: GNU tar")
    restore([KTAPE + ["-G"], KTAPE + ["-G"]], ["l0.tar", "l1.tar"], f"{make0[0]} then {make1[0]}: ktape")

# ---- snapshots of the older formats ----
# Format 1 ("GNU tar-VERSION-1", a start time of seconds and nanoseconds,
# lines "[+]MTIME-SEC MTIME-NSEC DEV INO NAME") and format 0 (a start time
# of seconds, lines "[+]DEV INO NAME"), names with backslash escapes, are
# read; the run then writes format 2. (GNU tar 1.34 itself refuses such
# files, so they are built here from the format's description.)
c.group = "old snapshot formats"
for version in (0, 1):
    level0_tree()
    t.write("t/tab\there/old", b"old\n")
    since = int(time.time()) + 1
    time.sleep(1.2)
    t.write("t/a", b"a, changed\n")

    def line(path, nfs=False):
        st = os.stat(path)
        quoted = path.replace("\\", "\\\\").replace("\t", "\\t")
        mtime = f"{int(st.st_mtime)} 0 " if version == 1 else ""
        return f"{'+' if nfs else ''}{mtime}{st.st_dev} {st.st_ino} {quoted}\n"

    # t/gone is not in the snapshot: it is new, and all it holds goes in.
    text = (f"GNU tar-1.20-1\n{since} 0\n" if version == 1 else f"{since}\n") + \
        line("t") + line("t/d", nfs=True) + line("t/d/empty") + line("t/tab\there")
    with open("old.snap", "w") as f:
        f.write(text)
    st, _, err = t.ktape("-g", "old.snap", "-cf", "old.tar", "t")
    c.equal((st, err), (0, ""), f"format {version}: ktape -g reads it")
    c.equal(sorted(t.tar_names("old.tar")),
            sorted(["t/", "t/a", "t/d/", "t/d/empty/", "t/gone/", "t/gone/x", "t/gone/deeper/",
                    "t/gone/deeper/y", "t/tab\\there/"]),  # GNU tar -t shows the tab as \t
            f"format {version}: what changed and what a new directory holds")
    c.equal(open("old.snap", "rb").read().split(b"\n", 1)[0], f"GNU tar-{gnu_head}-2".encode(),
            f"format {version}: replaced by format 2")
    shutil.rmtree("t/tab\there")

# ---- bad snapshot files ----
c.group = "bad snapshot"
for what, data in [("not a snapshot", b"hello\n"), ("format 1 without nanoseconds", b"GNU tar-1.34-1\n123\n"),
                   ("format 1, short line", b"GNU tar-1.34-1\n123 0\n5 6 7 t\n"),
                   ("format 0, no name", b"123\n5 6\n"), ("format 3", b"GNU tar-1.34-3\n"),
                   ("bad time", b"GNU tar-1.34-2\nabc\x000\x00"),
                   ("cut record", b"GNU tar-1.34-2\n1\x000\x000\x001\x000\x001\x002\x00t\x00Ya")]:
    with open("bad.snap", "wb") as f:
        f.write(data)
    st, _, err = t.ktape("-g", "bad.snap", "-cf", "x.tar", "t")
    c.equal(st, 1, f"{what}: status")
    c.contains(err, "--listed-incremental", f"{what}: the message names the option")
    c.equal(open("bad.snap", "rb").read(), data, f"{what}: left as it was")
st, _, err = t.ktape("--level=x", "-g", "s", "-cf", "x.tar", "t")
c.equal((st, "--level" in err), (1, True), "bad --level")

# ---- hostile directory lists ----
c.group = "hostile"


def dumpdir(name, names):
    data = b"".join(b"Y" + n + b"\0" for n in names) + b"\0"
    info = tarfile.TarInfo(name)
    info.type = b"D"
    info.size = len(data)
    info.mode = 0o755
    return info, io.BytesIO(data)


def raw_dumpdir(name, items):
    data = b"".join(i + b"\0" for i in items) + b"\0"
    info = tarfile.TarInfo(name)
    info.type = b"D"
    info.size = len(data)
    info.mode = 0o755
    return info, io.BytesIO(data)


def hostile(members, fmt=tarfile.GNU_FORMAT):
    with tarfile.open("h.tar", "w", format=fmt) as tf:
        for info, data in members:
            tf.addfile(info, data)


def symlink(name, target):
    info = tarfile.TarInfo(name)
    info.type = tarfile.SYMTYPE
    info.linkname = target
    return info, None


base = t.workdir()
target = f"{base}/target"
outside = f"{base}/outside"
cases = {
    "dot-dot path": [dumpdir("../outside", [])],
    "absolute path": [dumpdir(outside, [])],
    "through a planted symlink": [symlink("escape", outside), dumpdir("escape", [])],
    "through a planted absolute symlink dir": [symlink("esc2", "../outside"), dumpdir("esc2/", [])],
    "names with slash and dot-dot": [dumpdir("in", [b"../outside/victim", b"/etc", b"..", b"a/b"])],
}
for what, members in cases.items():
    shutil.rmtree(base)
    t.write(f"{outside}/victim", b"must stay\n")
    t.write(f"{target}/in/inner", b"inner\n")
    hostile(members)
    for prog in [KTAPE + ["-G"], KTAPE + ["-g", "/dev/null"], KTAPE + ["-G", "-P"]]:
        t.run([*prog, "-xf", os.path.abspath("h.tar"), "-C", target])
        c.check(os.path.exists(f"{outside}/victim"), f"{what} {prog[1:]}: nothing outside removed")
# The list of a directory inside does its job there: what it lacks goes.
c.check(not os.path.exists(f"{target}/in/inner"), "a listed directory loses what its list lacks")
# A list that cannot be applied is told, unless --warning=no-bad-dumpdir.
shutil.rmtree(base)
t.write(f"{outside}/victim", b"must stay\n")
os.makedirs(target)
hostile([dumpdir(outside, [])])
for opts, want in [([], (1, True)), (["--warning=no-bad-dumpdir"], (0, False))]:
    # -P keeps the absolute name, which the list then must not act on.
    st, _, err = t.ktape("-G", "-P", *opts, "-xf", os.path.abspath("h.tar"), "-C", target)
    c.equal((st, "nothing is removed" in err), want, f"a list outside the target with {opts}")
    c.check(os.path.exists(f"{outside}/victim"), f"{opts}: nothing outside removed")
# Renames whose names leave the extraction directory do nothing.
shutil.rmtree(base)
t.write(f"{outside}/victim", b"must stay\n")
t.write(f"{target}/in/inner", b"inner\n")
hostile([raw_dumpdir("in", [b"Yinner", b"R../outside", b"Tin/taken", b"Rin/inner", b"T../outside/victim",
                            b"R" + outside.encode(), b"Tin/abs"])])
st, _, err = t.ktape("-G", "-xf", os.path.abspath("h.tar"), "-C", target)
c.equal(st, 1, "refused renames fail the run")
c.contains(err, "Cannot rename", "refused renames are reported")
c.check(os.path.exists(f"{target}/in/inner") and not os.path.exists(f"{target}/in/taken")
        and not os.path.exists(f"{target}/in/abs"), "renames that leave the extraction directory do nothing")
c.equal(open(f"{outside}/victim", "rb").read(), b"must stay\n", "the file outside is untouched")
shutil.rmtree(base)

shutil.rmtree(work)
c.finish()
