#!/usr/bin/env python3
# ktape with ar and shell archives.
#  - ar written by `ktape -c --format ar|arbsd|argnu|arsvr4` is read by
#    binutils ar and llvm-ar (long names, odd sizes);
#  - ar made by `ar rc` (with and without a symbol table over an object file
#    compiled here) and `llvm-ar --format=bsd` lists like `ar tv` and
#    extracts like `ar x`;
#  - a Debian package built by dpkg-deb lists and extracts, and its
#    data.tar.xz lists through `ktape -xOf ... | ktape -tf -`;
#  - hostile ar member names cannot write outside the extraction directory;
#  - a shar of a tree with awkward names, run with sh in an empty
#    directory, recreates the tree exactly and runs nothing else.
import os
import stat
import subprocess
import sys

sys.path.insert(0, os.path.join(os.environ.get("KOVO_TESTS", os.path.dirname(__file__) + "/.."), "lib"))
from ktape_testlib import (case, check, check_eq, need, run, ktape, tmpdir,  # noqa: E402
                           run_cases, scan_tree, snapshot)

need("ar", "llvm-ar", "cc", "dpkg-deb", "sh", "uudecode", "xz")

MEMBERS = {
    "a.o": b"odd",
    "even.txt": b"even",
    "fifteen_bytes.o": b"fifteen",
    "a_name_of_twenty_one": b"x" * 21,
    "name_longer_than_sixteen.bin": bytes(range(256)) + b"\x00\n",
}


def make_files(d, members):
    os.makedirs(d, exist_ok=True)
    for n, data in members.items():
        with open(os.path.join(d, n), "wb") as f:
            f.write(data)


def tool(*args, cwd=None):
    st, out, err = run(list(args), cwd=cwd)
    check(st == 0, "%s failed (%d): %s" % (" ".join(args), st, err))
    return out


def read_dir(d):
    out = {}
    for n in os.listdir(d):
        with open(os.path.join(d, n), "rb") as f:
            out[n] = f.read()
    return out


@case
def ktape_ar_is_read_by_peers():
    w = tmpdir()
    src = os.path.join(w, "src")
    make_files(src, MEMBERS)
    names = sorted(MEMBERS)
    for fmt in ("ar", "arbsd"):
        archive = os.path.join(w, fmt + ".a")
        st, _, err = ktape("-cf", archive, "--format", fmt, *names, cwd=src)
        check_eq(st, 0, "ktape --format %s status (%s)" % (fmt, err))
        for peer in ("ar", "llvm-ar"):
            check_eq(tool(peer, "t", archive).decode().split("\n")[:-1], names, "%s t of %s" % (peer, fmt))
            x = os.path.join(w, "x-%s-%s" % (fmt, peer))
            os.mkdir(x)
            tool(peer, "x", archive, cwd=x)
            check_eq(read_dir(x), MEMBERS, "%s x of %s" % (peer, fmt))
    # GNU/SVR4 from ktape: short names only, since ktape writes no string
    # table; long names are refused one by one and the rest stays readable.
    short = {n: d for n, d in MEMBERS.items() if len(n) <= 15}
    for fmt in ("argnu", "arsvr4"):
        archive = os.path.join(w, fmt + ".a")
        st, _, err = ktape("-cf", archive, "--format", fmt, *names, cwd=src)
        check_eq(st, 1, "ktape --format %s with long names" % fmt)
        check("Can't find string table" in err, "refusal reported: %s" % err)
        for peer in ("ar", "llvm-ar"):
            check_eq(tool(peer, "t", archive).decode().split("\n")[:-1], sorted(short), "%s t" % peer)
            x = os.path.join(w, "x-%s-%s" % (fmt, peer))
            os.mkdir(x)
            tool(peer, "x", archive, cwd=x)
            check_eq(read_dir(x), short, "%s x of %s" % (peer, fmt))
    # Written to a pipe, the archive is not padded to a block.
    st, out, _ = ktape("-cf", "-", "--format", "ar", "a.o", cwd=src)
    check_eq(len(out), 8 + 60 + 4, "ar on standard output")


def peer_archives(w):
    src = os.path.join(w, "src")
    make_files(src, MEMBERS)
    with open(os.path.join(src, "f.c"), "w") as f:
        f.write("int kovo_answer(void) { return 42; }\n")
    tool("cc", "-c", "f.c", "-o", "object_file_with_long_name.o", cwd=src)
    files = sorted(MEMBERS) + ["object_file_with_long_name.o"]
    out = {}
    for name, cmd in (("gnu-nosym.a", ["ar", "rcS"]), ("gnu-sym.a", ["ar", "rcs"]),
                      ("bsd.a", ["llvm-ar", "--format=bsd", "rcs"]),
                      ("gnu-llvm.a", ["llvm-ar", "--format=gnu", "rcs"])):
        path = os.path.join(w, name)
        tool(*(cmd + [path] + files), cwd=src)
        out[name] = path
    return out


def ar_tv(path):
    """(mode text, uid/gid, size, name) per member, as ar tv prints them."""
    rows = []
    for line in tool("ar", "tv", path).decode().split("\n"):
        if not line:
            continue
        f = line.split()
        rows.append((f[0], f[1], int(f[2]), f[-1]))
    return rows


@case
def peer_ar_lists_and_extracts():
    w = tmpdir()
    for name, path in peer_archives(w).items():
        st, out, err = ktape("-tvf", path)
        check_eq(st, 0, "ktape -tvf %s (%s)" % (name, err))
        got = []
        for line in out.decode().split("\n"):
            if not line:
                continue
            f = line.split()
            # mode links owner group size month day time/year name
            if f[-1] in ("/", "//"):
                continue  # the GNU tables, which ar t does not show
            got.append((f[0][1:], "%s/%s" % (f[2], f[3]), int(f[4]), f[-1]))
        check_eq(got, ar_tv(path), "ktape -tv against ar tv for %s" % name)
        xk = os.path.join(w, "k-" + name)
        xa = os.path.join(w, "a-" + name)
        os.mkdir(xk)
        os.mkdir(xa)
        st, _, err = ktape("-xf", path, cwd=xk)
        check_eq((st, err), (0, ""), "ktape -xf %s" % name)
        tool("ar", "x", path, cwd=xa)
        check_eq(read_dir(xk), read_dir(xa), "ktape -x against ar x for %s" % name)
        st, out, _ = ktape("-xOf", path, "a_name_of_twenty_one")
        check_eq(out, MEMBERS["a_name_of_twenty_one"], "ktape -xO of one member of %s" % name)


@case
def debian_package():
    w = tmpdir()
    root = os.path.join(w, "pkg")
    os.makedirs(os.path.join(root, "DEBIAN"))
    os.makedirs(os.path.join(root, "usr/share/kovo-test"))
    with open(os.path.join(root, "DEBIAN/control"), "w") as f:
        f.write("Package: kovo-test\nVersion: 1.0\nArchitecture: all\n"
                "Maintainer: Test <test@example.com>\nDescription: a test package\n")
    with open(os.path.join(root, "usr/share/kovo-test/hello.txt"), "w") as f:
        f.write("hello from a package\n")
    deb = os.path.join(w, "kovo-test.deb")
    tool("dpkg-deb", "--root-owner-group", "-Zxz", "--build", root, deb)
    st, out, err = ktape("-tf", deb)
    check_eq((st, out.decode().split()), (0, ["debian-binary", "control.tar.xz", "data.tar.xz"]),
             "ktape -tf of the package (%s)" % err)
    xk, xa = os.path.join(w, "k"), os.path.join(w, "a")
    os.mkdir(xk)
    os.mkdir(xa)
    st, _, err = ktape("-xf", deb, cwd=xk)
    check_eq(st, 0, "ktape -xf of the package (%s)" % err)
    tool("ar", "x", deb, cwd=xa)
    check_eq(read_dir(xk), read_dir(xa), "members extracted")
    check_eq(read_dir(xk)["debian-binary"], b"2.0\n", "debian-binary")
    # The data member, through a pipe into a second ktape.
    p1 = subprocess.Popen([os.environ["KTAPE"], "-xOf", deb, "data.tar.xz"], stdout=subprocess.PIPE)
    p2 = subprocess.run([os.environ["KTAPE"], "-tf", "-"], stdin=p1.stdout, capture_output=True)
    p1.stdout.close()
    check_eq(p1.wait(), 0, "ktape -xOf status")
    check_eq(p2.returncode, 0, "ktape -tf - status (%s)" % p2.stderr.decode())
    want = [line.split()[-1] for line in tool("dpkg-deb", "-c", deb).decode().split("\n") if line]
    check_eq(p2.stdout.decode().split("\n")[:-1], want, "inner tar listing against dpkg-deb -c")


def ar_member(name, data, size=None):
    h = name.ljust(16) + "0".ljust(12) + "0".ljust(6) + "0".ljust(6) + "100644".ljust(8)
    h += str(len(data) if size is None else size).ljust(10) + "`\n"
    return h.encode() + data + (b"\n" if len(data) % 2 else b"")


@case
def hostile_ar_names_stay_inside():
    w = tmpdir()
    table = b"../\n"  # one long name: ".."
    # An absolute name into this run's own directory (a BSD long name: it
    # does not fit in 16 bytes), never a shared place.
    absolute = os.path.join(w, "escape2").encode()
    archive = (b"!<arch>\n" + ar_member("../../escape1", b"1") +
               ar_member("#1/%d" % len(absolute), absolute + b"2") +
               ar_member("#1/24", b"../../../../escape3\0\0\0\0\0" + b"3") +
               ar_member("//", table) + ar_member("/0", b"4") +
               ar_member("sub/../../x5", b"5") + ar_member("ok", b"fine"))
    path = os.path.join(w, "hostile.a")
    with open(path, "wb") as f:
        f.write(archive)
    outer = os.path.join(w, "outer")
    inner = os.path.join(outer, "a", "b", "c", "d")
    os.makedirs(inner)
    before = snapshot(w)
    del before[inner]
    st, _, err = ktape("-xf", path, cwd=inner)
    check(st == 1, "hostile names make the run fail (%d, %s)" % (st, err))
    after = snapshot(w)
    for p in list(after):
        if p == inner or p.startswith(inner + "/"):
            del after[p]
    check_eq(after, before, "nothing changed outside the extraction directory")
    check(not os.path.exists(absolute), "absolute member name written")
    with open(os.path.join(inner, "ok"), "rb") as f:
        check_eq(f.read(), b"fine", "the harmless member")


# A tree with every awkward name a shell could misread.
AWKWARD = ["plain.txt", "with space", "it's", "dq\"uote", "new\nline", "-dash", "--", "-rf",
           "$(touch CANARY)", "`touch CANARY`", "semi;touch CANARY", "back\\slash", "*", "?",
           "$HOME", "tab\tname", "!bang", "~tilde", "a&b|c", "x'$(touch CANARY)'y"]


def build_awkward(root):
    os.makedirs(root)
    for d in ("dir one", "-dir", "$(touch CANARY)d", "ab", "a"):
        os.makedirs(os.path.join(root, d))
    for i, n in enumerate(AWKWARD):
        for d in (".", "dir one", "-dir", "$(touch CANARY)d"):
            with open(os.path.join(root, d, n), "wb") as f:
                f.write(("%s %d\nsecond line\nSHAR_END\n" % (n, i)).encode())
    with open(os.path.join(root, "ab", "f"), "wb") as f:
        f.write(b"ab\n")
    with open(os.path.join(root, "a", "g"), "wb") as f:
        f.write(b"a\n")
    with open(os.path.join(root, "empty"), "wb"):
        pass
    with open(os.path.join(root, "binary"), "wb") as f:
        f.write(bytes(range(1, 256)) + b"\n")
    os.chmod(os.path.join(root, "binary"), 0o751)
    os.symlink("-$(touch CANARY)", os.path.join(root, "-dir", "link"))
    os.symlink("plain.txt", os.path.join(root, "good link"))
    os.link(os.path.join(root, "plain.txt"), os.path.join(root, "-dir", "hard $x"))
    os.mkfifo(os.path.join(root, "fifo 'q'"))


@case
def shar_recreates_awkward_trees():
    w = tmpdir()
    src = os.path.join(w, "src")
    build_awkward(src)
    want = scan_tree(src)
    for fmt in ("shar", "shardump"):
        script = os.path.join(w, fmt + ".sh")
        st, _, err = ktape("-cf", script, "--format", fmt, ".", cwd=src)
        check_eq((st, err), (0, ""), "ktape --format %s" % fmt)
        with open(script, "rb") as f:
            text = f.read()
        check(text.startswith(b"#!/bin/sh\n") and text.endswith(b"exit\n"), "script frame")
        out = os.path.join(w, "out-" + fmt)
        os.mkdir(out)
        p = subprocess.run(["sh", script], cwd=out, capture_output=True)
        check_eq(p.returncode, 0, "sh %s (%s)" % (fmt, p.stderr.decode()))
        got = scan_tree(out)
        check(not os.path.exists(os.path.join(out, "CANARY")) and
              not os.path.exists(os.path.join(w, "CANARY")), "a command inside a name ran")
        check_eq(sorted(got), sorted(want), "names recreated by %s" % fmt)
        for rel, info in want.items():
            g = got[rel]
            check_eq(g["type"], info["type"], "type of %r" % rel)
            if info["type"] == "file":
                check_eq(g["data"], info["data"], "data of %r" % rel)
                check_eq(g["inode_group"], info["inode_group"], "hard links of %r" % rel)
            if info["type"] == "link":
                check_eq(g["target"], info["target"], "link target of %r" % rel)
            if fmt == "shardump" and info["type"] != "link":
                check_eq(g["mode"], info["mode"], "mode of %r" % rel)


@case
def shar_dump_fills_read_only_directories():
    # Run by a user (not root, who may write anywhere), a dump script must
    # still create the files inside a directory whose mode forbids writing.
    w = tmpdir()
    os.chmod(w, 0o755)
    src = os.path.join(w, "src")
    os.makedirs(os.path.join(src, "ro", "inner"))
    with open(os.path.join(src, "ro", "inner", "f"), "w") as f:
        f.write("kept\n")
    os.chmod(os.path.join(src, "ro", "inner"), 0o555)
    os.chmod(os.path.join(src, "ro"), 0o500)
    script = os.path.join(w, "s.sh")
    st, _, err = ktape("-cf", script, "--format", "shardump", "ro", cwd=src)
    check_eq((st, err), (0, ""), "ktape --format shardump")
    os.chmod(os.path.join(src, "ro"), 0o755)
    os.chmod(os.path.join(src, "ro", "inner"), 0o755)
    out = os.path.join(w, "out")
    os.mkdir(out)
    os.chmod(out, 0o777)
    cmd = ["sh", script]
    if os.geteuid() == 0:
        need("setpriv")
        cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + cmd
    p = subprocess.run(cmd, cwd=out, capture_output=True)
    got = os.path.join(out, "ro", "inner", "f")
    ok = os.path.exists(got)
    modes = {}
    for d in ("ro", "ro/inner"):  # then let the clean-up in again
        if os.path.isdir(os.path.join(out, d)):
            modes[d] = stat.S_IMODE(os.stat(os.path.join(out, d)).st_mode)
            os.chmod(os.path.join(out, d), 0o755)
    check(ok, "file inside a read-only directory not created: %s" % p.stderr.decode())
    with open(got) as f:
        check_eq(f.read(), "kept\n", "its data")
    check_eq(modes, {"ro": 0o500, "ro/inner": 0o555}, "directory modes restored")


if __name__ == "__main__":
    run_cases()
