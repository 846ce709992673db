"""Shared helpers of the kcopy script tests: running the program and its
peers, building a sample tree, describing a tree for comparison, and
building cpio members byte by byte for hostile input."""

import hashlib
import os
import shutil
import stat
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import scratch  # noqa: E402

KCOPY = os.environ.get("KCOPY", "kcopy")

# Listings depend on the time zone and the locale.
ENV = dict(os.environ, TZ="UTC", LC_ALL="C")
ENV.pop("LANG", None)

failures = []


def check(cond, what):
    """Records a failed expectation; the script fails at the end."""
    if not cond:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)
    return cond


def check_eq(got, want, what):
    if got != want:
        failures.append(what)
        print("FAIL: %s\n  got:  %r\n  want: %r" % (what, got, want), file=sys.stderr)
        return False
    return True


def finish():
    if failures:
        print("%d failed" % len(failures), file=sys.stderr)
        sys.exit(1)
    print("all passed")


def need_peer(*names):
    """A missing peer fails the test with a clear reason."""
    for n in names:
        if shutil.which(n) is None:
            print("peer tool %r is missing: run scripts/install-deps" % n, file=sys.stderr)
            sys.exit(1)


def _sanitized(path):
    """AddressSanitizer reserves terabytes of address space for its shadow,
    so an address-space limit cannot apply to such a build; its own
    allocation checks stand in for it."""
    try:
        with open(shutil.which(path) or path, "rb") as f:
            return b"__asan_init" in f.read()
    except OSError:
        return False


_KCOPY_SANITIZED = _sanitized(KCOPY)


def run(args, input=b"", cwd=None, env=None, limit_memory=False, timeout=120):
    """Runs a command; returns (status, stdout, stderr) as bytes. A run that
    dies from a signal has a negative status."""
    if limit_memory and _KCOPY_SANITIZED:
        limit_memory = False

    def limits():
        import resource
        # A reader that sizes a buffer from a crafted length runs out of
        # address space instead of eating the machine.
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))

    p = subprocess.run(args, input=input, cwd=cwd, env=env or ENV, capture_output=True,
                       timeout=timeout, preexec_fn=limits if limit_memory else None)
    return p.returncode, p.stdout, p.stderr


def kcopy(args, **kw):
    return run([KCOPY] + args, **kw)


def tmpdir():
    """A scratch directory, removed when the script ends, also when it
    fails."""
    return scratch.scratch_dir("kcopy-test-")


T0 = 1_600_000_000  # a fixed time, far from now


def make_tree(root):
    """A sample tree: nested directories with their own modes, files of
    several sizes (one larger than the copy buffer), an empty file, a name
    with a space, a symbolic link, a dangling one, three hard links of one
    file, and fixed times on everything. Returns the names in find order,
    relative to the parent of root."""
    os.makedirs(root)
    os.makedirs(os.path.join(root, "dir", "sub"))
    os.makedirs(os.path.join(root, "private"))

    def write(rel, data, mode=0o644, t=T0):
        p = os.path.join(root, rel)
        with open(p, "wb") as f:
            f.write(data)
        os.chmod(p, mode)
        os.utime(p, (t, t))

    write("a.txt", b"hello\n")
    write("empty", b"")
    write("with space", b"spaced\n", 0o600)
    write("dir/exec.sh", b"#!/bin/sh\necho hi\n", 0o755, T0 + 3600)
    write("dir/sub/big.bin", bytes((i * 7 + i // 251) & 0xFF for i in range(100_000)), 0o640)
    write("private/secret", b"s3cret", 0o400)
    write("linked", b"three names, one file\n")
    os.link(os.path.join(root, "linked"), os.path.join(root, "dir", "link2"))
    os.link(os.path.join(root, "linked"), os.path.join(root, "dir", "sub", "link3"))
    os.symlink("a.txt", os.path.join(root, "sym"))
    os.symlink("../nowhere", os.path.join(root, "dir", "dangling"))
    os.chmod(os.path.join(root, "private"), 0o700)
    os.chmod(os.path.join(root, "dir", "sub"), 0o750)
    for dirpath, dirnames, filenames in os.walk(root, topdown=False):
        for n in filenames:
            p = os.path.join(dirpath, n)
            if os.path.islink(p):
                os.utime(p, (T0, T0), follow_symlinks=False)
        os.utime(dirpath, (T0 - 86400, T0 - 86400))
    base = os.path.dirname(root)
    names = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        names.append(os.path.relpath(dirpath, base))
        for n in sorted(filenames):
            names.append(os.path.relpath(os.path.join(dirpath, n), base))
    return names


def snapshot(root, times=True, symlink_times=False, owners=False):
    """Describes every object below root: type, permissions, size, content
    digest, link target, times, and which names share an inode."""
    desc = {}
    inodes = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            p = os.path.join(dirpath, n)
            rel = os.path.relpath(p, root)
            st = os.lstat(p)
            d = {"type": stat.S_IFMT(st.st_mode), "perm": stat.S_IMODE(st.st_mode)}
            if stat.S_ISLNK(st.st_mode):
                d["target"] = os.readlink(p)
                d.pop("perm")
                if symlink_times:
                    d["mtime"] = int(st.st_mtime)
            else:
                if times:
                    d["mtime"] = int(st.st_mtime)
            if stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    d["sha"] = hashlib.sha256(f.read()).hexdigest()
                d["nlink"] = st.st_nlink
                if st.st_nlink > 1:
                    inodes.setdefault((st.st_dev, st.st_ino), []).append(rel)
            if owners:
                d["uid"], d["gid"] = st.st_uid, st.st_gid
            desc[rel] = d
    groups = sorted(sorted(g) for g in inodes.values())
    return desc, groups


def diff_snapshots(a, b):
    """Human-readable differences between two snapshots."""
    out = []
    da, ga = a
    db, gb = b
    for k in sorted(set(da) | set(db)):
        if da.get(k) != db.get(k):
            out.append("%s: %r != %r" % (k, da.get(k), db.get(k)))
    if ga != gb:
        out.append("hard-link groups %r != %r" % (ga, gb))
    return out


# ---- cpio members built by hand ----

def newc(name, data=b"", mode=0o100644, ino=1, nlink=1, mtime=T0, uid=0, gid=0,
         namesize=None, filesize=None, magic=b"070701", rdev=(0, 0)):
    """One newc member: header, name with NUL and padding, data and
    padding. namesize and filesize override the true values."""
    if isinstance(name, str):
        name = name.encode()
    if isinstance(data, str):
        data = data.encode()
    ns = len(name) + 1 if namesize is None else namesize
    fs = len(data) if filesize is None else filesize
    fields = [ino, mode, uid, gid, nlink, mtime, fs, 0, 0, rdev[0], rdev[1], ns, 0]
    hdr = magic + b"".join(b"%08x" % (v & 0xFFFFFFFF) for v in fields)
    assert len(hdr) == 110
    body = hdr + name + b"\0"
    body += b"\0" * ((-len(body)) % 4)
    body += data + b"\0" * ((-len(data)) % 4)
    return body


def newc_trailer():
    return newc("TRAILER!!!", mode=0, ino=0, nlink=1, mtime=0)


def odc(name, data=b"", mode=0o100644, ino=1, nlink=1, mtime=T0, namesize=None,
        filesize=None, dev=0):
    if isinstance(name, str):
        name = name.encode()
    if isinstance(data, str):
        data = data.encode()
    ns = len(name) + 1 if namesize is None else namesize
    fs = len(data) if filesize is None else filesize
    hdr = b"070707" + b"%06o%06o%06o%06o%06o%06o%06o%011o%06o%011o" % (
        dev, ino, mode, 0, 0, nlink, 0, mtime, ns, fs)
    assert len(hdr) == 76, len(hdr)
    return hdr + name + b"\0" + data


def odc_trailer():
    return odc("TRAILER!!!", mode=0, ino=0, mtime=0)


def tree_outside_unchanged(before, outside):
    return snapshot(outside) == before
