"""ktape --limit end to end: archives from GNU tar, gzip and Python's zipfile
are listed and extracted under budgets. A limit at the archive's own value
passes, one below stops the run with the limit's message and status 2 or
1; a gzip bomb and a zip bomb stop early and leave no more than the budget
on disk; bad names and values are refused before anything is read."""
import gzip
import io
import os
import sys
import zipfile

sys.path.insert(0, os.path.join(os.environ.get("KOVO_TESTS", os.path.dirname(__file__) + "/.."), "lib"))
from ktape_testlib import case, check, check_eq, gtar, ktape, need, need_gnu_tar, run_cases, tmpdir

need_gnu_tar()
need("gzip")


def sample(root):
    """A GNU tar archive of three files and a directory; returns its path."""
    src = os.path.join(root, "src")
    os.makedirs(os.path.join(src, "d"))
    for name, size in (("d/one", 100), ("d/two", 2000), ("d/three-longer-name", 5)):
        with open(os.path.join(src, name), "wb") as f:
            f.write(b"x" * size)
    os.symlink("three-longer-name", os.path.join(src, "d/link"))
    archive = os.path.join(root, "a.tar")
    gtar("-cf", archive, "-C", src, "d")
    return archive


@case
def each_limit_passes_at_its_value_and_stops_one_below():
    root = tmpdir()
    archive = sample(root)
    # entries: d/, 3 files, 1 link; path: "d/three-longer-name" (19);
    # link: 17; the largest member 2000; data in all 2105.
    for name, at, message in (
            ("entries", 5, "Archive exceeds the limit of 4 entries"),
            ("path", 19, "Path exceeds the limit of 18 bytes"),
            ("link", 17, "Link target exceeds the limit of 16 bytes"),
            ("entry-size", 2000, "Entry exceeds the limit of 1999 bytes")):
        st, out, err = ktape("-tf", archive, "--limit=%s=%d" % (name, at))
        check_eq((st, err), (0, ""), "--limit=%s=%d" % (name, at))
        st, out, err = ktape("-tf", archive, "--limit=%s=%d" % (name, at - 1))
        check(st != 0, "--limit=%s=%d: status %d" % (name, at - 1, st))
        check(message in err, "--limit=%s=%d: %r" % (name, at - 1, err))
    # The data budget is spent by extraction, not by a listing.
    st, out, err = ktape("-tf", archive, "--limit=data=0")
    check_eq((st, err), (0, ""), "listing under --limit=data=0")
    for at, ok in ((2105, True), (2104, False)):
        dest = os.path.join(root, "x%d" % at)
        os.mkdir(dest)
        st, out, err = ktape("-xf", archive, "-C", dest, "--limit=data=%d" % at)
        if ok:
            check_eq((st, err), (0, ""), "--limit=data=%d" % at)
        else:
            check(st != 0 and "Archive data exceeds the limit of 2104 bytes" in err,
                  "--limit=data=%d: %d %r" % (at, st, err))


@case
def members_copied_inside_the_kernel_still_spend_the_data_budget():
    # A plain archive file and a member of 300 KiB: extraction could copy
    # it file to file without reading it; under a data budget it may not.
    root = tmpdir()
    src = os.path.join(root, "src")
    os.mkdir(src)
    with open(os.path.join(src, "big"), "wb") as f:
        f.write(os.urandom(300 << 10))
    archive = os.path.join(root, "big.tar")
    gtar("-cf", archive, "-C", src, "big")
    dest = os.path.join(root, "out")
    os.mkdir(dest)
    st, out, err = ktape("-xf", archive, "-C", dest, "--limit=data=100K")
    check(st != 0 and "Archive data exceeds the limit of 102400 bytes" in err, "%d %r" % (st, err))
    check(written(os.path.join(dest, "big")) <= (128 << 10), "%d bytes extracted" % written(os.path.join(dest, "big")))


@case
def mtree_data_comes_from_disk_and_is_no_expansion():
    # A specification of a few bytes names a file of 3 MB: its contents
    # are not decoded from the archive, but they are data delivered.
    root = tmpdir()
    with open(os.path.join(root, "file"), "wb") as f:
        f.write(os.urandom(3000000))
    with open(os.path.join(root, "spec"), "w") as f:
        f.write("#mtree\nfile type=file size=3000000\n")
    st, out, err = ktape("-xOf", "spec", "--limit=expansion=2", cwd=root)
    check_eq((st, err, len(out)), (0, "", 3000000), "expansion")
    st, out, err = ktape("-xOf", "spec", "--limit=data=1M", cwd=root)
    check(st != 0 and "Archive data exceeds the limit of 1048576 bytes" in err, "%d %r" % (st, err))


@case
def zip_metadata_is_bounded_in_both_readings():
    # Read from a pipe, the local header's extra field (4 + 300 bytes) is
    # what counts; from a file, the central record's, with the comment.
    root = tmpdir()
    archive = os.path.join(root, "m.zip")
    with zipfile.ZipFile(archive, "w") as z:
        info = zipfile.ZipInfo("f")
        info.extra = b"\x99\x99\x2c\x01" + b"e" * 300
        info.comment = b"c" * 100
        z.writestr(info, b"data")
    with open(archive, "rb") as f:
        data = f.read()
    for source, at in (("-", 304), (archive, 404)):
        for value, ok in ((at, True), (at - 1, False)):
            st, out, err = ktape("-tf", source, "--limit=metadata=%d" % value, input=data)
            if ok:
                check_eq((st, err), (0, ""), "%s at %d" % (source, value))
            else:
                check(st != 0 and "Entry metadata exceeds the limit of %d bytes" % value in err,
                      "%s at %d: %d %r" % (source, value, st, err))


@case
def repeated_limits_all_hold_and_sizes_take_suffixes():
    root = tmpdir()
    archive = sample(root)
    st, out, err = ktape("-tf", archive, "--limit=entries=100", "--limit=entry-size=1K")
    check(st != 0 and "Entry exceeds the limit of 1024 bytes" in err, "two limits: %d %r" % (st, err))
    st, out, err = ktape("-tf", archive, "--limit=entries=100", "--limit=entry-size=2K")
    check_eq((st, err), (0, ""), "two limits that hold")


def written(path):
    """Bytes of data a file holds on disk (the extraction of a member cut
    short still gives the file its stored length, as a hole)."""
    return os.lstat(path).st_blocks * 512 if os.path.exists(path) else 0


@case
def a_gzip_bomb_stops_early_and_extracts_no_more():
    root = tmpdir()
    src = os.path.join(root, "src")
    os.mkdir(src)
    with open(os.path.join(src, "big"), "wb") as f:
        f.write(b"a" * (64 << 20))
    archive = os.path.join(root, "bomb.tar.gz")
    gtar("-czf", archive, "-C", src, "big")
    check(os.path.getsize(archive) < (1 << 20), "bomb of %d bytes" % os.path.getsize(archive))
    dest = os.path.join(root, "out")
    os.mkdir(dest)
    st, out, err = ktape("-xf", archive, "-C", dest, "--limit=expansion=100")
    check(st != 0, "status %d" % st)
    check("Decompression exceeds the expansion limit of 100" in err, err)
    check(written(os.path.join(dest, "big")) < (8 << 20), "%d bytes extracted" % written(os.path.join(dest, "big")))
    # A ratio the data keeps to passes.
    st, out, err = ktape("-tf", archive, "--limit=expansion=100000")
    check_eq((st, err), (0, ""), "generous ratio")


@case
def a_zip_bomb_stops_early():
    root = tmpdir()
    archive = os.path.join(root, "bomb.zip")
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("big", b"a" * (64 << 20))
    dest = os.path.join(root, "out")
    os.mkdir(dest)
    st, out, err = ktape("-xf", archive, "-C", dest, "--limit=expansion=100")
    check(st != 0 and "Decompression exceeds the expansion limit of 100" in err, "%d %r" % (st, err))
    check(written(os.path.join(dest, "big")) < (16 << 20), "%d bytes extracted" % written(os.path.join(dest, "big")))


@case
def memory_limit_names_the_decoder():
    root = tmpdir()
    archive = sample(root)
    with open(archive, "rb") as f:
        data = f.read()
    gz = os.path.join(root, "a.tar.gz")
    with open(gz, "wb") as f:
        f.write(gzip.compress(data))
    st, out, err = ktape("-tf", gz, "--limit=memory=10K")
    check(st != 0 and "Memory for the gzip decoder (" in err and "exceeds the limit of 10240 bytes" in err,
          "%d %r" % (st, err))
    st, out, err = ktape("-tf", gz, "--limit=memory=16M")
    check_eq((st, err), (0, ""), "enough memory")


@case
def bad_names_and_values_are_refused_before_reading():
    for arg, text in (
            ("bogus=1", "Invalid --limit 'bogus=1': Unknown limit read:limit-bogus"),
            ("entries=many", "Invalid --limit 'entries=many': read:limit-entries needs a number"),
            ("entries", "Invalid --limit 'entries': NAME=VALUE expected"),
            ("entries=1,path=2", "Invalid --limit 'entries=1,path=2': NAME=VALUE expected"),
            ("Entries=1", "Invalid --limit 'Entries=1': NAME=VALUE expected")):
        st, out, err = ktape("-tf", "/nonexistent/archive.tar", "--limit=" + arg)
        check(st != 0, "--limit=%s: status %d" % (arg, st))
        check(text in err and "nonexistent" not in err, "--limit=%s: %r" % (arg, err))


run_cases()
