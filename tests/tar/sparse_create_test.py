"""ktape -cS: files with holes are stored as sparse, in GNU's pax format
1.0 (pax, and the default restricted pax) and in GNU's old 'S' form (gnu,
oldgnu). GNU tar, Python's tarfile and ktape itself extract them with the
same contents and apparent size, the holes staying holes; the archive
holds only the data. Files without holes, formats without sparse files
and --sparse-version values are checked too."""
import os
import sys
import tarfile

sys.path.insert(0, os.path.join(os.environ.get("KOVO_TESTS", os.path.dirname(__file__) + "/.."), "lib"))
from ktape_testlib import case, check, check_eq, gtar, ktape, need_gnu_tar, run_cases, tmpdir

need_gnu_tar()
MiB = 1 << 20


def sparse_file(path, regions, size):
    with open(path, "wb") as f:
        for offset, data in regions:
            f.seek(offset)
            f.write(data)
        f.truncate(size)


FILES = {
    # name: (regions, size)
    "middle": ([(2 * MiB, b"m" * 5000)], 8 * MiB),
    "start-and-end": ([(0, b"s" * 100), (6 * MiB - 3, b"end")], 6 * MiB),
    "ends-in-hole": ([(0, b"head")], 4 * MiB),
    "all-hole": ([], 3 * MiB),
    # More regions than the header holds (4) and than one extension (21).
    "many": ([(i * 256 * 1024, bytes([65 + i % 26]) * 700) for i in range(40)], 11 * MiB),
    "dense": ([(0, os.urandom(100000))], 100000),
}


def make(w):
    d = os.path.join(w, "d")
    os.makedirs(d)
    for name, (regions, size) in FILES.items():
        sparse_file(os.path.join(d, name), regions, size)
    return d


def read(path):
    with open(path, "rb") as f:
        return f.read()


@case
def sparse_members_read_back_everywhere():
    w = tmpdir()
    d = make(w)
    if os.stat(os.path.join(d, "middle")).st_blocks * 512 >= 8 * MiB:
        print("note: the file system keeps no holes; sparse detection is not exercised")
        return
    data_bytes = sum(len(b) for r, _ in FILES.values() for _, b in r)
    for fmt in (None, "pax", "gnu", "oldgnu"):
        label = fmt or "default"
        archive = os.path.join(w, label + ".tar")
        opts = ["--format=" + fmt] if fmt else []
        st, _, err = ktape("-cSf", archive, *opts, "d", cwd=w)
        check_eq((st, err), (0, ""), label + ": create")
        check(os.path.getsize(archive) < data_bytes + 200 * 1024, "%s: archive of %d bytes holds only the data"
              % (label, os.path.getsize(archive)))
        with tarfile.open(archive) as t:
            members = {m.name: m for m in t}
            for name, (_, size) in FILES.items():
                m = members["d/" + name]
                check_eq((m.size, m.issparse()), (size, name != "dense"), "%s: tarfile sees %s" % (label, name))
            t.extractall(os.path.join(w, "py-" + label))
        for who in ("gnu", "kt"):
            out = os.path.join(w, who + "-" + label)
            os.makedirs(out)
            if who == "gnu":
                gtar("-xf", archive, "--warning=no-unknown-keyword", cwd=out)
            else:
                st, _, err = ktape("-xSf", archive, cwd=out)
                check_eq((st, err), (0, ""), label + ": ktape -x")
        for name, (_, size) in FILES.items():
            want = read(os.path.join(d, name))
            for who in ("gnu", "kt", "py"):
                p = os.path.join(w, who + "-" + label, "d", name)
                check_eq(read(p) == want, True, "%s: %s extracts %s" % (label, who, name))
                if who != "py" and name != "dense":
                    check(os.stat(p).st_blocks * 512 < size, "%s: %s keeps the holes of %s" % (label, who, name))


@case
def a_pipe_gets_the_bytes_a_file_gets():
    # To a pipe the data is read a record at a time (to a file in large
    # pieces): the archive is the same, then padded to a whole record.
    w = tmpdir()
    make(w)
    with open(os.path.join(w, "d", "odd"), "wb") as f:
        f.write(os.urandom(3 * 10240 + 777))
    for opts in ([], ["-S"], ["-b", "1"], ["-S", "-b", "3"]):
        archive = os.path.join(w, "a.tar")
        st, _, err = ktape("-c", *opts, "-f", archive, "d", cwd=w)
        check_eq((st, err), (0, ""), "%s: to a file" % opts)
        st, piped, err = ktape("-c", *opts, "-f", "-", "d", cwd=w)
        check_eq((st, err), (0, ""), "%s: to a pipe" % opts)
        stored = read(archive)
        check(piped[:len(stored)] == stored, "%s: the pipe got other bytes" % opts)
        check(piped[len(stored):].count(0) == len(piped) - len(stored), "%s: padding is zeros" % opts)


@case
def without_s_or_in_ustar_files_are_whole():
    w = tmpdir()
    make(w)
    for opts in ([], ["-S", "--format=ustar"], ["-S", "--format=v7"]):
        archive = os.path.join(w, "a.tar")
        st, _, err = ktape("-cf", archive, *opts, "d/middle", cwd=w)
        check_eq((st, err), (0, ""), "%s: create" % opts)
        with tarfile.open(archive) as t:
            m = t.getmember("d/middle")
            check_eq((m.size, m.issparse()), (8 * MiB, False), "%s: stored whole" % opts)
        check(os.path.getsize(archive) > 8 * MiB, "%s: the holes are in the archive" % opts)


@case
def sparse_version():
    w = tmpdir()
    make(w)
    st, _, err = ktape("-cf", "a.tar", "--sparse-version=1.0", "d/middle", cwd=w)
    check_eq((st, err), (0, ""), "--sparse-version=1.0 asks for sparse files")
    with tarfile.open(os.path.join(w, "a.tar")) as t:
        check(t.getmember("d/middle").issparse(), "stored sparse")
    for bad in ("0.1", "2.0", "x"):
        st, _, err = ktape("-cf", "a.tar", "--sparse-version=" + bad, "d/middle", cwd=w)
        check(st == 1 and "--sparse-version" in err, "%s refused: %s" % (bad, err))


run_cases()
