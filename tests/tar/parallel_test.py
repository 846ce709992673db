"""ktape with the threaded stages: -czf and -cjf archives are the same
bytes for any --options gzip:threads / bzip2:threads (past the gzip
header's time), pass gzip -t, pigz -t, bzip2 -t and pbzip2 -t, and are read
by GNU tar; zip archives are the same bytes for any zip:threads and pass
unzip -t, and a bad count is reported; extraction gives the same tree whether decoding runs beside the
work or not. Listings are buffered: into a pipe the lines and the
diagnostics still come in their order, and a reader that goes away ends
the listing with a write error."""
import os
import time
import subprocess
import sys

sys.path.insert(0, os.path.join(os.environ.get("KOVO_TESTS", os.path.dirname(__file__) + "/.."), "lib"))
from ktape_testlib import (ENV, KTAPE, case, check, check_eq, gtar, ktape, need, need_gnu_tar,
                           run, run_cases, tmpdir)

need_gnu_tar()
need("gzip", "pigz", "bzip2", "pbzip2", "unzip")


def contents(top):
    """Relative path -> bytes of every file under `top`."""
    out = {}
    for d, _, files in os.walk(top):
        for f in files:
            p = os.path.join(d, f)
            out[os.path.relpath(p, top)] = open(p, "rb").read()
    return out


def make_tree(root):
    d = os.path.join(root, "t")
    os.makedirs(os.path.join(d, "sub"))
    seed = 1
    for i in range(30):
        seed = (seed * 1103515245 + 12345) & 0xFFFFFFFF
        body = (("line %d of file %d\n" % (seed, i)) * (2000 + 500 * i)).encode()
        with open(os.path.join(d, "sub" if i % 3 else "", "f%02d" % i), "wb") as f:
            f.write(body + os.urandom(3000 * i))
    return d


@case
def parallel_archives_are_reproducible_and_read_by_peers():
    root = tmpdir()
    make_tree(root)
    for flag, key, checks in (("-z", "gzip", ("gzip -t", "pigz -t")),
                              ("-j", "bzip2", ("bzip2 -t", "pbzip2 -t"))):
        outs = []
        for threads in (1, 2, 8):
            name = os.path.join(root, "a%d.%s" % (threads, key))
            st, _, err = ktape("-c" + flag[1] + "f", name, "--options",
                               "%s:threads=%d" % (key, threads), "t", cwd=root)
            check_eq(st, 0, "ktape -c%sf threads=%d: %s" % (flag[1], threads, err))
            data = open(name, "rb").read()
            outs.append(data[:4] + data[8:] if key == "gzip" else data)
        check(outs[0] == outs[1] == outs[2], "%s output depends on the thread count" % key)
        for c in checks:
            st, _, err = run(c.split() + [os.path.join(root, "a8." + key)])
            check_eq(st, 0, "%s: %s" % (c, err))
        listed = gtar("-t" + flag[1] + "f", os.path.join(root, "a8." + key)).decode().split()
        gtar("-cf", os.path.join(root, "g.tar"), "t", cwd=root)
        check_eq(sorted(listed), sorted(gtar("-tf", os.path.join(root, "g.tar")).decode().split()),
                 "GNU tar's listing of the %s archive" % key)
        # Extraction with and without the decoding thread gives the tree.
        for opts in ([], ["--options", "threads=1"]):
            out = os.path.join(root, "x-%s-%d" % (key, len(opts)))
            os.makedirs(out)
            st, _, err = ktape("-xf", os.path.join(root, "a2." + key), "-C", out, *opts)
            check_eq(st, 0, "ktape -x %s: %s" % (" ".join(opts), err))
            check_eq(contents(os.path.join(out, "t")), contents(os.path.join(root, "t")),
                     "tree extracted from the %s archive %s" % (key, " ".join(opts)))


@case
def zip_archives_do_not_depend_on_the_thread_count():
    root = tmpdir()
    make_tree(root)
    # zip records access times, which the first run's reads would move
    # (relatime updates an access time not later than the modification or
    # change time): one an hour ahead stays as it is.
    now = int(time.time())
    for dirpath, _, files in os.walk(os.path.join(root, "t")):
        for n in files + [""]:
            os.utime(os.path.join(dirpath, n), (now + 3600, now - 1200))
    outs = []
    for threads in (1, 2, 8):
        name = os.path.join(root, "a%d.zip" % threads)
        st, _, err = ktape("-cf", name, "--format", "zip", "--options", "zip:threads=%d" % threads, "t", cwd=root)
        check_eq(st, 0, "ktape --format zip threads=%d: %s" % (threads, err))
        outs.append(open(name, "rb").read())
    check(outs[0] == outs[1] == outs[2], "zip output depends on the thread count")
    st, _, err = run(["unzip", "-tq", os.path.join(root, "a8.zip")])
    check_eq(st, 0, "unzip -t: %s" % err)
    st, _, err = ktape("-cf", os.path.join(root, "b.zip"), "--format", "zip", "--options", "zip:threads=0", "t",
                       cwd=root)
    check_eq(st, 1, "zip:threads=0 is refused")
    check("Unsupported option" in err, "no message for zip:threads=0: %r" % err)


@case
def buffered_listing_keeps_lines_and_diagnostics_in_order():
    root = tmpdir()
    for n in ("one", "two", "three"):
        with open(os.path.join(root, n), "wb") as f:
            f.write(n.encode() * 100)
    good = gtar("--format=ustar", "-cf", "-", "one", "two", "three", cwd=root)
    damaged = bytearray(good)
    damaged[2 * 512 + 148] ^= 0x01  # checksum of "two"
    path = os.path.join(root, "d.tar")
    with open(path, "wb") as f:
        f.write(damaged)
    # Both streams into one pipe: "one" is printed before the damage is
    # reported, "three" after it.
    p = subprocess.run([KTAPE, "-tf", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=ENV)
    lines = p.stdout.decode().splitlines()
    check_eq(lines[0], "one", "first line")
    check_eq(lines[1], "ktape: Damaged tar archive", "the warning follows the line before it")
    check_eq(lines[-2], "three", "the listing goes on after the damage")
    check_eq(p.returncode, 1, "status")


@case
def listing_into_a_closed_pipe_is_a_write_error():
    root = tmpdir()
    names = []
    for i in range(3000):
        n = "file-with-a-longish-name-%05d" % i
        names.append(n)
        open(os.path.join(root, n), "wb").close()
    path = os.path.join(root, "many.tar")
    with open(os.path.join(root, "list"), "w") as f:
        f.write("\n".join(names) + "\n")
    gtar("-cf", path, "-T", "list", cwd=root)
    p = subprocess.run("'%s' -tf '%s' | head -n 1" % (KTAPE, path), shell=True, capture_output=True, env=ENV)
    check_eq(p.stdout.decode(), names[0] + "\n", "head's line")
    check("Write error" in p.stderr.decode(), "no write error reported: %r" % p.stderr.decode())


run_cases()
