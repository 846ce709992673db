"""ktape on xar archives made by tests/lib/xargen.py (no xar tool exists
here to act as a peer): -tv shows names, types, modes, link counts, owners,
sizes, device numbers, dates and link targets; -x restores contents, modes,
times, symbolic and hard links, devices and (as root) owners for every
encoding; corrupt checksums, lying sizes and damaged tables of contents
give the reader's messages and status 1; hostile names stay inside the
target."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.environ.get("KOVO_TESTS", os.path.dirname(__file__) + "/.."), "lib"))
from ktape_testlib import case, check, check_eq, ktape, run_cases, scan_tree, snapshot, tmpdir
import xargen

ROOT = os.geteuid() == 0
T2010 = 1262304000  # 2010-01-01 00:00:00 UTC
T2011 = 1300000000  # 2011-03-13 07:06:40 UTC
BIG = bytes(range(256)) * 300


def tree_spec():
    return {"files": [
        {"name": "top", "type": "directory", "mode": 0o755, "uid": 1234, "gid": 4321,
         "user": "nobody-xar", "group": "nogroup-xar", "mtime": T2010, "children": [
             {"name": "gz.txt", "data": "gzip contents\n" * 50, "encoding": "gzip", "mode": 0o644,
              "mtime": T2011, "uid": 1234, "gid": 4321},
             {"name": "bz.bin", "data": {"hex": BIG.hex()}, "encoding": "bzip2", "mode": 0o600,
              "mtime": T2011, "a_sum": "md5", "e_sum": "sha1"},
             {"name": "lz.bin", "data": {"hex": BIG.hex()}, "encoding": "lzma", "mode": 0o640,
              "mtime": T2011, "a_sum": "sha1", "e_sum": "md5"},
             {"name": "raw.txt", "data": "stored as is\n", "encoding": "none", "mode": 0o444,
              "mtime": T2011},
             {"name": "sub", "type": "directory", "mode": 0o700, "mtime": T2010, "children": [
                 {"name": "deep.txt", "data": "deep\n", "mode": 0o644, "mtime": T2011}]},
             {"name": "sym", "type": "symlink", "symlink": "gz.txt", "mode": 0o777, "mtime": T2011},
         ]},
        {"name": "head", "id": 100, "link": "original", "data": "linked data\n", "mode": 0o644,
         "mtime": T2011},
        {"name": "top/member", "id": 101, "type": "hardlink", "link": 100, "mode": 0o644,
         "mtime": T2011},
        {"name": "fifo", "id": 102, "type": "fifo", "mode": 0o640, "mtime": T2011},
        {"name": "chr", "id": 103, "type": "character special", "device": [1, 3], "mode": 0o600,
         "mtime": T2011},
        {"name": "blk", "id": 104, "type": "block special", "device": [7, 200], "mode": 0o600,
         "mtime": T2011},
    ]}


def write_archive(w, spec, name="a.xar"):
    path = os.path.join(w, name)
    with open(path, "wb") as f:
        f.write(xargen.build(spec))
    return path


def listing(out):
    """-tv lines as (mode, nlink, user, group, size-or-device, name...)."""
    rows = []
    for line in out.decode().splitlines():
        f = line.split()
        rows.append({"mode": f[0], "nlink": f[1], "user": f[2], "group": f[3], "size": f[4],
                     "date": " ".join(f[5:8]), "rest": " ".join(f[8:])})
    return rows


@case
def verbose_listing_shows_every_field():
    w = tmpdir()
    a = write_archive(w, tree_spec())
    st, out, err = ktape("-tvf", a)
    check_eq((st, err), (0, ""), "status and messages")
    rows = {r["rest"].split(" ")[0]: r for r in listing(out)}
    want = {
        "top": ("drwxr-xr-x", "3", "nobody-xar", "nogroup-xar", "0", "Jan 1 2010", "top"),
        "top/gz.txt": ("-rw-r--r--", "1", "1234", "4321", str(14 * 50), "Mar 13 2011",
                       "top/gz.txt"),
        "top/bz.bin": ("-rw-------", "1", "0", "0", str(len(BIG)), "Mar 13 2011", "top/bz.bin"),
        "top/lz.bin": ("-rw-r-----", "1", "0", "0", str(len(BIG)), "Mar 13 2011", "top/lz.bin"),
        "top/raw.txt": ("-r--r--r--", "1", "0", "0", "13", "Mar 13 2011", "top/raw.txt"),
        "top/sub": ("drwx------", "2", "0", "0", "0", "Jan 1 2010", "top/sub"),
        "top/sub/deep.txt": ("-rw-r--r--", "1", "0", "0", "5", "Mar 13 2011", "top/sub/deep.txt"),
        "top/sym": ("lrwxrwxrwx", "1", "0", "0", "0", "Mar 13 2011", "top/sym -> gz.txt"),
        "head": ("-rw-r--r--", "2", "0", "0", "12", "Mar 13 2011", "head"),
        "top/member": ("-rw-r--r--", "2", "0", "0", "0", "Mar 13 2011", "top/member link to head"),
        "fifo": ("prw-r-----", "1", "0", "0", "0", "Mar 13 2011", "fifo"),
        "chr": ("crw-------", "1", "0", "0", "1,3", "Mar 13 2011", "chr"),
        "blk": ("brw-------", "1", "0", "0", "7,200", "Mar 13 2011", "blk"),
    }
    check_eq(sorted(rows), sorted(want), "names listed")
    for name, fields in want.items():
        r = rows[name]
        check_eq((r["mode"], r["nlink"], r["user"], r["group"], r["size"], r["date"], r["rest"]),
                 fields, "fields of " + name)
    # Ids decide the order: the directory tree first, then the link group.
    st, out, err = ktape("-tf", a)
    check_eq(out.decode().splitlines()[:2], ["top", "top/gz.txt"], "first names")
    check_eq(out.decode().splitlines()[-5:], ["head", "top/member", "fifo", "chr", "blk"],
             "last names")
    # From standard input (no seeking) it reads the same.
    with open(a, "rb") as f:
        st2, out2, err2 = ktape("-tf", "-", input=f.read())
    check_eq((st2, out2), (0, out), "listing from standard input")


@case
def extraction_restores_the_tree():
    w = tmpdir()
    spec = tree_spec()
    if not ROOT:
        spec["files"] = [f for f in spec["files"] if f["name"] not in ("chr", "blk")]
    a = write_archive(w, spec)
    out = os.path.join(w, "out")
    os.mkdir(out)
    st, _, err = ktape("-xpf", a, "-C", out)
    check_eq((st, err), (0, ""), "status and messages")
    got = scan_tree(out)
    ns = lambda t: t * 10**9
    gz = ("gzip contents\n" * 50).encode()
    want = {
        "top": ("dir", 0o755, None, ns(T2010)),
        "top/gz.txt": ("file", 0o644, gz, ns(T2011)),
        "top/bz.bin": ("file", 0o600, BIG, ns(T2011)),
        "top/lz.bin": ("file", 0o640, BIG, ns(T2011)),
        "top/raw.txt": ("file", 0o444, b"stored as is\n", ns(T2011)),
        "top/sub": ("dir", 0o700, None, ns(T2010)),
        "top/sub/deep.txt": ("file", 0o644, b"deep\n", ns(T2011)),
        "top/sym": ("link", None, None, None),
        "head": ("file", 0o644, b"linked data\n", ns(T2011)),
        "top/member": ("file", 0o644, b"linked data\n", ns(T2011)),
        "fifo": ("fifo", 0o640, None, ns(T2011)),
    }
    if ROOT:
        want["chr"] = ("chr", 0o600, None, ns(T2011))
        want["blk"] = ("blk", 0o600, None, ns(T2011))
    check_eq(sorted(got), sorted(want), "extracted names")
    for name, (kind, mode, data, mtime) in want.items():
        g = got[name]
        check_eq(g["type"], kind, "type of " + name)
        if mode is not None:
            check_eq(g["mode"], mode, "mode of " + name)
        if data is not None:
            check(g["data"] == data, "contents of %s differ" % name)
        if mtime is not None:
            check_eq(g["mtime_ns"], mtime, "mtime of " + name)
    check_eq(got["top/sym"]["target"], "gz.txt", "symlink target")
    check_eq(got["head"]["inode_group"], ("head", "top/member"), "hard-link group")
    if ROOT:
        check_eq(got["chr"]["rdev"], (1, 3), "character device numbers")
        check_eq(got["blk"]["rdev"], (7, 200), "block device numbers")
        check_eq((got["top"]["uid"], got["top"]["gid"]), (1234, 4321), "owner of top")
        check_eq((got["top/gz.txt"]["uid"], got["top/gz.txt"]["gid"]), (1234, 4321),
                 "owner of gz.txt")


@case
def damaged_archives_give_the_readers_messages():
    base = {"files": [{"name": "ok1", "data": "first\n"},
                      {"name": "victim", "data": "second file\n"},
                      {"name": "ok2", "data": "third\n"}]}

    def variant(**changes):
        spec = {"files": [dict(f) for f in base["files"]]}
        for k, v in changes.items():
            if k.startswith("victim_"):
                spec["files"][1][k[len("victim_"):]] = v
            else:
                spec[k] = v
        return spec

    cases = [
        # (label, spec, message, names extracted)
        ("archived checksum", variant(victim_a_sum_value="00" * 20), "victim: Sumcheck error",
         ["ok1", "ok2", "victim"]),
        ("extracted checksum", variant(victim_e_sum_value="11" * 16), "victim: Sumcheck error",
         ["ok1", "ok2", "victim"]),
        ("size too large", variant(victim_size=100), "victim: Decompressed size error", ["ok1", "victim"]),
        ("size too small", variant(victim_size=3), "victim: Decompressed size error", ["ok1", "victim"]),
        ("xz data", variant(victim_encoding="xz"), "victim: xz compression not supported on this platform",
         ["ok1", "ok2", "victim"]),
        ("TOC length", variant(toc_ulen=10), "TOC uncompressed size error", []),
        ("TOC checksum", variant(toc_cksum_value="22" * 20), "Sumcheck error", []),
        ("TOC checksum size", variant(toc_cksum_size=16), "Sumcheck error", []),
        ("TOC not XML", {"toc_cksum": "none", "toc_xml": "<<<"}, "XML Parsing error: ", []),
        ("TOC not zlib", {"toc_cksum": "none", "toc_raw": "ff" * 40, "toc_ulen": 40},
         "File decompression failed (-3)", []),
        # libxml2 reports conversion failures on its generic channel; they
        # become the reader's message, not text on standard error.
        ("TOC in a broken encoding",
         {"toc_cksum": "none", "toc_xml": {"hex": (b'<?xml version="1.0" encoding="SHIFT_JIS"?><xar><toc>'
                                                   b'<file id="1"><name>a\xff\xfe</name></file></toc></xar>').hex()}},
         "XML Parsing error: input conversion failed", []),
    ]
    for label, spec, message, names in cases:
        w = tmpdir()
        a = write_archive(w, spec)
        out = os.path.join(w, "out")
        os.mkdir(out)
        st, _, err = ktape("-xf", a, "-C", out)
        check_eq(st, 1, label + ": status")
        check(message in err, "%s: %r not in %r" % (label, message, err))
        # libxml2's own channel writes "encoding error : ..." and the like.
        check(" : " not in err, "%s: libxml2 text on standard error: %r" % (label, err))
        check_eq(sorted(os.listdir(out)), names, label + ": extracted")


@case
def truncated_archives_fail_cleanly():
    data = xargen.build(tree_spec())
    for cut in (10, 27, 28, 60, len(data) // 2, len(data) - 1):
        st, out, err = ktape("-tvf", "-", input=data[:cut])
        check_eq(st, 1, "cut at %d: status" % cut)
        check(err.strip() != "", "cut at %d: no message" % cut)
    st, out, err = ktape("-xf", "-", "-C", tmpdir(), input=data[:len(data) - 1])
    check("Truncated" in err, "truncated heap message: %r" % err)


@case
def hostile_names_stay_inside():
    w = tmpdir()
    outside = os.path.join(w, "outside")
    os.mkdir(outside)
    target = os.path.join(w, "target")
    os.mkdir(target)
    spec = {"files": [
        {"name": "../victim", "data": "evil"},
        {"name": os.path.join(outside, "abs"), "data": "evil"},
        {"name": "..", "type": "directory", "mode": 0o755, "children": [{"name": "victim2", "data": "evil"}]},
        {"name": "a/../../victim3", "data": "evil"},
        {"name": "s", "type": "symlink", "symlink": outside},
        {"name": "s/victim4", "data": "evil"},
        {"name": "h", "type": "hardlink", "link": 50, "id": 49},
        {"name": "../../etc/passwd-ish", "link": "original", "id": 50, "data": "evil"},
    ]}
    a = write_archive(w, spec)
    before = {k: v for k, v in snapshot(w).items() if not k.startswith(target)}
    st, _, err = ktape("-xf", a, "-C", target)
    check(st in (0, 1) and "INTERNAL" not in err, "status %d %s" % (st, err))
    after = {k: v for k, v in snapshot(w).items() if not k.startswith(target)}
    check_eq(after, before, "everything outside the target")
    for dirpath, dirnames, filenames in os.walk(target):
        for n in dirnames + filenames:
            full = os.path.join(dirpath, n)
            check(os.path.islink(full) or
                  os.path.realpath(full).startswith(os.path.realpath(target) + "/"),
                  "%s outside the target" % full)
    # The absolute name is stored below the target with its "/" removed.
    check(os.path.exists(os.path.join(target, outside.lstrip("/"), "abs")), "absolute name kept inside")


run_cases()
