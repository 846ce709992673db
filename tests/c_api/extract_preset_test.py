"""The hostile archives of the tar extraction tests (Python's tarfile
builds them), unpacked by examples/extract, which extracts through the C
API with the safe preset KOVO_EXTRACT_SECURE alone: nothing outside the
target changes, and every entry that aims outside fails on its own with
its message while the others are extracted."""
import os
import subprocess
import sys

TESTS = os.environ.get("KOVO_TESTS", os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(TESTS, "lib"))
from hostile_tar import escaped, hostile_cases, outside_state  # noqa: E402
from ktape_testlib import case, check, check_eq, run_cases, tmpdir  # noqa: E402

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


@case
def hostile_archives_under_the_preset():
    check(os.access(EXTRACT, os.X_OK), "%s is not built" % EXTRACT)
    problems, seen = [], set()
    # The cases name the outside directory by its path, so each is built
    # again for its own directory.
    for i in range(len(hostile_cases("/"))):
        w = tmpdir()
        outside = os.path.join(w, "outside")
        os.mkdir(outside)
        for victim in (os.path.join(outside, "victim"), os.path.join(w, "victim")):
            with open(victim, "wb") as f:
                f.write(b"victim")
        name, data, opts = hostile_cases(outside)[i]
        if opts:
            continue  # cases of ktape's own name rewriting (-s, --strip-components)
        seen.add(name)
        archive = os.path.join(w, "hostile.tar")
        with open(archive, "wb") as f:
            f.write(data)
        target = os.path.join(w, "target")
        os.mkdir(target)
        before = outside_state(w, target)
        p = subprocess.run([EXTRACT, archive], cwd=target, capture_output=True, text=True, timeout=60)
        if outside_state(w, target) != before:
            problems.append("%s: something outside the target changed" % name)
        problems += ["%s: %s lies outside the target" % (name, full) for full in escaped(target)]
        got = p.stderr.replace(outside, "OUT").replace(DEEP, "DEEP").splitlines()
        want = EXPECTED.get(name)
        if (got, p.returncode) != (want, 1 if want else 0):
            problems.append("%s: status %d, reports %r; expected %r" % (name, p.returncode, got, want))
    check_eq(problems, [], "hostile archives under KOVO_EXTRACT_SECURE")
    check_eq(sorted(seen), sorted(EXPECTED), "the cases run")


run_cases()
