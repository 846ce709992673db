"""ISO9660 images made by xorriso and genisoimage, read by ktape: plain
ISO 9660 (levels 1 and 3), Joliet (with long names), Rock Ridge, both, a
tree deeper than eight levels (relocated by Rock Ridge), symbolic and hard
links, devices and FIFOs, non-ASCII names and zisofs-compressed files.
`ktape -tvf` must list the names, types, sizes, modes and link targets
that `xorriso -indev IMG -find / -exec lsdl` reports, and `ktape -xf`
(from a file and from standard input) must give the tree that
`xorriso -osirrox on -extract` gives: types, contents, modes, times,
link targets and device numbers."""
import os
import re
import shutil
import stat
import sys

sys.path.insert(0, os.path.join(os.environ.get("KOVO_TESTS", os.path.dirname(__file__) + "/.."), "lib"))
from ktape_testlib import (ENV, case, check, check_eq, ktape, need, run, run_cases, scan_tree,
                           tmpdir)

need("xorriso", "genisoimage")

# xorriso converts Joliet and Rock Ridge names to the locale's character set.
PEER_ENV = dict(ENV, LC_ALL="C.UTF-8")

IS_ROOT = os.geteuid() == 0
T_OLD = 1000000000       # 2001-09-09
T_MID = 1500000000       # 2017-07-14
DEEP = "deep/l1/l2/l3/l4/l5/l6/l7/l8/l9"
LONG = "a-rather-long-file-name-that-joliet-keeps-only-with-its-long-names-option-x.txt"


def make_tree(root):
    """The source tree every image is made from."""
    t = os.path.join(root, "tree")
    os.makedirs(os.path.join(t, DEEP))
    os.makedirs(os.path.join(t, "dir", "empty-dir"))

    def put(name, data, mode=0o644, mtime=T_MID):
        p = os.path.join(t, name)
        with open(p, "wb") as f:
            f.write(data)
        os.chmod(p, mode)
        os.utime(p, (mtime, mtime))

    put("hello.txt", b"hello, world\n", 0o644, T_OLD)
    put("script.sh", b"#!/bin/sh\necho hi\n", 0o755)
    put("secret", b"s3cr3t\n", 0o600)
    put("empty", b"")
    put("dir/big.bin", bytes((i * 7 + i // 251) & 0xFF for i in range(300000)))
    put(DEEP + "/leaf.txt", b"at the bottom\n")
    put("deep/l1/l2/l3/l4/l5/l6/l7/eight.txt", b"eight levels\n")
    put(LONG, b"long name\n")
    put("gr\u00fc\u00dfe.txt", "unicode name\n".encode())
    os.link(os.path.join(t, "hello.txt"), os.path.join(t, "dir", "hello-link"))
    os.symlink("hello.txt", os.path.join(t, "rel-link"))
    os.symlink("/etc/hostname", os.path.join(t, "abs-link"))
    os.symlink("../../hello.txt", os.path.join(t, "dir", "empty-dir", "up-link"))
    if IS_ROOT:
        os.mknod(os.path.join(t, "dir", "null"), 0o640 | stat.S_IFCHR, os.makedev(1, 3))
    os.mkfifo(os.path.join(t, "dir", "fifo"))
    os.chmod(os.path.join(t, "dir"), 0o750)
    for d in ["dir/empty-dir", "dir", "deep"]:
        os.utime(os.path.join(t, d), (T_MID, T_MID), follow_symlinks=False)
    return t


def make_image(root, tree, name, args, tool):
    img = os.path.join(root, name + ".iso")
    if tool == "genisoimage":
        cmd = ["genisoimage", "-quiet", "-input-charset", "utf-8", "-o", img] + args + [tree]
    elif tool == "mkisofs":
        cmd = ["xorriso", "-as", "mkisofs", "-quiet", "-o", img] + args + [tree]
    else:
        cmd = ["xorriso", "-outdev", img] + args
    st, out, err = run(cmd)
    check(st == 0, "%s failed (%d): %s" % (" ".join(cmd), st, err))
    return img


# lsdl: mode, links, owner, group, size (or major,minor), date, 'name' [-> 'target']
LSDL = re.compile(r"^(\S{10})\s+\d+\s+(\S+)\s+(\S+)\s+(\S+)\s+\w{3}\s+\d+\s+[\d:]+\s+'(.*?)'(?: -> '(.*)')?$")
# ktape -tv: mode, links, owner, group, size (or major,minor), date, name [-> target | link to name]
KTAPE_TV = re.compile(r"^(\S{10})\s+(\d+)\s+(\S+)\s+(\S+)\s+(\S+)\s+\w{3}\s+\d+\s+[\d:]+\s(.*?)(?: -> (.*)| link to (.*))?$")


def peer_listing(img):
    st, out, err = run(["xorriso", "-indev", img, "-find", "/", "-exec", "lsdl"], env=PEER_ENV)
    check(st == 0, "xorriso -find failed: %s" % err)
    result = {}
    for line in out.decode("utf-8", "replace").splitlines():
        m = LSDL.match(line)
        if not m:
            continue
        mode, uid, gid, size, name, target = m.groups()
        name = name.lstrip("/") or "."
        result[name] = {"mode": mode, "size": size, "target": target, "owner": (uid, gid)}
    return result


def our_listing(img):
    st, out, err = ktape("-tvf", img)
    check(st == 0, "ktape -tvf %s failed (%d): %s" % (img, st, err))
    result = {}
    lines = out.decode("utf-8", "replace").splitlines()
    for line in lines:
        m = KTAPE_TV.match(line)
        check(m is not None, "unparsed listing line %r" % line)
        mode, nlink, uid, gid, size, name, target, hardlink = m.groups()
        result[name] = {"mode": mode, "size": size, "target": target, "hardlink": hardlink,
                        "owner": (uid, gid), "nlink": int(nlink)}
    return result, lines


def compare_listings(img, rock_ridge):
    peer = peer_listing(img)
    ours, lines = our_listing(img)
    check_eq(lines[0].split()[-1], ".", "first entry (the root)")
    # Listings print non-ASCII names escaped; those are compared on disk.
    peer = {k: v for k, v in peer.items() if k.isascii()}
    ours = {k: v for k, v in ours.items() if "\\" not in k}
    # An emptied relocation directory is not returned.
    peer.pop("rr_moved", None)
    check_eq(sorted(ours), sorted(peer), "names listed")
    for name, p in peer.items():
        o = ours[name]
        check_eq(o["mode"][0], p["mode"][0], "type of %s" % name)
        if rock_ridge:
            check_eq(o["mode"], p["mode"], "mode of %s" % name)
            check_eq(o["owner"], p["owner"], "owner of %s" % name)
        check_eq(o["target"], p["target"], "link target of %s" % name)
        if p["mode"][0] == "d":
            continue
        size = o["size"]
        if o["hardlink"] is not None:
            size = ours[o["hardlink"]]["size"]
        check_eq(size, p["size"], "size of %s" % name)


def peer_extract(img, dest):
    st, out, err = run(["xorriso", "-osirrox", "on", "-indev", img, "-extract", "/", dest], env=PEER_ENV)
    check(st == 0, "xorriso -extract failed: %s" % err)


def compare_extraction(img, rock_ridge, stdin=False):
    root = tmpdir()
    try:
        peer_dir = os.path.join(root, "peer")
        ours_dir = os.path.join(root, "ours")
        os.mkdir(ours_dir)
        peer_extract(img, peer_dir)
        # xorriso does not restore devices; they are compared in the listing.
        skip = ["--exclude", "dir/null"] if rock_ridge else []
        if stdin:
            with open(img, "rb") as f:
                st, out, err = ktape("-xf", "-", "-C", ours_dir, *skip, input=f.read())
        else:
            st, out, err = ktape("-xf", img, "-C", ours_dir, *skip)
        check(st == 0, "ktape -xf %s failed (%d): %s" % (img, st, err))
        peer = scan_tree(peer_dir)
        ours = scan_tree(ours_dir)
        rr = os.path.join(peer_dir, "rr_moved")
        if os.path.isdir(rr) and not os.listdir(rr):
            peer.pop("rr_moved")
        check_eq(sorted(ours), sorted(peer), "extracted names")
        for name, p in peer.items():
            o = ours[name]
            check_eq(o["type"], p["type"], "type of %s" % name)
            for k in ("data", "target", "rdev"):
                check_eq(o.get(k), p.get(k), "%s of %s" % (k, name))
            if rock_ridge:
                check_eq(oct(o["mode"]), oct(p["mode"]), "mode of %s" % name)
            if o["type"] != "link":
                check_eq(o["mtime_ns"] // 10**9, p["mtime_ns"] // 10**9, "mtime of %s" % name)
        return ours
    finally:
        shutil.rmtree(root)


def with_images(fn):
    """Runs fn(root, tree) in a fresh directory with the tree made."""
    root = tmpdir()
    try:
        tree = make_tree(root)
        fn(root, tree)
    finally:
        shutil.rmtree(root)


IMAGES = [
    # name, tool, arguments, Rock Ridge?
    ("genisoimage-level1", "genisoimage", ["-iso-level", "1"], False),
    ("genisoimage-level3", "genisoimage", ["-iso-level", "3"], False),
    ("genisoimage-joliet", "genisoimage", ["-J", "-joliet-long"], False),
    ("genisoimage-rockridge", "genisoimage", ["-R"], True),
    ("genisoimage-rr-joliet", "genisoimage", ["-R", "-J", "-joliet-long"], True),
    ("xorriso-rr-joliet", "mkisofs", ["-R", "-J", "-joliet-long"], True),
    ("xorriso-rr", "mkisofs", ["-R"], True),
]


def image_case(name, tool, args, rock_ridge):
    def fn():
        def body(root, tree):
            img = make_image(root, tree, name, args, tool)
            compare_listings(img, rock_ridge)
            compare_extraction(img, rock_ridge)
        with_images(body)
    fn.__name__ = "image_" + name.replace("-", "_")
    case(fn)


for spec in IMAGES:
    image_case(*spec)


@case
def xorriso_native_plain_and_joliet():
    # xorriso's own command set: Rock Ridge off, Joliet on.
    def body(root, tree):
        img = make_image(root, tree, "native", ["-rockridge", "off", "-joliet", "on",
                                                "-map", tree, "/"], "xorriso")
        compare_listings(img, False)
        compare_extraction(img, False)
    with_images(body)


@case
def rock_ridge_wins_over_joliet_and_options_choose_the_tree():
    def body(root, tree):
        img = make_image(root, tree, "both", ["-R", "-J", "-joliet-long"], "genisoimage")
        st, out, err = ktape("-tf", img)
        check(b"abs-link\n" in out and b"deep/l1/l2/l3/l4/l5/l6/l7/l8/l9/leaf.txt\n" in out,
              "Rock Ridge names and relocated directories:\n%s" % out.decode())
        # genisoimage puts the Joliet tree's counterparts of relocated
        # directories before their parents; a forward reader cannot list
        # them, says so once, and lists the rest.
        st, out, err = ktape("-tf", img, "--options", "iso9660:!rockridge")
        check_eq(st, 1, "status of the Joliet tree with a directory behind its parent")
        check_eq(err.count("Ignoring out-of-order directory (l7)"), 1, "warnings:\n%s" % err)
        check_eq(err.count("ktape:"), 2, "warnings:\n%s" % err)
        check(b"dir/big.bin\n" in out, "the rest is listed")
        shutil.rmtree(os.path.join(tree, "deep"))
        img = make_image(root, tree, "both-shallow", ["-R", "-J", "-joliet-long"], "genisoimage")
        # Without Rock Ridge the Joliet tree is read: no symbolic links, and
        # no relocation (Joliet has no depth limit of its own).
        st, out, err = ktape("-tvf", img, "--options", "iso9660:!rockridge")
        check_eq(st, 0, "status with rockridge off")
        text = out.decode()
        check("abs-link" in text and "->" not in text, "Joliet listing:\n%s" % text)
        check("rr_moved" not in text.lower(), "Joliet listing shows the relocation directory")
        check(LONG in text, "long Joliet name")
        # Neither extension: the primary tree's 8.3 names.
        st, out, err = ktape("-tf", img, "--options", "iso9660:!rockridge,iso9660:!joliet")
        check_eq(st, 0, "status with both off")
        check("HELLO.TXT\n" in out.decode(), "primary names:\n%s" % out.decode())
    with_images(body)


@case
def relocated_directories_come_back_in_place():
    def body(root, tree):
        for tool in ("genisoimage", "mkisofs"):
            img = make_image(root, tree, "deep-" + tool, ["-R"], tool)
            ours = compare_extraction(img, True)
            check_eq(ours[DEEP + "/leaf.txt"]["data"], b"at the bottom\n", "%s: deep file" % tool)
            check("rr_moved" not in ours, "%s: relocation directory extracted" % tool)
    with_images(body)


@case
def extraction_from_standard_input():
    def body(root, tree):
        img = make_image(root, tree, "stdin", ["-R", "-J"], "mkisofs")
        compare_extraction(img, True, stdin=True)
        with open(img, "rb") as f:
            st, out, err = ktape("-tvf", "-", input=f.read())
        check_eq(st, 0, "ktape -tvf - status")
        check(b" hello.txt\n" in out, "listing from standard input")
    with_images(body)


@case
def hard_links_are_links_to_the_first_name():
    def body(root, tree):
        img = make_image(root, tree, "links", ["-R"], "mkisofs")
        ours, lines = our_listing(img)
        linked = [n for n in ("hello.txt", "dir/hello-link") if ours[n]["hardlink"] is not None]
        check_eq(len(linked), 1, "exactly one of the two names is a hard link")
        other = ({"hello.txt", "dir/hello-link"} - set(linked)).pop()
        check_eq(ours[linked[0]]["hardlink"], other, "hard-link target")
        check_eq(ours[other]["nlink"], 2, "link count on the first name")
        d = tmpdir()
        try:
            st, out, err = ktape("-xf", img, "-C", d)
            check_eq(st, 0, "extract status")
            a = os.stat(os.path.join(d, "hello.txt"))
            b = os.stat(os.path.join(d, "dir", "hello-link"))
            check_eq((a.st_dev, a.st_ino), (b.st_dev, b.st_ino), "extracted as one inode")
        finally:
            shutil.rmtree(d)
    with_images(body)


@case
def long_symlink_targets_split_over_entries():
    # xorriso splits a target longer than one SL entry holds between whole
    # components, or inside a long one. (genisoimage writes such entries
    # with an overflowed length byte that no reader can follow.)
    root = tmpdir()
    try:
        src = os.path.join(root, "s")
        os.mkdir(src)
        targets = {
            "components": "/".join("component%03d" % i for i in range(40)),
            "long-parts": "x" * 200 + "/" + "y" * 200,
            "absolute": "/" + "/".join("d%02d" % i for i in range(90)),
        }
        for n, t in targets.items():
            os.symlink(t, os.path.join(src, n))
        img = os.path.join(root, "s.iso")
        st, out, err = run(["xorriso", "-as", "mkisofs", "-R", "-o", img, src])
        check(st == 0, "xorriso: %s" % err)
        compare_listings(img, True)
        ours = compare_extraction(img, True)
        for n, t in targets.items():
            check_eq(ours[n]["target"], t, "target of %s" % n)
    finally:
        shutil.rmtree(root)


@case
def zisofs_files_are_decompressed():
    root = tmpdir()
    try:
        src = os.path.join(root, "z")
        os.mkdir(src)
        blobs = {
            "text": b"".join(b"line %d of zisofs text\n" % i for i in range(20000)),
            "zeros": bytes(200000),
            "exact": b"0123456789abcdef" * 2048,  # exactly one 32 KiB block
            "small": b"tiny\n" * 10,
        }
        for n, data in blobs.items():
            with open(os.path.join(src, n), "wb") as f:
                f.write(data)
        for bs in ("15", "16", "17"):
            img = os.path.join(root, "z%s.iso" % bs)
            st, out, err = run(["xorriso", "-outdev", img, "-zisofs", "block_size=%dk" % (1 << (int(bs) - 10)),
                                "-map", src, "/", "-set_filter_r", "--zisofs", "/", "--", "-commit"])
            check(st == 0, "xorriso zisofs image: %s" % err)
            st, out, err = run(["xorriso", "-indev", img, "-find", "/", "-exec", "show_stream"])
            check(out.count(b"zisofs-decode") >= 3, "xorriso compressed the files:\n%s" % out.decode())
            compare_listings(img, True)
            ours = compare_extraction(img, True)
            for n, data in blobs.items():
                check_eq(ours[n]["data"] == data, True, "content of %s with 2^%s blocks" % (n, bs))
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    run_cases()
