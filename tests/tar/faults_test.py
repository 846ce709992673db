#!/usr/bin/env python3
# How runs that go wrong for reasons outside the archive end: a full file
# system (a small tmpfs mounted here, as root) and /dev/full, interrupts,
# a very deep tree. Every failure is reported, the status says so, and an
# archive that -r or -u could not finish is left byte for byte as it was.
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.environ.get("KOVO_TESTS", os.path.dirname(__file__) + "/.."), "lib"))
from ktape_testlib import ENV, KTAPE, case, check, check_eq, run, run_cases, tmpdir  # noqa: E402

KCOPY = os.environ.get("KCOPY")
WORK = tmpdir()
FULL = os.path.join(WORK, "full")
MIB = 1 << 20


def mount_small(size):
    """A fresh tmpfs of `size` bytes at FULL; fails with the reason when
    mounting is not allowed here."""
    subprocess.run(["umount", FULL], capture_output=True)
    os.makedirs(FULL, exist_ok=True)
    p = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", FULL],
                       capture_output=True, text=True)
    check(p.returncode == 0, "cannot mount a tmpfs here (needs root): %s" % p.stderr.strip())


def random_file(path, size):
    with open(path, "wb") as f:
        f.write(os.urandom(size))


def source_tree():
    src = os.path.join(WORK, "src")
    if not os.path.isdir(src):
        os.makedirs(src)
        random_file(os.path.join(src, "big"), 3 * MIB)
        with open(os.path.join(src, "small"), "w") as f:
            f.write("small\n")
    return src


@case
def extract_onto_a_full_file_system():
    src = source_tree()
    subprocess.run(["tar", "-cf", os.path.join(WORK, "t.tar"), "-C", src, "big", "small"], check=True)
    for prog in ("ktape", "kcopy"):
        mount_small(MIB)
        if prog == "ktape":
            st, out, err = run([KTAPE, "-xvf", os.path.join(WORK, "t.tar")], cwd=FULL)
        else:
            with open(os.path.join(WORK, "t.tar"), "rb") as f:
                p = subprocess.run([KCOPY, "-i"], stdin=f, cwd=FULL, capture_output=True, env=ENV)
            st, err = p.returncode, p.stderr.decode()
        check(st != 0, "%s: status 0 on a full disk" % prog)
        check("No space left on device" in err, "%s: no system message: %r" % (prog, err))
        # The cut file is not stretched to its declared size.
        size = os.path.getsize(os.path.join(FULL, "big")) if os.path.exists(os.path.join(FULL, "big")) else 0
        check(size < 3 * MIB, "%s: a cut file looks whole (%d bytes)" % (prog, size))


COMPRESSIONS = [[], ["-z"], ["-j"], ["-Z"], ["--use-compress-program=gzip"]]


@case
def create_to_dev_full_fails_through_every_stage():
    src = source_tree()
    for z in COMPRESSIONS:
        st, _, err = run([KTAPE, "-cf", "/dev/full"] + z + ["-C", src, "."])
        check(st != 0, "%s: status 0 writing to /dev/full" % z)
        check("rror" in err, "%s: no message: %r" % (z, err))
    for z in ([], ["-z"]):
        p = subprocess.run([KCOPY, "-o", "-F", "/dev/full"] + z, input=b"big\nsmall\n", cwd=src,
                           capture_output=True, env=ENV)
        check(p.returncode != 0, "kcopy -o %s: status 0 writing to /dev/full" % z)


@case
def create_fails_when_only_the_end_does_not_fit():
    # 1 MiB of room: the data fits, the end of the archive (the last
    # blocks, written when the archive is closed) does not.
    d = os.path.join(WORK, "close")
    os.makedirs(d, exist_ok=True)
    for z, size in (([], 1048000), (["-z"], 1049000)):
        mount_small(MIB)
        random_file(os.path.join(d, "f"), size)
        st, _, err = run([KTAPE, "-cf", os.path.join(FULL, "x.tar")] + z + ["-C", d, "f"])
        check(st != 0, "%s: status 0 although the end was not written: %r" % (z, err))
        check("No space left on device" in err, "%s: no system message: %r" % (z, err))


@case
def append_and_update_that_run_out_of_space_leave_the_archive_as_it_was():
    src = source_tree()
    for mode in ("-r", "-u"):
        mount_small(MIB)
        random_file(os.path.join(FULL, "old"), 300000)
        subprocess.run(["tar", "-cf", "a.tar", "old"], cwd=FULL, check=True)
        os.unlink(os.path.join(FULL, "old"))
        before = open(os.path.join(FULL, "a.tar"), "rb").read()
        st, _, err = run([KTAPE, mode + "f", os.path.join(FULL, "a.tar"), "-C", src, "small", "big"])
        check(st != 0, "%s: status 0" % mode)
        check("left as it was" in err, "%s: not said: %r" % (mode, err))
        after = open(os.path.join(FULL, "a.tar"), "rb").read()
        check(after == before, "%s: the archive changed (%d -> %d bytes)" % (mode, len(before), len(after)))


def children_of(pid):
    p = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True)
    return [int(x) for x in p.stdout.split()]


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie waiting for its parent counts as gone.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split()[2] != "Z"
    except OSError:
        return False


@case
def interrupted_create_through_a_program_leaves_no_child():
    d = os.path.join(WORK, "slowsrc")
    os.makedirs(d, exist_ok=True)
    random_file(os.path.join(d, "f"), 4 * MIB)
    # A compressor that starts, then takes its time.
    slow = os.path.join(WORK, "slowz")
    with open(slow, "w") as f:
        f.write("#!/bin/sh\nexec sleep 20\n")
    os.chmod(slow, 0o755)
    for sig in (signal.SIGINT, signal.SIGTERM):
        proc = subprocess.Popen([KTAPE, "-cf", os.path.join(WORK, "slow.tgz"), "--use-compress-program=" + slow,
                                 "-C", d, "f"], env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        kids = []
        deadline = time.time() + 10
        while not kids and time.time() < deadline:
            time.sleep(0.05)
            kids = children_of(proc.pid)
        check(kids, "no compressor child seen")
        time.sleep(0.3)
        proc.send_signal(sig)
        try:
            st = proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise
        check_eq(st, -sig, "status after %s" % sig.name)
        deadline = time.time() + 5
        while any(alive(k) for k in kids) and time.time() < deadline:
            time.sleep(0.05)
        check(not any(alive(k) for k in kids), "a child outlived ktape after %s" % sig.name)


@case
def interrupted_extract_ends_promptly_with_the_signal():
    src = source_tree()
    data = subprocess.run(["tar", "-cf", "-", "-C", src, "."], capture_output=True, check=True).stdout
    dest = os.path.join(WORK, "xint")
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    for sig in (signal.SIGINT, signal.SIGTERM):
        proc = subprocess.Popen([KTAPE, "-xf", "-", "-C", dest], stdin=subprocess.PIPE, env=ENV,
                                stderr=subprocess.DEVNULL)
        proc.stdin.write(data[:len(data) // 2])
        proc.stdin.flush()
        time.sleep(0.3)
        proc.send_signal(sig)
        try:
            st = proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise
        try:
            proc.stdin.close()
        except BrokenPipeError:
            pass
        check_eq(st, -sig, "status after %s" % sig.name)


@case
def interrupted_append_leaves_the_archive_as_it_was():
    import socket
    src = source_tree()
    arch = os.path.join(WORK, "int.tar")
    for sig in (signal.SIGINT, signal.SIGTERM):
        subprocess.run(["tar", "-cf", arch, "-C", src, "small"], check=True)
        before = open(arch, "rb").read()
        # -w asks before each file on standard error and reads the answer
        # there: "big" is appended, and ktape is interrupted while it waits
        # to be told about "small".
        ours, theirs = socket.socketpair()
        proc = subprocess.Popen([KTAPE, "-rwf", arch, "-C", src, "big", "small"], stderr=theirs.fileno(),
                                env=ENV)
        theirs.close()
        said = b""
        deadline = time.time() + 10
        answered = False
        while time.time() < deadline:
            ours.settimeout(0.5)
            try:
                said += ours.recv(4096)
            except socket.timeout:
                pass
            if not answered and b"add 'big'" in said:
                ours.sendall(b"y\n")
                answered = True
            if b"add 'small'" in said:
                break
        check(b"add 'small'" in said, "ktape did not ask for the second file: %r" % said)
        check(os.path.getsize(arch) != len(before) or open(arch, "rb").read() != before,
              "nothing was written before the interrupt")
        proc.send_signal(sig)
        try:
            st = proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise
        ours.settimeout(1)
        try:
            while True:
                more = ours.recv(4096)
                if not more:
                    break
                said += more
        except (socket.timeout, OSError):
            pass
        ours.close()
        check_eq(st, -sig, "status after %s" % sig.name)
        check(b"left as it was" in said, "not said: %r" % said[-200:])
        check(open(arch, "rb").read() == before, "the archive changed after %s" % sig.name)


@case
def a_ten_thousand_level_path_extracts_with_few_descriptors():
    import io
    import tarfile
    arch = os.path.join(WORK, "deep.tar")
    with tarfile.open(arch, "w", format=tarfile.PAX_FORMAT) as t:
        ti = tarfile.TarInfo("/".join(["d"] * 10000) + "/leaf")
        ti.size = 5
        t.addfile(ti, io.BytesIO(b"leaf\n"))
    # On a tmpfs of its own, which goes away whole: removing 10,000 levels
    # one by one is slow on some file systems.
    mount_small(64 * MIB)
    dest = FULL
    # Far fewer descriptors than levels.
    p = subprocess.run(["sh", "-c", 'ulimit -n 64 && exec "$0" -xf "$1" -C "$2"', KTAPE, arch, dest],
                       capture_output=True, env=ENV, timeout=120)
    check_eq((p.returncode, p.stderr[-300:]), (0, b""), "status and messages")
    # Walk down by descriptor: the path is far longer than PATH_MAX.
    fd = os.open(dest, os.O_RDONLY)
    try:
        for _ in range(10000):
            nfd = os.open("d", os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = nfd
        lfd = os.open("leaf", os.O_RDONLY, dir_fd=fd)
        check_eq(os.read(lfd, 100), b"leaf\n", "leaf")
        os.close(lfd)
    finally:
        os.close(fd)
    subprocess.run(["umount", FULL], capture_output=True)


try:
    run_cases()
finally:
    subprocess.run(["umount", FULL], capture_output=True)
    shutil.rmtree(WORK, ignore_errors=True)
