"""Helpers for the ktape create/append/update script tests.

Runs programs, builds file trees with every kind of member, compares trees
as a tar user would (type, content, mode, mtime, link targets, which names
share an inode), and drives ktape -w over a socket so that a test can act
on a file between the moment ktape took its status and the moment it reads
it: the question "add 'x' (y/N)? " is asked on descriptor 2, after the
entry was made and before its file is opened.
"""

import os
import re
import shutil
import socket
import stat
import subprocess
import sys

import scratch

KTAPE = os.environ.get("KTAPE", "")

# UTF-8 names are only valid text in a UTF-8 locale.
UTF8_ENV = dict(os.environ, LC_ALL="C.UTF-8", TZ="UTC")


class Checks:
    """Counts failures; every check prints what differed."""

    def __init__(self):
        self.passed = 0
        self.failed = 0
        self.group = ""

    def check(self, ok, what):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print(f"FAIL: {self.group}: {what}", file=sys.stderr)
        return ok

    def equal(self, got, want, what):
        return self.check(got == want, f"{what}:\n  got  {got!r}\n  want {want!r}")

    def contains(self, text, part, what):
        return self.check(part in text, f"{what}: {part!r} not in:\n{text}")

    def finish(self):
        print(f"{self.passed} passed, {self.failed} failed")
        sys.exit(1 if self.failed else 0)


def require_peers(*names):
    missing = [n for n in names if shutil.which(n) is None]
    if missing:
        print(f"peer tool(s) missing: {', '.join(missing)} (scripts/install-deps installs them)",
              file=sys.stderr)
        sys.exit(1)
    if not KTAPE or not os.access(KTAPE, os.X_OK):
        print(f"ktape program not found at {KTAPE!r}", file=sys.stderr)
        sys.exit(1)


def run(args, cwd=None, input=None, env=None):
    """Runs a program; returns (status, stdout bytes, stderr text)."""
    p = subprocess.run(args, cwd=cwd, input=input, env=env or UTF8_ENV,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "backslashreplace")


def ktape(*args, cwd=None, input=None, env=None):
    return run([KTAPE, *args], cwd=cwd, input=input, env=env)


# GNU tar's remarks that say nothing about the archive being damaged.
GNU_TAR_NOISE = re.compile(r"^tar: (Ignoring unknown extended header keyword .*"
                           r"|.*: implausibly old time stamp .*"
                           r"|.*: time stamp .* in the future)$")


def gnu_tar_complaints(stderr):
    return [l for l in stderr.splitlines() if l and not GNU_TAR_NOISE.match(l)]


def tar_names(archive, cwd=None):
    """Member names as GNU tar lists them, in archive order."""
    st, out, err = run(["tar", "-tf", archive], cwd=cwd)
    if st != 0:
        return [f"<tar -tf failed: {err.strip()}>"]
    return out.decode("utf-8", "surrogateescape").splitlines()


def workdir():
    """A scratch directory, removed when the script ends, also when it
    fails."""
    return scratch.scratch_dir("ktape_w_")


def write(path, data=b"", mode=None, mtime=None):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)
    if mtime is not None:
        os.utime(path, ns=(mtime, mtime))


def set_dir_times(root, mtime_ns):
    """Directory times last, deepest first, since filling a directory moves
    its time."""
    dirs = [d for d, _, _ in os.walk(root)]
    for d in sorted(dirs, key=len, reverse=True):
        os.utime(d, ns=(mtime_ns, mtime_ns))


def snapshot(root, time_ns=False, dir_usec=False):
    """What a tar round trip must keep, per relative path. dir_usec: the
    extractor sets directory times to the microsecond only."""
    out = {}
    inode_groups = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            st = os.lstat(full)
            kind = stat.S_IFMT(st.st_mode)
            rec = {"type": kind, "mode": stat.S_IMODE(st.st_mode)}
            if kind != stat.S_IFLNK:
                rec["mtime"] = st.st_mtime_ns if time_ns else st.st_mtime_ns // 10**9
                if time_ns and dir_usec and kind == stat.S_IFDIR:
                    rec["mtime"] = st.st_mtime_ns // 1000
            if kind == stat.S_IFREG:
                with open(full, "rb") as f:
                    rec["data"] = f.read()
            if kind == stat.S_IFLNK:
                rec["target"] = os.readlink(full)
            out[rel] = rec
            if kind != stat.S_IFDIR and st.st_nlink > 1:
                inode_groups.setdefault((st.st_dev, st.st_ino), []).append(rel)
    groups = sorted(sorted(g) for g in inode_groups.values() if len(g) > 1)
    return out, groups


def compare_trees(c, src, dst, what, time_ns=False, dir_usec=False):
    a, ga = snapshot(src, time_ns, dir_usec)
    b, gb = snapshot(dst, time_ns, dir_usec)
    c.equal(sorted(b), sorted(a), f"{what}: names")
    for rel in sorted(set(a) & set(b)):
        for key in a[rel]:
            if a[rel][key] != b[rel].get(key):
                shown_a = a[rel][key] if key != "data" else f"{len(a[rel][key])} bytes"
                shown_b = b[rel].get(key) if key != "data" else f"{len(b[rel].get(key) or b'')} bytes"
                c.check(False, f"{what}: {rel!r} {key}: got {shown_b!r}, want {shown_a!r}")
    c.equal(gb, ga, f"{what}: names sharing an inode")


PROMPT = re.compile(rb"(add|copy) '(.*?)' \(y/N\)\? ", re.S)


def ktape_prompted(args, cwd, on_prompt, env=None):
    """Runs ktape with -w among args, its descriptor 2 on a socket. For
    every question, on_prompt(name, process) acts and returns True to
    answer yes, or (answer, then) to call then() once the answer is sent.
    Returns (status, everything ktape wrote to descriptor 2 but the
    questions)."""
    ours, theirs = socket.socketpair()
    p = subprocess.Popen([KTAPE, *args], cwd=cwd, stderr=theirs, stdout=subprocess.DEVNULL,
                         env=env or UTF8_ENV)
    theirs.close()
    pending = b""
    messages = b""
    while True:
        data = ours.recv(65536)
        if not data:
            break
        pending += data
        while True:
            m = PROMPT.search(pending)
            if not m:
                break
            messages += pending[:m.start()]
            pending = pending[m.end():]
            answer = on_prompt(m.group(2).decode("utf-8", "surrogateescape"), p)
            then = None
            if isinstance(answer, tuple):
                answer, then = answer
            ours.sendall(b"y\n" if answer else b"n\n")
            if then is not None:
                then()
    messages += pending
    ours.close()
    status = p.wait()
    return status, messages.decode("utf-8", "backslashreplace")
