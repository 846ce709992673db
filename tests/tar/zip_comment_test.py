"""Zip comments: the archive comment and each entry's comment, written by
Python's zipfile and by Info-ZIP (zip -z, zip -c), are what `ktape -tvvf`
shows ("Comment:" after an entry, "Archive Comment:" at the end), as the
peers report them; a plain `-tvf` listing is unchanged, and an archive
read in one pass (a pipe) still lists its entries.
"""
import os
import subprocess
import sys
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from ktape_testlib import ENV, KTAPE, case, check, check_eq, need, run, run_cases, tmpdir

need("zip", "unzip")


def comments_shown(out):
    """The comment lines of a -tvv listing: [(kind, text)]."""
    shown = []
    for line in out.decode("utf-8", "replace").splitlines():
        if line.startswith("  Comment: "):
            shown.append(("entry", line[len("  Comment: "):]))
        elif line.startswith("Archive Comment: "):
            shown.append(("archive", line[len("Archive Comment: "):]))
    return shown


@case
def zipfile_comments_are_shown():
    d = tmpdir()
    path = os.path.join(d, "c.zip")
    with zipfile.ZipFile(path, "w") as z:
        z.comment = "the archive's own comment".encode()
        a = zipfile.ZipInfo("a.txt")
        a.comment = "first file, caf\u00e9".encode()
        z.writestr(a, b"aaa")
        z.writestr("b.txt", b"bbb")
        c = zipfile.ZipInfo("c.txt")
        c.comment = b"third"
        z.writestr(c, b"ccc", compress_type=zipfile.ZIP_DEFLATED)
    # A UTF-8 locale shows the comment's accent as it is.
    st, out, err = run([KTAPE, "-tvvf", path], env=dict(ENV, LC_ALL="C.UTF-8"))
    check_eq(st, 0, "status (%s)" % err)
    with zipfile.ZipFile(path) as z:
        want = [("entry", i.comment.decode()) for i in z.infolist() if i.comment]
        want.append(("archive", z.comment.decode()))
    check_eq(comments_shown(out), want, "comments of -tvv")
    st, plain, err = run([KTAPE, "-tvf", path])
    check_eq(comments_shown(plain), [], "comments of -tv")
    # From a pipe the directory is never read: the entries still list.
    with open(path, "rb") as f:
        p = subprocess.run([KTAPE, "-tf", "-"], stdin=f, capture_output=True)
    check_eq(p.stdout.decode().split(), ["a.txt", "b.txt", "c.txt"], "names from a pipe")


@case
def infozip_comments_are_shown():
    d = tmpdir()
    with open(os.path.join(d, "f"), "w") as f:
        f.write("data\n")
    path = os.path.join(d, "z.zip")
    # zip -z reads the archive comment from standard input; -c asks for
    # each entry's comment the same way.
    p = subprocess.run(["zip", "-q", "-c", "-z", "z.zip", "f"], cwd=d, input=b"entry note\narchive note\n",
                       capture_output=True)
    check_eq(p.returncode, 0, "zip -c -z (%s)" % p.stderr)
    p = subprocess.run(["unzip", "-z", path], capture_output=True)
    peer = p.stdout.decode()
    check(p.returncode == 0 and "archive note" in peer,
          "unzip -z shows the archive comment (%d): %r %r" % (p.returncode, peer, p.stderr))
    st, out, err = run([KTAPE, "-tvvf", path])
    check_eq(st, 0, "status (%s)" % err)
    check_eq(comments_shown(out), [("entry", "entry note"), ("archive", "archive note")], "comments of -tvv")


run_cases()
