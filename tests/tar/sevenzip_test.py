"""ktape writing 7-Zip archives: every compression, solid and not, passes
`7z t` and extracts with `7z x` to the source tree (contents, modes,
modification times, symbolic-link targets, directories, empty files,
non-ASCII names, hard links as separate copies, many small files and a
larger one); `-a` picks the format from a .7z name; standard output that is
a pipe is spooled and gives the same bytes as a file, up to 7zip:spool-max
and then a clear failure with nothing written; bad option values are
refused naming the option. kcopy -o -H 7zip writes the same archives.
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from ktape_testlib import ENV, case, check, check_eq, ktape, need, run, run_cases, scan_tree, tmpdir

need("7z")

MTIME = 1700000000
# Access times are stored too: one a day ahead is not moved by reading the
# files (relatime), so that two archives of the tree are the same.
ATIME = int(time.time()) + 86400


def make_tree(root, many=0):
    files = {
        "a.txt": b"hello 7z\n",
        "empty": b"",
        "d/bin.dat": bytes(range(256)) * 40,
        "d/e/big.txt": b"".join(b"line %d of a longer file\n" % i for i in range(120000)),
        "d/\u00fcnic\u00f6de \u65e5\u672c.txt": b"non-ASCII name\n",
        "ro.txt": b"read only\n",
        "run.sh": b"#!/bin/sh\necho hi\n",
    }
    for i in range(many):
        files["many/f%04d" % i] = b"small file %d\n" % i
    for rel, data in files.items():
        p = os.path.join(root, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
    os.makedirs(os.path.join(root, "d/emptydir"))
    os.symlink("a.txt", os.path.join(root, "link"))
    os.symlink("no-such-target", os.path.join(root, "d/dangling"))
    os.link(os.path.join(root, "a.txt"), os.path.join(root, "hard"))
    for dirpath, dirnames, filenames in os.walk(root):
        for n in filenames:
            p = os.path.join(dirpath, n)
            if not os.path.islink(p):
                os.chmod(p, 0o644)
        for n in dirnames:
            os.chmod(os.path.join(dirpath, n), 0o755)
    os.chmod(os.path.join(root, "ro.txt"), 0o444)
    os.chmod(os.path.join(root, "run.sh"), 0o755)
    os.chmod(os.path.join(root, "d/e"), 0o700)
    for dirpath, dirnames, filenames in os.walk(root):
        for n in filenames:
            p = os.path.join(dirpath, n)
            if not os.path.islink(p):
                os.utime(p, (ATIME, MTIME))
    return files


def view(root):
    """name -> what survives a 7-Zip round trip: type, mode, data or link
    target, and a file's modification time."""
    out = {}
    for rel, info in scan_tree(root).items():
        out[rel] = (info["type"], info["mode"] if info["type"] != "link" else None,
                    info.get("data", info.get("target")),
                    info["mtime_ns"] // 10**9 if info["type"] == "file" else None)
    return out


def seven_test(path):
    st, out, err = run(["7z", "t", "-bd", path])
    check(st == 0 and b"Everything is Ok" in out, "7z t %s failed (%d):\n%s%s" % (path, st, out.decode(), err))


def seven_extract(path):
    t = tmpdir()
    st, out, err = run(["7z", "x", "-bd", "-o" + t, path])
    check(st == 0, "7z x %s failed (%d): %s %s" % (path, st, out.decode(), err))
    return t


def slt(path):
    """The archive's own lines of `7z l -slt` (before the first entry)."""
    st, out, err = run(["7z", "l", "-slt", path])
    check(st == 0, "7z l -slt failed: %s" % err)
    head = out.decode().split("----------")[0]
    return dict(l.split(" = ", 1) for l in head.splitlines() if " = " in l)


def create(src, path, *options):
    args = ["-cf", path, "--format", "7zip"]
    if options:
        args += ["--options", ",".join(options)]
    st, out, err = ktape(*(args + ["-C", src, "."]))
    check(st == 0, "ktape %s failed (%d): %s" % (" ".join(args), st, err))


@case
def each_compression_round_trips_through_7z():
    src = tmpdir()
    make_tree(src)
    want = view(src)
    methods = {"lzma2": "LZMA2", "lzma": "LZMA", "bzip2": "BZip2", "deflate": "Deflate", "copy": "Copy"}
    for method, shown in methods.items():
        for solid in ("on", "off"):
            path = os.path.join(tmpdir(), "x.7z")
            create(src, path, "7zip:compression=" + method, "7zip:solid=" + solid)
            seven_test(path)
            info = slt(path)
            check(info.get("Method", "").startswith(shown), "%s: method %r" % (method, info.get("Method")))
            # Copy is never solid; the others are one block when solid.
            if method != "copy":
                check_eq(info.get("Solid"), "+" if solid == "on" else "-", "%s solid=%s" % (method, solid))
            got = view(seven_extract(path))
            # 7-Zip has no hard links: the second name is a copy.
            check_eq(got, want, "%s solid=%s tree" % (method, solid))


@case
def levels_and_threads():
    src = tmpdir()
    make_tree(src)
    want = view(src)
    # 7-Zip shows the dictionary the level chose: 256 KiB at 0, 64 MiB at 9.
    for level, method in (("0", "LZMA2:18"), ("9", "LZMA2:26")):
        path = os.path.join(tmpdir(), "x.7z")
        create(src, path, "7zip:compression-level=" + level)
        seven_test(path)
        check_eq(slt(path).get("Method"), method, "method at level " + level)
    # With more than one thread the bytes depend on the level only.
    made = []
    for threads in ("2", "4"):
        path = os.path.join(tmpdir(), "x.7z")
        create(src, path, "7zip:threads=" + threads, "7zip:compression-level=1")
        seven_test(path)
        check_eq(view(seven_extract(path)), want, "threads=%s tree" % threads)
        with open(path, "rb") as f:
            made.append(f.read())
    check(made[0] == made[1], "threads=2 and threads=4 gave different bytes")


@case
def many_small_files_and_one_large():
    src = tmpdir()
    make_tree(src, many=1500)
    with open(os.path.join(src, "large.bin"), "wb") as f:
        block = os.urandom(1 << 16)
        for i in range(96):  # 6 MiB, partly incompressible
            f.write(block if i % 3 else bytes(1 << 16))
    path = os.path.join(tmpdir(), "many.7z")
    create(src, path)
    seven_test(path)
    check_eq(view(seven_extract(path)), view(src), "tree")


@case
def auto_compress_picks_7zip_from_the_suffix():
    src = tmpdir()
    make_tree(src)
    out = tmpdir()
    st, _, err = ktape("-caf", os.path.join(out, "x.7z"), "-C", src, ".")
    check(st == 0, "ktape -caf x.7z failed: %s" % err)
    check_eq(slt(os.path.join(out, "x.7z")).get("Type"), "7z", "type of x.7z")
    seven_test(os.path.join(out, "x.7z"))
    # An explicit format wins over the suffix.
    st, _, err = ktape("-caf", os.path.join(out, "y.7z"), "--format", "ustar", "-C", src, "a.txt")
    check(st == 0, "ktape -caf y.7z --format ustar failed: %s" % err)
    with open(os.path.join(out, "y.7z"), "rb") as f:
        check_eq(f.read(512)[257:262], b"ustar", "y.7z is ustar")


@case
def a_pipe_is_spooled_and_gives_the_same_bytes():
    src = tmpdir()
    make_tree(src)
    path = os.path.join(tmpdir(), "file.7z")
    create(src, path)
    p = subprocess.run([os.environ["KTAPE"], "-cf", "-", "--format", "7zip", "-C", src, "."],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV, timeout=120)
    check(p.returncode == 0, "ktape -cf - failed: %s" % p.stderr.decode())
    with open(path, "rb") as f:
        check(f.read() == p.stdout, "the piped archive differs from the file")
    # The spool goes to $TMPDIR and is gone afterwards.
    spool = tmpdir()
    env = dict(ENV, TMPDIR=spool)
    p = subprocess.run([os.environ["KTAPE"], "-cf", "-", "--format", "7zip", "-C", src, "."],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=120)
    check(p.returncode == 0, "ktape -cf - with TMPDIR failed: %s" % p.stderr.decode())
    check_eq(os.listdir(spool), [], "files left in TMPDIR")
    # No usable TMPDIR: a clear failure.
    env = dict(ENV, TMPDIR=os.path.join(spool, "missing"))
    p = subprocess.run([os.environ["KTAPE"], "-cf", "-", "--format", "7zip", "-C", src, "."],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=120)
    check(p.returncode != 0 and b"temporary file" in p.stderr, "missing TMPDIR: %r" % p.stderr)


@case
def the_spool_limit_fails_clearly():
    src = tmpdir()
    make_tree(src)
    p = subprocess.run([os.environ["KTAPE"], "-cf", "-", "--format", "7zip", "--options",
                        "7zip:spool-max=4k,7zip:compression=copy", "-C", src, "."],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV, timeout=120)
    err = p.stderr.decode()
    check(p.returncode != 0, "ktape succeeded past the spool limit")
    check("spool-max" in err and "4096" in err, "message: %r" % err)
    check_eq(p.stdout, b"", "output past the spool limit")
    # A file output is never spooled, so the limit does not apply.
    path = os.path.join(tmpdir(), "x.7z")
    create(src, path, "7zip:spool-max=4k")
    seven_test(path)


@case
def kcopy_writes_7zip_to_a_file_and_a_pipe():
    src = tmpdir()
    make_tree(src)
    names = subprocess.run(["find", "."], cwd=src, capture_output=True, check=True).stdout
    out = tmpdir()
    with open(os.path.join(out, "k.7z"), "wb") as f:
        p = subprocess.run([os.environ["KCOPY"], "-o", "-H", "7zip"], cwd=src, input=names, stdout=f,
                           stderr=subprocess.PIPE, env=ENV, timeout=120)
    check(p.returncode == 0, "kcopy -o -H 7zip failed: %s" % p.stderr.decode())
    seven_test(os.path.join(out, "k.7z"))
    check_eq(view(seven_extract(os.path.join(out, "k.7z"))), view(src), "tree")
    p = subprocess.run([os.environ["KCOPY"], "-o", "-H", "7zip"], cwd=src, input=names, capture_output=True,
                       env=ENV, timeout=120)
    check(p.returncode == 0, "kcopy -o -H 7zip to a pipe failed: %s" % p.stderr.decode())
    with open(os.path.join(out, "k.7z"), "rb") as f:
        check(f.read() == p.stdout, "kcopy's piped archive differs from the file")


@case
def bad_option_values_name_the_option():
    src = tmpdir()
    make_tree(src)
    for option in ("7zip:compression=zip", "7zip:compression-level=10", "7zip:solid=maybe",
                   "7zip:spool-max=12q", "7zip:threads=many"):
        key = option.split("=")[0]
        st, _, err = ktape("-cf", os.path.join(tmpdir(), "x.7z"), "--format", "7zip", "--options", option,
                           "-C", src, ".")
        check(st != 0, "%s accepted" % option)
        check(key in err, "%s: message %r does not name %s" % (option, err, key))


run_cases()
