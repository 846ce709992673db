"""Tar archives made with Python's tarfile for extraction tests: crafted()
builds one from a list of members, hostile_cases() lists archives that aim
outside the directory they are extracted into."""
import io
import os
import tarfile

from ktape_testlib import snapshot


def crafted(members, fmt=tarfile.GNU_FORMAT):
    """Archive bytes from (name, kind, data-or-target, attrs)."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
        for m in members:
            name, kind = m[0], m[1]
            arg = m[2] if len(m) > 2 else None
            attrs = m[3] if len(m) > 3 else {}
            ti = tarfile.TarInfo(name)
            ti.mtime = attrs.pop("mtime", 1600000000)
            ti.mode = attrs.pop("mode", 0o755 if kind == "d" else 0o644)
            for k, v in attrs.items():
                if k != "data":
                    setattr(ti, k, v)
            if kind == "f":
                data = arg.encode() if isinstance(arg, str) else arg
                ti.size = len(data)
                t.addfile(ti, io.BytesIO(data))
                continue
            ti.type = {"d": tarfile.DIRTYPE, "l": tarfile.SYMTYPE, "h": tarfile.LNKTYPE,
                       "p": tarfile.FIFOTYPE, "c": tarfile.CHRTYPE}[kind]
            if kind in ("l", "h"):
                ti.linkname = arg
            data = attrs.get("data")
            if data is not None:
                # A hard link that carries data of its own (pax allows it).
                ti.size = len(data)
                t.addfile(ti, io.BytesIO(data))
                continue
            t.addfile(ti)
    return buf.getvalue()



def hostile_cases(outside):
    """(name, archive bytes, options): each must leave `outside` untouched."""
    victim = os.path.join(outside, "victim")
    deep = "/".join(["d%03d" % i for i in range(260)])  # over 1024 bytes
    return [
        ("dot-dot file", crafted([("../victim", "f", "evil")]), []),
        ("dot-dot inside", crafted([("a/../../victim", "f", "evil")]), []),
        ("absolute file", crafted([(victim, "f", "evil")]), []),
        ("absolute dir and file", crafted([(outside, "d"), (victim, "f", "evil")]), []),
        ("symlink then file", crafted([("s", "l", outside), ("s/victim", "f", "evil")]), []),
        ("relative symlink then file", crafted([("s", "l", ".."), ("s/victim", "f", "evil")]), []),
        ("symlink then dir then file",
         crafted([("s", "l", outside), ("s/newdir", "d"), ("s/newdir/f", "f", "evil")]), []),
        ("symlink chain", crafted([("a", "l", "."), ("a/b", "l", outside), ("a/b/victim", "f", "evil")]),
         []),
        ("symlink replaced by dir then file",
         crafted([("s", "l", outside), ("s", "d"), ("s/victim", "f", "evil")]), []),
        ("hard link to absolute then data",
         crafted([("h", "h", victim), ("h", "f", "evil")]), []),
        ("hard link to dot-dot then data",
         crafted([("h", "h", "../victim"), ("h", "f", "evil")]), []),
        ("hard link through a symlink then data",
         crafted([("s", "l", outside), ("h", "h", "s/victim"), ("h", "f", "evil")]), []),
        ("hard link to absolute carrying data",
         crafted([("h", "h", victim, {"data": b"evil"})], fmt=tarfile.PAX_FORMAT), []),
        ("hard link to dot-dot carrying data",
         crafted([("h", "h", "../victim", {"data": b"evil"})], fmt=tarfile.PAX_FORMAT), []),
        ("hard link through a symlink carrying data",
         crafted([("s", "l", outside), ("h", "h", "s/victim", {"data": b"evil"})],
                 fmt=tarfile.PAX_FORMAT), []),
        ("deep path through a planted symlink",
         crafted([("p", "l", outside), ("p/" + deep + "/f", "f", "evil")], fmt=tarfile.PAX_FORMAT), []),
        ("deep path then a symlink in it",
         crafted([("q/" + deep, "d"), ("q/" + deep + "/s", "l", outside),
                  ("q/" + deep + "/s/victim", "f", "evil")], fmt=tarfile.PAX_FORMAT), []),
        # The failed hard link leaves a/b walked and empty, so the link can
        # take its place; the file after it must not reuse the directory.
        ("symlink over a directory just walked",
         crafted([("a/b", "d"), ("a/b/h", "h", "missing"), ("a/b", "l", outside),
                  ("a/b/victim", "f", "evil")]), []),
        ("dot-dot with strip-components", crafted([("x/../../victim", "f", "evil")]),
         ["--strip-components", "1"]),
        ("substitution makes dot-dot", crafted([("zzvictim", "f", "evil")]), ["-s", ",^zz,../,"]),
        ("substitution makes absolute", crafted([("zzvictim", "f", "evil")]),
         ["-s", ",^zz,%s/," % outside]),
    ]


def escaped(target):
    """The objects under target, other than symbolic links, whose real path
    lies outside it."""
    inside = os.path.realpath(target) + "/"
    found = []
    for dirpath, dirnames, filenames in os.walk(target):
        for n in dirnames + filenames:
            full = os.path.join(dirpath, n)
            if not os.path.islink(full) and not os.path.realpath(full).startswith(inside):
                found.append(full)
    return found


def outside_state(w, target):
    """Everything under w except the target directory, with the data of the
    two victims (w/victim and w/outside/victim) the cases aim at."""
    snap = {k: v for k, v in snapshot(w).items()
            if k != target and not k.startswith(target + "/")}
    for victim in (os.path.join(w, "victim"), os.path.join(w, "outside", "victim")):
        with open(victim, "rb") as f:
            snap[victim + " data"] = f.read()
    return snap
