#!/usr/bin/env python3
# ktape -d, --delete and -A beside GNU tar on the same trees and archives:
# compare reports the same differences in the same words with the same exit
# status; delete leaves the same bytes GNU tar leaves, in place and from
# standard input to standard output; concatenate gives an archive GNU tar
# reads with every member. Archives that are compressed, damaged or not
# tar are refused and left byte for byte as they were.
import os
import resource
import shutil
import signal
import tarfile
import subprocess
import sys

sys.path.insert(0, os.path.join(os.environ.get("KOVO_TESTS", os.path.dirname(__file__) + "/.."), "lib"))
import ktape_write_testlib as t  # noqa: E402

t.require_peers("tar", "gzip")
c = t.Checks()
work = t.workdir()
os.chdir(work)
os.umask(0o022)

SEC = 10**9
T0 = 1_500_000_000


def tree():
    shutil.rmtree("d", ignore_errors=True)
    t.write("d/same", b"unchanged\n", mtime=T0 * SEC)
    t.write("d/grown", b"short\n", mtime=T0 * SEC)
    t.write("d/edited", b"abcdef\n", mtime=T0 * SEC)
    t.write("d/touched", b"t\n", mtime=T0 * SEC)
    t.write("d/chmoded", b"m\n", mtime=T0 * SEC)
    t.write("d/gone", b"g\n", mtime=T0 * SEC)
    t.write("d/big", bytes(range(256)) * 800, mtime=T0 * SEC)
    os.symlink("same", "d/link")
    os.link("d/same", "d/hard")
    os.mkfifo("d/fifo")
    os.mkdir("d/sub")
    t.write("d/sub/x", b"x\n", mtime=T0 * SEC)
    t.set_dir_times("d", T0 * SEC)


def change_tree():
    t.write("d/grown", b"much longer now\n", mtime=T0 * SEC)
    t.write("d/edited", b"ABCDEF\n", mtime=T0 * SEC)
    os.utime("d/touched", ns=((T0 + 100) * SEC, (T0 + 100) * SEC))
    os.chmod("d/chmoded", 0o600)
    os.unlink("d/gone")
    os.unlink("d/link")
    os.symlink("grown", "d/link")
    os.unlink("d/hard")
    t.write("d/hard", b"unchanged\n", mtime=T0 * SEC)
    big = bytearray(bytes(range(256)) * 800)
    big[150_000] ^= 1
    t.write("d/big", bytes(big), mtime=T0 * SEC)
    os.chmod("d/sub", 0o700)


def normalized(err):
    return sorted(l.split(": ", 1)[1] for l in err.splitlines()
                  if "Error exit delayed" not in l and "Exiting with failure" not in l)


# ---- compare ----
c.group = "-d"
tree()
subprocess.run(["tar", "-cf", "g.tar", "d"], check=True)
for args in [["-df", "g.tar"], ["-dvf", "g.tar"], ["--compare", "-f", "g.tar", "d/same", "d/big"]]:
    gst, gout, gerr = t.run(["tar", *args])
    kst, kout, kerr = t.ktape(*args)
    c.equal((kst, kout, kerr), (gst, gout, gerr.replace("tar:", "ktape:")), f"unchanged tree {args}")
change_tree()
for args in [["-df", "g.tar"], ["-dvf", "g.tar"], ["--diff", "-f", "g.tar", "d/edited", "d/sub"]]:
    gst, gout, gerr = t.run(["tar", *args])
    kst, kout, kerr = t.ktape(*args)
    c.equal(kout.decode(), gout.decode(), f"changed tree {args}: report")
    c.equal((kst, normalized(kerr)), (gst, normalized(gerr)), f"changed tree {args}: status and warnings")
c.contains(t.ktape("-df", "g.tar")[1].decode(), "d/big: Contents differ", "a change far into a file")
# A compressed archive is compared through its decompression.
subprocess.run(["gzip", "-kf", "g.tar"], check=True)
c.equal(t.ktape("-df", "g.tar.gz")[:2], t.run(["tar", "-df", "g.tar.gz"])[:2], "gzip archive")
# A name in the archive that is a symbolic link on disk is not followed.
os.unlink("d/same")
os.symlink("/etc/passwd", "d/same")
kst, kout, _ = t.ktape("-df", "g.tar", "d/same")
c.equal((kst, kout), (1, b"d/same: File type differs\n"), "a symlink in place of a file")


def ktape_limited(limit, *args):
    """ktape with files capped at `limit` bytes, so that a write past it
    fails (EFBIG) in the middle of the run."""
    def cap():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    p = subprocess.run([t.KTAPE, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=cap,
                       env=t.UTF8_ENV)
    return p.returncode, p.stderr.decode()


# ---- delete ----
c.group = "--delete"
tree()
t.write("d/" + "long" * 40, b"a member with a long name\n", mtime=T0 * SEC)
for fmt in ["gnu", "posix", "ustar"]:
    for names in [["d/edited"], ["d/sub"], ["d/hard", "d/big"], ["d/" + "long" * 40], ["d/"]]:
        if fmt == "ustar" and names == ["d/" + "long" * 40]:
            continue
        what = f"{fmt} {names}"
        short_only = ["--exclude=d/long*"] if fmt == "ustar" else []
        subprocess.run(["tar", "-cf", "g.tar", f"--format={fmt}", *short_only, "d"], check=True)
        shutil.copy("g.tar", "k.tar")
        gst, _, _ = t.run(["tar", "--delete", "-f", "g.tar", *names])
        kst, _, kerr = t.ktape("--delete", "-f", "k.tar", *names)
        c.equal((kst, kerr), (gst, ""), f"{what}: status")
        c.equal(open("k.tar", "rb").read() == open("g.tar", "rb").read(), True, f"{what}: GNU tar's bytes")

# Standard input to standard output.
subprocess.run(["tar", "-cf", "g.tar", "d"], check=True)
gout = subprocess.run(["tar", "--delete", "-f", "-", "d/gone", "d/sub/x"], stdin=open("g.tar", "rb"),
                      stdout=subprocess.PIPE, check=True).stdout
kst, kout, kerr = t.ktape("--delete", "-f", "-", "d/gone", "d/sub/x", input=open("g.tar", "rb").read())
c.equal((kst, kerr, kout == gout), (0, "", True), "stream: GNU tar's bytes")
# A name that is not there.
shutil.copy("g.tar", "k.tar")
kst, _, kerr = t.ktape("--delete", "-f", "k.tar", "d/nothere")
c.equal((kst, "d/nothere: Not found in archive" in kerr), (1, True), "unknown name")
c.equal(open("k.tar", "rb").read() == open("g.tar", "rb").read(), True, "unknown name: unchanged")

# A pax global header holds for every later member: deleting the member it
# comes before keeps it (GNU tar 1.34 drops it with the member).
subprocess.run(["tar", "--format=posix", "--pax-option=globexthdr.name=g,comment=kept", "-cf", "glob.tar",
                "d/same", "d/edited"], check=True)
kst, _, kerr = t.ktape("--delete", "-f", "glob.tar", "d/same")
with tarfile.open("glob.tar") as tf:
    c.equal((kst, tf.getnames(), tf.pax_headers.get("comment")), (0, ["d/edited"], "kept"),
            "a global header stays")

# A write that fails after members were moved: the archive is put back.
# With one-block records the archive is not padded to 10240 bytes, and the
# new end of the archive is; the limit stops that last write.
subprocess.run(["tar", "-b1", "-cf", "g1.tar", "d"], check=True)
before = open("g1.tar", "rb").read()
kst, kerr = ktape_limited(len(before), "--delete", "-f", "g1.tar", "d/grown")
c.equal(kst, 1, "failed write: status")
c.contains(kerr, "left as it was", "failed write: message")
c.equal(open("g1.tar", "rb").read() == before, True, "failed write: archive as it was")

# Refused before anything is written.
good = open("g.tar", "rb").read()
subprocess.run(["gzip", "-kf", "g.tar"], check=True)
damaged = bytearray(good)
damaged[512 * 3 + 148] ^= 0x55  # a checksum in the middle
bad_archives = {
    "compressed": (open("g.tar.gz", "rb").read(), "compressed"),
    "truncated": (good[:3000], "damaged"),
    "bad checksum": (bytes(damaged), "damaged"),
    "not tar": (b"PK\x03\x04" + b"\0" * 2000, "Cannot delete from"),
}
for what, (data, message) in bad_archives.items():
    with open("bad.tar", "wb") as f:
        f.write(data)
    kst, _, kerr = t.ktape("--delete", "-f", "bad.tar", "d/same")
    c.equal(kst, 1, f"{what}: status")
    c.contains(kerr, message, f"{what}: message")
    c.equal(open("bad.tar", "rb").read() == data, True, f"{what}: left as it was")
    kst, kout, _ = t.ktape("--delete", "-f", "-", "d/same", input=data)
    c.equal((kst, kout), (1, b""), f"{what}: nothing written to standard output")
kst, _, kerr = t.ktape("-zf", "g.tar.gz", "--delete", "d/same")
c.equal(kst, 1, "--delete refuses -z")


# ---- concatenate ----
c.group = "-A"
subprocess.run(["tar", "-cf", "one.tar", "d/same", "d/big"], check=True)
subprocess.run(["tar", "-cf", "two.tar", "--format=posix", "d/sub", "d/" + "long" * 40], check=True)
subprocess.run(["tar", "-cf", "three.tar", "d/edited"], check=True)
for cmd in ["-A", "--catenate", "--concatenate"]:
    shutil.copy("one.tar", "k.tar")
    shutil.copy("one.tar", "g.tar")
    kst, _, kerr = t.ktape(cmd, "-f", "k.tar", "two.tar")
    subprocess.run(["tar", cmd, "-f", "g.tar", "two.tar"], check=True)
    c.equal((kst, kerr), (0, ""), f"{cmd}: status")
    c.equal(t.tar_names("k.tar"), t.tar_names("g.tar"), f"{cmd}: members as GNU tar's")
# Several archives: every member can be read without -i (GNU tar 1.34
# leaves an end marker between them).
shutil.copy("one.tar", "k.tar")
kst, _, _ = t.ktape("-Af", "k.tar", "two.tar", "three.tar")
c.equal(t.tar_names("k.tar"), t.tar_names("one.tar") + t.tar_names("two.tar") + t.tar_names("three.tar"),
        "several archives")
out = t.workdir()
st, _, err = t.run(["tar", "-xf", os.path.abspath("k.tar"), "-C", out])
c.equal((st, t.gnu_tar_complaints(err)), (0, []), "GNU tar extracts it")
t.compare_trees(c, "d/sub", f"{out}/d/sub", "extracted")
shutil.rmtree(out)
# Onto an empty file.
open("empty.tar", "wb").close()
kst, _, _ = t.ktape("-Af", "empty.tar", "three.tar")
c.equal((kst, t.tar_names("empty.tar")), (0, t.tar_names("three.tar")), "onto an empty file")
# Refusals: the archive stays as it was.
shutil.copy("one.tar", "k.tar")
for what, (data, _) in bad_archives.items():
    with open("bad.tar", "wb") as f:
        f.write(data)
    kst, _, kerr = t.ktape("-Af", "k.tar", "three.tar", "bad.tar")
    c.equal(kst, 1, f"{what}: status")
    c.equal(open("k.tar", "rb").read() == open("one.tar", "rb").read(), True, f"{what}: archive unchanged")
# A failed write in the middle of the copy puts the archive back.
shutil.copy("three.tar", "k.tar")
kst, kerr = ktape_limited(os.path.getsize("three.tar") + 4096, "-Af", "k.tar", "two.tar", "one.tar")
c.equal((kst, "left as it was" in kerr), (1, True), "failed write: status and message")
c.equal(open("k.tar", "rb").read() == open("three.tar", "rb").read(), True, "failed write: archive as it was")
shutil.copy("one.tar", "k.tar")
kst, _, kerr = t.ktape("-Af", "k.tar", "k.tar")
c.equal((kst, "archive itself" in kerr), (1, True), "the archive itself")
kst, _, kerr = t.ktape("-Af", "k.tar", "missing.tar")
c.equal((kst, "missing.tar" in kerr), (1, True), "a missing operand")
c.equal(open("k.tar", "rb").read() == open("one.tar", "rb").read(), True, "archive unchanged")

shutil.rmtree(work)
c.finish()
