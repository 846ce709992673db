"""ktape -c --format=gnu, oldgnu and v7 beside GNU tar writing the same
tree in the same format: GNU tar lists both archives alike (names of any
length through 'L'/'K' records, link targets, owners, sizes, times) and
extracts ours to the tree it extracts from its own; Python's tarfile reads
ours with the same member types and names. Numbers beyond octal go in
base-256, and v7 refuses what it cannot hold by name."""
import os
import shutil
import subprocess
import sys
import tarfile

sys.path.insert(0, os.path.join(os.environ.get("KOVO_TESTS", os.path.dirname(__file__) + "/.."), "lib"))
from ktape_testlib import ENV, case, check, check_eq, gtar, ktape, need_gnu_tar, run, run_cases, scan_tree, tmpdir

need_gnu_tar()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make_tree(w, long_names):
    d = os.path.join(w, "d")
    write(os.path.join(d, "f"), b"hello\n")
    write(os.path.join(d, "sub", "g"), b"x" * 1000)
    os.symlink("f", os.path.join(d, "s"))
    os.link(os.path.join(d, "f"), os.path.join(d, "h"))
    if long_names:
        write(os.path.join(d, "L" * 99), b"99")
        write(os.path.join(d, "M" * 100), b"100")
        write(os.path.join(d, "x" * 60, "y" * 70, "z" * 150), b"deep")
        os.symlink("T" * 250, os.path.join(d, "longlink"))
        os.link(os.path.join(d, "x" * 60, "y" * 70, "z" * 150), os.path.join(d, "hard-to-long"))
    for dirpath, dirnames, filenames in os.walk(d):
        for n in dirnames + filenames:
            os.utime(os.path.join(dirpath, n), (1600000000, 1600000000), follow_symlinks=False)
    return d


HARD = ("d/f", "d/h", "d/hard-to-long", "d/" + "x" * 60 + "/" + "y" * 70 + "/" + "z" * 150)


def listing(path):
    """GNU tar's verbose listing. Which name of a hard-link group carries
    the data follows the walk's order, so the group's lines are left out
    (the extracted trees compare the groups)."""
    out = gtar("-tvf", path, "--numeric-owner").decode().splitlines()
    return sorted(l for l in out if l.split(" link to ")[0].split(" ")[-1] not in HARD)


@case
def gnu_tar_reads_ours_like_its_own():
    for fmt, long_names in (("gnu", True), ("oldgnu", True), ("v7", False)):
        w = tmpdir()
        make_tree(w, long_names)
        ours, theirs = os.path.join(w, "k.tar"), os.path.join(w, "g.tar")
        st, _, err = ktape("-cf", ours, "--format=" + fmt, "d", cwd=w)
        check_eq((st, err), (0, ""), fmt + ": create")
        gtar("-cf", theirs, "--format=" + fmt, "d", cwd=w)
        check_eq(listing(ours), listing(theirs), fmt + ": GNU tar's listing")
        for who, path in (("k", ours), ("g", theirs)):
            os.makedirs(os.path.join(w, who))
            gtar("-xf", path, cwd=os.path.join(w, who))
        want, got = scan_tree(os.path.join(w, "g")), scan_tree(os.path.join(w, "k"))
        for tree in (want, got):
            for v in tree.values():
                v.pop("blocks", None)
                if v["type"] == "dir":
                    v.pop("mtime_ns")
        check_eq(got, want, fmt + ": GNU tar extracts the same tree")
        with tarfile.open(ours) as t, tarfile.open(theirs) as u:
            check_eq(sorted((m.name, m.type, m.linkname, m.size) for m in t if m.name not in HARD),
                     sorted((m.name, m.type, m.linkname, m.size) for m in u if m.name not in HARD),
                     fmt + ": tarfile")
        # And ktape reads its own back.
        st, out, err = ktape("-tf", ours)
        check_eq(sorted(out.decode().splitlines()), sorted(gtar("-tf", theirs).decode().splitlines()),
                 fmt + ": ktape -t")


@case
def magic_and_type_flags():
    w = tmpdir()
    make_tree(w, False)
    for fmt, magic, regular in (("gnu", b"ustar  \0", b"0"), ("oldgnu", b"ustar  \0", b"0"),
                                ("v7", b"\0" * 8, b"\0")):
        ktape("-cf", "a.tar", "--format=" + fmt, "d/f", cwd=w)
        with open(os.path.join(w, "a.tar"), "rb") as f:
            h = f.read(512)
        check_eq((h[257:265], h[156:157]), (magic, regular), fmt + ": magic and type")
        if fmt == "v7":
            check_eq(h[265:297], b"\0" * 32, "v7 has no owner name")


@case
def numbers_beyond_octal_use_base256():
    w = tmpdir()
    make_tree(w, False)
    for fmt in ("gnu", "oldgnu"):
        st, _, err = ktape("-cf", "big.tar", "--format=" + fmt, "--owner=big:3000000000",
                           "--mtime=@-100", "d/f", cwd=w)
        check_eq((st, err), (0, ""), fmt + ": create")
        with tarfile.open(os.path.join(w, "big.tar")) as t:
            m = t.getmembers()[0]
            check_eq((m.uid, m.uname, m.mtime), (3000000000, "big", -100), fmt + ": tarfile reads base-256")
        out = gtar("-tvf", os.path.join(w, "big.tar"), "--numeric-owner").decode()
        check("3000000000" in out, fmt + ": GNU tar reads base-256: " + out)
    st, _, err = ktape("-cf", "big.tar", "--format=v7", "--owner=big:3000000000", "d/f", cwd=w)
    check(st == 1 and "Numeric user ID too large" in err, "v7 refuses a large uid: " + err)


@case
def v7_refuses_what_it_cannot_hold():
    w = tmpdir()
    make_tree(w, False)
    os.mkfifo(os.path.join(w, "d", "fifo"))
    write(os.path.join(w, "d", "N" * 101), b"n")
    st, _, err = ktape("-cf", "a.tar", "--format=v7", "d", cwd=w)
    check_eq(st, 1, "v7 status")
    check("d/fifo: v7 tar format cannot archive this file type" in err, err)
    check("Pathname too long" in err, err)
    with tarfile.open(os.path.join(w, "a.tar")) as t:
        names = sorted(m.name for m in t)
    check_eq(names, ["d", "d/f", "d/h", "d/s", "d/sub", "d/sub/g"], "the rest is archived")


run_cases()
