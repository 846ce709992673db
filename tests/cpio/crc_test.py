"""kcopy's crc archives beside GNU cpio's: -H crc writes archives GNU cpio
verifies clean and extracts to the same tree, --only-verify-crc checks
GNU cpio's archives and ours, catches a changed data byte (naming the
member, exit status 1) and writes nothing; listing a damaged archive
does not verify; -A appends to a crc archive; and an append that fails
to write (a file-size limit standing in for a full disk) or is
interrupted leaves the archive byte for byte as it was."""

import os
import resource
import shutil
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kcopytest import *  # noqa: E402,F401,F403

need_peer("cpio")

work = tmpdir()
try:
    os.chdir(work)
    names = make_tree(os.path.join(work, "src"))
    name_list = ("\n".join(names) + "\n").encode()

    def gnu(args, **kw):
        return run(["cpio", "--quiet"] + args, **kw)

    rc, k, e = kcopy(["-o", "-H", "crc", "--quiet"], input=name_list)
    check_eq((rc, e), (0, b""), "-H crc")
    check_eq(k[:6], b"070702", "-H crc writes the crc magic")
    _, g, _ = gnu(["-o", "-H", "crc"], input=name_list)
    with open("k.crc", "wb") as f:
        f.write(k)
    with open("g.crc", "wb") as f:
        f.write(g)

    # Each verifies the other's archive and its own, clean.
    present = sorted(os.listdir("."))
    for archive in ("k.crc", "g.crc"):
        rc, _, e = gnu(["-i", "--only-verify-crc", "-F", archive])
        check_eq((rc, e), (0, b""), "GNU cpio verifies %s" % archive)
        rc, o, e = kcopy(["-i", "--only-verify-crc", "--quiet", "-F", archive])
        check_eq((rc, o, e), (0, b"", b""), "kcopy verifies %s" % archive)
    check_eq(sorted(os.listdir(".")), present, "--only-verify-crc extracts nothing")

    # GNU cpio extracts our crc archive to the same tree.
    os.mkdir("out")
    rc, _, e = gnu(["-idm"], input=k, cwd="out")
    check_eq(rc, 0, "GNU cpio extracts -H crc: %r" % e)
    d = diff_snapshots(snapshot("src", times=False), snapshot("out/src", times=False))
    check_eq(d, [], "GNU cpio restores the tree from our crc archive")

    # One changed byte in the data of the large file.
    for who, data in (("k", k), ("gnu", g)):
        at = data.index(b"src/dir/sub/big.bin\0") + 4000
        bad = bytearray(data)
        bad[at] ^= 0x55
        path = "bad-%s.crc" % who
        with open(path, "wb") as f:
            f.write(bad)
        rc, o, e = kcopy(["-i", "--only-verify-crc", "--quiet", "-F", path])
        check_eq(rc, 1, "%s: a changed byte fails --only-verify-crc" % who)
        check(b"src/dir/sub/big.bin: checksum error (0x" in e and e.count(b"checksum error") == 1,
              "%s: the message names the member: %r" % (who, e))
        _, _, ge = gnu(["-i", "--only-verify-crc", "-F", path])
        check(b"src/dir/sub/big.bin: checksum error" in ge, "GNU cpio sees it too: %r" % ge)
        # -v names every member, the damaged one too.
        rc, o, e = kcopy(["-iv", "--only-verify-crc", "--quiet", "-F", path])
        check_eq(sorted(o.decode().splitlines()), sorted(names), "%s: -v --only-verify-crc names" % who)
        # Listing does not read the data and finds nothing wrong.
        rc, o, e = kcopy(["-it", "--quiet", "-F", path])
        check_eq((rc, e), (0, b""), "%s: listing a damaged crc archive" % who)

    # Other formats have no checksum to verify.
    _, n, _ = gnu(["-o", "-H", "newc"], input=name_list)
    rc, o, e = kcopy(["-i", "--only-verify-crc", "--quiet"], input=n)
    check_eq((rc, o, e), (0, b"", b""), "--only-verify-crc on newc")
    rc, _, e = kcopy(["-o", "--only-verify-crc"], input=name_list)
    check(rc == 1 and b"--only-verify-crc requires -i" in e, "--only-verify-crc needs -i: %r" % e)

    # -A on a crc archive: the new members get their checksums too.
    first = ("\n".join(n for n in names if "dir" not in n) + "\n").encode()
    second = ("\n".join(n for n in names if "dir" in n) + "\n").encode()
    rc, _, e = kcopy(["-o", "-H", "crc", "--quiet", "-O", "a.crc"], input=first)
    rc2, _, e2 = kcopy(["-o", "-A", "--quiet", "-O", "a.crc"], input=second)
    check_eq((rc, rc2, e, e2), (0, 0, b"", b""), "-A on crc")
    rc, _, e = gnu(["-i", "--only-verify-crc", "-F", "a.crc"])
    check_eq((rc, e), (0, b""), "GNU cpio verifies an appended crc archive")
    rc, o, _ = gnu(["-it", "-F", "a.crc"])
    check_eq(sorted(o.decode().splitlines()), sorted(names), "the appended crc archive lists every name")

    # An append that cannot be written leaves the archive as it was. The
    # limit lets the first blocks through, so the old trailer is already
    # overwritten when the write fails.
    big = os.path.join(work, "src", "dir", "sub", "big.bin")

    def limited(size):
        def f():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
        return f

    for fmt in ("odc", "newc", "crc"):
        path = "r-%s.cpio" % fmt
        rc, _, e = kcopy(["-o", "-H", fmt, "--quiet", "-O", path], input=first)
        check_eq(rc, 0, "%s: create: %r" % (fmt, e))
        before = open(path, "rb").read()
        p = subprocess.run([KCOPY, "-o", "-A", "--quiet", "-O", path], input=(big + "\n").encode() * 3,
                           env=ENV, capture_output=True, preexec_fn=limited(len(before) + 8192))
        check(p.returncode == 1, "%s: the failed append fails: %r" % (fmt, p.stderr))
        check(b"left as it was" in p.stderr, "%s: it says the archive was put back: %r" % (fmt, p.stderr))
        check_eq(open(path, "rb").read() == before, True, "%s: the archive is as it was" % fmt)
        rc, o, _ = gnu(["-it", "-F", path])
        check_eq(rc, 0, "%s: GNU cpio still lists it" % fmt)
    # An append interrupted halfway (names still coming) is put back too.
    import time
    path = "int.cpio"
    kcopy(["-o", "-H", "newc", "--quiet", "-O", path], input=first)
    before = open(path, "rb").read()
    p = subprocess.Popen([KCOPY, "-o", "-A", "--quiet", "-O", path], stdin=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=ENV)
    # Names are read in blocks: enough of them that members go out while
    # the list has not ended.
    p.stdin.write(os.path.join(work, "src", "with space\n").encode() * 5000)
    p.stdin.flush()
    for _ in range(200):
        if os.path.getsize(path) > len(before) + 100000:
            break
        time.sleep(0.05)
    check(os.path.getsize(path) > len(before), "the interrupted append had written")
    p.send_signal(signal.SIGINT)
    _, e = p.communicate(timeout=30)
    check(p.returncode != 0 and b"interrupted" in e, "the interrupt is told: %r" % e)
    check_eq(open(path, "rb").read() == before, True, "an interrupted append leaves the archive as it was")
finally:
    os.chdir("/")
    shutil.rmtree(work, ignore_errors=True)
finish()
