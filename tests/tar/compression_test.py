#!/usr/bin/env python3
# ktape's compression options end to end: -z, -j, -y, -Z and
# --use-compress-program when creating, read back by the peers (gzip,
# bzip2, uncompress, zstd, then GNU tar); xz archives made by GNU tar listed
# through unxz; --use-compress-program when listing and extracting; the
# refusals of -J and --lzma and the failures of a program that cannot run.
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.environ.get("KOVO_TESTS", os.path.dirname(__file__) + "/.."), "lib"))
import ktape_write_testlib as t  # noqa: E402

t.require_peers("tar", "gzip", "bzip2", "uncompress", "zstd", "xz")
c = t.Checks()
work = t.workdir()
os.chdir(work)

text = b"".join(b"line %d of some text\n" % i for i in range(20000))
t.write("d/text", text)
t.write("d/sub/small", b"small\n")
t.write("d/empty", b"")
want_names = sorted(["d/", "d/text", "d/sub/", "d/sub/small", "d/empty"])


def peer_view(path, decoder):
    """(names, text content) GNU tar sees after `decoder` (reads stdin)."""
    with open(path, "rb") as f:
        raw = subprocess.run(decoder, stdin=f, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    p = subprocess.run(["tar", "-tf", "-"], input=raw, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    names = sorted(p.stdout.decode().splitlines()) if p.returncode == 0 else [p.stderr.decode()]
    p = subprocess.run(["tar", "-xOf", "-", "d/text"], input=raw, stdout=subprocess.PIPE)
    return names, p.stdout == text


c.group = "create"
for opt, decoder, magic in [("-z", ["gzip", "-dc"], b"\x1f\x8b\x08"),
                            ("-j", ["bzip2", "-dc"], b"BZh9"),
                            ("-y", ["bzip2", "-dc"], b"BZh9"),
                            ("-Z", ["uncompress", "-c"], b"\x1f\x9d\x90")]:
    st, _, err = t.ktape("-c" + opt[1] + "f", "out.bin", "d")
    c.equal((st, err), (0, ""), f"{opt}: status")
    with open("out.bin", "rb") as f:
        c.equal(f.read(len(magic)), magic, f"{opt}: stream magic")
    c.equal(peer_view("out.bin", decoder), (want_names, True), f"{opt}: {decoder[0]} and GNU tar read it")
    st, out, err = t.ktape("-tf", "out.bin")
    c.equal((st, err, sorted(out.decode().splitlines())), (0, "", want_names), f"{opt}: ktape lists it")

st, _, err = t.ktape("-cf", "out.zst", "--use-compress-program", "zstd", "d")
c.equal((st, err), (0, ""), "--use-compress-program zstd: status")
c.equal(peer_view("out.zst", ["zstd", "-dc"]), (want_names, True), "zstd and GNU tar read it")

# To standard output the last block is padded to a full record.
st, out, err = t.ktape("-czf", "-", "d")
c.equal((st, err, len(out) % 10240), (0, "", 0), "-czf - writes whole records")
p = subprocess.run(["gzip", "-dc"], input=out, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
c.check(p.returncode in (0, 2) and p.stdout.startswith(b"d/"), "gzip decodes the padded stream")

c.group = "create refusals"
st, _, err = t.ktape("-cJf", "x.bin", "d")
c.equal((st, err), (1, "ktape: Unsupported compression option -J\n"), "-J")
st, _, err = t.ktape("-cf", "x.bin", "--lzma", "d")
c.equal((st, err), (1, "ktape: Unsupported compression option --lzma\n"), "--lzma")
st, _, err = t.ktape("-czjf", "x.bin", "d")
c.equal((st, err), (1, "ktape: Can't specify both -j and -z\n"), "two compressions")

c.group = "list and extract"
subprocess.run(["tar", "-cJf", "gnu.txz", "d"], check=True)
st, out, err = t.ktape("-tf", "gnu.txz")
c.equal((st, err, sorted(out.decode().splitlines())), (0, "", want_names), "xz made by GNU tar lists through unxz")
st, out, err = t.ktape("-tvvvf", "gnu.txz")
c.contains(out.decode(), "Compression: xz\n", "-vvv names the compression")

st, out, err = t.ktape("-tf", "out.zst", "--use-compress-program", "unzstd")
c.equal((st, err, sorted(out.decode().splitlines())), (0, "", want_names), "--use-compress-program unzstd lists")
os.makedirs("x", exist_ok=True)
st, out, err = t.ktape("-xf", "out.zst", "--use-compress-program", "unzstd", "-C", "x")
c.equal((st, err), (0, ""), "--use-compress-program unzstd extracts")
with open("x/d/text", "rb") as f:
    c.check(f.read() == text, "extracted data")

c.group = "failing programs"
# A program is run by name with no shell: "zstd -d" is one program name,
# which does not exist (status 254).
st, out, err = t.ktape("-tf", "out.zst", "--use-compress-program", "zstd -d")
c.equal((st, err), (1, "ktape: Error opening archive: Child process exited with status 254\n"),
        "a command with an option is one program name")
st, out, err = t.ktape("-tf", "out.zst", "--use-compress-program", "false")
c.equal((st, err), (1, "ktape: Error opening archive: Child process exited with status 1\n"),
        "a program that fails")
st, out, err = t.ktape("-tf", "out.zst", "--use-compress-program", "kovo-no-such-program")
c.equal(st, 1, "a missing program")

# Creating through a program that cannot run or fails: ktape reports it
# and exits 1, rather than dying of SIGPIPE.
st, _, err = t.ktape("-cf", "x.bin", "--use-compress-program", "kovo-no-such-program", "d")
c.equal(st, 1, "create through a missing program")
c.contains(err, "Can't write to filter", "its message")
t.write("one", b"x")
t.write("fails.sh", b"#!/bin/sh\ncat >/dev/null\nexit 1\n", mode=0o755)
st, _, err = t.ktape("-cf", "x.bin", "--use-compress-program", os.path.join(work, "fails.sh"), "one")
c.equal((st, err), (1, "ktape: Filter exited with failure.\nktape: Error exit delayed from previous errors.\n"),
        "create through a program that fails")

c.finish()
