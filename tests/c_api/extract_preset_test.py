"""The hostile archives of the tar extraction tests (Python's tarfile
builds them), unpacked by examples/extract, which extracts through the C
API with the safe preset KOVO_EXTRACT_SECURE alone: nothing outside the
target changes, and every entry that aims outside fails on its own with
its message while the others are extracted."""
import os
import stat
import subprocess
import sys
import tempfile

TESTS = os.environ.get("KOVO_TESTS", os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(TESTS, "lib"))
from hostile_tar import escaped, hostile_cases  # noqa: E402

BUILD = os.environ.get("KOVO_BUILD_DIR", os.path.join(TESTS, "..", "build"))
EXTRACT = os.path.join(BUILD, "tests", "c_api_extract")
DEEP = "/".join(["d%03d" % i for i in range(260)])

# What examples/extract reports for each case ("path: message"); OUT is the
# directory outside the target, DEEP the long path of the deep cases.
LINK_S = ["h: Cannot extract through symlink s"]
EXPECTED = {
    "dot-dot file": ["../victim: Path contains '..'"],
    "dot-dot inside": ["a/../../victim: Path contains '..'"],
    "absolute file": ["OUT/victim: Path is absolute"],
    "absolute dir and file": ["OUT/: Path is absolute", "OUT/victim: Path is absolute"],
    "symlink then file": ["s/victim: Cannot extract through symlink s"],
    "relative symlink then file": ["s/victim: Cannot extract through symlink s"],
    "symlink then dir then file": ["s/newdir/: Cannot extract through symlink s",
                                   "s/newdir/f: Cannot extract through symlink s"],
    "symlink chain": ["a/b: Cannot extract through symlink a", "a/b/victim: Cannot extract through symlink a"],
    "symlink replaced by dir then file": [],
    "hard link to absolute then data": ["h: Path is absolute"],
    "hard link to dot-dot then data": ["h: Path contains '..'"],
    "hard link through a symlink then data": LINK_S,
    "hard link to absolute carrying data": ["h: Path is absolute"],
    "hard link to dot-dot carrying data": ["h: Path contains '..'"],
    "hard link through a symlink carrying data": LINK_S,
    "deep path through a planted symlink": ["p/DEEP/f: Cannot extract through symlink p"],
    "deep path then a symlink in it": ["q/DEEP/s/victim: Cannot extract through symlink q/DEEP/s"],
    "symlink over a directory just walked": ["a/b/h: Can't create 'a/b/h': No such file or directory",
                                             "a/b/victim: Cannot extract through symlink a/b"],
}

failures = []


def check(cond, msg):
    if not cond:
        failures.append(msg)
        print("FAIL: " + msg)


def outside_state(w, target):
    """Every object under w but the target: type, mode, size, mtime and the
    data of regular files."""
    state = {}
    for dirpath, dirnames, filenames in os.walk(w):
        if dirpath == target or dirpath.startswith(target + "/"):
            continue
        for n in dirnames + filenames:
            p = os.path.join(dirpath, n)
            if p == target:
                continue
            st = os.lstat(p)
            data = None
            if stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    data = f.read()
            state[p] = (st.st_mode, st.st_size, st.st_mtime_ns, data)
    return state


def main():
    if not os.access(EXTRACT, os.X_OK):
        print("FAIL: %s is not built" % EXTRACT)
        return 1
    seen = set()
    for i in range(len(hostile_cases("/"))):
        with tempfile.TemporaryDirectory(prefix="kovo-preset-") as w:
            outside = os.path.join(w, "outside")
            os.mkdir(outside)
            for p in (os.path.join(outside, "victim"), os.path.join(w, "victim")):
                with open(p, "wb") as f:
                    f.write(b"victim")
            name, data, opts = hostile_cases(outside)[i]
            if opts:
                continue  # the program's own name rewriting (ktape -s, --strip-components)
            seen.add(name)
            archive = os.path.join(w, "hostile.tar")
            with open(archive, "wb") as f:
                f.write(data)
            target = os.path.join(w, "target")
            os.mkdir(target)
            before = outside_state(w, target)
            p = subprocess.run([EXTRACT, archive], cwd=target, capture_output=True, text=True, timeout=60)
            check(outside_state(w, target) == before, "%s: something outside the target changed" % name)
            got = p.stderr.replace(outside, "OUT").replace(DEEP, "DEEP").splitlines()
            want = EXPECTED.get(name)
            check(want is not None, "%s: no expectation for this case" % name)
            if want is None:
                continue
            check(got == want, "%s: reports %r, expected %r" % (name, got, want))
            check(p.returncode == (1 if want else 0), "%s: status %d" % (name, p.returncode))
            # What was extracted lies inside the target.
            for full in escaped(target):
                check(False, "%s: %s lies outside the target" % (name, full))
    check(seen == set(EXPECTED), "cases without a run: %r" % sorted(set(EXPECTED) - seen))
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("hostile archives under KOVO_EXTRACT_SECURE: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
