"""ktape -t end to end: archives written by GNU tar in every format and by
Python's tarfile are listed with the names GNU tar lists, and -tv lines
carry GNU tar's fields in ktape's own long-listing layout (mode string,
link count, user padded to 6, group and size right-aligned to 13, columns
that only widen, the year for dates more than half a year away). Then
selection (patterns, -T, --null, --exclude, --newer*), -q, -O, and listing
errors: empty, truncated, damaged, garbage and missing archives."""
import calendar
import io
import os
import signal
import sys
import sysconfig
import tarfile
import time

sys.path.insert(0, os.path.join(os.environ.get("KOVO_TESTS", os.path.dirname(__file__) + "/.."), "lib"))
from ktape_testlib import (case, check, check_eq, gtar, ktape, need, need_gnu_tar, run_cases,
                           tmpdir)

need_gnu_tar()

NOW = int(time.time())
TWO_YEARS_AGO = NOW - 2 * 365 * 86400
YESTERDAY = NOW - 86400
FUTURE = NOW + 300 * 86400


def make_tree(root, long_names=True, specials=True):
    """A small tree with one of each kind of member a listing shows."""
    d = os.path.join(root, "d")
    os.makedirs(os.path.join(d, "emptydir"))
    os.makedirs(os.path.join(d, "sub"))

    def put(name, data, mtime, mode=0o644):
        p = os.path.join(d, name)
        with open(p, "wb") as f:
            f.write(data)
        os.chmod(p, mode)
        os.utime(p, (mtime, mtime))

    put("old", b"hello\n", TWO_YEARS_AGO)
    put("recent", b"x" * 1000, YESTERDAY)
    put("future", b"later", FUTURE)
    put("empty", b"", YESTERDAY)
    put("big", os.urandom(100000), YESTERDAY, 0o755)
    put("sub/inner", b"inner", YESTERDAY, 0o600)
    if specials:
        put("setuid", b"#!/bin/sh\n", YESTERDAY, 0o4755)
        os.mkfifo(os.path.join(d, "fifo"))
        os.chmod(os.path.join(d, "sub"), 0o1777)
    os.symlink("old", os.path.join(d, "sym"))
    os.link(os.path.join(d, "old"), os.path.join(d, "hard"))
    if long_names:
        put("L" * 120, b"long", YESTERDAY)
        os.makedirs(os.path.join(d, "deep" * 20))
        put(os.path.join("deep" * 20, "n" * 90), b"deeper", YESTERDAY)
    for p in ("emptydir", "sub", ""):
        os.utime(os.path.join(d, p), (YESTERDAY, YESTERDAY))
    return d


def parse_gnu_line(line):
    """Fields of one `tar -tv` line: mode, owner, group, size, date, name, link."""
    perm, owngrp, size, day, hm, rest = line.split(None, 5)
    owner, group = owngrp.split("/", 1)
    link = None
    if " -> " in rest:
        rest, target = rest.split(" -> ", 1)
        link = (" -> ", target)
    elif " link to " in rest:
        rest, target = rest.split(" link to ", 1)
        link = (" link to ", target)
    mtime = calendar.timegm(time.strptime(day + " " + hm, "%Y-%m-%d %H:%M"))
    return {"perm": perm, "owner": owner, "group": group, "size": size,
            "mtime": mtime, "name": rest, "link": link}


class Layout:
    """The long-listing layout, fed with fields one line at a time."""

    def __init__(self):
        self.u_width = 6
        self.gs_width = 13

    def line(self, f, nlink=0):
        user = f["owner"]
        if user.isdigit():
            user += " "   # a uid shown in place of a name keeps a space
        self.u_width = max(self.u_width, len(user))
        w = len(f["group"])
        if w + len(f["size"]) >= self.gs_width:
            self.gs_width = w + len(f["size"]) + 1
        t = f["mtime"]
        if t < NOW - 15768000 or t > NOW + 15768000:
            fmt = "%b %e  %Y"
        else:
            fmt = "%b %e %H:%M"
        date = time.strftime(fmt, time.gmtime(t))
        s = "%s  %d %-*s %s%*s %s %s" % (f["perm"], nlink, self.u_width, user, f["group"],
                                          self.gs_width - w, f["size"], date, f["name"])
        if f["link"]:
            s += f["link"][0] + f["link"][1]
        return s


def expected_verbose(archive, opts=()):
    gnu = gtar("-tvf", archive, *opts).decode()
    layout = Layout()
    return [layout.line(parse_gnu_line(l)) for l in gnu.splitlines()]


def compare_listing(archive, label):
    st, out, err = ktape("-tf", archive)
    check_eq((st, err), (0, ""), label + ": ktape -tf status and stderr")
    check_eq(out.decode().splitlines(), gtar("-tf", archive).decode().splitlines(),
             label + ": names")
    st, out, err = ktape("-tvf", archive)
    check_eq((st, err), (0, ""), label + ": ktape -tvf status and stderr")
    got = out.decode().splitlines()
    want = expected_verbose(archive)
    check_eq(len(got), len(want), label + ": number of -tv lines")
    for g, w in zip(got, want):
        check_eq(g, w, label + ": -tv line")


# GNU tar formats with the options that exercise them. v7 stores no FIFOs
# and only short names; --owner/--group widen the columns; numeric owners
# leave names empty so that ids are shown.
GNU_FORMATS = [
    ("v7", ["--format=v7"], dict(long_names=False, specials=False)),
    ("ustar", ["--format=ustar"], dict(long_names=False)),
    ("oldgnu", ["--format=oldgnu", "--owner=averyveryverylongusername:1234",
                "--group=staffgroupname:4321"], {}),
    ("gnu", ["--format=gnu", "--numeric-owner"], {}),
    ("posix", ["--format=posix", "--owner=u:7", "--group=somewhatlonggroupname:8"], {}),
]


@case
def gnu_tar_formats_list_like_gnu_tar():
    for fmt, opts, tree in GNU_FORMATS:
        w = tmpdir()
        make_tree(w, **tree)
        gtar("-cf", "a.tar", *opts, "d", cwd=w)
        compare_listing(os.path.join(w, "a.tar"), fmt)


@case
def numeric_owner_lists_ids():
    w = tmpdir()
    make_tree(w, long_names=False)
    gtar("-cf", "a.tar", "--format=gnu", "--owner=someone:1234", "--group=staff:4321", "d", cwd=w)
    st, out, err = ktape("-tvf", os.path.join(w, "a.tar"), "--numeric-owner")
    check_eq(out.decode().splitlines(),
             expected_verbose(os.path.join(w, "a.tar"), ["--numeric-owner"]), "--numeric-owner")


@case
def compressed_archives_through_programs():
    need("gunzip", "xz")
    w = tmpdir()
    make_tree(w, long_names=False)
    gtar("-czf", "a.tgz", "d", cwd=w)
    gtar("-cJf", "a.txz", "d", cwd=w)
    want = gtar("-tzf", "a.tgz", cwd=w).decode().splitlines()
    st, out, err = ktape("-tf", os.path.join(w, "a.tgz"), "--use-compress-program", "gunzip")
    check_eq((st, out.decode().splitlines(), err), (0, want, ""), "--use-compress-program")
    # xz is read through its own decoder program, found by the filter's bid.
    st, out, err = ktape("-tvvvf", os.path.join(w, "a.txz"))
    lines = out.decode().splitlines()
    check_eq((st, lines[:-1]), (0, expected_verbose(os.path.join(w, "a.txz"))), "xz listing")
    check(lines[-1].endswith("Compression: xz"), "xz named: %r" % lines[-1])


@case
def gnu_tar_sparse_members_show_their_full_size():
    w = tmpdir()
    os.mkdir(os.path.join(w, "d"))
    with open(os.path.join(w, "d", "sparse"), "wb") as f:
        f.write(b"start")
        f.seek(5 * 1024 * 1024)
        f.write(b"middle")
        f.truncate(12 * 1024 * 1024)
    for fmt, extra in (("gnu", []), ("posix", ["--sparse-version=0.0"]),
                       ("posix", ["--sparse-version=0.1"]), ("posix", ["--sparse-version=1.0"])):
        gtar("-cSf", "s.tar", "--format=" + fmt, *extra, "d", cwd=w)
        compare_listing(os.path.join(w, "s.tar"), fmt + " sparse " + " ".join(extra))


def tarfile_members():
    """Members only a crafted archive has: devices, odd owners, a newline."""
    ms = []

    def add(name, kind=tarfile.REGTYPE, data=b"", **kw):
        ti = tarfile.TarInfo(name)
        ti.type = kind
        ti.mtime = kw.pop("mtime", YESTERDAY)
        ti.mode = kw.pop("mode", 0o644)
        for k, v in kw.items():
            setattr(ti, k, v)
        if kind == tarfile.REGTYPE:
            ti.size = len(data)
        ms.append((ti, data))

    add("dir/", tarfile.DIRTYPE, mode=0o755, uname="root", gname="root")
    add("dir/file", data=b"content\n", uname="averyveryverylongname", gname="g")
    add("dir/null", tarfile.CHRTYPE, devmajor=1, devminor=3, uname="root", gname="root")
    add("dir/sda1", tarfile.BLKTYPE, devmajor=8, devminor=1, mode=0o660, uname="", gname="",
        uid=4321, gid=77)
    add("dir/old", data=b"x", mtime=TWO_YEARS_AGO, uname="u", gname="verylonggroupname1")
    add("dir/sym", tarfile.SYMTYPE, linkname="file", mode=0o777, uname="u", gname="g")
    add("dir/hard", tarfile.LNKTYPE, linkname="dir/file", uname="u", gname="g")
    add("dir/sticky/", tarfile.DIRTYPE, mode=0o1777, uname="u", gname="g")
    add("dir/sgid", data=b"y" * 1234, mode=0o2755,
        uname="u", gname="g")
    return ms


@case
def python_tarfile_formats_list_like_gnu_tar():
    for fmt in (tarfile.USTAR_FORMAT, tarfile.GNU_FORMAT, tarfile.PAX_FORMAT):
        w = tmpdir()
        path = os.path.join(w, "t.tar")
        with tarfile.open(path, "w", format=fmt) as t:
            for ti, data in tarfile_members():
                t.addfile(ti, io.BytesIO(data) if data else None)
        compare_listing(path, "tarfile format %d" % fmt)
        # And the names tarfile itself reads back.
        st, out, _ = ktape("-tf", path)
        with tarfile.open(path) as t:
            names = [m.name + ("/" if m.isdir() and fmt != tarfile.PAX_FORMAT else "")
                     for m in t.getmembers()]
        check_eq([n.rstrip("/") for n in out.decode().splitlines()],
                 [n.rstrip("/") for n in names], "tarfile names")


def crafted(members, fmt=tarfile.GNU_FORMAT):
    """A tar archive in memory from (name, data or None for a directory)."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
        for name, data, *rest in members:
            ti = tarfile.TarInfo(name)
            ti.mtime = rest[0] if rest else YESTERDAY
            if data is None:
                ti.type = tarfile.DIRTYPE
                t.addfile(ti)
            else:
                ti.size = len(data)
                t.addfile(ti, io.BytesIO(data))
    return buf.getvalue()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def pax_record(key, value):
    body = " %s=%s\n" % (key, value)
    n = len(body) + 1
    while len(str(n)) + len(body) != n:
        n += 1
    return ("%d%s" % (n, body)).encode()


def pax_special(kind, records):
    """A pax global (g) or extended (x) header with its records."""
    body = b"".join(pax_record(k, v) for k, v in records)
    ti = tarfile.TarInfo("././@PaxHeader")
    ti.type = kind
    ti.size = len(body)
    return ti.tobuf(tarfile.USTAR_FORMAT) + body + b"\0" * (-len(body) % 512)


def ustar_member(name, data=b""):
    ti = tarfile.TarInfo(name)
    ti.size = len(data)
    ti.uid, ti.gid, ti.uname, ti.gname, ti.mtime = 1000, 100, "user", "group", YESTERDAY
    return ti.tobuf(tarfile.USTAR_FORMAT) + data + b"\0" * (-len(data) % 512)


@case
def pax_global_headers_apply_keyword_by_keyword_as_tarfile_reads_them():
    # Each global header changes only the keywords it names; an entry's own
    # extended header overrides them for that entry; an empty value removes
    # the name (the listing then shows the id).
    G, X = tarfile.XGLTYPE, tarfile.XHDTYPE
    parts = [pax_special(G, [("uname", "foo"), ("gname", "bar")]), ustar_member("a"),
             pax_special(G, [("uname", "baz")]), ustar_member("b"),
             pax_special(X, [("uname", "own")]), ustar_member("c"),
             ustar_member("d"),
             pax_special(X, [("uname", "")]), ustar_member("e"),
             pax_special(G, [("gname", "")]), ustar_member("f"),
             pax_special(G, [("gname", "grp2"), ("uname", "u2")]), ustar_member("g", b"xyz")]
    path = write(os.path.join(tmpdir(), "g.tar"), b"".join(parts) + b"\0" * 1024)
    st, out, err = ktape("-tvf", path)
    check_eq((st, err), (0, ""), "ktape -tvf status and stderr")
    got = [tuple(l.split()[2:4]) + (l.split()[-1],) for l in out.decode().splitlines()]
    with tarfile.open(path) as t:
        want = [(m.uname or str(m.uid), m.gname or str(m.gid), m.name) for m in t.getmembers()]
    check_eq(got, want, "owner and group of each member")
    # Python's own test archive, when the installation has it: its
    # pax/regtype2 member keeps group "bar" from an earlier global header.
    stdlib = sysconfig.get_path("stdlib")
    for testtar in (os.path.join(stdlib, "test", "testtar.tar"),
                    os.path.join(stdlib, "test", "archivetestdata", "testtar.tar")):
        if not os.path.exists(testtar):
            continue
        # Some members' names are not UTF-8: the listing warns about them.
        st, out, err = ktape("-tvf", testtar)
        lines = out.decode("utf-8", "replace").splitlines()
        with tarfile.open(testtar) as t:
            members = t.getmembers()
        check_eq(len(lines), len(members), "testtar.tar: number of -tv lines")
        for line, m in zip(lines, members):
            check_eq(tuple(line.split()[2:4]), (m.uname or str(m.uid), m.gname or str(m.gid)),
                     "testtar.tar %s: owner and group" % m.name)


@case
def verbose_columns_widen_and_stay_wide():
    w = tmpdir()
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as t:
        for name, user, group, size in (("a", "me", "us", 5), ("b", "averylongusername", "g", 7),
                                        ("c", "me", "groupname", 12345678), ("d", "x", "y", 1)):
            ti = tarfile.TarInfo(name)
            ti.uname, ti.gname, ti.mtime, ti.size = user, group, YESTERDAY, size
            t.addfile(ti, io.BytesIO(bytes(size)))
    st, out, err = ktape("-tvf", write(os.path.join(w, "c.tar"), buf.getvalue()))
    date = time.strftime("%b %e %H:%M", time.gmtime(YESTERDAY))
    m = "-rw-r--r--  0 "
    check_eq(out.decode().splitlines(), [
        # user column 6 wide; group and size fill 13 together
        m + "me    " + " " + "us" + "5".rjust(11) + " " + date + " a",
        # a longer user widens the user column
        m + "averylongusername" + " " + "g" + "7".rjust(12) + " " + date + " b",
        # group and size longer than 13 widen that column by one more
        m + "me".ljust(17) + " " + "groupname" + "12345678".rjust(9) + " " + date + " c",
        # both stay wide
        m + "x".ljust(17) + " " + "y" + "1".rjust(17) + " " + date + " d",
    ], "widened columns")


@case
def names_with_unprintable_bytes_are_escaped():
    w = tmpdir()
    data = crafted([("new\nline", b""), ("back\\slash", b""), ("ctl\x01x", b""), ("tab\tx", b"")])
    st, out, err = ktape("-tf", write(os.path.join(w, "e.tar"), data))
    check_eq(out.decode().splitlines(),
             ["new\\nline", "back\\\\slash", "ctl\\001x", "tab\\tx"], "escaped names")


@case
def listing_shows_paths_as_stored():
    w = tmpdir()
    data = crafted([("/abs/path", b"x"), ("../up", b"y"), ("a/../../b", b"z")])
    st, out, err = ktape("-tf", write(os.path.join(w, "p.tar"), data))
    check_eq((st, out.decode().splitlines(), err), (0, ["/abs/path", "../up", "a/../../b"], ""),
             "paths listed unedited")


def selection_archive(w):
    data = crafted([("top/", None), ("top/a.c", b"a"), ("top/b.h", b"b"), ("top/sub/", None),
                    ("top/sub/c.c", b"c"), ("other", b"o")])
    return write(os.path.join(w, "sel.tar"), data)


@case
def patterns_select_and_report_unmatched():
    w = tmpdir()
    a = selection_archive(w)
    table = [
        # operands, extra options, names listed, stderr, status
        (["top/sub"], [], ["top/sub/", "top/sub/c.c"], "", 0),
        (["*.c"], [], ["top/a.c", "top/sub/c.c"], "", 0),
        (["other", "nothere"], [], ["other"],
         "ktape: nothere: Not found in archive\nktape: Error exit delayed from previous errors.\n", 1),
        ([], ["--exclude", "*.c"], ["top/", "top/b.h", "top/sub/", "other"], "", 0),
        (["top"], ["--exclude", "sub"], ["top/", "top/a.c", "top/b.h"], "", 0),
        ([], ["--include", "other"], ["other"], "", 0),
    ]
    for operands, opts, names, want_err, want_st in table:
        st, out, err = ktape("-tf", a, *opts, *operands)
        check_eq((st, out.decode().splitlines(), err), (want_st, names, want_err),
                 "patterns %r %r" % (operands, opts))


@case
def names_from_file_with_and_without_null():
    w = tmpdir()
    a = selection_archive(w)
    write(os.path.join(w, "names"), b"top/b.h\nother\n")
    st, out, err = ktape("-tf", a, "-T", os.path.join(w, "names"))
    check_eq((st, out.decode().splitlines()), (0, ["top/b.h", "other"]), "-T lines")
    write(os.path.join(w, "names0"), b"top/a.c\0top/sub/c.c\0")
    st, out, err = ktape("-tf", a, "--null", "-T", os.path.join(w, "names0"))
    check_eq((st, out.decode().splitlines()), (0, ["top/a.c", "top/sub/c.c"]), "--null -T")


@case
def newer_options_keep_strictly_newer_entries():
    w = tmpdir()
    t0 = 1600000000
    a = write(os.path.join(w, "n.tar"), crafted([("older", b"", t0 - 10), ("same", b"", t0),
                                                 ("newer", b"", t0 + 1)]))
    date = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(t0))
    st, out, err = ktape("-tf", a, "--newer-mtime", date)
    check_eq((st, out.decode().splitlines(), err), (0, ["newer"], ""), "--newer-mtime")
    ref = os.path.join(w, "ref")
    write(ref, b"")
    os.utime(ref, ns=(t0 * 10**9, t0 * 10**9))
    st, out, err = ktape("-tf", a, "--newer-mtime-than", ref)
    check_eq(out.decode().splitlines(), ["newer"], "--newer-mtime-than")
    # Change times come from pax headers; GNU tar's posix format stores them.
    d = os.path.join(w, "c")
    os.mkdir(d)
    write(os.path.join(d, "f"), b"")
    gtar("--format=posix", "-cf", "c.tar", "c", cwd=w)
    ctime = os.lstat(os.path.join(d, "f")).st_ctime
    before = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(int(ctime) - 5))
    after = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(int(ctime) + 5))
    st, out, _ = ktape("-tf", os.path.join(w, "c.tar"), "--newer", before)
    check_eq(out.decode().splitlines(), ["c/", "c/f"], "--newer before the change time")
    st, out, _ = ktape("-tf", os.path.join(w, "c.tar"), "--newer-ctime", after)
    check_eq(out.decode().splitlines(), [], "--newer-ctime after the change time")


@case
def fast_read_stops_after_the_last_match():
    w = tmpdir()
    good = crafted([("first", b"1"), ("second", b"2")])
    # Garbage after the named members: only a reader that goes on sees it.
    data = good[:3 * 512] + b"\x55" * 4096
    a = write(os.path.join(w, "q.tar"), data)
    st, out, err = ktape("-tqf", a, "first")
    check_eq((st, out.decode().splitlines(), err), (0, ["first"], ""), "-q stops")
    st, out, err = ktape("-tf", a, "first")
    check_eq(st, 1, "without -q the damage after the match is read")
    check("Damaged tar archive" in err, "damage reported without -q: " + err)
    # With no name to wait for, -q lists everything.
    st, out, err = ktape("-tqf", write(os.path.join(w, "g.tar"), good))
    check_eq((st, out.decode().splitlines()), (0, ["first", "second"]), "-q without names")


@case
def stdout_option_moves_the_listing_to_stderr_and_stdin_is_read():
    w = tmpdir()
    a = write(os.path.join(w, "s.tar"), crafted([("x", b"data")]))
    st, out, err = ktape("-tOf", a)
    check_eq((st, out, err), (0, b"", "x\n"), "-tO lists on standard error")
    with open(a, "rb") as f:
        st, out, err = ktape("-tf", "-", input=f.read())
    check_eq((st, out), (0, b"x\n"), "-f - reads standard input")
    st, out, err = ktape("-tvvvf", a, "-b", "1")
    check(out.decode().endswith("Archive Format: GNU tar format,  Compression: none\n"),
          "-vvv reports the format: %r" % out)


@case
def listing_errors():
    w = tmpdir()
    good = crafted([("one", b"1" * 600), ("two", b"2"), ("three", b"3")])
    damaged = bytearray(good)
    damaged[3 * 512 + 148] ^= 0x01  # checksum of "two"
    delayed = "ktape: Error exit delayed from previous errors.\n"
    table = [
        # name, bytes, stdout names, stderr, status
        ("empty file", b"", [], "", 0),
        ("truncated in data", good[:512 + 300], ["one"], None, 1),
        # the damaged header and the data block behind it are each retried
        ("damaged header", bytes(damaged), ["one", "three"],
         "ktape: Damaged tar archive\nktape: Retrying...\n" * 2 + delayed, 1),
        ("garbage", b"\x17\x42" * 3000, [], "ktape: Unrecognized archive format\n" + delayed, 1),
    ]
    for name, data, names, want_err, want_st in table:
        st, out, err = ktape("-tf", write(os.path.join(w, "e.tar"), data))
        if want_err is None:
            # The data ends early: the skip over it reports the truncation.
            check(err.startswith("ktape: Truncated ") and err.endswith(delayed), name + ": " + err)
            want_err = err
        check_eq((st, out.decode().splitlines(), err), (want_st, names, want_err), name)
    st, out, err = ktape("-tf", os.path.join(w, "missing.tar"))
    check_eq((st, err), (1, "ktape: Error opening archive: Failed to open '%s': No such file or directory\n"
                         % os.path.join(w, "missing.tar")), "missing archive")


@case
def every_truncation_fails_cleanly():
    w = tmpdir()
    good = crafted([("d/", None), ("d/f", b"x" * 1500), ("d/g", b"y")], fmt=tarfile.PAX_FORMAT)
    members = tarfile.open(fileobj=io.BytesIO(good)).getmembers()
    starts = {m.offset: i for i, m in enumerate(members)}
    end = max(m.offset_data + (m.size + 511) // 512 * 512 for m in members)
    for cut in list(range(0, len(good), 512)) + [100, 700, 1100, 2600]:
        st, out, err = ktape("-tf", write(os.path.join(w, "t.tar"), good[:cut]), timeout=20)
        # A cut between members (the end-of-archive blocks missing) is a
        # clean end, as GNU tar takes it; a cut inside a header or inside
        # data is a truncation, reported with status 1.
        if cut in starts or cut >= end:
            listed = ["d/", "d/f", "d/g"][:starts.get(cut, len(members))]
            check_eq((st, out.decode().splitlines(), err), (0, listed, ""), "cut at %d" % cut)
        elif cut < 512:
            # Less than one header: nothing to recognise.
            check_eq((st, err), (1, "ktape: Unrecognized archive format\n"
                                    "ktape: Error exit delayed from previous errors.\n"), "cut at %d" % cut)
        else:
            check(st == 1 and "ktape: Truncated " in err and "INTERNAL ERROR" not in err,
                  "cut at %d: status %d, %r" % (cut, st, err))


@case
def a_listing_whose_reader_goes_away_stops():
    import subprocess
    from ktape_testlib import ENV
    w = tmpdir()
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w") as t:
        for i in range(20000):
            t.addfile(tarfile.TarInfo("f%05d" % i))
    a = write(os.path.join(w, "many.tar"), buf.getvalue())
    p = subprocess.Popen([os.environ["KTAPE"], "-tf", a], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=ENV)
    check_eq(p.stdout.readline(), b"f00000\n", "first line")
    p.stdout.close()
    err = p.stderr.read().decode()
    check_eq((p.wait(timeout=60), err),
             (1, "ktape: Write error: Broken pipe\nktape: Error exit delayed from previous errors.\n"),
             "closed listing pipe")


@case
def progress_report_on_sigusr1():
    import subprocess
    from ktape_testlib import ENV
    w = tmpdir()
    data = crafted([("big", b"z" * (4 << 20)), ("after", b"a")])
    p = subprocess.Popen([os.environ["KTAPE"], "-xf", "-", "-C", w], stdin=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=ENV)
    p.stdin.write(data[:2 << 20])
    p.stdin.flush()
    deadline = time.time() + 20
    while not os.path.exists(os.path.join(w, "big")) and time.time() < deadline:
        time.sleep(0.01)
    os.kill(p.pid, signal.SIGUSR1)
    time.sleep(0.2)
    p.stdin.write(data[2 << 20:])
    p.stdin.close()
    err = p.stderr.read().decode()
    st = p.wait(timeout=60)
    check_eq(st, 0, "status after the report")
    lines = err.splitlines()
    check(len(lines) == 2 and lines[0].startswith("In: ") and " bytes, compression 0%;  Out: 1 files, "
          in lines[0], "report line: %r" % err)
    check_eq(lines[1], "Current: big (%d bytes)" % (4 << 20), "current entry")


run_cases()
