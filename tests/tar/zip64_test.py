"""ktape --format zip with a file larger than 4 GiB: the entry goes out
with Zip64 sizes and the entry after it with a Zip64 header offset, and
unzip and zipfile agree on sizes, CRC and contents.

The input is a sparse file and the archive (stored, so the data is the
file's zeros) is taken from ktape's standard output into a sparse file, so
neither side costs more than the one pass over the data.
"""
import ctypes
import ctypes.util
import os
import re
import subprocess
import sys
import zipfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from ktape_testlib import ENV, KTAPE, case, check, check_eq, need, run, run_cases, tmpdir

need("unzip")

BIG = (1 << 32) + (1 << 20) + 3
CHUNK = 1 << 20
ZEROS = bytes(CHUNK)


def crc_of_zeros(n):
    """CRC-32 of n zero bytes, by zlib's crc32_combine on doubling runs."""
    libz = ctypes.CDLL(ctypes.util.find_library("z") or "libz.so.1")
    combine = libz.crc32_combine64
    combine.restype = ctypes.c_ulong
    combine.argtypes = [ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int64]
    run_crc, run_len = zlib.crc32(b"\0"), 1
    total, total_len = 0, 0
    while n:
        if n & 1:
            total = combine(total, run_crc, run_len) if total_len else run_crc
            total_len += run_len
        run_crc = combine(run_crc, run_crc, run_len)
        run_len *= 2
        n >>= 1
    return total


@case
def file_over_4gib_round_trips_through_zip64():
    w = tmpdir()
    src = os.path.join(w, "src")
    os.mkdir(src)
    with open(os.path.join(src, "big"), "wb") as f:
        f.truncate(BIG)
    with open(os.path.join(src, "small"), "wb") as f:
        f.write(b"after the big one\n")
    out = os.path.join(w, "big.zip")
    # One reused buffer compared whole: fresh megabytes per read would cost
    # more in page faults than the copy itself.
    p = subprocess.Popen([KTAPE, "-cf", "-", "--format", "zip", "--options",
                          "zip:compression=store", "-C", src, "big", "small"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)
    buf = bytearray(CHUNK)
    with open(out, "wb") as f:
        while True:
            n = p.stdout.readinto(buf)
            if not n:
                break
            if n == CHUNK and buf == ZEROS:
                f.seek(n, 1)
            else:
                f.write(memoryview(buf)[:n])
        f.truncate()
    err = p.stderr.read().decode()
    check_eq((p.wait(), err), (0, ""), "ktape -cf")

    st, listing, err = run(["unzip", "-Zv", out])
    check(st == 0, "unzip -Zv: " + err)
    text = listing.decode()
    sizes = re.findall(r"uncompressed size:\s+(\d+) bytes", text)
    crcs = re.findall(r"32-bit CRC value \(hex\):\s+([0-9a-f]+)", text)
    check_eq(sizes, [str(BIG), "18"], "sizes unzip reports")
    check_eq(crcs[0], "%08x" % crc_of_zeros(BIG), "CRC of the big entry")
    check("PKWARE 64-bit sizes" in text, "a Zip64 block:\n" + text)
    # The small entry's local header lies beyond 4 GiB: unzip finds it
    # through the Zip64 offset and checks its CRC.
    st, data, err = run(["unzip", "-p", out, "small"])
    check_eq((st, data), (0, b"after the big one\n"), "unzip -p small")
    st, o, err = run(["unzip", "-tq", out, "small"])
    check(st == 0, "unzip -t small: %s %s" % (o, err))
    with zipfile.ZipFile(out) as z:
        infos = {i.filename: i for i in z.infolist()}
        check_eq((infos["big"].file_size, infos["big"].compress_size), (BIG, BIG), "zipfile sizes")
        check(infos["small"].header_offset > 1 << 32, "offset beyond 4 GiB")
        check_eq(z.read("small"), b"after the big one\n", "zipfile reads the entry after")


run_cases()
