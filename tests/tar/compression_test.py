#!/usr/bin/env python3
# ktape's compression options end to end: -z, -j, -y, -Z, -J, --lzma,
# --zstd, --lz4, -a and --use-compress-program when creating, read back by
# the peers (gzip, bzip2, uncompress, xz, zstd, lz4, then GNU tar, also
# with its own -xJf, --zstd -xf and -I lz4 -xf); archives GNU tar and the
# peers make read in-process, with the window limit as a read option;
# --use-compress-program when listing and extracting; the failures of a
# program that cannot run.
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.environ.get("KOVO_TESTS", os.path.dirname(__file__) + "/.."), "lib"))
import ktape_write_testlib as t  # noqa: E402

t.require_peers("tar", "gzip", "bzip2", "uncompress", "zstd", "xz", "lz4")
c = t.Checks()
work = t.workdir()
os.chdir(work)

text = b"".join(b"line %d of some text\n" % i for i in range(20000))
t.write("d/text", text)
t.write("d/sub/small", b"small\n")
t.write("d/empty", b"")
want_names = sorted(["d/", "d/text", "d/sub/", "d/sub/small", "d/empty"])


def peer_view(path, decoder):
    """(names, text content) GNU tar sees after `decoder` (reads stdin). A
    decoder that fails (a stream that decodes but fails its own integrity
    check, say) shows as its status and message in place of the names."""
    with open(path, "rb") as f:
        d = subprocess.run(decoder, stdin=f, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if d.returncode != 0:
        return ["%s: status %d: %s" % (decoder[0], d.returncode, d.stderr.decode(errors="replace"))], False
    raw = d.stdout
    p = subprocess.run(["tar", "-tf", "-"], input=raw, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    names = sorted(p.stdout.decode().splitlines()) if p.returncode == 0 else [p.stderr.decode()]
    p = subprocess.run(["tar", "-xOf", "-", "d/text"], input=raw, stdout=subprocess.PIPE)
    return names, p.returncode == 0 and p.stdout == text


c.group = "create"
for opt, decoder, magic in [("-z", ["gzip", "-dc"], b"\x1f\x8b\x08"),
                            ("-j", ["bzip2", "-dc"], b"BZh9"),
                            ("-y", ["bzip2", "-dc"], b"BZh9"),
                            ("-Z", ["uncompress", "-c"], b"\x1f\x9d\x90"),
                            ("-J", ["xz", "-dc"], b"\xfd7zXZ\0"),
                            ("--lzma", ["xz", "--format=lzma", "-dc"], b"\x5d\0\0\x80\0"),
                            ("--zstd", ["zstd", "-dc"], b"\x28\xb5\x2f\xfd"),
                            ("--lz4", ["lz4", "-dc"], b"\x04\x22\x4d\x18")]:
    args = ["-c" + opt[1] + "f", "out.bin"] if len(opt) == 2 else ["-cf", "out.bin", opt]
    st, _, err = t.ktape(*args, "d")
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
# Older gzip warns of the zero padding ("trailing garbage ignored", status
# 2); anything wrong in the member itself is status 1.
p = subprocess.run(["gzip", "-dc"], input=out, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
q = subprocess.run(["tar", "-xOf", "-", "d/text"], input=p.stdout, stdout=subprocess.PIPE)
padding_warned = p.returncode == 2 and p.stderr.endswith(b"trailing garbage ignored\n")
c.check((p.returncode == 0 or padding_warned) and q.returncode == 0 and q.stdout == text,
        "gzip decodes the padded stream (%d, %r)" % (p.returncode, p.stderr))

# GNU tar's own decompression options read what we write.
for opt, gnu in [("-J", ["-xJf"]), ("--zstd", ["--zstd", "-xf"]), ("--lz4", ["-I", "lz4", "-xf"]),
                 ("--lzma", ["--lzma", "-xf"])]:
    st, _, err = t.ktape("-cf", "gnu-reads.bin", opt, "d")
    os.makedirs("g", exist_ok=True)
    p = subprocess.run(["tar"] + gnu + ["gnu-reads.bin", "-C", "g"], stderr=subprocess.PIPE)
    with open("g/d/text", "rb") as f:
        c.check(p.returncode == 0 and f.read() == text, f"GNU tar {' '.join(gnu)} reads ktape -c {opt}")
    subprocess.run(["rm", "-rf", "g"])

# To standard output zstd and lz4 pad with a skippable frame and xz with
# stream padding, so their own tools take the padded stream.
for opt, decoder in [("-J", ["xz", "-dc"]), ("--zstd", ["zstd", "-dc"]), ("--lz4", ["lz4", "-dc"])]:
    st, out, err = t.ktape("-cf", "-", opt, "d")
    c.equal((st, err, len(out) % 10240), (0, "", 0), f"{opt} to stdout writes whole records")
    p = subprocess.run(decoder, input=out, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    q = subprocess.run(["tar", "-xOf", "-", "d/text"], input=p.stdout, stdout=subprocess.PIPE)
    c.check(p.returncode == 0 and q.returncode == 0 and q.stdout == text,
            f"{decoder[0]} decodes the padded stream of {opt} ({p.returncode}, {p.stderr!r})")

c.group = "auto-compress"
for name, magic in [("a.tgz", b"\x1f\x8b"), ("a.tar.gz", b"\x1f\x8b"), ("a.taz", b"\x1f\x8b"),
                    ("a.tbz", b"BZh"), ("a.tbz2", b"BZh"), ("a.tar.bz2", b"BZh"), ("a.tar.Z", b"\x1f\x9d"),
                    ("a.txz", b"\xfd7zXZ"), ("a.tar.xz", b"\xfd7zXZ"), ("a.tar.lzma", b"\x5d\0\0"),
                    ("a.tzst", b"\x28\xb5\x2f\xfd"), ("a.tar.zst", b"\x28\xb5\x2f\xfd"),
                    ("a.tar.lz4", b"\x04\x22\x4d\x18"), ("a.tar", b"d/"), ("a.zst", b"d/"), ("a.tar.gz.bak", b"d/")]:
    st, _, err = t.ktape("-caf", name, "d")
    with open(name, "rb") as f:
        c.equal((st, err, f.read(len(magic))), (0, "", magic), f"-a {name}")
    st, out, err = t.ktape("-tf", name)
    c.equal((st, err, sorted(out.decode().splitlines())), (0, "", want_names), f"-a {name} lists")
st, _, err = t.ktape("--auto-compress", "-cf", "b.tgz", "--zstd", "d")
with open("b.tgz", "rb") as f:
    c.equal((st, f.read(4)), (0, b"\x28\xb5\x2f\xfd"), "an explicit compression option wins over -a")
st, _, err = t.ktape("-caf", "-", "d")
c.equal(st, 0, "-a with standard output: no compression")

c.group = "create refusals"
st, _, err = t.ktape("-czjf", "x.bin", "d")
c.equal((st, err), (1, "ktape: Can't specify both -j and -z\n"), "two compressions")
st, _, err = t.ktape("-cJf", "x.bin", "--zstd", "d")
c.equal((st, err), (1, "ktape: Can't specify both --zstd and -J\n"), "two compressions, one without a letter")
st, _, err = t.ktape("-ra", "-f", "x.bin", "d")
c.equal((st, err), (1, "ktape: Option -a is not permitted in mode -r\n"), "-a in append mode")

c.group = "list and extract"
for gnu, name, cname in [(["-cJf"], "gnu.txz", "xz"), (["--zstd", "-cf"], "gnu.tzst", "zstd"),
                         (["-I", "lz4", "-cf"], "gnu.tlz4", "lz4"), (["-I", "xz --format=lzma", "-cf"], "gnu.tlzma", "lzma"),
                         (["-I", "xz -T4", "-cf"], "gnu-mt.txz", "xz"), (["-I", "zstd -T0 --long=27", "-cf"],
                                                                         "gnu-long.tzst", "zstd")]:
    subprocess.run(["tar"] + gnu + [name, "d"], check=True)
    st, out, err = t.ktape("-tf", name)
    c.equal((st, err, sorted(out.decode().splitlines())), (0, "", want_names), f"{name} made by GNU tar lists")
    st, out, err = t.ktape("-tvvvf", name)
    c.contains(out.decode(), f"Compression: {cname}\n", f"-vvv names {cname}")
    subprocess.run(["rm", "-rf", "x"])
    os.makedirs("x")
    st, out, err = t.ktape("-xf", name, "-C", "x")
    with open("x/d/text", "rb") as f:
        c.check(st == 0 and f.read() == text, f"{name} extracts")

# A window larger than zstd's default limit is refused unless asked for.
subprocess.run(["tar", "-I", "zstd --long=30", "-cf", "gnu-huge.tzst", "d"], check=True)
st, out, err = t.ktape("-tf", "gnu-huge.tzst")
c.equal((st, err), (1, "ktape: Error opening archive: zstd frame needs a window of 1024 MiB, over the limit of "
                       "128 MiB (read option zstd:window-log-max, up to 31)\n"), "a 1 GiB window is refused")
st, out, err = t.ktape("-tf", "gnu-huge.tzst", "--options", "zstd:window-log-max=30")
c.equal((st, err, sorted(out.decode().splitlines())), (0, "", want_names), "--options zstd:window-log-max=30")

st, out, err = t.ktape("-tf", "gnu.txz", "--use-compress-program", "unxz")
c.equal((st, err, sorted(out.decode().splitlines())), (0, "", want_names), "--use-compress-program unxz lists")

st, out, err = t.ktape("-tf", "out.zst", "--use-compress-program", "unzstd")
c.equal((st, err, sorted(out.decode().splitlines())), (0, "", want_names), "--use-compress-program unzstd lists")
os.makedirs("x", exist_ok=True)
st, out, err = t.ktape("-xf", "out.zst", "--use-compress-program", "unzstd", "-C", "x")
c.equal((st, err), (0, ""), "--use-compress-program unzstd extracts")
with open("x/d/text", "rb") as f:
    c.check(f.read() == text, "extracted data")

c.group = "failing programs"
# The command is split into words, with no shell.
st, out, err = t.ktape("-tf", "out.zst", "--use-compress-program", "zstd -d")
c.equal((st, err, sorted(out.decode().splitlines())), (0, "", want_names), "a command with an option")
st, out, err = t.ktape("-tf", "out.zst", "--use-compress-program", "kovo-no-such-program -d")
c.equal((st, err), (1, "ktape: Error opening archive: Can't run 'kovo-no-such-program -d': "
                       "No such file or directory\n"), "a missing program, with the reason")
st, out, err = t.ktape("-tf", "out.zst", "--use-compress-program", "false")
c.equal((st, err), (1, "ktape: Error opening archive: Child process exited with status 1\n"),
        "a program that fails")
st, out, err = t.ktape("-tf", "out.zst", "--use-compress-program", "kovo-no-such-program")
c.equal(st, 1, "a missing program")

# Creating through a program that cannot run or fails: ktape reports it
# and exits 1, rather than dying of SIGPIPE.
st, _, err = t.ktape("-cf", "x.bin", "--use-compress-program", "kovo-no-such-program", "d")
c.equal(st, 1, "create through a missing program")
c.contains(err, "Can't run 'kovo-no-such-program': No such file or directory", "its message")
t.write("one", b"x")
t.write("fails.sh", b"#!/bin/sh\ncat >/dev/null\nexit 1\n", mode=0o755)
st, _, err = t.ktape("-cf", "x.bin", "--use-compress-program", os.path.join(work, "fails.sh"), "one")
c.equal((st, err), (1, "ktape: Filter exited with failure.\nktape: Error exit delayed from previous errors.\n"),
        "create through a program that fails")

c.finish()
