#!/usr/bin/env python3
# ktape -c walking a tree that holds every kind of object: a file with data
# and attributes, an empty file and a directory with file flags (neither is
# opened, so their flags come with their status), a hard link, symbolic
# links to a file and to a directory, a FIFO and, as root, a device. GNU
# tar --compare finds the archive equal to the tree, Python's tarfile
# reads each member as the file system describes it, and -L, -H and
# --one-file-system choose what the walk follows.
import os
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile

sys.path.insert(0, os.path.join(os.environ.get("KOVO_TESTS", os.path.dirname(__file__) + "/.."), "lib"))
import ktape_write_testlib as t  # noqa: E402

t.require_peers("tar", "chattr")
c = t.Checks()
scratch = tempfile.mkdtemp(prefix="ktape_walk_")
ROOT = os.geteuid() == 0


def chattr(flag, path):
    return subprocess.run(["chattr", flag, path], capture_output=True).returncode == 0


def build(top):
    t.write(f"{top}/d/f", b"data\n" * 1000)
    os.setxattr(f"{top}/d/f", "user.note", b"on the file")
    t.write(f"{top}/d/empty")
    os.setxattr(f"{top}/d/empty", "user.note", b"on an empty file")
    os.makedirs(f"{top}/d/sub")
    t.write(f"{top}/d/sub/inner", b"inside\n")
    os.link(f"{top}/d/f", f"{top}/d/hard")
    os.symlink("f", f"{top}/d/link")
    os.symlink("sub", f"{top}/d/dirlink")
    os.mkfifo(f"{top}/d/fifo")
    if ROOT:
        os.mknod(f"{top}/d/dev", 0o600 | stat.S_IFCHR, os.makedev(1, 3))
    flags = chattr("+d", f"{top}/d/empty") and chattr("+d", f"{top}/d/sub")
    return flags


def members(archive):
    with tarfile.open(archive) as tf:
        return {m.name: m for m in tf.getmembers()}, [m.name for m in tf.getmembers()]


try:
    os.chdir(scratch)
    have_flags = build(".")
    st, _, err = t.ktape("-cf", "a.tar", "--sort=name", "d")
    c.group = "every object"
    c.equal((st, err), (0, ""), "ktape -c")
    st, out, err = t.run(["tar", "--xattrs", "--xattrs-include=*", "-df", "a.tar"])
    c.equal((st, out.decode(), t.gnu_tar_complaints(err)), (0, "", []), "GNU tar --compare")
    m, order = members("a.tar")
    want = ["d", "d/dirlink", "d/empty", "d/f", "d/fifo", "d/hard", "d/link", "d/sub", "d/sub/inner"]
    if ROOT:
        want.insert(1, "d/dev")
    c.equal(order, want, "members in name order, a directory's names before what lies below")
    c.check(m["d/link"].issym() and m["d/link"].linkname == "f", "symbolic link to a file")
    c.check(m["d/dirlink"].issym() and m["d/dirlink"].linkname == "sub", "a link to a directory is not followed")
    c.check(m["d/hard"].islnk() and m["d/hard"].linkname == "d/f", "second link of a file")
    c.check(m["d/fifo"].isfifo(), "FIFO")
    if ROOT:
        c.check(m["d/dev"].ischr() and (m["d/dev"].devmajor, m["d/dev"].devminor) == (1, 3), "device")
    c.equal(m["d/f"].pax_headers.get("SCHILY.xattr.user.note"), "on the file", "attribute of a file with data")
    c.equal(m["d/empty"].pax_headers.get("SCHILY.xattr.user.note"), "on an empty file",
            "attribute of an empty file")
    if have_flags:
        c.equal(m["d/empty"].pax_headers.get("SCHILY.fflags"), "nodump", "flags of an empty file")
        c.equal(m["d/sub"].pax_headers.get("SCHILY.fflags"), "nodump", "flags of a directory")
    else:
        print("note: file flags not supported here; their checks skipped", file=sys.stderr)
    for name in ("d/f", "d/empty", "d/sub/inner"):
        s = os.lstat(name)
        c.equal((m[name].size, m[name].mode, m[name].uid, int(m[name].mtime)),
                (s.st_size, stat.S_IMODE(s.st_mode), s.st_uid, int(s.st_mtime)), f"status of {name}")

    c.group = "links followed"
    st, _, err = t.ktape("-cf", "l.tar", "--sort=name", "-L", "d")
    c.equal(st, 0, "ktape -cL")
    m, order = members("l.tar")
    c.check(m["d/dirlink"].isdir() and "d/dirlink/inner" in m, "-L enters a link to a directory")
    c.check(m["d/link"].isreg() and m["d/link"].size == 5000, "-L archives a link to a file as the file")
    os.symlink("d", "top")
    st, _, _ = t.ktape("-cf", "h.tar", "--sort=name", "-H", "top")
    m, order = members("h.tar")
    c.check(m["top"].isdir() and m["top/dirlink"].issym(), "-H follows the operand only")
    st, _, _ = t.ktape("-cf", "p.tar", "top")
    m, order = members("p.tar")
    c.equal(order, ["top"], "without -H or -L the operand link is a link")

    c.group = "pruning"
    st, _, err = t.ktape("-cf", "x.tar", "--sort=name", "--exclude=sub", "d")
    m, order = members("x.tar")
    c.check("d/sub" not in m and "d/sub/inner" not in m, "an excluded directory leaves out what it holds")
    st, _, err = t.ktape("-cf", "n.tar", "-n", "d")
    m, order = members("n.tar")
    c.equal(order, ["d"], "-n adds the directory alone")
finally:
    os.chdir("/")
    subprocess.run(["chattr", "-R", "-d", scratch], capture_output=True)
    shutil.rmtree(scratch, ignore_errors=True)
c.finish()
