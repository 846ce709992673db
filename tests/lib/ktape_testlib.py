"""Helpers for the ktape list and extract script tests.

A test script registers cases with @case; run_cases() runs them all, prints
one line per failure and a closing "N passed, N failed" line, and exits
non-zero when anything failed. Peer tools are looked up with need(), which
fails the whole script with a clear reason when one is missing.
"""
import os
import shutil
import subprocess
import sys
import traceback

import scratch

KTAPE = os.environ.get("KTAPE")

# Fixed time zone and locale so that ktape and the peers print the same
# dates and escape the same bytes.
ENV = dict(os.environ, TZ="UTC", LC_ALL="C")
ENV.pop("TAPE", None)
# A package build exports SOURCE_DATE_EPOCH; the tests that want it set it.
ENV.pop("SOURCE_DATE_EPOCH", None)

_cases = []


def case(fn):
    _cases.append(fn)
    return fn


class Failure(Exception):
    pass


def check(cond, msg):
    if not cond:
        raise Failure(msg)


def check_eq(got, want, what):
    if got != want:
        raise Failure("%s:\n  got:  %r\n  want: %r" % (what, got, want))


def need(*tools):
    for t in tools:
        if shutil.which(t) is None:
            print("FAIL: peer tool %r is not installed (scripts/install-deps installs it)" % t)
            sys.exit(1)


def need_gnu_tar():
    need("tar")
    out = subprocess.run(["tar", "--version"], capture_output=True, text=True).stdout
    if "GNU tar" not in out:
        print("FAIL: tar is not GNU tar (scripts/install-deps installs it)")
        sys.exit(1)


def run(args, cwd=None, input=None, env=None, timeout=120):
    """Runs a command; returns (status, stdout bytes, stderr text)."""
    p = subprocess.run(args, cwd=cwd, input=input, capture_output=True,
                       env=env or ENV, timeout=timeout)
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


def ktape(*args, cwd=None, input=None, env=None, timeout=120):
    st, out, err = run([KTAPE] + list(args), cwd=cwd, input=input, env=env, timeout=timeout)
    # A sanitizer build reports memory and undefined-behaviour faults here.
    check("runtime error:" not in err and "Sanitizer" not in err,
          "ktape %s: sanitizer report:\n%s" % (" ".join(args), err))
    return st, out, err


def gtar(*args, cwd=None):
    """GNU tar; fails the case on a non-zero status."""
    st, out, err = run(["tar"] + list(args), cwd=cwd)
    check(st == 0, "tar %s failed (%d): %s" % (" ".join(args), st, err))
    return out


def tmpdir():
    """A scratch directory, removed when the script ends (the disk is
    shared with other runs), also when it fails."""
    return scratch.scratch_dir("ktape_test_")


def run_cases():
    if not KTAPE or not os.access(KTAPE, os.X_OK):
        print("FAIL: KTAPE must name the ktape program (got %r)" % KTAPE)
        sys.exit(1)
    only = sys.argv[1:]
    passed = failed = 0
    for fn in _cases:
        if only and fn.__name__ not in only:
            continue
        try:
            fn()
            passed += 1
        except Failure as e:
            failed += 1
            print("FAIL %s: %s" % (fn.__name__, e))
        except Exception:
            failed += 1
            print("FAIL %s: exception\n%s" % (fn.__name__, traceback.format_exc()))
    print("%d passed, %d failed" % (passed, failed))
    sys.exit(1 if failed else 0)


def scan_tree(root, follow=False):
    """Every path under root (relative) with what can be compared of it:
    type, permission bits, size, content, mtime in ns, link target, owner,
    and a hard-link group number shared by names of the same inode."""
    result = {}
    inodes = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            st = os.lstat(full)
            import stat as S
            kind = ("dir" if S.S_ISDIR(st.st_mode) else
                    "link" if S.S_ISLNK(st.st_mode) else
                    "fifo" if S.S_ISFIFO(st.st_mode) else
                    "file" if S.S_ISREG(st.st_mode) else
                    "chr" if S.S_ISCHR(st.st_mode) else
                    "blk" if S.S_ISBLK(st.st_mode) else "other")
            info = {"type": kind, "mode": S.S_IMODE(st.st_mode),
                    "uid": st.st_uid, "gid": st.st_gid}
            info["mtime_ns"] = st.st_mtime_ns
            if kind == "file":
                with open(full, "rb") as f:
                    info["data"] = f.read()
                key = (st.st_dev, st.st_ino)
                info["inode_group"] = inodes.setdefault(key, len(inodes))
                info["blocks"] = st.st_blocks
            if kind == "link":
                info["target"] = os.readlink(full)
            if kind in ("chr", "blk"):
                info["rdev"] = (os.major(st.st_rdev), os.minor(st.st_rdev))
            result[rel] = info
    # Inode groups as sets of names, so that numbering does not matter.
    groups = {}
    for rel, info in result.items():
        if "inode_group" in info:
            groups.setdefault(info["inode_group"], set()).add(rel)
    for rel, info in result.items():
        if "inode_group" in info:
            info["inode_group"] = tuple(sorted(groups[info["inode_group"]]))
    return result


def snapshot(root):
    """A cheap fingerprint of everything under root, to prove that an
    extraction changed nothing there."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames + [""]:
            full = os.path.join(dirpath, name) if name else dirpath
            st = os.lstat(full)
            out[full] = (st.st_mode, st.st_size, st.st_mtime_ns, st.st_ino,
                         os.readlink(full) if os.path.islink(full) else None)
    return out
