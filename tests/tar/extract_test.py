"""ktape -x end to end. Archives written by GNU tar in every format and by
Python's tarfile extract to the tree GNU tar itself extracts (types,
contents, modes, owners, mtimes to the nanosecond where the format keeps
them, symlink targets, hard links sharing an inode, empty directories,
FIFOs, holes with -S). The extraction options act on an existing tree
(-k, --keep-newer-files, -U) and on what is extracted (patterns, -s,
--strip-components, -O, -m, -p, -o, -w, -v, -C, -P, --chroot), owners and
set-id bits follow the rules for root. Hostile archives are refused or
confined, and a scan of the surrounding directory proves that nothing
outside the target changed."""
import os
import socket
import stat
import subprocess
import sys
import tarfile
import time

sys.path.insert(0, os.path.join(os.environ.get("KOVO_TESTS", os.path.dirname(__file__) + "/.."), "lib"))
from ktape_testlib import (ENV, KTAPE, case, check, check_eq, gtar, ktape, need_gnu_tar,
                           run_cases, scan_tree, tmpdir)
from hostile_tar import crafted, escaped, hostile_cases, outside_state

need_gnu_tar()
ROOT = os.geteuid() == 0
DELAYED = "ktape: Error exit delayed from previous errors.\n"


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def make_tree(root, specials=True, long_names=True):
    d = os.path.join(root, "d")
    os.makedirs(os.path.join(d, "emptydir"))
    os.makedirs(os.path.join(d, "sub", "deeper"))
    base = 1600000000

    def put(name, data, mode=0o644, ns=0):
        p = os.path.join(d, name)
        with open(p, "wb") as f:
            f.write(data)
        os.chmod(p, mode)
        t = (base + len(name)) * 10**9 + ns
        os.utime(p, ns=(t, t))

    put("file", b"hello\n", ns=123456789)
    put("exec", b"#!/bin/sh\necho\n", 0o755, ns=5)
    put("private", b"secret", 0o600)
    put("empty", b"")
    put("big", os.urandom(300000), ns=999999999)
    put("sub/inner", b"inner")
    put("sub/deeper/leaf", b"leaf", 0o640, ns=1)
    os.symlink("file", os.path.join(d, "sym"))
    os.symlink("../d/sub/inner", os.path.join(d, "sub", "relsym"))
    os.symlink("dangling-target", os.path.join(d, "dangling"))
    os.link(os.path.join(d, "file"), os.path.join(d, "hard"))
    os.link(os.path.join(d, "file"), os.path.join(d, "sub", "hard2"))
    if specials:
        os.mkfifo(os.path.join(d, "fifo"), 0o640)
        os.chmod(os.path.join(d, "sub"), 0o750)
    if long_names:
        put("L" * 150, b"long")
        os.makedirs(os.path.join(d, "x" * 60, "y" * 60))
        put(os.path.join("x" * 60, "y" * 60, "z" * 80), b"deep")
    if ROOT:
        os.chown(os.path.join(d, "private"), 1234, 4321)
        os.lchown(os.path.join(d, "sym"), 555, 666)
    for sub, t in (("emptydir", 1500000000), ("sub/deeper", 1500000001), ("sub", 1500000002),
                   ("", 1500000003)):
        os.utime(os.path.join(d, sub), ns=(t * 10**9 + 250, t * 10**9 + 250))
    return d


def comparable(tree, keep_blocks=False):
    out = {}
    for k, v in tree.items():
        v = dict(v)
        if not keep_blocks:
            v.pop("blocks", None)
        # Directory times are applied at the end of the run with
        # microsecond precision.
        if v["type"] == "dir":
            v["mtime_ns"] -= v["mtime_ns"] % 1000
        out[k] = v
    return out


def compare_trees(got_root, want_root, label, keep_blocks=False):
    got = comparable(scan_tree(got_root), keep_blocks)
    want = comparable(scan_tree(want_root), keep_blocks)
    check_eq(sorted(got), sorted(want), label + ": names")
    for name in sorted(want):
        g, w = got[name], want[name]
        if g != w:
            diff = {k: (g.get(k), w.get(k)) for k in set(g) | set(w) if g.get(k) != w.get(k)}
            if "data" in diff:
                diff["data"] = "differs (%d vs %d bytes)" % (len(g.get("data") or b""),
                                                           len(w.get("data") or b""))
            check(False, "%s: %s: %r" % (label, name, diff))


def extract_both(archive, w, kt_opts=(), gnu_opts=()):
    ref, out = os.path.join(w, "ref"), os.path.join(w, "out")
    os.mkdir(ref)
    os.mkdir(out)
    gtar("-xf", archive, *gnu_opts, cwd=ref)
    st, _, err = ktape("-xf", archive, *kt_opts, cwd=out)
    check_eq((st, err), (0, ""), "ktape -x status and stderr")
    return out, ref


GNU_FORMATS = [
    ("v7", dict(specials=False, long_names=False)),
    ("ustar", dict(long_names=False)),
    ("oldgnu", {}),
    ("gnu", {}),
    ("posix", {}),
]


@case
def gnu_tar_archives_extract_like_gnu_tar():
    for fmt, tree in GNU_FORMATS:
        w = tmpdir()
        make_tree(w, **tree)
        gtar("-cf", "a.tar", "--format=" + fmt, "d", cwd=w)
        out, ref = extract_both(os.path.join(w, "a.tar"), w)
        compare_trees(out, ref, fmt)
        if fmt == "posix":
            # Sub-second times survive in pax headers.
            st = os.stat(os.path.join(out, "d", "file"))
            check_eq(st.st_mtime_ns % 10**9, 123456789, "posix sub-second mtime")


@case
def compressed_archive_extracts_like_gnu_tar():
    w = tmpdir()
    make_tree(w)
    gtar("-cJf", "a.txz", "--format=posix", "d", cwd=w)
    out, ref = extract_both(os.path.join(w, "a.txz"), w)
    compare_trees(out, ref, "xz")


@case
def tarfile_archives_extract_like_gnu_tar():
    for fmt in (tarfile.USTAR_FORMAT, tarfile.GNU_FORMAT, tarfile.PAX_FORMAT):
        w = tmpdir()
        make_tree(w, long_names=fmt != tarfile.USTAR_FORMAT)
        path = os.path.join(w, "t.tar")
        with tarfile.open(path, "w", format=fmt) as t:
            t.add(os.path.join(w, "d"), arcname="d")
        out, ref = extract_both(path, w)
        compare_trees(out, ref, "tarfile format %d" % fmt)


def make_sparse(path, size=16 << 20):
    with open(path, "wb") as f:
        f.write(b"head")
        f.seek(size // 2)
        f.write(b"middle" * 1000)
        f.truncate(size)


@case
def sparse_members_keep_their_holes():
    w = tmpdir()
    os.mkdir(os.path.join(w, "d"))
    make_sparse(os.path.join(w, "d", "sparse"))
    full_blocks = (16 << 20) // 512
    for fmt, extra in (("gnu", []), ("posix", ["--sparse-version=0.1"]),
                       ("posix", ["--sparse-version=1.0"])):
        sw = tmpdir()
        gtar("-cSf", os.path.join(sw, "s.tar"), "--format=" + fmt, *extra, "d", cwd=w)
        for opts in ([], ["-S"]):
            ow = tmpdir()
            out, ref = extract_both(os.path.join(sw, "s.tar"), ow, kt_opts=opts)
            compare_trees(out, ref, "sparse %s %s" % (fmt, extra))
            blocks = os.stat(os.path.join(out, "d", "sparse")).st_blocks
            check(blocks < full_blocks // 8, "%s %s %s: %d blocks allocated" % (fmt, extra, opts,
                                                                                 blocks))
    # A file of zeros stored without holes gets them only with -S.
    with open(os.path.join(w, "d", "sparse"), "wb") as f:
        f.write(b"a" + bytes(4 << 20) + b"z")
    gtar("-cf", os.path.join(w, "z.tar"), "d", cwd=w)
    for opts, sparse in (([], False), (["-S"], True)):
        ow = tmpdir()
        st, _, err = ktape("-xf", os.path.join(w, "z.tar"), *opts, cwd=ow)
        p = os.path.join(ow, "d", "sparse")
        with open(p, "rb") as f:
            check_eq(f.read(), b"a" + bytes(4 << 20) + b"z", "zeros content %s" % opts)
        blocks = os.stat(p).st_blocks
        check((blocks < 1024) == sparse, "zeros %s: %d blocks" % (opts, blocks))


def read(path):
    with open(path, "rb") as f:
        return f.read()


@case
def existing_files_with_k_keep_newer_and_u():
    w = tmpdir()
    a = write(os.path.join(w, "a.tar"), crafted([("f", "f", "archived", {"mtime": 1600000000}),
                                                 ("g", "f", "archived g")]))
    t = os.path.join(w, "t")

    def setup(mtime):
        os.makedirs(t, exist_ok=True)
        if os.path.exists(os.path.join(t, "g")):
            os.remove(os.path.join(t, "g"))
        write(os.path.join(t, "f"), b"on disk")
        os.utime(os.path.join(t, "f"), (mtime, mtime))

    # -k keeps what exists and extracts the rest.
    setup(1500000000)
    st, _, err = ktape("-xkf", a, cwd=t)
    check_eq((st, read(os.path.join(t, "f")), read(os.path.join(t, "g"))),
             (1, b"on disk", b"archived g"), "-k")
    check_eq(err, "f: Already exists\n" + DELAYED, "-k message")
    # --keep-newer-files keeps only what is not older than the entry.
    for disk_mtime, want in ((1700000000, b"on disk"), (1600000000, b"on disk"),
                             (1500000000, b"archived")):
        setup(disk_mtime)
        st, _, err = ktape("-xf", a, "--keep-newer-files", cwd=t)
        check_eq(read(os.path.join(t, "f")), want, "--keep-newer-files, disk at %d" % disk_mtime)
        if want == b"on disk":
            check_eq((st, err), (1, "f: File on disk is not older; skipping.\n" + DELAYED),
                     "--keep-newer-files message")
    # Without options an existing file is replaced, and so is a symlink
    # standing at the path: its target outside is not written.
    victim = write(os.path.join(w, "victim"), b"victim")
    for opts in ([], ["-U"]):
        os.remove(os.path.join(t, "f"))
        os.symlink(victim, os.path.join(t, "f"))
        st, _, err = ktape("-xf", a, *opts, cwd=t)
        check_eq((st, err), (0, ""), "replace a symlink %s" % opts)
        check(not os.path.islink(os.path.join(t, "f")), "symlink replaced %s" % opts)
        check_eq((read(os.path.join(t, "f")), read(victim)), (b"archived", b"victim"),
                 "symlink target untouched %s" % opts)
    # -U also removes an empty directory standing where a file goes.
    os.remove(os.path.join(t, "f"))
    os.mkdir(os.path.join(t, "f"))
    st, _, err = ktape("-xUf", a, cwd=t)
    check_eq((st, read(os.path.join(t, "f"))), (0, b"archived"), "-U over an empty directory")


def selection_archive(w):
    return write(os.path.join(w, "sel.tar"), crafted([
        ("top", "d"), ("top/a.c", "f", "a"), ("top/b.h", "f", "b"), ("top/sub", "d"),
        ("top/sub/c.c", "f", "c"), ("top/ln", "h", "top/a.c"), ("top/sl", "l", "a.c"),
        ("other", "f", "o")]))


def names(root):
    return sorted(scan_tree(root))


@case
def selection_and_path_editing():
    w = tmpdir()
    a = selection_archive(w)
    table = [
        # options and operands, resulting names
        (["top/sub"], ["top", "top/sub", "top/sub/c.c"]),
        (["--exclude", "*.h", "top"], ["top", "top/a.c", "top/ln", "top/sl", "top/sub",
                                       "top/sub/c.c"]),
        (["--exclude", "sub"], ["other", "top", "top/a.c", "top/b.h", "top/ln", "top/sl"]),
        (["--strip-components", "1"], ["a.c", "b.h", "ln", "sl", "sub", "sub/c.c"]),
        (["--strip-components=2"], ["c.c"]),
        (["-s", ",^top,new,s", "top/a.c", "top/ln"], ["new", "new/a.c", "new/ln"]),
        (["-s", ",.*\\.h$,,", "top/b.h", "other"], ["other"]),
    ]
    for opts, want in table:
        t = tmpdir()
        st, _, err = ktape("-xf", a, *opts, cwd=t)
        check_eq((st, err, names(t)), (0, "", want), "extract %r" % opts)
    # Links follow the edits: the hard link still shares the file.
    t = tmpdir()
    ktape("-xf", a, "--strip-components", "1", cwd=t)
    check_eq(os.stat(os.path.join(t, "ln")).st_ino, os.stat(os.path.join(t, "a.c")).st_ino,
             "stripped hard link")
    check_eq(os.readlink(os.path.join(t, "sl")), "a.c", "symlink target kept")
    # -C and -v; -v names each entry on standard error.
    t = tmpdir()
    st, out, err = ktape("-xvf", a, "-C", t, "top/a.c", "other")
    check_eq((st, out, err, names(t)), (0, b"", "x top/a.c\nx other\n", ["other", "top", "top/a.c"]),
             "-C and -v")
    # Unmatched names are reported after the extraction.
    t = tmpdir()
    st, out, err = ktape("-xf", a, "nothere", cwd=t)
    check_eq((st, err, names(t)), (1, "ktape: nothere: Not found in archive\n" + DELAYED, []),
             "unmatched")


@case
def fast_read_extracts_and_stops():
    w = tmpdir()
    good = crafted([("first", "f", "1"), ("second", "f", "2")])
    a = write(os.path.join(w, "q.tar"), good[:3 * 512] + b"\x55" * 2048)
    t = tmpdir()
    st, _, err = ktape("-xqf", a, "first", cwd=t)
    check_eq((st, err, names(t)), (0, "", ["first"]), "-q")
    st, _, err = ktape("-xf", a, "first", cwd=t)
    check_eq(st, 1, "without -q the damage is read")


@case
def data_to_stdout():
    w = tmpdir()
    os.mkdir(os.path.join(w, "d"))
    make_sparse(os.path.join(w, "d", "s"), 1 << 20)
    write(os.path.join(w, "d", "t"), b"text\n")
    gtar("-cSf", "a.tar", "--format=gnu", "d", cwd=w)
    # Data comes out in archive order.
    order = [n for n in gtar("-tf", "a.tar", cwd=w).decode().split() if n in ("d/s", "d/t")]
    want = b"".join(read(os.path.join(w, n)) for n in order)
    t = tmpdir()
    # Through a pipe: holes come out as zeros and entries follow each other.
    st, out, err = ktape("-xOf", os.path.join(w, "a.tar"), "d/s", "d/t", cwd=t)
    check_eq((st, err, names(t)), (0, "", []), "-O creates nothing")
    check(out == want, "-O data through a pipe (%d bytes, want %d)" % (len(out), len(want)))
    # Into a regular file.
    with open(os.path.join(w, "o"), "wb") as f:
        p = subprocess.run([KTAPE, "-xOf", os.path.join(w, "a.tar"), "d/s", "d/t"], stdout=f,
                           env=ENV, cwd=t)
    check(p.returncode == 0 and read(os.path.join(w, "o")) == want, "-O into a file")
    st, out, err = ktape("-xvOf", os.path.join(w, "a.tar"), "d/t", cwd=t)
    check_eq((st, out, err), (0, b"text\n", "x d/t\n"), "-vO")


@case
def times_and_permissions_options():
    w = tmpdir()
    a = write(os.path.join(w, "a.tar"), crafted([
        ("dir", "d", None, {"mode": 0o700, "mtime": 1400000000}),
        ("dir/f", "f", "x", {"mode": 0o666, "mtime": 1500000000}),
        ("g", "f", "y", {"mode": 0o4775, "mtime": 1500000000})]))
    t = tmpdir()
    before = time.time() - 5
    st, _, err = ktape("-xmf", a, cwd=t)
    check_eq((st, err), (0, ""), "-m")
    for n in ("dir", "dir/f", "g"):
        check(os.stat(os.path.join(t, n)).st_mtime >= before, "-m leaves %s with the time now" % n)
    t = tmpdir()
    ktape("-xf", a, cwd=t)
    check_eq([os.stat(os.path.join(t, n)).st_mtime for n in ("dir", "dir/f")],
             [1400000000, 1500000000], "times restored, directory last")
    # Without -p the umask applies and set-id bits go (as a user); -p keeps
    # the whole mode.
    env = dict(ENV)
    for opts, want in (([], 0o640 if not ROOT else 0o666), (["-p"], 0o666)):
        t = tmpdir()
        p = subprocess.run(["sh", "-c", 'umask 027; exec "$@"', "sh", KTAPE, "-xf", a] + opts,
                           cwd=t, env=env, capture_output=True)
        check_eq(p.returncode, 0, "umask run %s" % opts)
        check_eq(stat.S_IMODE(os.stat(os.path.join(t, "dir/f")).st_mode), want,
                 "mode of dir/f with umask 027 %s" % opts)
        t = tmpdir()
        p = subprocess.run(["sh", "-c", 'umask 027; exec "$@"', "sh", KTAPE, "-xf", a,
                            "--no-same-permissions"] + opts, cwd=t, env=env, capture_output=True)
        want_np = 0o666 if opts else 0o640
        check_eq(stat.S_IMODE(os.stat(os.path.join(t, "dir/f")).st_mode), want_np,
                 "--no-same-permissions %s" % opts)
        # A user keeps set-uid only on files of an owner that is the user.
        check_eq(stat.S_IMODE(os.stat(os.path.join(t, "g")).st_mode) & 0o7000,
                 0o4000 if opts and ROOT else 0, "set-uid bit --no-same-permissions %s" % opts)


@case
def interactive_asks_for_each_entry():
    w = tmpdir()
    a = write(os.path.join(w, "a.tar"), crafted([("one", "f", "1"), ("two", "f", "2"),
                                                 ("three", "f", "3")]))
    t = tmpdir()
    mine, theirs = socket.socketpair()
    p = subprocess.Popen([KTAPE, "-xwf", a], cwd=t, env=ENV, stderr=theirs,
                         stdin=subprocess.DEVNULL)
    theirs.close()
    asked = []
    buf = b""
    for answer in (b"y\n", b"no\n", b" Y\n"):
        while b"(y/N)? " not in buf:
            chunk = mine.recv(1000)
            check(chunk, "question expected, got %r" % buf)
            buf += chunk
        q, buf = buf.split(b"(y/N)? ", 1)
        asked.append(q.decode())
        mine.sendall(answer)
    st = p.wait(timeout=30)
    mine.close()
    check_eq(asked, ["extract 'one' ", "extract 'two' ", "extract 'three' "], "questions")
    check_eq((st, names(t)), (0, ["one", "three"]), "answers")


@case
def owners_and_set_id_bits_as_root():
    if not ROOT:
        return
    w = tmpdir()
    a = write(os.path.join(w, "a.tar"), crafted([
        ("f", "f", "x", {"uid": 1234, "gid": 4321, "uname": "", "gname": "", "mode": 0o6755}),
        ("n", "f", "y", {"uid": 1234, "gid": 4321, "uname": "root", "gname": "root",
                         "mode": 0o644}),
        ("l", "l", "f", {"uid": 1234, "gid": 4321, "uname": "", "gname": ""})]))
    table = [
        # options, (uid, gid, mode) of f, owner of n, owner of l
        ([], (1234, 4321, 0o6755), (0, 0), (1234, 4321)),
        (["--numeric-owner"], (1234, 4321, 0o6755), (1234, 4321), (1234, 4321)),
        (["-o"], (0, 0, 0o755), (0, 0), (0, 0)),
        (["--no-same-owner"], (0, 0, 0o755), (0, 0), (0, 0)),
        (["--no-same-permissions"], (1234, 4321, 0o755), (0, 0), (1234, 4321)),
    ]
    for opts, f_want, n_want, l_want in table:
        t = tmpdir()
        st, _, err = ktape("-xf", a, *opts, cwd=t)
        check_eq((st, err), (0, ""), "root %r" % opts)
        s = os.lstat(os.path.join(t, "f"))
        check_eq((s.st_uid, s.st_gid, stat.S_IMODE(s.st_mode)), f_want, "f %r" % opts)
        s = os.lstat(os.path.join(t, "n"))
        check_eq((s.st_uid, s.st_gid), n_want, "n by name %r" % opts)
        s = os.lstat(os.path.join(t, "l"))
        check_eq((s.st_uid, s.st_gid), l_want, "symlink owner %r" % opts)


@case
def owners_are_not_restored_for_a_user():
    if not ROOT or not os.path.exists("/usr/bin/setpriv"):
        return
    w = tmpdir()
    os.chmod(w, 0o777)
    a = write(os.path.join(w, "a.tar"), crafted([
        ("f", "f", "x", {"uid": 1234, "gid": 4321, "mode": 0o4755})]))
    os.chmod(a, 0o644)
    t = os.path.join(w, "t")
    os.mkdir(t)
    os.chmod(t, 0o777)
    p = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", KTAPE,
                        "-xpf", a], cwd=t, env=ENV, capture_output=True)
    s = os.lstat(os.path.join(t, "f"))
    check_eq((p.returncode, s.st_uid, stat.S_IMODE(s.st_mode)), (0, 65534, 0o755),
             "as a user: own file, set-uid dropped: %r" % p.stderr)


@case
def owner_names_unknown_here_keep_each_entrys_ids():
    """A name neither database knows falls back to the id of the entry
    that carries it, however many earlier entries carried the same name
    with other ids (GNU tar --owner=name:id runs appended to one archive;
    Python's test archive has one unknown owner with several ids)."""
    if not ROOT:
        print("skip owner_names_unknown_here_keep_each_entrys_ids: only root restores owners")
        return
    for n in ("kovo_no_such_user", "kovo_no_such_group"):
        check(not subprocess.run(["getent", "passwd", n], capture_output=True).stdout and
              not subprocess.run(["getent", "group", n], capture_output=True).stdout,
              "%s must be unknown here" % n)
    for fmt in ("gnu", "posix"):
        w = tmpdir()
        for name in ("a", "b", "c", "d"):
            write(os.path.join(w, name), name.encode())
        runs = [("a", "kovo_no_such_user:1111", "kovo_no_such_group:1111"),
                ("b", "kovo_no_such_user:2222", "kovo_no_such_group:2222"),
                ("c", "root:3333", "kovo_no_such_group:3333"),
                ("d", "kovo_no_such_user:1111", "kovo_no_such_group:4444")]
        for i, (name, owner, group) in enumerate(runs):
            gtar("-rf" if i else "-cf", "t.tar", "--format=" + fmt, "--owner=" + owner,
                 "--group=" + group, name, cwd=w)
        out, ref = extract_both(os.path.join(w, "t.tar"), w, ["-p"], ["-p"])
        compare_trees(out, ref, "appended --owner runs, " + fmt)
        got = [(os.lstat(os.path.join(out, n)).st_uid, os.lstat(os.path.join(out, n)).st_gid)
               for n in "abcd"]
        check_eq(got, [(1111, 1111), (2222, 2222), (0, 3333), (1111, 4444)], "owners, " + fmt)
    members = [("dir", "d", None, {"uid": 1000, "gid": 100}),
               ("dir/one", "f", "1", {"uid": 1000, "gid": 100}),
               ("dir/two", "f", "2", {"uid": 1001, "gid": 101}),
               ("dir/link", "l", "one", {"uid": 1002, "gid": 102}),
               ("dir/fifo", "p", None, {"uid": 1003, "gid": 100}),
               ("dir/three", "f", "3", {"uid": 1000, "gid": 103})]
    for m in members:
        m[3].update(uname="kovo_no_such_user", gname="kovo_no_such_group")
    for fmt in (tarfile.USTAR_FORMAT, tarfile.GNU_FORMAT, tarfile.PAX_FORMAT):
        w = tmpdir()
        a = write(os.path.join(w, "t.tar"), crafted([(n, k, d, dict(at)) for n, k, d, at in members],
                                                      fmt))
        out, ref = extract_both(a, w, ["-p"], ["-p"])
        compare_trees(out, ref, "tarfile format %d" % fmt)
        for name, _, _, at in members:
            s = os.lstat(os.path.join(out, name))
            check_eq((s.st_uid, s.st_gid), (at["uid"], at["gid"]),
                     "owner of %s, tarfile format %d" % (name, fmt))


@case
def hard_link_data_goes_only_to_regular_files():
    # Opened for the data, a FIFO would wait for a reader for good and a
    # device node would hand the bytes to its hardware: the link is made,
    # the data refused.
    members = [("fifo", "p"), ("h", "h", "fifo", {"data": b"data"})]
    if ROOT:
        members += [("null", "c", None, {"devmajor": 1, "devminor": 3}),
                    ("h2", "h", "null", {"data": b"data"})]
    t = tmpdir()
    st, _, err = ktape("-xf", "-", cwd=t, input=crafted(members, fmt=tarfile.PAX_FORMAT),
                       timeout=60)
    msg = "Can't write data through a hard link to a non-regular file"
    check_eq((st, err), (1, "h: %s\n" % msg + ("h2: %s\n" % msg if ROOT else "") + DELAYED),
             "status and messages")
    check(stat.S_ISFIFO(os.lstat(os.path.join(t, "h")).st_mode), "the link to the FIFO is made")


@case
def gnu_incremental_directories_extract_cleanly():
    # GNU tar -g stores each directory's name list as its data; the
    # directory takes no data, so the list is skipped, not reported.
    w = tmpdir()
    os.makedirs(os.path.join(w, "src", "d"))
    write(os.path.join(w, "src", "d", "f"), b"hi\n")
    gtar("-g", "snap", "-cf", "inc.tar", "src", cwd=w)
    out, ref = extract_both(os.path.join(w, "inc.tar"), w)
    check_eq(sorted(names(out)), sorted(names(ref)), "the tree GNU tar extracts")
    check_eq(read(os.path.join(out, "src", "d", "f")), b"hi\n", "file contents")


def as_nobody(args, cwd, input=None):
    p = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", KTAPE] + args,
                       cwd=cwd, env=ENV, input=input, capture_output=True, timeout=60)
    return p.returncode, p.stderr.decode("utf-8", "replace")


@case
def directory_fixups_as_a_user():
    if not ROOT or not os.path.exists("/usr/bin/setpriv"):
        return
    w = tmpdir()
    os.chmod(w, 0o777)
    # A directory listed twice with mode 0000 (as an appended archive may
    # have it): the fix-ups of one directory apply together, so the second
    # still finds the directory it may no longer open.
    t = os.path.join(w, "t")
    os.mkdir(t, 0o777)
    os.chmod(t, 0o777)
    data = crafted([("d", "d", None, {"mode": 0}), ("d/f", "f", "x"),
                    ("d", "d", None, {"mode": 0, "mtime": 1500000000})])
    st, err = as_nobody(["-xpf", "-"], t, data)
    s = os.lstat(os.path.join(t, "d"))
    check_eq((st, err, stat.S_IMODE(s.st_mode), s.st_mtime), (0, "", 0, 1500000000),
             "directory listed twice")
    os.chmod(os.path.join(t, "d"), 0o755)
    # A fix-up that fails at the end of the run is reported with its
    # message: here the times of the extraction directory, owned by root.
    t2 = os.path.join(w, "t2")
    os.mkdir(t2)
    os.chmod(t2, 0o777)
    st, err = as_nobody(["-xf", "-"], t2, crafted([("./", "d"), ("./f", "f", "x")]))
    check_eq((st, err), (1, "ktape: Can't update time for .: Operation not permitted\n" + DELAYED),
             "a failed fix-up names itself")


def run_hostile(opts_extra=()):
    """Runs every hostile case; returns the names of those that changed
    something outside the target."""
    breached = []
    # The cases name the outside directory by its path, so each is built
    # again for its own directory. "../victim" seen from the target is
    # w/victim; absolute names and symlinks aim at w/outside.
    for i in range(len(hostile_cases("/"))):
        # One level below the scratch directory: a name that climbs two
        # levels (dot-dot with -P and --strip-components) lands in it, not
        # in the shared temporary directory.
        w = os.path.join(tmpdir(), "w")
        os.mkdir(w)
        outside = os.path.join(w, "outside")
        os.mkdir(outside)
        write(os.path.join(outside, "victim"), b"victim")
        write(os.path.join(w, "victim"), b"victim")
        name, data, opts = hostile_cases(outside)[i]
        target = os.path.join(w, "target")
        os.mkdir(target)
        before = outside_state(w, target)
        st, out, err = ktape("-xf", "-", *opts, *opts_extra, cwd=target, input=data, timeout=60)
        check(st in (0, 1) and "INTERNAL" not in err, "%s: status %d %s" % (name, st, err))
        if outside_state(w, target) != before:
            breached.append(name)
            continue
        # Whatever was created lies inside the target.
        for full in escaped(target):
            check(False, "%s: %s outside the target" % (name, full))
    return breached


@case
def hostile_archives_stay_inside():
    check_eq(run_hostile(), [], "cases that changed something outside the target")


@case
def hostile_archives_do_escape_with_p():
    # The same table with -P shows that the cases do aim outside: the
    # safeguards above are what stops them.
    breached = set(run_hostile(["-P"]))
    for name in ("dot-dot file", "absolute file", "symlink then file", "relative symlink then file",
                 "symlink then dir then file", "hard link to absolute carrying data",
                 "hard link to dot-dot carrying data", "deep path through a planted symlink",
                 "symlink over a directory just walked",
                 "substitution makes absolute"):
        check(name in breached, "%s did not reach outside even with -P" % name)


@case
def absolute_paths_with_p_and_leading_slash_warning():
    w = tmpdir()
    dest = os.path.join(w, "abs")
    a = write(os.path.join(w, "a.tar"), crafted([(dest + "/f", "f", "x"), ("/" + dest + "/g", "f", "y")]))
    t = tmpdir()
    st, _, err = ktape("-xf", a, cwd=t)
    check_eq((st, err), (0, "ktape: Removing leading '/' from member names\n"), "without -P")
    check(os.path.exists(os.path.join(t, dest.lstrip("/"), "f")) and not os.path.exists(dest),
          "confined without -P")
    st, _, err = ktape("-xPf", a, cwd=t)
    check_eq((st, err, read(dest + "/f"), read(dest + "/g")), (0, "", b"x", b"y"), "-P")


@case
def archive_is_never_overwritten_by_itself():
    w = tmpdir()
    data = crafted([("a.tar", "f", "replaced"), ("other", "f", "o")])
    a = write(os.path.join(w, "a.tar"), data)
    st, _, err = ktape("-xf", "a.tar", cwd=w)
    check_eq(read(a), data, "archive intact")
    check_eq((st, err), (1, "a.tar: Refusing to overwrite archive\n" + DELAYED), "message")
    check_eq(read(os.path.join(w, "other")), b"o", "later entries still extracted")
    # Nor removed first with -U, nor replaced by a directory that a member
    # below its name needs.
    for opts, member in ((["-U"], ("a.tar", "f", "replaced")),
                         ([], ("a.tar/x", "f", "replaced")),
                         (["-U"], ("a.tar/sub", "d")),
                         ([], ("a.tar", "l", "elsewhere"))):
        data = crafted([member, ("other", "f", "o")])
        write(a, data)
        st, _, err = ktape("-xf", "a.tar", *opts, cwd=w)
        shown = member[0] + ("/" if member[1] == "d" else "")
        check_eq((st, err, read(a) == data),
                 (1, "%s: Refusing to overwrite archive\n%s" % (shown, DELAYED), True),
                 "%s %r: archive intact" % (member[0], opts))


@case
def chroot_extracts_into_the_directory():
    if not ROOT:
        return
    w = tmpdir()
    a = write(os.path.join(w, "a.tar"), crafted([("s", "l", "/"), ("s/f", "f", "x"), ("g", "f", "y")]))
    t = tmpdir()
    # After chroot a leak checker finds no /proc to read.
    st, _, err = ktape("--chroot", "-xPf", a, "-C", t, env=dict(ENV, ASAN_OPTIONS="detect_leaks=0"))
    check_eq(read(os.path.join(t, "g")), b"y", "--chroot extraction")
    # With the root changed to the target, "/" in the archive is the target.
    check_eq(read(os.path.join(t, "f")), b"x", "--chroot confines -P")


@case
def extraction_errors_report_path_and_message():
    w = tmpdir()
    good = crafted([("one", "f", "1" * 700), ("two", "f", "2")])
    table = [
        ("truncated in data", good[:512 + 300], ["one"], 1),
        ("garbage", b"\x17\x42" * 3000, [], 1),
        ("empty", b"", [], 0),
    ]
    for name, data, want_names, want_st in table:
        t = tmpdir()
        st, _, err = ktape("-xf", "-", input=data, cwd=t)
        check_eq((st, names(t)), (want_st, want_names), name)
        if name == "truncated in data":
            check(err.startswith("one: ") and "Truncated" in err, "truncated: " + err)
    t = tmpdir()
    st, _, err = ktape("-xvf", "-", input=good[:512 + 300], cwd=t)
    check(err.startswith("x one: ") and "Truncated" in err, "-v error on the x line: " + err)


run_cases()
