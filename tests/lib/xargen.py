#!/usr/bin/env python3
"""A small xar archive generator for the tests, written from the format's
description: a 28-byte big-endian header ("xar!", header size 28, version 1,
compressed and uncompressed TOC lengths, TOC checksum algorithm), the
zlib-compressed XML table of contents, and the heap with the TOC checksum
first and then, file by file in id order, each file's extended attributes
and data, stored raw or as a zlib stream ("gzip"), bzip2 or lzma (alone
format), with SHA-1 or MD5 checksums of the stored and the decoded bytes.

Used as a module (build(spec) -> bytes) or as a program:
    xargen.py SPEC.json OUT.xar
    xargen.py --batch SPECS.json OUTDIR   (a JSON object of named specs)
A spec is a dict: {"files": [file, ...], plus the archive options below}.
A file is a dict:
    name            text (or "name_base64": true to store it base64)
    type            file, directory, symlink, hardlink, character special,
                    block special, fifo, socket (default file)
    id              number (default: document order from 1)
    mode, uid, gid, user, group, inode, deviceno, link ("original" or id)
    mtime, atime, ctime     seconds since 1970 (stored as ISO 8601 UTC)
    symlink         target
    device          [major, minor]
    data            bytes/str, or {"hex": ...} or {"repeat": s, "count": n}
    encoding        none, gzip, bzip2, lzma, xz (default gzip)
    a_sum, e_sum    sha1, md5 or none (default sha1 / md5)
    xattrs          [{"name", "value", "encoding", "a_sum", "e_sum", "id"}]
    flags, ext2     lists of element names
    children        nested files (inside this file element)
    length, size, offset, a_sum_value, e_sum_value: stored lies
    extra_xml       text put inside the file element
Archive options: toc_cksum (sha1, md5, none; default sha1), toc_cksum_alg
(number in the header), toc_level (zlib level; 0 stores the XML
readably), toc_cksum_size, toc_cksum_offset, toc_cksum_value
(hex), toc_ulen, toc_clen, magic, header_size, version, toc_xml (replaces
the generated XML), toc_raw (hex; replaces the compressed TOC), heap_tail
(hex appended), truncate (total length kept).
"""
import base64
import bz2
import hashlib
import json
import lzma
import struct
import sys
import time
import zlib
from xml.sax.saxutils import escape, quoteattr

ALGS = {"none": 0, "sha1": 1, "md5": 2}
STYLES = {
    "none": "application/octet-stream",
    "gzip": "application/x-gzip",
    "bzip2": "application/x-bzip2",
    "lzma": "application/x-lzma",
    "xz": "application/x-xz",
}


def as_bytes(v):
    if v is None:
        return b""
    if isinstance(v, bytes):
        return v
    if isinstance(v, str):
        return v.encode("utf-8")
    if isinstance(v, dict):
        if "hex" in v:
            return bytes.fromhex(v["hex"])
        if "repeat" in v:
            return as_bytes(v["repeat"]) * v["count"]
    raise ValueError("bad bytes value %r" % (v,))


def encode(data, enc):
    if enc == "none":
        return data
    if enc == "gzip":
        return zlib.compress(data)
    if enc == "bzip2":
        return bz2.compress(data)
    if enc == "lzma":
        return lzma.compress(data, format=lzma.FORMAT_ALONE)
    if enc == "xz":
        return lzma.compress(data, format=lzma.FORMAT_XZ)
    raise ValueError(enc)


def digest(alg, data):
    if alg == "sha1":
        return hashlib.sha1(data).hexdigest()
    if alg == "md5":
        return hashlib.md5(data).hexdigest()
    return ""


def iso(t):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))


class Heap:
    def __init__(self, start):
        self.blob = bytearray()
        self.start = start

    def add(self, b):
        off = self.start + len(self.blob)
        self.blob += b
        return off


def flatten(files, out):
    for f in files:
        out.append(f)
        flatten(f.get("children", []), out)


def contents_xml(tag, item, stored, decoded, off, extra_elems=""):
    enc = item.get("encoding", "gzip")
    a_alg = item.get("a_sum", "sha1")
    e_alg = item.get("e_sum", "md5")
    a_val = item.get("a_sum_value", digest(a_alg, stored))
    e_val = item.get("e_sum_value", digest(e_alg, decoded))
    x = "<%s>" % tag + extra_elems
    x += "<length>%d</length>" % item.get("length", len(stored))
    x += "<offset>%d</offset>" % item.get("offset", off)
    x += "<size>%d</size>" % item.get("size", len(decoded))
    x += '<encoding style="%s"/>' % STYLES[enc]
    if a_alg != "none":
        x += '<archived-checksum style="%s">%s</archived-checksum>' % (a_alg, a_val)
    if e_alg != "none":
        x += '<extracted-checksum style="%s">%s</extracted-checksum>' % (e_alg, e_val)
    return x + "</%s>" % tag


def file_xml(f, heap_info):
    attrs = ' id="%d"' % f["id"]
    x = "<file%s>" % attrs
    name = f.get("name")
    if name is not None:
        if f.get("name_base64"):
            x += '<name enctype="base64">%s</name>' % base64.b64encode(as_bytes(name)).decode()
        else:
            x += "<name>%s</name>" % escape(name)
    typ = f.get("type", "file")
    link = f.get("link")
    if link is not None:
        x += "<type link=%s>%s</type>" % (quoteattr(str(link)), escape(typ))
    else:
        x += "<type>%s</type>" % escape(typ)
    for key in ("mode",):
        if key in f:
            x += "<mode>%04o</mode>" % f[key]
    for key in ("uid", "gid", "inode", "deviceno"):
        if key in f:
            x += "<%s>%d</%s>" % (key, f[key], key)
    for key in ("user", "group"):
        if key in f:
            x += "<%s>%s</%s>" % (key, escape(f[key]), key)
    for key in ("atime", "mtime", "ctime"):
        if key in f:
            v = f[key]
            x += "<%s>%s</%s>" % (key, iso(v) if isinstance(v, int) else escape(v), key)
    if "symlink" in f:
        x += "<link type=\"file\">%s</link>" % escape(f["symlink"])
    if "device" in f:
        x += "<device><major>%d</major><minor>%d</minor></device>" % tuple(f["device"])
    if "flags" in f:
        x += "<flags>" + "".join("<%s/>" % e for e in f["flags"]) + "</flags>"
    if "ext2" in f:
        x += "<ext2>" + "".join("<%s/>" % e for e in f["ext2"]) + "</ext2>"
    for xa, (stored, decoded, off) in zip(f.get("xattrs", []), heap_info["xattrs"]):
        extra = "<name>%s</name>" % escape(xa["name"])
        body = contents_xml("ea", xa, stored, decoded, off, extra)
        x += body.replace("<ea>", '<ea id="%d">' % xa.get("id", 0), 1)
    if heap_info["data"] is not None:
        stored, decoded, off = heap_info["data"]
        x += contents_xml("data", f, stored, decoded, off)
    x += f.get("extra_xml", "")
    for c in f.get("children", []):
        x += file_xml(c, c["_heap"])
    return x + "</file>"


def build(spec):
    files = spec.get("files", [])
    flat = []
    flatten(files, flat)
    next_id = 1
    for f in flat:
        if "id" not in f:
            f["id"] = next_id
        next_id = max(next_id, f["id"]) + 1

    toc_cksum = spec.get("toc_cksum", "sha1")
    cksum_len = {"sha1": 20, "md5": 16, "none": 0}[toc_cksum]
    heap = Heap(0)
    heap.add(b"\0" * cksum_len)  # patched once the TOC is known

    # Heap contents go in id order, each file's attributes before its data,
    # as a reader that walks the files by id meets them.
    for f in sorted(flat, key=lambda f: f["id"]):
        info = {"xattrs": [], "data": None}
        xas = f.get("xattrs", [])
        placed = [None] * len(xas)
        for i in sorted(range(len(xas)), key=lambda i: xas[i].get("id", 0)):
            decoded = as_bytes(xas[i].get("value"))
            stored = encode(decoded, xas[i].get("encoding", "gzip"))
            placed[i] = (stored, decoded, heap.add(stored))
        info["xattrs"] = placed
        if "data" in f:
            decoded = as_bytes(f["data"])
            stored = encode(decoded, f.get("encoding", "gzip"))
            info["data"] = (stored, decoded, heap.add(stored))
        f["_heap"] = info

    if "toc_xml" in spec:
        xml = as_bytes(spec["toc_xml"])
    else:
        body = '<?xml version="1.0" encoding="UTF-8"?>\n<xar><toc>'
        body += "<creation-time>2024-01-01T00:00:00</creation-time>"
        if toc_cksum != "none":
            body += '<checksum style="%s"><offset>%d</offset><size>%d</size></checksum>' % (
                toc_cksum, spec.get("toc_cksum_offset", 0), spec.get("toc_cksum_size", cksum_len))
        body += "".join(file_xml(f, f["_heap"]) for f in files)
        body += spec.get("toc_extra_xml", "")
        body += "</toc></xar>\n"
        xml = body.encode("utf-8")
    if "toc_raw" in spec:
        ztoc = bytes.fromhex(spec["toc_raw"])
    else:
        ztoc = zlib.compress(xml, spec.get("toc_level", 6))

    blob = bytearray(heap.blob)
    if toc_cksum != "none":
        value = spec.get("toc_cksum_value")
        if value is None:
            value = digest(toc_cksum, ztoc)
        v = bytes.fromhex(value)
        blob[0:cksum_len] = (v + b"\0" * cksum_len)[:cksum_len]
    blob += bytes.fromhex(spec.get("heap_tail", ""))
    header = struct.pack(
        ">IHHQQI",
        spec.get("magic", 0x78617221),
        spec.get("header_size", 28),
        spec.get("version", 1),
        spec.get("toc_clen", len(ztoc)),
        spec.get("toc_ulen", len(xml)),
        spec.get("toc_cksum_alg", ALGS[toc_cksum]),
    )
    out = header + ztoc + bytes(blob)
    if "truncate" in spec:
        out = out[: spec["truncate"]]
    return out


def main(argv):
    if len(argv) == 4 and argv[1] == "--batch":
        # SPECS.json maps names to specs; each becomes OUTDIR/name.xar.
        with open(argv[2]) as fp:
            specs = json.load(fp)
        for name, spec in specs.items():
            with open("%s/%s.xar" % (argv[3], name), "wb") as fp:
                fp.write(build(spec))
        return 0
    if len(argv) != 3:
        sys.stderr.write("usage: xargen.py SPEC.json OUT.xar | --batch SPECS.json OUTDIR\n")
        return 2
    with open(argv[1]) as fp:
        spec = json.load(fp)
    data = build(spec)
    with open(argv[2], "wb") as fp:
        fp.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
