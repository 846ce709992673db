#!/usr/bin/env python3
"""Writes the xar fuzz seeds into OUT (default fuzz/seeds/xar): small
archives from the test generator (tests/lib/xargen.py) with every encoding,
checksum kind, hard links, devices, xattrs and the parser's odd corners,
some with the table of contents stored uncompressed inside its zlib stream
so that mutations reach the XML. Each seed starts with the driver's byte
(client read size and data mode)."""
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "lib"))
import xargen  # noqa: E402

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "seeds", "xar")
os.makedirs(out, exist_ok=True)

tree = [
    {"name": "d", "type": "directory", "mode": 0o755, "uid": 1, "gid": 2, "user": "u", "group": "g",
     "mtime": 1262304000, "children": [
         {"name": "gz", "data": "gzip gzip gzip", "encoding": "gzip"},
         {"name": "bz", "data": "bzip2 bzip2", "encoding": "bzip2", "a_sum": "md5", "e_sum": "sha1"},
         {"name": "lz", "data": "lzma lzma", "encoding": "lzma"},
         {"name": "raw", "data": "raw", "encoding": "none", "a_sum": "none", "e_sum": "none"},
         {"name": "s", "type": "symlink", "symlink": "gz"}]},
    {"name": "h", "id": 20, "link": "original", "data": "x", "encoding": "none"},
    {"name": "m", "id": 21, "type": "hardlink", "link": 20},
    {"name": "c", "id": 22, "type": "character special", "device": [1, 3], "flags": ["UserNoDump"],
     "ext2": ["NoAtime"]},
    {"name": "YWJj", "id": 23, "name_base64": True, "type": "fifo",
     "xattrs": [{"name": "user.a", "value": "va", "encoding": "none", "id": 2},
                {"name": "user.b", "value": "vb", "id": 1}]},
]
specs = {
    "tree": {"files": tree},
    "tree-stored-toc": {"files": tree, "toc_level": 0, "toc_cksum": "none"},
    "md5-toc": {"files": tree[:1], "toc_cksum": "md5", "toc_level": 0},
    "xz-and-lies": {"toc_level": 0, "toc_cksum": "none", "files": [
        {"name": "x", "data": "xz", "encoding": "xz"},
        {"name": "y", "data": "short", "size": 9, "encoding": "none"},
        {"name": "z", "data": "z", "offset": 0}]},
    "parser-corners": {"toc_cksum": "none", "toc_level": 0, "toc_xml":
        '<xar><toc><checksum style="SHA1"><offset>0</offset><size>20</size></checksum>'
        '<file id="2"><name enctype="base64">YWJjZA==</name><acl><appleextended>x</appleextended>'
        '<default>d</default><access>a</access></acl><mode>0644</mode><unknown><file id="9"/></unknown>'
        '<ctime>2010-01-01T00:00:00Z</ctime><atime>bad</atime><inode>7</inode><deviceno>3</deviceno>'
        '<device><major>1</major><minor>2</minor></device><type link="7">hardlink</type></file>'
        '<file id="1"><name>d</name><type>directory</type><file id="3"><name>e</name>'
        '<type>directory</type><mode>0700</mode></file></file></toc></xar>'},
}
for name, spec in specs.items():
    data = xargen.build(spec)
    for lead, suffix in ((b"\x00", "blocks"), (b"\x01", "copy"), (b"\x85", "tiny")):
        with open(os.path.join(out, "%s.%s" % (name, suffix)), "wb") as f:
            f.write(lead + data)
