"""kcopy --limit end to end: an archive from GNU cpio is listed and copied
in under budgets (at the archive's own value it passes, one below stops
the run with the limit's message), a crafted name size is refused before
the name is read, and bad names and values are refused before anything
is read."""

import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kcopytest import *  # noqa: E402,F401,F403

need_peer("cpio")

work = tmpdir()
try:
    src = os.path.join(work, "src")
    os.makedirs(os.path.join(src, "d"))
    for name, size in (("d/one", 100), ("d/two-longer", 2000)):
        with open(os.path.join(src, name), "wb") as f:
            f.write(b"y" * size)
    st, archive, err = run(["cpio", "--quiet", "-o", "-H", "newc"], input=b"d\nd/one\nd/two-longer\n", cwd=src)
    check_eq(st, 0, "GNU cpio -o: %r" % err)

    # Three members; the longest name "d/two-longer" (12), the largest 2000.
    for name, at, message in (("entries", 3, b"Archive exceeds the limit of 2 entries"),
                              ("path", 12, b"Path exceeds the limit of 11 bytes"),
                              ("entry-size", 2000, b"Entry exceeds the limit of 1999 bytes")):
        st, out, err = kcopy(["--quiet", "-it", "--limit=%s=%d" % (name, at)], input=archive)
        check_eq((st, err), (0, b""), "--limit=%s=%d" % (name, at))
        st, out, err = kcopy(["--quiet", "-it", "--limit=%s=%d" % (name, at - 1)], input=archive)
        check(st != 0 and message in err, "--limit=%s=%d: %d %r" % (name, at - 1, st, err))

    # Copying in spends the data budget (2100 bytes); listing does not.
    for at, ok in ((2100, True), (2099, False)):
        dest = os.path.join(work, "in%d" % at)
        os.mkdir(dest)
        st, out, err = kcopy(["--quiet", "-id", "--limit=data=%d" % at], input=archive, cwd=dest)
        if ok:
            check_eq((st, err), (0, b""), "--limit=data=%d" % at)
        else:
            check(st != 0 and b"Archive data exceeds the limit of 2099 bytes" in err,
                  "--limit=data=%d: %d %r" % (at, st, err))
    st, out, err = kcopy(["--quiet", "-it", "--limit=data=0"], input=archive)
    check_eq((st, err), (0, b""), "listing under --limit=data=0")

    # A name size of 1 MiB, with no name behind it: refused from the size.
    crafted = newc("x", namesize=1 << 20)[:110]
    st, out, err = kcopy(["--quiet", "-it", "--limit=path=4096"], input=crafted)
    check(st != 0 and b"Path exceeds the limit of 4096 bytes" in err, "crafted name size: %d %r" % (st, err))

    for arg, text in (("bogus=1", b"Invalid --limit 'bogus=1': Unknown limit read:limit-bogus"),
                      ("path=x", b"Invalid --limit 'path=x': read:limit-path needs a number"),
                      ("=1", b"Invalid --limit '=1': NAME=VALUE expected")):
        st, out, err = kcopy(["--quiet", "-it", "--limit=" + arg, "-F", "/nonexistent/a.cpio"])
        check(st != 0 and text in err and b"nonexistent" not in err, "--limit=%s: %d %r" % (arg, st, err))
finally:
    shutil.rmtree(work, ignore_errors=True)

finish()
