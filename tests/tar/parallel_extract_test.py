#!/usr/bin/env python3
# Extraction with files written on worker threads (disk:threads=N) fails
# exactly as extraction one file at a time: for every archive of a table of
# failing ones, the messages (in their order), the exit status and the
# files on disk are those of disk:threads=1. Each archive holds enough
# small files before and after the fault that the workers run. A clean
# tree made with it matches what GNU tar extracts, and an interrupt leaves
# no file half written but the one being read.
import io
import os
import shutil
import signal
import stat
import subprocess
import sys
import tarfile
import time

sys.path.insert(0, os.path.join(os.environ.get("KOVO_TESTS", os.path.dirname(__file__) + "/.."), "lib"))
from ktape_testlib import (ENV, KTAPE, case, check, check_eq, gtar, need_gnu_tar, run,  # noqa: E402
                           run_cases, scan_tree, tmpdir)

WORK = tmpdir()
MTIME = 1600000000


def member(t, name, data=b"", kind=tarfile.REGTYPE, link="", mode=0o644, uid=0):
    ti = tarfile.TarInfo(name)
    ti.type = kind
    ti.linkname = link
    ti.mode = mode
    ti.mtime = MTIME
    ti.uid = uid
    ti.size = len(data) if kind == tarfile.REGTYPE else 0
    t.addfile(ti, io.BytesIO(data) if ti.size else None)


def small_files(t, prefix, count=150, uid=0):
    for i in range(count):
        member(t, "%s/f%03d" % (prefix, i), (b"%s %d\n" % (prefix.encode(), i)) * (i % 40), uid=uid)


def archive(name, middle, uid=0):
    """An archive of small files, then what `middle` adds, then more."""
    path = os.path.join(WORK, name + ".tar")
    with tarfile.open(path, "w", format=tarfile.GNU_FORMAT) as t:
        member(t, "a", kind=tarfile.DIRTYPE, mode=0o755)
        small_files(t, "a", uid=uid)
        middle(t)
        small_files(t, "b", uid=uid)
    return path


def extract(arch, threads, dest, extra=(), preexec=None, cut=None):
    """Runs ktape -x in `dest`; returns (status, stderr with dest as D)."""
    args = [KTAPE, "-xf", "-" if cut else arch, "--options", "disk:threads=%d" % threads] + list(extra)
    data = None
    if cut:
        with open(arch, "rb") as f:
            data = f.read()[:cut]
    p = subprocess.run(args, cwd=dest, input=data, capture_output=True, env=ENV, preexec_fn=preexec,
                       timeout=120)
    err = p.stderr.decode("utf-8", "replace")
    check("Sanitizer" not in err and "runtime error:" not in err, "sanitizer report:\n" + err)
    return p.returncode, err.replace(dest, "D")


def tree_of(root):
    """The tree with only the times the archive gave: a directory made on
    the way, or a file left from before, has the time of the run."""
    tree = scan_tree(root)
    for info in tree.values():
        if info["mtime_ns"] != MTIME * 10**9:
            info["mtime_ns"] = None
    return tree


def fresh(name):
    d = os.path.join(WORK, name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    return d


def compare(name, arch, prepare=None, extra=(), preexec=None, cut=None, want_status=None, want_msg=None):
    results = []
    for threads in (1, 4):
        dest = fresh("%s-%d" % (name, threads))
        if prepare:
            prepare(dest)
        st, err = extract(arch, threads, dest, extra, preexec, cut)
        results.append((st, err, tree_of(dest)))
    (st1, err1, tree1), (st4, err4, tree4) = results
    check_eq(err4, err1, "%s: messages with 4 threads" % name)
    check_eq(st4, st1, "%s: status with 4 threads" % name)
    check(tree4 == tree1, "%s: the trees differ in %s" % (
        name, sorted(k for k in set(tree1) | set(tree4) if tree1.get(k) != tree4.get(k))[:5]))
    if want_status is not None:
        check_eq(st1, want_status, "%s: status" % name)
    if want_msg is not None:
        check(want_msg in err1, "%s: %r not in the messages:\n%s" % (name, want_msg, err1))
    return tree1


def corrupt_header(path, index):
    """Breaks the checksum of the index-th member's header."""
    with tarfile.open(path) as t:
        offset = t.getmembers()[index].offset
    with open(path, "r+b") as f:
        f.seek(offset + 148)
        f.write(b"777777\0 ")


@case
def failing_archives_fail_the_same_way_with_workers():
    outside = fresh("outside")

    def corrupt():
        path = archive("corrupt", lambda t: member(t, "mid", b"m" * 700))
        corrupt_header(path, 152)
        return path

    cases = [
        ("corrupt-member", corrupt(), {}),
        ("dotdot", archive("dotdot", lambda t: (member(t, "../escape", b"e"), member(t, "a/../../x", b"x"))),
         {"want_msg": "Path contains '..'"}),
        ("symlink-then-beneath", archive("symlink", lambda t: (
            member(t, "lnk", kind=tarfile.SYMTYPE, link=outside), member(t, "lnk/planted", b"p"))),
         {"want_msg": "Cannot extract through symlink lnk"}),
        ("hardlink-missing", archive("hardlink", lambda t: (
            member(t, "hl", kind=tarfile.LNKTYPE, link="nowhere"),
            member(t, "hl2", kind=tarfile.LNKTYPE, link="a/f003"))), {"want_msg": "Can't create 'hl'"}),
        ("duplicates", archive("dup", lambda t: [member(t, "a/f%03d" % i, b"again") for i in range(0, 150, 7)]),
         {"want_status": 0}),
        ("truncated", archive("trunc", lambda t: member(t, "big", os.urandom(300000))), {}),
    ]
    for name, arch, kw in cases:
        compare(name, arch, **kw)
    # Cut inside the data of the member after the first files.
    arch = cases[-1][1]
    with tarfile.open(arch) as t:
        big = [m for m in t.getmembers() if m.name == "big"][0]
    compare("cut", arch, cut=big.offset_data + 100000, want_status=1)
    check(os.listdir(outside) == [], "a file was written through the symbolic link")
    # Queued files hold their descriptors: a low limit on descriptors
    # makes no file fail.
    import resource

    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (40, 40))
    many = archive("many", lambda t: [small_files(t, "m%d" % i, 300) for i in range(10)])
    compare("few-descriptors", many, preexec=few_descriptors, want_status=0)


@case
def keep_old_files_with_files_on_disk():
    arch = archive("keep", lambda t: member(t, "mid", b"new"))

    def prepare(dest):
        os.makedirs(os.path.join(dest, "a"))
        os.makedirs(os.path.join(dest, "b"))
        for name in ("a/f010", "a/f099", "mid", "b/f000", "b/f149"):
            with open(os.path.join(dest, name), "w") as f:
                f.write("old\n")
    for flags in (["-k"], ["--keep-newer-files"], ["-U"]):
        tree = compare("keep" + flags[0], arch, prepare=prepare, extra=flags)
        if flags == ["-k"]:
            check_eq(tree["a/f099"]["data"], b"old\n", "-k replaced a file")


@case
def failures_met_on_workers_keep_their_order():
    # As an ordinary user, --same-owner cannot give root's files to root:
    # the step that fails runs on a worker, once for each such file.
    def as_nobody():
        os.setgid(65534)
        os.setuid(65534)

    def middle(t):
        member(t, "../up", b"u")
        small_files(t, "c", 40, uid=1)
    arch = archive("owner", middle, uid=0)
    check(os.geteuid() == 0, "running ktape as another user needs root")
    os.chmod(WORK, 0o755)
    os.chmod(arch, 0o644)

    def prepare(dest):
        os.chmod(dest, 0o777)
    compare("owner", arch, prepare=prepare, extra=["--same-owner"], preexec=as_nobody, want_status=1,
            want_msg="Can't set UID=0")
    dest = fresh("owner-count")
    prepare(dest)
    st, err = extract(arch, 4, dest, ["--same-owner"], as_nobody)
    check_eq(err.count("Can't set UID=0"), 301, "a message for each file of root's and for a/")
    check(err.index("../up") < err.index("c/f000") < err.index("b/f000"), "messages out of order")


@case
def full_file_system_and_file_size_limit():
    check(os.geteuid() == 0, "mounting a small tmpfs needs root")
    mnt = fresh("tiny")
    p = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", mnt], capture_output=True, text=True)
    check(p.returncode == 0, "cannot mount a tmpfs: %s" % p.stderr.strip())
    try:
        arch = archive("full", lambda t: [member(t, "m%02d" % i, os.urandom(20000)) for i in range(20)])
        for threads in (1, 4):
            subprocess.run(["sh", "-c", "rm -rf -- %s/*" % mnt], check=True)
            st, err = extract(arch, threads, mnt)
            tree = tree_of(mnt)
            if threads == 1:
                first = (st, err, tree)
        check_eq((st, err), first[:2], "full disk: status and messages with 4 threads")
        check(tree == first[2], "full disk: the trees differ")
        check("No space left on device" in err, "no message of the full disk:\n" + err[:300])
    finally:
        subprocess.run(["umount", mnt], capture_output=True)

    import resource

    def limit(ignore):
        def pre():
            resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
            if ignore:
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        return pre
    arch = archive("fsize", lambda t: member(t, "large", os.urandom(100000)))
    compare("fsize-ignored", arch, preexec=limit(True), want_status=1, want_msg="large")
    compare("fsize-signal", arch, preexec=limit(False), want_status=-signal.SIGXFSZ)


@case
def a_clean_tree_matches_gnu_tar():
    need_gnu_tar()
    src = fresh("src")
    for d in range(20):
        os.makedirs(os.path.join(src, "d%02d" % d))
        for f in range(60):
            with open(os.path.join(src, "d%02d" % d, "f%02d" % f), "wb") as fh:
                fh.write(os.urandom((d * 60 + f) * 13 % 9000))
        os.chmod(os.path.join(src, "d%02d" % d, "f00"), 0o4711)
        os.symlink("f01", os.path.join(src, "d%02d" % d, "s"))
        os.link(os.path.join(src, "d%02d" % d, "f02"), os.path.join(src, "d%02d" % d, "h"))
    os.chmod(os.path.join(src, "d03"), 0o555)
    arch = os.path.join(WORK, "clean.tar")
    gtar("-cf", arch, "-C", src, ".")
    ref = fresh("clean-gnu")
    gtar("-xpf", arch, "-C", ref)
    for threads in (1, 3, 0):
        dest = fresh("clean-%d" % threads)
        st, err = extract(arch, threads, dest, ["-p"])
        check_eq((st, err), (0, ""), "clean extraction with %d threads" % threads)
        check(scan_tree(dest) == scan_tree(ref), "%d threads: the tree differs from GNU tar's" % threads)
    # The workers leave the umask in force while objects are made: what it
    # takes is given back exactly, with and without -p, and an umask that
    # takes the owner's rights is cleared as without workers.
    for mask, flags in ((0o027, []), (0o077, ["-p"]), (0o277, []), (0o002, ["-p"])):
        def pre(mask=mask):
            os.umask(mask)
        compare("umask-%o%s" % (mask, "".join(flags)), arch, extra=flags, preexec=pre, want_status=0)
    for d in ("clean-gnu", "umask-277-1", "umask-277-4"):
        for root, dirs, _ in os.walk(os.path.join(WORK, d)):
            for name in dirs:
                os.chmod(os.path.join(root, name), 0o755)


@case
def an_interrupt_leaves_no_half_written_files():
    src = fresh("isrc")
    for d in range(30):
        os.makedirs(os.path.join(src, "d%02d" % d))
        for f in range(100):
            with open(os.path.join(src, "d%02d" % d, "f%02d" % f), "wb") as fh:
                fh.write(os.urandom(3000 + f))
    data = subprocess.run(["tar", "-cf", "-", "-C", src, "."], capture_output=True, check=True).stdout
    for threads in (1, 4):
        dest = fresh("int-%d" % threads)
        proc = subprocess.Popen([KTAPE, "-xf", "-", "--options", "disk:threads=%d" % threads], cwd=dest,
                                stdin=subprocess.PIPE, stderr=subprocess.DEVNULL, env=ENV)
        proc.stdin.write(data[:len(data) // 2 + 1500])
        proc.stdin.flush()
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        try:
            st = proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise
        try:
            proc.stdin.close()
        except BrokenPipeError:
            pass
        check_eq(st, -signal.SIGINT, "status after SIGINT with %d threads" % threads)
        partial = []
        for rel, info in scan_tree(dest).items():
            if info["type"] != "file":
                continue
            with open(os.path.join(src, rel), "rb") as fh:
                if fh.read() != info["data"]:
                    partial.append(rel)
        check(len(partial) <= 1, "%d threads: files left half written: %s" % (threads, partial[:5]))


if __name__ == "__main__":
    run_cases()
