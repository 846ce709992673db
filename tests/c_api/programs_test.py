"""The lister and the tar.gz writer of tests/c_api, built as strict C
against kovo.h, run as their users would: the lister on archives GNU tar
made, the writer's output read back by GNU tar, and both with the plain
calls (no checks for a null format name, no correction of the entry
count, no system reason added by hand)."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

BUILD = os.environ.get("KOVO_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
LISTER = os.path.join(BUILD, "tests", "c_api_lister")
TARGZ = os.path.join(BUILD, "tests", "c_api_targz")

failures = []


def check(cond, msg):
    if not cond:
        failures.append(msg)
        print("FAIL: " + msg)


def run(cmd, cwd):
    return subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, timeout=60)


def make_tree(root):
    os.makedirs(os.path.join(root, "src", "sub"))
    os.makedirs(os.path.join(root, "src", "empty"))
    files = {"src/a.txt": b"hello\n", "src/sub/b.bin": os.urandom(150000), "src/zero": b""}
    for name, data in files.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    os.symlink("a.txt", os.path.join(root, "src", "link"))
    return files


def lister_reads_peer_archives(w):
    for flag, compression in (("-czf", "gzip"), ("-cJf", "xz"), ("-cf", "none")):
        archive = os.path.join(w, "peer." + compression)
        p = run(["tar", "--format=gnu", flag, archive, "src"], w)
        check(p.returncode == 0, "GNU tar %s: %s" % (flag, p.stderr))
        want = run(["tar", "-tf", archive], w).stdout.splitlines()
        p = run([LISTER, archive], w)
        lines = p.stdout.splitlines()
        check(p.returncode == 0 and p.stderr == "", "%s: status %d %s" % (compression, p.returncode, p.stderr))
        check(lines[:1] == ["format before: ''"], "%s: format name before the first header: %r" % (compression, lines[:1]))
        check(lines[1:-1] == want, "%s: names %r, GNU tar lists %r" % (compression, lines[1:-1], want))
        check(lines[-1:] == ["%d entries, GNU tar format, %s" % (len(want), compression)],
              "%s: summary %r for %d entries" % (compression, lines[-1:], len(want)))


def lister_reports_failures(w):
    p = run([LISTER, "missing.tar"], w)
    check((p.returncode, p.stderr) == (1, "lister: Failed to open 'missing.tar': No such file or directory\n"),
          "missing archive: %d %r" % (p.returncode, p.stderr))
    with open(os.path.join(w, "peer.none"), "rb") as f:
        data = f.read()
    with open(os.path.join(w, "cut.tar"), "wb") as f:
        f.write(data[:700])
    p = run([LISTER, "cut.tar"], w)
    check(p.returncode == 1 and p.stderr.startswith("lister: ") and "Traceback" not in p.stderr,
          "truncated archive: %d %r" % (p.returncode, p.stderr))


def targz_is_read_by_gnu_tar(w, files):
    names = ["src", "src/a.txt", "src/empty", "src/link", "src/sub", "src/sub/b.bin", "src/zero"]
    p = run([TARGZ, "out.tar.gz"] + names, w)
    check(p.returncode == 0 and p.stderr == "", "targz: status %d %s" % (p.returncode, p.stderr))
    m = re.fullmatch(r"(\d+) files, (\d+) bytes in, (\d+) out \((\d+\.\d)%\), block 10240\n", p.stdout)
    check(m is not None, "targz summary: %r" % p.stdout)
    if m:
        out_size = os.path.getsize(os.path.join(w, "out.tar.gz"))
        in_bytes = sum(len(d) for d in files.values())
        check((int(m.group(1)), int(m.group(2)), int(m.group(3))) == (len(names), in_bytes, out_size),
              "targz summary %r: %d files, %d bytes in, %d out" % (p.stdout, len(names), in_bytes, out_size))
        check(m.group(4) == "%.1f" % (100.0 * out_size / in_bytes), "targz ratio %r" % p.stdout)
    listed = run(["tar", "-tzf", "out.tar.gz"], w)
    check(listed.returncode == 0 and [n.rstrip("/") for n in listed.stdout.splitlines()] == names,
          "GNU tar lists %r (%s)" % (listed.stdout, listed.stderr))
    x = os.path.join(w, "x")
    os.mkdir(x)
    p = run(["tar", "-xzf", os.path.join(w, "out.tar.gz")], x)
    check(p.returncode == 0, "GNU tar extracts: " + p.stderr)
    for name, data in files.items():
        with open(os.path.join(x, name), "rb") as f:
            check(f.read() == data, "%s differs after the round trip" % name)
    check(os.readlink(os.path.join(x, "src", "link")) == "a.txt", "symbolic link target")
    check(os.path.isdir(os.path.join(x, "src", "empty")), "empty directory")


def main():
    if shutil.which("tar") is None or "GNU tar" not in run(["tar", "--version"], "/").stdout:
        print("FAIL: GNU tar is needed (Debian package tar)")
        return 1
    for program in (LISTER, TARGZ):
        if not os.access(program, os.X_OK):
            print("FAIL: %s is not built" % program)
            return 1
    with tempfile.TemporaryDirectory(prefix="kovo-c-api-") as w:
        files = make_tree(w)
        lister_reads_peer_archives(w)
        lister_reports_failures(w)
        targz_is_read_by_gnu_tar(w, files)
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("c_api programs: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
