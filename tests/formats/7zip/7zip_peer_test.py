"""ktape and kcopy on 7z archives made by 7-Zip: the default LZMA2 with a
compressed header, LZMA, bzip2, deflate, copy, BCJ2 on an x86 executable,
the other branch filters and Delta,
one folder per file, PPMd (with a model small enough to restart),
symbolic links stored as links; a tree with many small
files, one larger file, an empty file, directories of several modes and a
non-ASCII name. Each archive lists as `7z l -slt` reports it (names,
sizes, modes, link targets) and extracts to the same tree as `7z x`
(contents, modes, mtimes to the 100 ns 7z keeps, link targets). A pipe is
spooled (and refused past 7zip:spool-max), Deflate64 entries fail by name
while the rest is extracted, and damaged archives fail with a message.
"""
import os
import shutil
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "lib"))
from ktape_testlib import ENV, case, check, check_eq, ktape, need, run, run_cases, scan_tree, tmpdir

need("7z")

KCOPY = os.environ.get("KCOPY")
MTIME_NS = 1700000000 * 10**9 + 123456700  # 100 ns steps, as 7z keeps


def make_tree(root, exe=False):
    files = {
        "a.txt": b"hello 7z\n",
        "empty": b"",
        "d/bin.dat": bytes(range(256)) * 40,
        "d/e/big.txt": b"".join(b"line %d of a longer file\n" % i for i in range(120000)),
        "d/caf\u00e9 \u65e5\u672c.txt": b"non-ASCII name\n",
        "run.sh": b"#!/bin/sh\necho hi\n",
    }
    for i in range(300):
        files["many/f%03d" % i] = b"small file %d\n" % i * (i % 5)
    if exe:
        with open("/bin/ls", "rb") as f:
            files["ls"] = f.read()
    for rel, data in files.items():
        p = os.path.join(root, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
    os.chmod(os.path.join(root, "run.sh"), 0o755)
    os.chmod(os.path.join(root, "a.txt"), 0o600)
    os.symlink("a.txt", os.path.join(root, "link"))
    os.symlink("e/big.txt", os.path.join(root, "d", "big-link"))
    os.mkdir(os.path.join(root, "d", "private"))
    os.chmod(os.path.join(root, "d", "private"), 0o750)
    for dirpath, dirnames, filenames in sorted(os.walk(root), reverse=True):
        for n in filenames + dirnames:
            os.utime(os.path.join(dirpath, n), ns=(MTIME_NS, MTIME_NS), follow_symlinks=False)
    return files


def work_tree(exe=False):
    """A scratch directory and the tree in its "src"."""
    w = tmpdir()
    src = os.path.join(w, "src")
    os.mkdir(src)
    make_tree(src, exe)
    return w, src


def slt(path):
    """`7z l -slt`: path -> (size, attribute text) for every item."""
    st, out, err = run(["7z", "l", "-slt", path])
    check(st == 0, "7z l: " + err)
    items, cur = {}, None
    for line in out.decode().splitlines():
        if line.startswith("Path = "):
            cur = line[7:]
            items[cur] = {}
        elif cur is not None and " = " in line:
            k, v = line.split(" = ", 1)
            items[cur][k] = v
    return {p: (int(v.get("Size") or 0), v.get("Attributes", "")) for p, v in items.items() if "Size" in v}


def num(v):
    """A 7z number: leading one bits of the first byte count the bytes after."""
    for n in range(8):
        if v < 1 << (7 * (n + 1)):
            return bytes([((0xFF00 >> n) & 0xFF) | (v >> (8 * n))]) + v.to_bytes(8, "little")[:n]
    return b"\xff" + v.to_bytes(8, "little")


def copy_archive(files):
    """A 7z archive of (name, data, unix mode) stored in one copy folder."""
    packed = b"".join(d for n, d, m in files)
    h = b"\x01\x04\x06" + num(0) + num(1) + b"\x09" + num(len(packed)) + b"\x00"
    h += b"\x07\x0b" + num(1) + b"\x00" + num(1) + b"\x01\x00\x0c" + num(len(packed)) + b"\x00"
    h += b"\x08\x0d" + num(len(files)) + b"\x09" + b"".join(num(len(d)) for n, d, m in files[:-1])
    h += b"\x0a\x01" + b"".join(struct.pack("<I", zlib.crc32(d)) for n, d, m in files) + b"\x00\x00"
    names = b"\x00" + b"".join(n.encode("utf-16-le") + b"\0\0" for n, d, m in files)
    attrs = b"\x01\x00" + b"".join(struct.pack("<I", 0x8000 | m << 16) for n, d, m in files)
    h += b"\x05" + num(len(files)) + b"\x11" + num(len(names)) + names
    h += b"\x15" + num(len(attrs)) + attrs + b"\x00\x00"
    start = struct.pack("<QQI", len(packed), len(h), zlib.crc32(h))
    return b"7z\xbc\xaf\x27\x1c\x00\x04" + struct.pack("<I", zlib.crc32(start)) + start + packed + h


UTF8 = dict(ENV, LC_ALL="C.UTF-8")


def ktape_listing(path, *extra):
    """`ktape -tvf`: name -> (mode text, size, link target)."""
    st, out, err = ktape("-tvf", path, *extra, env=UTF8)
    check_eq(st, 0, "ktape -tvf status (" + err + ")")
    result = {}
    for line in out.decode().splitlines():
        f = line.split(None, 8)
        name, target = f[8], None
        if f[0].startswith("l") and " -> " in name:
            name, target = name.split(" -> ", 1)
        result[name] = (f[0], int(f[4]), target)
    return result


def compare_listing(archive, root):
    peer = slt(archive)
    ours = ktape_listing(archive)
    check_eq(sorted(ours), sorted(peer), "names")
    for name, (size, attrs) in peer.items():
        mode_text, our_size, target = ours[name]
        # "A -rw-r--r--" or "D drwxr-xr-x": the Unix mode after the letters.
        check_eq(mode_text, attrs.split()[-1], name + ": mode")
        if mode_text.startswith("l"):
            check_eq(target, os.readlink(os.path.join(root, name)), name + ": link target")
        else:
            check_eq(our_size, size, name + ": size")


def extract_both(archive, w):
    ours, theirs = os.path.join(w, "ours"), os.path.join(w, "theirs")
    shutil.rmtree(ours, ignore_errors=True)
    shutil.rmtree(theirs, ignore_errors=True)
    os.mkdir(ours)
    st, out, err = ktape("-xpf", archive, "-C", ours)
    check_eq(st, 0, "ktape -x status (" + err + ")")
    st, out, err = run(["7z", "x", "-snl", "-o" + theirs, archive])
    check(st == 0, "7z x: " + err)
    a, b = scan_tree(ours), scan_tree(theirs)
    for v in list(a.values()) + list(b.values()):
        v.pop("blocks", None)
        v.pop("inode_group", None)
        if v["type"] == "dir":
            v.pop("mtime_ns")  # written as the tree fills
    check_eq(sorted(a), sorted(b), "extracted names")
    for k in a:
        check_eq(a[k], b[k], "extracted " + k)
    return a


VARIANTS = [
    ("default", []),
    ("lzma", ["-m0=lzma"]),
    ("bzip2", ["-m0=bzip2"]),
    ("deflate", ["-m0=deflate"]),
    ("copy", ["-m0=copy"]),
    ("not-solid", ["-ms=off"]),
    ("bcj2", ["-mf=BCJ2"]),
    ("ppmd", ["-m0=PPMd"]),
    # A 1 MiB model for 4 MB of input: the model restarts when it fills.
    ("ppmd-small-memory", ["-m0=PPMd:mem=1m:o=32"]),
    ("uncompressed-header", ["-mhc=off"]),
    # The branch filters and Delta before LZMA2, and one before bzip2.
    ("arm64", ["-mf=ARM64"]),
    ("arm", ["-mf=ARM"]),
    ("armt", ["-mf=ARMT"]),
    ("ppc", ["-mf=PPC"]),
    ("sparc", ["-mf=SPARC"]),
    ("ia64", ["-mf=IA64"]),
    ("delta", ["-mf=Delta:4"]),
    ("bcj-bzip2", ["-m0=BCJ", "-m1=BZip2"]),
]


@case
def peer_archives_list_and_extract_as_7z_does():
    w, src = work_tree(exe=True)
    for name, args in VARIANTS:
        archive = os.path.join(w, name + ".7z")
        st, out, err = run(["7z", "a", "-snl", "-bd"] + args + [archive, "."], cwd=src)
        check(st == 0, name + ": 7z a: " + err)
        try:
            compare_listing(archive, src)
            tree = extract_both(archive, w)
        except Exception as e:
            raise type(e)("%s: %s" % (name, e))
        check_eq(tree["d/e/big.txt"]["mtime_ns"], MTIME_NS, name + ": mtime")
        check_eq(tree["run.sh"]["mode"], 0o755, name + ": executable mode")
        check_eq(tree["link"].get("target"), "a.txt", name + ": link")
    shutil.rmtree(w)


@case
def pipes_are_spooled_up_to_the_limit():
    w, src = work_tree()
    archive = os.path.join(w, "x.7z")
    run(["7z", "a", "-snl", "-bd", archive, "."], cwd=src)
    data = open(archive, "rb").read()
    st, out, err = ktape("-tvf", "-", input=data)
    check_eq(st, 0, "ktape from a pipe (" + err + ")")
    check("many/f299" in out.decode(), "pipe listing: " + out.decode()[:200])
    st, out, err = ktape("--options", "7zip:spool-max=1K", "-tf", "-", input=data)
    check(st != 0 and "7zip:spool-max" in err, "spool limit: %d %r" % (st, err))
    # kcopy reads the same archive from its standard input.
    t = os.path.join(w, "kcopy")
    os.mkdir(t)
    st, out, err = run([KCOPY, "-idm"], cwd=t, input=data)
    check_eq(st, 0, "kcopy -i (" + err + ")")
    check_eq(open(os.path.join(t, "d/e/big.txt"), "rb").read(),
             open(os.path.join(src, "d/e/big.txt"), "rb").read(), "kcopy data")
    check_eq(os.readlink(os.path.join(t, "link")), "a.txt", "kcopy link")
    shutil.rmtree(w)


@case
def unsupported_methods_fail_by_name_and_the_rest_extracts():
    w, src = work_tree()
    archive = os.path.join(w, "p.7z")
    # Deflate64 for the files, and an update adding a copy-stored file in a
    # folder of its own.
    run(["7z", "a", "-bd", "-m0=Deflate64", archive, "a.txt", "d"], cwd=src)
    run(["7z", "a", "-bd", "-m0=copy", archive, "run.sh"], cwd=src)
    t = os.path.join(w, "out")
    os.mkdir(t)
    st, out, err = ktape("-xf", archive, "-C", t)
    check(st != 0, "status")
    check("7z method Deflate64 is not supported" in err, err)
    check_eq(open(os.path.join(t, "run.sh"), "rb").read(), b"#!/bin/sh\necho hi\n", "copy entry")
    check(os.path.isdir(os.path.join(t, "d", "e")), "directories extracted")
    shutil.rmtree(w)


@case
def damaged_archives_fail_with_a_message():
    w, src = work_tree()
    archive = os.path.join(w, "x.7z")
    run(["7z", "a", "-bd", "-m0=copy", "-mhc=off", archive, "a.txt", "d/e/big.txt"], cwd=src)
    good = open(archive, "rb").read()
    flipped = bytearray(good)
    flipped[32 + 3] ^= 0xFF  # inside a.txt's stored bytes
    header_hit = bytearray(good)
    header_hit[-3] ^= 0x55
    cases = [
        ("truncated", good[: len(good) // 2], "Truncated 7z archive"),
        ("data CRC", bytes(flipped), "7z CRC mismatch in a.txt"),
        ("header CRC", bytes(header_hit), "7z header CRC mismatch"),
        ("start header", good[:9] + bytes([good[9] ^ 1]) + good[10:], "7z start header CRC mismatch"),
    ]
    for name, data, message in cases:
        t = os.path.join(w, name.replace(" ", "-"))
        os.mkdir(t)
        st, out, err = ktape("-xf", "-", "-C", t, input=data, timeout=60)
        check(st != 0, name + ": status 0")
        check(message in err, "%s: %r" % (name, err))
    shutil.rmtree(w)


@case
def unsafe_names_stay_inside_the_target():
    w = tmpdir()
    t = os.path.join(w, "out", "in")
    os.makedirs(t)
    data = copy_archive([
        ("../evil", b"dot-dot\n", 0o100644),
        ("/abs-evil", b"absolute\n", 0o100644),
        ("up", b"../..", 0o120777),
        ("up/evil2", b"through a link\n", 0o100644),
        ("fine", b"kept\n", 0o100600),
    ])
    st, out, err = ktape("-tvf", "-", input=data)
    check_eq(st, 0, "listing the crafted archive (" + err + ")")
    check("-rw------- " in out.decode() and "up -> ../.." in out.decode(), out.decode())
    st, out, err = ktape("-xf", "-", "-C", t, input=data)
    check(st != 0 and ".." in err, "status %d: %r" % (st, err))
    check_eq(open(os.path.join(t, "fine"), "rb").read(), b"kept\n", "the safe entry")
    check_eq(sorted(os.listdir(w)), ["out"], "outside the target")
    check_eq(sorted(os.listdir(os.path.join(w, "out"))), ["in"], "outside the target")
    check(not os.path.exists("/abs-evil"), "absolute name written")
    shutil.rmtree(w)


run_cases()
