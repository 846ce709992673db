"""kcopy on hostile archives: truncated and corrupt headers, absurd name and
file sizes, hard-link groups cut short, and members that try to reach
outside the target directory through "..", absolute names, symbolic links
and hard-link targets. Every run must end with a message and status 1 (or
a clean skip), never a crash, a hang or an unbounded allocation, and must
leave everything outside the target directory as it was."""

import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kcopytest import *  # noqa: E402,F401,F403

need_peer("cpio")

work = tmpdir()
os.chdir(work)

# Outside the target: a directory with a file that a hostile archive would
# like to overwrite or link to.
outside = os.path.join(work, "outside")
os.mkdir(outside)
with open(os.path.join(outside, "victim"), "w") as f:
    f.write("untouched\n")
outside_before = snapshot(outside)


def extract(arc, args=(), what=""):
    """Runs kcopy -i (and -it) on arc in a fresh target directory below
    work; returns (status, stdout, stderr, target)."""
    target = tempfile.mkdtemp(dir=work)
    rc, out, err = kcopy(["-id"] + list(args), input=arc, cwd=target, limit_memory=True)
    check(rc in (0, 1), "%s: kcopy -i ended with status %r (stderr %r)" % (what, rc, err))
    lrc, _, lerr = kcopy(["-it"] + [a for a in args if a != "-d"], input=arc, limit_memory=True)
    check(lrc in (0, 1), "%s: kcopy -it ended with status %r (stderr %r)" % (what, lrc, lerr))
    check(snapshot(outside) == outside_before, "%s: something outside the target changed" % what)
    return rc, out, err, target


good = newc("a", "hello") + newc("dir", mode=0o040755, ino=2) + \
    newc("dir/b", "123456789", ino=3) + newc_trailer()

# ---- truncation at every byte ----

# Cut a good archive at every length: each cut either still reads as what
# remains or ends with a message and status 1.
for n in range(len(good)):
    rc, out, err, target = extract(good[:n], what="cut at %d" % n)
    if n == 0:
        check_eq((rc, err), (0, b"0 blocks\n"), "empty input is an empty archive")
        continue
    check_eq(rc, 1, "cut at %d: status" % n)
    check(err.startswith(b"kcopy: ") or b": " in err, "cut at %d: message %r" % (n, err))
    shutil.rmtree(target)

# GNU cpio archives of each format, cut in the middle of a header, a name
# and the data.
src = os.path.join(work, "t")
os.mkdir(src)
with open(os.path.join(src, "file"), "wb") as f:
    f.write(b"D" * 3000)
for fmt in ("bin", "odc", "newc", "crc"):
    _, arc, _ = run(["cpio", "-o", "-H", fmt], input=b"t\nt/file\n", cwd=work)
    for cut in (10, 60, 120, 200, 1500, 3050):
        rc, out, err, target = extract(arc[:cut], what="GNU %s cut at %d" % (fmt, cut))
        check_eq(rc, 1, "GNU %s cut at %d: status (%r)" % (fmt, cut, err))
        check(b"Truncated" in err or b"truncated" in err or b"Unrecognized" in err,
              "GNU %s cut at %d: message %r" % (fmt, cut, err))
        shutil.rmtree(target)

# ---- absurd sizes ----

for what, arc, want in (
        ("name size 2^32-1", newc("a", "hi", namesize=0xFFFFFFFF) + newc_trailer(), b"name size"),
        ("odc name size 0777777", odc("a", "hi", namesize=0o777777) + odc_trailer(), b"kcopy: "),
        ("file size 2^32-1", newc("a", "hi", filesize=0xFFFFFFFF) + newc_trailer(), b"Truncated"),
        ("odc file size 8 GiB", odc("a", "hi", filesize=0o77777777777) + odc_trailer(),
         b"Truncated"),
        ("symlink target of 2^32-1 bytes",
         newc("l", "x", mode=0o120777, filesize=0xFFFFFFFF) + newc_trailer(), b"kcopy: "),
):
    rc, out, err, target = extract(arc, what=what)
    check_eq(rc, 1, "%s: status (%r)" % (what, err))
    check(want in err, "%s: message %r" % (what, err))
    for dirpath, _, files in os.walk(target):
        for f in files:
            size = os.lstat(os.path.join(dirpath, f)).st_size
            check(size < 1 << 20, "%s: %s left with size %d" % (what, f, size))
    shutil.rmtree(target)

# An empty name is refused for that member, and the rest is restored.
rc, out, err, target = extract(newc("a", "x", namesize=0) + newc("b", "y", ino=2) + newc_trailer(),
                               what="empty name")
check_eq(rc, 1, "empty name: status")
check(b"Invalid empty pathname" in err, "empty name: message %r" % err)
check(os.path.isfile(os.path.join(target, "b")), "the member after an empty name is restored")

# ---- damaged headers ----

# A header with a non-hex digit is skipped to the next good one.
bad = bytearray(good)
bad[100] = ord("z")
rc, out, err, target = extract(bytes(bad), what="non-hex digit")
check(b"Skipped" in err and b"bytes before finding valid header" in err,
      "non-hex digit: resynchronisation reported: %r" % err)
check_eq(rc, 1, "a damaged archive sets status 1")
check(os.path.isfile(os.path.join(target, "dir/b")), "members after the damage are restored")

# Garbage after the first member, then the rest.
arc = newc("a", "hello") + b"\x00garbage\xff" * 7 + newc("c", "later", ino=9) + newc_trailer()
rc, out, err, target = extract(arc, what="garbage between members")
check_eq(open(os.path.join(target, "c")).read(), "later", "member after garbage restored")

# A binary archive whose header is all ones decodes to nonsense: no crash.
arc = b"\xc7\x71" + b"\xff" * 24 + b"x" * 100
extract(arc, what="binary header of ones")

# ---- hard links ----

# A newc link group whose last link (the one with the data) is missing.
arc = newc("l1", "", ino=7, nlink=2) + newc_trailer()
rc, out, err, target = extract(arc, what="link group cut by the trailer")
check(os.path.isfile(os.path.join(target, "l1")), "the first link of a cut group exists")
# The same with the archive ending before the trailer.
rc, out, err, target = extract(newc("l1", "", ino=7, nlink=2), what="link group cut by the end")
check_eq(rc, 1, "an archive without trailer ends with status 1")

# A complete group restores one file with the data of the last link.
arc = newc("l1", "", ino=7, nlink=2) + newc("l2", "payload", ino=7, nlink=2) + newc_trailer()
rc, out, err, target = extract(arc, what="link group")
s1, s2 = os.stat(os.path.join(target, "l1")), os.stat(os.path.join(target, "l2"))
check(s1.st_ino == s2.st_ino and open(os.path.join(target, "l1")).read() == "payload",
      "newc link group becomes one file with the data")

# A FIFO link group whose last link carries data: opening the FIFO for the
# data would wait for a reader for good. The links are made, the data is
# refused.
arc = (newc("p", "", mode=0o010644, ino=8, nlink=2) + newc("p2", "DATA", mode=0o010644, ino=8, nlink=2)
       + newc_trailer())
rc, out, err, target = extract(arc, what="FIFO link group with data")
check(b"Can't write data through a hard link to a non-regular file" in err,
      "FIFO link group with data: message %r" % err)
check_eq(os.lstat(os.path.join(target, "p")).st_ino, os.lstat(os.path.join(target, "p2")).st_ino,
         "FIFO link group: one FIFO")

# ---- paths that leave the target ----

rel_outside = os.path.relpath(outside, work)
cases = [
    ("dotdot name", newc("../outside/victim", "pwned") + newc_trailer(), b"Path contains '..'"),
    ("dotdot inside name", newc("x/../../outside/victim", "pwned") + newc_trailer(),
     b"Path contains '..'"),
    ("symlink then through it",
     newc("lnk", os.path.join(work, "outside"), mode=0o120777) +
     newc("lnk/victim", "pwned", ino=2) + newc_trailer(), b"Cannot extract through symlink"),
    ("relative symlink then through it",
     newc("up", "..", mode=0o120777) + newc("up/outside/victim", "pwned", ino=2) + newc_trailer(),
     b"Cannot extract through symlink"),
    ("hard-link target through ..",
     newc("../outside/victim", "", ino=5, nlink=2) + newc("h", "pwned", ino=5, nlink=2) +
     newc_trailer(), b"Path contains '..'"),
    ("hard-link target through a symlink",
     newc("lnk", outside, mode=0o120777) + newc("lnk/victim", "", ino=5, nlink=2) +
     newc("h", "pwned", ino=5, nlink=2) + newc_trailer(), b"Cannot extract through symlink"),
]
for what, arc, want in cases:
    rc, out, err, target = extract(arc, what=what)
    if want is not None:
        check_eq(rc, 1, "%s: status (%r)" % (what, err))
        check(want in err, "%s: message %r" % (what, err))
    check_eq(open(os.path.join(outside, "victim")).read(), "untouched\n", what + ": victim")
    check_eq(os.stat(os.path.join(outside, "victim")).st_nlink, 1, what + ": no link to victim")
    shutil.rmtree(target)

# An absolute name and an absolute hard-link target lose their leading "/"
# (reported once) and land inside the target.
victim = os.path.join(outside, "victim")
arc = (newc(victim, "", ino=5, nlink=2) + newc("/h", "pwned", ino=5, nlink=2) +
       newc("//abs2", "z", ino=6) + newc_trailer())
rc, out, err, target = extract(arc, what="absolute names")
check_eq(rc, 0, "absolute names: status (%r)" % err)
check_eq(err.count(b"Removing leading '/' from member names"), 1,
         "the leading / is reported once: %r" % err)
inside = os.path.join(target, victim.lstrip("/"))
check_eq(open(inside).read(), "pwned", "absolute name restored inside the target")
check_eq(os.stat(inside).st_ino, os.stat(os.path.join(target, "h")).st_ino,
         "absolute hard-link target resolved inside the target")
check(os.path.isfile(os.path.join(target, "abs2")), "all leading slashes go")
shutil.rmtree(target)

# --insecure keeps absolute names and allows ".." (the user asked for it).
dest = os.path.join(work, "insecure-dest")
os.mkdir(dest)
arc = newc(os.path.join(dest, "abs"), "a") + newc_trailer()
target = tempfile.mkdtemp(dir=work)
rc, out, err = kcopy(["-i", "--insecure"], input=arc, cwd=target)
check_eq(rc, 0, "--insecure status (%r)" % err)
check(os.path.isfile(os.path.join(dest, "abs")), "--insecure writes the absolute name")

# Members "." and ".." must not change the modes of the directories above.
work_mode = os.stat(work).st_mode
rc, out, err, target = extract(newc("..", "", mode=0o040777, ino=2) + newc_trailer(),
                               what="dotdot member")
check_eq(rc, 1, "a member named .. is refused (%r)" % err)
check_eq(os.stat(work).st_mode, work_mode, "the parent's mode is unchanged")

# The archive itself, read from the directory being restored to, is never
# replaced: not by a newer member of its name (with -F or on standard
# input), nor removed to make room for a directory (-d).
import subprocess  # noqa: E402
for what, member, args in (
        ("same name, -F", newc("self.cpio", "pwned", mtime=T0 + 10**9), ["-F", "self.cpio"]),
        ("same name, stdin", newc("self.cpio", "pwned", mtime=T0 + 10**9), []),
        ("same name, -u", newc("self.cpio", "pwned"), ["-u"]),
        ("below its name, -d", newc("self.cpio/x", "pwned"), ["-d"])):
    target = tempfile.mkdtemp(dir=work)
    arc = member + newc("other", "o", ino=9) + newc_trailer()
    path = os.path.join(target, "self.cpio")
    with open(path, "wb") as f:
        f.write(arc)
    with open(path, "rb") as f:
        p = subprocess.run([KCOPY, "-i"] + args, stdin=f, cwd=target, env=ENV, capture_output=True,
                           timeout=120)
    check_eq(p.returncode, 1, "%s: status (%r)" % (what, p.stderr))
    check(b"Refusing to overwrite archive" in p.stderr, "%s: message %r" % (what, p.stderr))
    check(os.path.isfile(path) and open(path, "rb").read() == arc, what + ": the archive is intact")
    check_eq(open(os.path.join(target, "other")).read(), "o", what + ": later members restored")

shutil.rmtree(work)
finish()
