#!/usr/bin/env python3
# Reproducible archives: the same tree made twice (files created in other
# orders, with other times and inode numbers) archives to the same bytes with
# --sort=name --mtime --owner --group --numeric-owner in every format, also
# through gzip; and what each option does on its own, read back by GNU tar
# and Python's tarfile.
import io
import os
import shutil
import subprocess
import sys
import tarfile
import time

sys.path.insert(0, os.path.join(os.environ.get("KOVO_TESTS", os.path.dirname(__file__) + "/.."), "lib"))
from ktape_testlib import (ENV, KTAPE, case, check, check_eq, need_gnu_tar, run,  # noqa: E402
                           run_cases, tmpdir)

need_gnu_tar()
WORK = os.path.realpath(tmpdir())

NAMES = ["b/z", "b/a", "a/m/deep", "a/k", "c", "a/m/alpha", "zz/y", "zz/x", "A"]


def make_tree(root, order, mtime, pad):
    """The same tree, built in `order`; `pad` files made and removed first so
    the inode numbers differ between the two copies."""
    os.makedirs(root)
    for i in range(pad):
        p = os.path.join(root, "pad%d" % i)
        open(p, "w").close()
    for name in order:
        p = os.path.join(root, name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(("data of %s\n" % name).encode() * 3)
        os.chmod(p, 0o644)
    for i in range(pad):
        os.unlink(os.path.join(root, "pad%d" % i))
    os.link(os.path.join(root, "c"), os.path.join(root, "b", "c-link"))
    os.symlink("../c", os.path.join(root, "zz", "to-c"))
    for dirpath, dirnames, filenames in os.walk(root):
        os.chmod(dirpath, 0o755)
        for n in filenames:
            os.utime(os.path.join(dirpath, n), (mtime, mtime), follow_symlinks=False)
        os.utime(dirpath, (mtime, mtime))


def two_trees():
    one = os.path.join(WORK, "one", "tree")
    two = os.path.join(WORK, "two", "tree")
    for p in (one, two):
        shutil.rmtree(os.path.dirname(p), ignore_errors=True)
    make_tree(one, NAMES, 1_600_000_000, 0)
    make_tree(two, list(reversed(NAMES)), 1_700_000_000, 7)
    return os.path.dirname(one), os.path.dirname(two)


def ktape(args, cwd, env=None):
    st, out, err = run([KTAPE] + args, cwd=cwd, env=env)
    check(st == 0, "ktape %s: status %d: %s" % (" ".join(args), st, err))
    return out


REPRO = ["--sort=name", "--mtime=@0", "--owner=0", "--group=0", "--numeric-owner"]


@case
def same_bytes_from_two_copies_in_every_format():
    one, two = two_trees()
    env = dict(ENV, SOURCE_DATE_EPOCH="0")
    for fmt in ("ustar", "pax", "cpio", "newc"):
        for z in ([], ["-z"]):
            args = ["-cf", "-", "--format", fmt] + z + REPRO + ["tree"]
            a = ktape(args, one, env)
            b = ktape(args, two, env)
            check(a == b, "%s%s: the two archives differ" % (fmt, " -z" if z else ""))
            if z:
                # No time of the run in the gzip header.
                check_eq(a[4:8], b"\0\0\0\0", "%s gzip header time" % fmt)


@case
def mtime_alone_leaves_access_and_change_times_out_of_pax_headers():
    # No SOURCE_DATE_EPOCH: --mtime itself must make pax archives of two
    # copies identical, though the copies' access and change times differ
    # (the second copy is made a second later, then its files read again).
    env = {k: v for k, v in ENV.items() if k != "SOURCE_DATE_EPOCH"}
    one, _ = two_trees()
    subprocess.run(["touch", "-a", "-d", "@1000000000", "-h", "tree/c", "tree/A"], cwd=one, check=True)
    time.sleep(1.1)
    shutil.rmtree(os.path.join(WORK, "two"))
    _, two = two_trees()
    subprocess.run(["touch", "-a", "tree/c", "tree/A"], cwd=two, check=True)
    stamp = os.path.join(WORK, "stamp")
    open(stamp, "w").close()
    os.utime(stamp, (1_234_567_890, 1_234_567_890))
    for mtime in (["--mtime=@0"], ["--mtime", "2001-02-03 04:05:06 UTC"], ["--mtime", stamp],
                  ["--mtime=@1500000000", "--clamp-mtime"]):
        args = ["-cf", "-", "--format", "pax", "--sort=name", "--owner=0", "--group=0",
                "--numeric-owner"] + mtime + ["tree"]
        a = ktape(args, one, env)
        b = ktape(args, two, env)
        check(a == b, "%s: the two pax archives differ" % mtime)
        with tarfile.open(fileobj=io.BytesIO(a)) as tf:
            for m in tf.getmembers():
                times = set(m.pax_headers) & {"atime", "ctime", "KOVO.creationtime"}
                check(not times, "%s %s: pax times %r" % (mtime, m.name, m.pax_headers))


@case
def sort_name_orders_every_directory_and_descends_in_order():
    one, _ = two_trees()
    out = ktape(["-cf", "-", "--sort=name", "tree"], one)
    names = subprocess.run(["tar", "-tf", "-"], input=out, capture_output=True, check=True).stdout.decode().split()
    want = ["tree/", "tree/A", "tree/a/", "tree/a/k", "tree/a/m/", "tree/a/m/alpha", "tree/a/m/deep",
            "tree/b/", "tree/b/a", "tree/b/c-link", "tree/b/z", "tree/c", "tree/zz/", "tree/zz/to-c",
            "tree/zz/x", "tree/zz/y"]
    # ktape lists a directory's names, then enters its subdirectories in
    # the same order: the names of each directory are sorted, and every
    # name comes after its directory.
    check_eq(sorted(names), sorted(want), "names")
    by_dir = {}
    for n in names:
        d = os.path.dirname(n.rstrip("/"))
        by_dir.setdefault(d, []).append(n)
    for d, ns in by_dir.items():
        check_eq(ns, sorted(ns, key=lambda s: s.rstrip("/").encode()), "order in %s" % d)
    # Sibling directories are entered in byte order too: a's names come
    # before b's, and b's before zz's.
    entered = [os.path.dirname(n.rstrip("/")) for n in names]
    firsts = [d for i, d in enumerate(entered) if d not in entered[:i]]
    check_eq(firsts, ["", "tree", "tree/a", "tree/a/m", "tree/b", "tree/zz"], "directories entered")


@case
def mtime_owner_group_mode_are_what_peers_read():
    one, _ = two_trees()
    out = ktape(["-cf", "t.tar", "--mtime=@1234567890", "--owner=alice:1001", "--group=77",
                 "--mode=go-w,a+rX,u+s", "tree"], one)
    del out
    with tarfile.open(os.path.join(one, "t.tar")) as tf:
        for m in tf.getmembers():
            check_eq(m.mtime, 1234567890, "%s mtime" % m.name)
            check_eq((m.uid, m.uname), (1001, "alice"), "%s owner" % m.name)
            check_eq((m.gid, m.gname), (77, ""), "%s group" % m.name)
            if m.isdir():
                check_eq(m.mode & 0o7777, 0o4755, "%s dir mode" % m.name)
            elif m.isfile() and not m.islnk():
                check_eq(m.mode & 0o7777, 0o4644, "%s file mode" % m.name)
    st, out, err = run(["tar", "-tvf", "t.tar", "tree/c"], cwd=one, env=ENV)
    check(st == 0 and "alice/77" in out.decode() and "2009-02-13" in out.decode(), "GNU tar: %r %s" % (out, err))


@case
def clamp_mtime_only_sets_back_newer_times():
    one, _ = two_trees()
    os.utime(os.path.join(one, "tree", "A"), (1_000, 1_000))
    ktape(["-cf", "t.tar", "--mtime=@1650000000", "--clamp-mtime", "tree"], one)
    with tarfile.open(os.path.join(one, "t.tar")) as tf:
        check_eq(tf.getmember("tree/A").mtime, 1_000, "older time kept")
        check_eq(tf.getmember("tree/c").mtime, 1_600_000_000, "older time kept")
    shutil.rmtree(os.path.join(WORK, "two"))
    _, two = two_trees()
    ktape(["-cf", "t.tar", "--mtime=@1650000000", "--clamp-mtime", "tree"], two)
    with tarfile.open(os.path.join(two, "t.tar")) as tf:
        check_eq(tf.getmember("tree/c").mtime, 1_650_000_000, "newer time clamped")


@case
def mtime_takes_dates_and_reference_files():
    one, _ = two_trees()
    ref = os.path.join(one, "stamp")
    open(ref, "w").close()
    os.utime(ref, (1_111_111_111, 1_111_111_111))
    for arg, want in (("2020-01-02 03:04:05 UTC", 1577934245), ("./stamp", 1_111_111_111),
                      (ref, 1_111_111_111)):
        ktape(["-cf", "t.tar", "--mtime", arg, "tree/c"], one)
        with tarfile.open(os.path.join(one, "t.tar")) as tf:
            check_eq(tf.getmember("tree/c").mtime, want, "--mtime %s" % arg)


@case
def bad_arguments_are_refused():
    one, _ = two_trees()
    for args, text in ((["--sort=size"], "Invalid --sort argument"),
                       (["--mode=u+q"], "Invalid --mode argument"),
                       (["--owner=:12"], "Invalid --owner argument"),
                       (["--owner=no-such-user-here"], "no such user"),
                       (["--mtime=@x"], "Invalid --mtime"),
                       (["--clamp-mtime"], "--clamp-mtime needs --mtime")):
        st, _, err = run([KTAPE, "-cf", "t.tar"] + args + ["tree"], cwd=one, env=ENV)
        check(st != 0 and text in err, "%s: status %d, %r" % (args, st, err))
    st, _, err = run([KTAPE, "-tf", "t.tar", "--sort=name"], cwd=one, env=ENV)
    check(st != 0 and "not permitted in mode -t" in err, "--sort with -t: %r" % err)


@case
def without_the_options_times_come_from_disk():
    one, _ = two_trees()
    ktape(["-cf", "t.tar", "--format", "pax", "tree/c"], one)
    with tarfile.open(os.path.join(one, "t.tar")) as tf:
        m = tf.getmember("tree/c")
        check_eq(m.mtime, 1_600_000_000, "mtime")
        check("atime" in m.pax_headers and "ctime" in m.pax_headers, "pax times: %r" % m.pax_headers)
    env = dict(ENV, SOURCE_DATE_EPOCH="1")
    ktape(["-cf", "t.tar", "--format", "pax", "tree/c"], one, env)
    with tarfile.open(os.path.join(one, "t.tar")) as tf:
        m = tf.getmember("tree/c")
        check("atime" not in m.pax_headers and "ctime" not in m.pax_headers,
              "SOURCE_DATE_EPOCH: pax times %r" % m.pax_headers)


run_cases()
