"""ACLs, extended attributes and file flags through ktape -c and -x, and
through GNU tar in both directions: a scratch tree with user, trusted and
security attributes (binary and empty values, long names) on files,
directories and symbolic links, access and default ACLs, and the nodump,
noatime and append-only flags, compared after extraction with getfattr -d
-m -, getfacl and lsattr. As nobody, only user.* is restored and the rest
is skipped with one warning. --no-acls, --no-xattrs and --no-fflags leave
each kind out. A pax global header from Python's tarfile sets the owners
and times of the entries after it, as Python and GNU tar read them."""
import io
import os
import shutil
import subprocess
import sys
import tarfile

sys.path.insert(0, os.path.join(os.environ.get("KOVO_TESTS", os.path.dirname(__file__) + "/.."), "lib"))
from ktape_testlib import (ENV, case, check, check_eq, gtar, ktape, need, need_gnu_tar, run,
                           run_cases, tmpdir)

need_gnu_tar()
need("getfattr", "setfacl", "getfacl", "lsattr", "chattr", "setpriv")
ROOT = os.geteuid() == 0
DELAYED = "ktape: Error exit delayed from previous errors.\n"
NOBODY = 65534
# What setcap writes for cap_net_raw+ep.
CAPABILITY = bytes.fromhex("0100000200200000000000000000000000000000")


def sh(*args, cwd=None):
    p = subprocess.run(list(args), cwd=cwd, capture_output=True, env=ENV)
    check(p.returncode == 0, "%s failed: %s" % (" ".join(args), p.stderr.decode("utf-8", "replace")))
    return p.stdout.decode("utf-8", "replace")


def support_problem(d):
    """Why the file system at d cannot hold this test's tree, or None."""
    probe = os.path.join(d, "probe")
    open(probe, "w").close()
    try:
        try:
            os.setxattr(probe, "user.probe", b"1")
        except OSError as e:
            return "user xattrs: %s" % e
        if subprocess.run(["setfacl", "-m", "u:%d:r" % NOBODY, probe], capture_output=True).returncode:
            return "POSIX ACLs (setfacl failed)"
        for flag in ("d", "A") + (("a",) if ROOT else ()):
            if subprocess.run(["chattr", "+" + flag, probe], capture_output=True).returncode:
                return "file flag %s (chattr +%s failed)" % (flag, flag)
        subprocess.run(["chattr", "-a", probe], capture_output=True)
        return None
    finally:
        os.unlink(probe)


class Scratch:
    """A scratch directory whose file system holds ACLs, xattrs and flags:
    the default temporary directory when it does, else (as root) a
    loop-mounted ext4 image made here."""

    def __init__(self):
        self.base = tmpdir()
        self.mount = None
        os.chmod(self.base, 0o755)
        problem = support_problem(self.base)
        if problem is None:
            return
        if not ROOT:
            print("FAIL: the test file system lacks %s, and only root can mount an ext4 image" % problem)
            sys.exit(1)
        image = os.path.join(self.base, "fs.img")
        with open(image, "wb") as f:
            f.truncate(64 << 20)
        mnt = os.path.join(self.base, "mnt")
        os.mkdir(mnt)
        made = subprocess.run(["mkfs.ext4", "-q", image], capture_output=True)
        mounted = made.returncode == 0 and subprocess.run(
            ["mount", "-o", "loop", image, mnt], capture_output=True).returncode == 0
        if not mounted:
            print("FAIL: the test file system lacks %s, and a loop-mounted ext4 image "
                  "cannot be made here (mkfs.ext4 or mount -o loop refused)" % problem)
            sys.exit(1)
        self.mount = mnt
        os.chmod(mnt, 0o755)
        problem = support_problem(mnt)
        if problem is not None:
            print("FAIL: even the ext4 image lacks %s" % problem)
            sys.exit(1)

    def dir(self, name):
        d = os.path.join(self.mount or self.base, name)
        os.makedirs(d)
        return d

    def close(self):
        root = self.mount or self.base
        subprocess.run(["chattr", "-R", "-a", "-i", root], capture_output=True)
        if self.mount:
            subprocess.run(["umount", self.mount], capture_output=True)
        shutil.rmtree(self.base, ignore_errors=True)


SCRATCH = Scratch()


def make_tree(root):
    src = os.path.join(root, "src")
    os.makedirs(os.path.join(src, "d", "sub"))

    def put(name, data=b"data\n"):
        p = os.path.join(src, name)
        with open(p, "wb") as f:
            f.write(data)
        return p

    f = put("file")
    os.setxattr(f, "user.text", b"plain text")
    os.setxattr(f, "user.binary", b"\x00\x01\xff\n=%")
    os.setxattr(f, "user.empty", b"")
    os.setxattr(f, "user." + "n" * 200, b"long name")
    os.setxattr(f, "user.odd=name%", b"escaped")
    sh("setfacl", "-m", "u:%d:rw,g:daemon:r" % NOBODY, f)
    d = os.path.join(src, "d")
    os.setxattr(d, "user.dir", b"on a directory")
    sh("setfacl", "-m", "u:%d:rwx" % NOBODY, "-m", "d:u:%d:rx,d:g:daemon:rwx" % NOBODY, d)
    inner = put("d/sub/inner", b"inside\n")
    os.setxattr(inner, "user.deep", b"1")
    sh("chattr", "+d", put("nodump"))
    sh("chattr", "+A", put("noatime"))
    os.symlink("file", os.path.join(src, "link"))
    if ROOT:
        os.setxattr(f, "trusted.kovo", b"trusted value")
        os.setxattr(f, "security.kovotest", b"security value")
        os.setxattr(put("capable", b"#!/bin/sh\n"), "security.capability", CAPABILITY)
        os.setxattr(os.path.join(src, "link"), "trusted.link", b"on the link", follow_symlinks=False)
        app = put("appendonly", b"appended\n")
        sh("chattr", "+a", app)
    return src


def attrs(tree):
    """What getfattr, getfacl and lsattr report for a tree."""
    fattr = sh("getfattr", "-R", "-h", "-d", "-m", "-", ".", cwd=tree)
    facl = sh("getfacl", "-R", "-p", ".", cwd=tree)
    p = subprocess.run(["lsattr", "-R", "-a", "."], cwd=tree, capture_output=True, env=ENV)
    # lsattr names symbolic links on standard error only.
    flags = "\n".join(sorted(p.stdout.decode().splitlines()))
    return fattr, facl, flags


def compare(src, out, what, flags=True):
    s, o = attrs(src), attrs(out)
    check_eq(o[0], s[0], what + ": getfattr -d -m -")
    check_eq(o[1], s[1], what + ": getfacl")
    if flags:
        check_eq(o[2], s[2], what + ": lsattr")


TREE = make_tree(SCRATCH.dir("tree"))


ARCHIVES = []


def ktape_archive(*opts):
    ARCHIVES.append(opts)
    d = SCRATCH.dir("arch%d" % len(ARCHIVES))
    path = os.path.join(d, "a.tar")
    st, _, err = ktape("-cf", path, *opts, "-C", TREE, ".")
    check_eq((st, err), (0, ""), "ktape -c")
    return path


@case
def ktape_round_trip():
    arch = ktape_archive()
    out = SCRATCH.dir("ktape_out")
    st, _, err = ktape("-xpf", arch, "-C", out)
    check_eq((st, err), (0, ""), "ktape -x")
    compare(TREE, out, "ktape -c then -x")
    with open(os.path.join(out, "file"), "rb") as f:
        check_eq(f.read(), b"data\n", "content")


@case
def our_archive_restored_by_gnu_tar():
    arch = ktape_archive()
    out = SCRATCH.dir("gnu_out")
    # GNU tar restores only user.* unless asked for every namespace; it
    # keeps no file flags.
    gtar("--xattrs", "--acls", "--xattrs-include=*", "-xpf", arch, "-C", out)
    compare(TREE, out, "ktape -c, tar -x", flags=False)


@case
def gnu_tar_archive_restored_by_us():
    d = SCRATCH.dir("gnu_arch")
    arch = os.path.join(d, "g.tar")
    gtar("--xattrs", "--acls", "--xattrs-include=*", "-cf", arch, "-C", TREE, ".")
    out = SCRATCH.dir("from_gnu")
    st, _, err = ktape("-xpf", arch, "-C", out)
    check_eq((st, err), (0, ""), "ktape -x of GNU tar's archive")
    compare(TREE, out, "tar -c, ktape -x", flags=False)
    # With --xattrs alone GNU tar keeps an ACL only as its raw attribute.
    arch = os.path.join(d, "x.tar")
    gtar("--xattrs", "--xattrs-include=*", "-cf", arch, "-C", TREE, "file")
    out = SCRATCH.dir("from_gnu_xattrs")
    st, _, err = ktape("-xpf", arch, "-C", out)
    check_eq((st, err), (0, ""), "ktape -x of GNU tar's --xattrs archive")
    check_eq(sh("getfacl", "-p", "file", cwd=out), sh("getfacl", "-p", "file", cwd=TREE), "raw ACL")


@case
def no_options_leave_each_kind_out():
    arch = ktape_archive("--no-acls", "--no-xattrs", "--no-fflags")
    with tarfile.open(arch) as t:
        for m in t:
            keys = [k for k in m.pax_headers if "xattr" in k or "acl" in k or "fflags" in k]
            check_eq(keys, [], "records of %s" % m.name)
    # Extraction leaves out what it is told to, even as root.
    full = ktape_archive()
    out = SCRATCH.dir("no_restore")
    st, _, err = ktape("-xpf", full, "--no-xattrs", "--no-acls", "--no-fflags", "-C", out)
    check_eq((st, err), (0, ""), "ktape -x --no-*")
    fattr, facl, flags = attrs(out)
    check("user." not in fattr and "trusted." not in fattr, "attributes restored:\n" + fattr)
    check("user:%d" % NOBODY not in facl and "nobody" not in facl, "ACLs restored:\n" + facl)
    for line in flags.splitlines():
        fields = line.split()
        if len(fields) == 2:
            check("d" not in fields[0] and "A" not in fields[0], "flag restored: " + line)


@case
def unprivileged_restores_user_namespace_only():
    if not ROOT:
        return
    arch = ktape_archive()
    os.chmod(os.path.dirname(arch), 0o755)
    os.chmod(arch, 0o644)
    out = SCRATCH.dir("as_nobody")
    os.chown(out, NOBODY, NOBODY)
    for opts in (["-p"], ["--xattrs", "--acls", "--fflags"]):
        sub = os.path.join(out, opts[0].strip("-"))
        os.mkdir(sub)
        os.chown(sub, NOBODY, NOBODY)
        st, _, err = run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                          os.environ["KTAPE"], "-xf", arch, *opts, "-C", sub])
        lines = [l for l in err.splitlines() if "Extended attributes outside user.*" in l]
        check_eq(len(lines), 1, "namespace warnings (%s):\n%s" % (opts, err))
        # Append-only needs root too: one warning for that file.
        check("appendonly: Can't set file flags" in err, "append-only warning:\n" + err)
        check_eq(st, 1, "status as nobody")
        check(err.endswith(DELAYED), "delayed-exit line:\n" + err)
        fattr = sh("getfattr", "-R", "-h", "-d", "-m", "-", ".", cwd=sub)
        for name in ("user.text", "user.binary", "user.dir", "user.deep", "user.odd"):
            check(name in fattr, "%s missing as nobody:\n%s" % (name, fattr))
        for name in ("trusted.", "security."):
            check(name not in fattr, "%s restored as nobody:\n%s" % (name, fattr))
        check_eq(sh("getfacl", "-p", "file", cwd=sub), sh("getfacl", "-p", "file", cwd=TREE).replace(
            "owner: root", "owner: nobody").replace("group: root", "group: nogroup"), "ACL as nobody")
        check(" " not in sh("lsattr", "-d", "nodump", cwd=sub).split()[0] and
              "d" in sh("lsattr", "-d", "nodump", cwd=sub).split()[0], "nodump as nobody")
        with open(os.path.join(sub, "capable"), "rb") as f:
            check_eq(f.read(), b"#!/bin/sh\n", "file with a skipped capability")


@case
def file_system_without_support_warns_once_per_kind():
    # ramfs has no attributes, ACLs or flags at all.
    if not ROOT:
        print("skip file_system_without_support_warns_once_per_kind: mounting ramfs needs root")
        return
    arch = ktape_archive()
    mnt = SCRATCH.dir("ramfs")
    p = subprocess.run(["mount", "-t", "ramfs", "none", mnt], capture_output=True, text=True)
    if p.returncode != 0:
        print("skip file_system_without_support_warns_once_per_kind: mount -t ramfs refused: "
              + p.stderr.strip())
        return
    try:
        st, _, err = ktape("-xpf", arch, "-C", mnt)
        check_eq(st, 1, "status")
        for kind in ("ACLs", "extended attributes", "file flags"):
            check_eq(err.count("Cannot restore %s on this file system" % kind), 1,
                     "warnings about %s:\n%s" % (kind, err))
        # Every file is there all the same.
        for name in ("file", "d/sub/inner", "nodump", "appendonly", "capable"):
            check(os.path.isfile(os.path.join(mnt, name)), name + " missing:\n" + err)
        with open(os.path.join(mnt, "d/sub/inner"), "rb") as f:
            check_eq(f.read(), b"inside\n", "content")
    finally:
        subprocess.run(["umount", mnt], capture_output=True)


@case
def refused_attribute_is_a_warning_and_the_file_stays():
    # An archive naming an attribute in a namespace no file system has.
    d = SCRATCH.dir("refused")
    arch = os.path.join(d, "r.tar")
    with tarfile.open(arch, "w", format=tarfile.PAX_FORMAT) as t:
        for name in ("one", "two"):
            ti = tarfile.TarInfo(name)
            ti.size = 2
            ti.pax_headers = {"SCHILY.xattr.bogus.ns": "x", "SCHILY.xattr.user.ok": "fine"}
            t.addfile(ti, io.BytesIO(b"hi"))
    out = SCRATCH.dir("refused_out")
    st, _, err = ktape("-xf", arch, "--xattrs", "-C", out)
    check_eq(st, 1, "status")
    check_eq(err, "one: Can't restore extended attribute bogus.ns for one: Operation not supported\n"
                  "two: Can't restore extended attribute bogus.ns for two: Operation not supported\n"
             + DELAYED, "warnings")
    for name in ("one", "two"):
        with open(os.path.join(out, name), "rb") as f:
            check_eq(f.read(), b"hi", name)
        check_eq(os.getxattr(os.path.join(out, name), "user.ok"), b"fine", name + " user.ok")


@case
def pax_global_header_sets_owners_and_times():
    d = SCRATCH.dir("global")
    arch = os.path.join(d, "global.tar")
    with tarfile.open(arch, "w", format=tarfile.PAX_FORMAT,
                      pax_headers={"uname": "globu", "gname": "globg", "uid": "4242", "gid": "4343",
                                   "mtime": "1234567890.5", "comment": "set for all"}) as t:
        for name, own in (("a", {}), ("b", {"uname": "own", "uid": "7"})):
            ti = tarfile.TarInfo(name)
            ti.size = 1
            ti.uid, ti.gid, ti.uname, ti.gname, ti.mtime = 1, 2, "u", "g", 1000
            ti.pax_headers = own
            t.addfile(ti, io.BytesIO(b"x"))
    with tarfile.open(arch) as t:
        want = [(m.name, m.uid, m.gid, m.uname, m.gname, int(m.mtime)) for m in t]
    check_eq(want, [("a", 4242, 4343, "globu", "globg", 1234567890),
                    ("b", 7, 4343, "own", "globg", 1234567890)], "Python's view")
    st, out, err = ktape("-tvf", arch)
    check_eq((st, err), (0, ""), "ktape -tv")
    got = [l.split() for l in out.decode().splitlines()]
    check_eq([(l[-1], l[2], l[3]) for l in got], [(n, u, g) for n, _, _, u, g, _ in want], "owners listed")
    st, out, err = ktape("-tvf", arch, "--numeric-owner")
    got = [l.split() for l in out.decode().splitlines()]
    check_eq([(l[-1], int(l[2]), int(l[3])) for l in got], [(n, u, g) for n, u, g, _, _, _ in want],
             "ids listed")
    x = SCRATCH.dir("global_out")
    st, _, err = ktape("-xf", arch, "--numeric-owner" if ROOT else "-m", "-C", x)
    check_eq((st, err), (0, ""), "ktape -x")
    for n, uid, gid, _, _, mtime in want:
        s = os.lstat(os.path.join(x, n))
        if ROOT:
            check_eq((s.st_uid, s.st_gid, int(s.st_mtime)), (uid, gid, mtime), n + " on disk")
    # A path record of a global header renames nothing: every peer would
    # give both entries one name.
    arch2 = os.path.join(d, "globalpath.tar")
    with tarfile.open(arch2, "w", format=tarfile.PAX_FORMAT, pax_headers={"path": "renamed"}) as t:
        for name in ("a", "b"):
            ti = tarfile.TarInfo(name)
            t.addfile(ti)
    st, out, err = ktape("-tf", arch2)
    check_eq((st, out, err), (0, b"a\nb\n", ""), "names under a global path record")


try:
    run_cases()
finally:
    SCRATCH.close()
