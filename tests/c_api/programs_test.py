"""The lister and the tar.gz writer of tests/c_api, built as strict C
against kovo.h, run as their users would: the lister on archives GNU tar
made, the writer's output read back by GNU tar, and both with the plain
calls (no checks for a null format name, no correction of the entry
count, no system reason added by hand)."""
import os
import re
import subprocess
import sys

TESTS = os.environ.get("KOVO_TESTS", os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(TESTS, "lib"))
from ktape_testlib import case, check, check_eq, need_gnu_tar, run_cases, tmpdir  # noqa: E402

BUILD = os.environ.get("KOVO_BUILD_DIR", os.path.join(TESTS, "..", "build"))
LISTER = os.path.join(BUILD, "tests", "c_api_lister")
TARGZ = os.path.join(BUILD, "tests", "c_api_targz")

need_gnu_tar()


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


@case
def lister_reads_peer_archives():
    w = tmpdir()
    make_tree(w)
    for flag, compression in (("-czf", "gzip"), ("-cJf", "xz"), ("-cf", "none")):
        archive = os.path.join(w, "peer." + compression)
        check(run(["tar", "--format=gnu", flag, archive, "src"], w).returncode == 0, "GNU tar " + flag)
        want = run(["tar", "-tf", archive], w).stdout.splitlines()
        p = run([LISTER, archive], w)
        check_eq((p.returncode, p.stderr), (0, ""), compression + ": status and messages")
        lines = p.stdout.splitlines()
        # The format has no name before the first header, and is not null.
        check_eq(lines[:1], ["format before: ''"], compression + ": format name before the first header")
        check_eq(lines[1:-1], want, compression + ": names, as GNU tar lists them")
        check_eq(lines[-1:], ["%d entries, GNU tar format, %s" % (len(want), compression)],
                 compression + ": count, format and compression")


@case
def lister_reports_failures():
    w = tmpdir()
    p = run([LISTER, "missing.tar"], w)
    check_eq((p.returncode, p.stderr), (1, "lister: Failed to open 'missing.tar': No such file or directory\n"),
             "a missing archive")
    make_tree(w)
    data = subprocess.run(["tar", "-cf", "-", "src"], cwd=w, capture_output=True).stdout
    with open(os.path.join(w, "cut.tar"), "wb") as f:
        f.write(data[:700])
    p = run([LISTER, "cut.tar"], w)
    check(p.returncode == 1 and re.fullmatch(r"lister: [^\n]+\n", p.stderr) is not None,
          "a truncated archive: %d %r" % (p.returncode, p.stderr))


@case
def targz_is_read_by_gnu_tar():
    w = tmpdir()
    files = make_tree(w)
    names = ["src", "src/a.txt", "src/empty", "src/link", "src/sub", "src/sub/b.bin", "src/zero"]
    p = run([TARGZ, "out.tar.gz"] + names, w)
    check_eq((p.returncode, p.stderr), (0, ""), "targz: status and messages")
    # The summary goes through kovo_set_error with %d, %lld, %.1f%% and %zu.
    out_size = os.path.getsize(os.path.join(w, "out.tar.gz"))
    in_bytes = sum(len(d) for d in files.values())
    check_eq(p.stdout, "%d files, %d bytes in, %d out (%.1f%%), block 10240\n"
             % (len(names), in_bytes, out_size, 100.0 * out_size / in_bytes), "targz summary")
    listed = run(["tar", "-tzf", "out.tar.gz"], w)
    check_eq([n.rstrip("/") for n in listed.stdout.splitlines()], names, "GNU tar lists")
    x = os.path.join(w, "x")
    os.mkdir(x)
    check_eq(run(["tar", "-xzf", os.path.join(w, "out.tar.gz")], x).returncode, 0, "GNU tar extracts")
    for name, data in files.items():
        with open(os.path.join(x, name), "rb") as f:
            check(f.read() == data, "%s differs after the round trip" % name)
    check_eq(os.readlink(os.path.join(x, "src", "link")), "a.txt", "symbolic link target")
    check(os.path.isdir(os.path.join(x, "src", "empty")), "empty directory")


for program in (LISTER, TARGZ):
    if not os.access(program, os.X_OK):
        print("FAIL: %s is not built" % program)
        sys.exit(1)
run_cases()
