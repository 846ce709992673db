#!/usr/bin/env python3
# ktape -c on a real tree with every kind of member, read back by GNU tar
# and by ktape -x: the extracted tree must equal the source in content,
# type, mode, mtime, link targets and shared inodes. Each output format is
# tried: the default (restricted pax), ustar where ustar can hold the tree,
# and pax interchange.
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.environ.get("KOVO_TESTS", os.path.dirname(__file__) + "/.."), "lib"))
import ktape_write_testlib as t  # noqa: E402

t.require_peers("tar")
c = t.Checks()
work = t.workdir()

SEC = 10**9
OLD = 86400 * SEC               # 1970-01-02
RECENT = 1_600_000_000 * SEC + 123_456_789
FUTURE = 4_102_444_800 * SEC    # 2100-01-01, still an 11-digit octal number


def build_tree(root, ustar_only):
    """Regular, empty, sparse and multi-block files; links of both kinds; a
    FIFO; an empty directory; long and UTF-8 names; odd modes; old and
    future times. Without ustar_only also what ustar cannot hold: times
    before 1970 and beyond its octal field, and a 300-byte name."""
    w = t.write
    w(f"{root}/file.txt", b"hello\n", mtime=RECENT)
    w(f"{root}/empty", b"", mtime=RECENT)
    w(f"{root}/multi", os.urandom(200_000), mtime=RECENT)   # several 64 KiB pieces
    with open(f"{root}/sparse", "wb") as f:
        f.write(b"head")
        f.seek(512 * 1024)
        f.write(b"middle")
        f.truncate(3 * 1024 * 1024)
    os.utime(f"{root}/sparse", ns=(RECENT, RECENT))
    os.symlink("file.txt", f"{root}/link")
    os.symlink("nowhere/at/all", f"{root}/dangling")
    os.makedirs(f"{root}/sub")
    os.symlink("sub", f"{root}/dirlink")
    w(f"{root}/hard1", b"shared data\n", mtime=RECENT)
    os.link(f"{root}/hard1", f"{root}/sub/hard2")
    w(f"{root}/t1", b"three links\n", mtime=RECENT)
    os.link(f"{root}/t1", f"{root}/t2")
    os.link(f"{root}/t1", f"{root}/sub/t3")
    os.mkfifo(f"{root}/fifo")
    os.utime(f"{root}/fifo", ns=(RECENT, RECENT))
    os.makedirs(f"{root}/emptydir")
    w(f"{root}/" + "n" * 100, b"hundred\n", mtime=RECENT)
    w(f"{root}/" + "p" * 99 + "/" + "q" * 99, b"two hundred\n", mtime=RECENT)
    w(f"{root}/żółć.txt", "gęś\n".encode(), mtime=RECENT)
    w(f"{root}/日本語/ファイル", b"utf-8 dir\n", mtime=RECENT)
    w(f"{root}/setuid", b"#!/bin/sh\n", mode=0o4755, mtime=RECENT)
    w(f"{root}/setgid", b"x", mode=0o2750, mtime=RECENT)
    w(f"{root}/nomode", b"y", mode=0o000, mtime=RECENT)
    w(f"{root}/old", b"old\n", mtime=OLD)
    w(f"{root}/future", b"future\n", mtime=FUTURE)
    os.makedirs(f"{root}/sticky")
    os.chmod(f"{root}/sticky", 0o1777)
    if not ustar_only:
        w(f"{root}/before1970", b"past\n", mtime=-86400 * 365 * SEC)
        w(f"{root}/year2300", b"far\n", mtime=10_413_792_000 * SEC)
        w(f"{root}/" + "/".join(["long" + "x" * 55] * 5), b"300 bytes of name\n", mtime=RECENT)
    t.set_dir_times(root, RECENT)


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


# Each case: the format options, whether the tree must fit ustar, and
# whether sub-second times survive.
CASES = [
    ("default (restricted pax)", [], False, False),
    ("ustar", ["--format", "ustar"], True, False),
    ("pax", ["--format", "pax"], False, True),
]

for name, fmt, ustar_only, time_ns in CASES:
    c.group = name
    src = fresh(f"{work}/src")
    build_tree(f"{src}/tree", ustar_only)
    archive = f"{work}/out.tar"
    st, _, err = t.ktape("-cf", archive, *fmt, "tree", cwd=src)
    c.equal((st, err), (0, ""), "ktape -c status and messages")

    out = fresh(f"{work}/gnu")
    # Subdirectories are entered after their parent's whole listing, so a
    # directory's members need not follow it directly; GNU tar then needs
    # to be told to set directory times at the end.
    st, _, err = t.run(["tar", "--delay-directory-restore", "-xf", archive, "-C", out])
    c.equal((st, t.gnu_tar_complaints(err)), (0, []), "GNU tar extracts cleanly")
    t.compare_trees(c, f"{src}/tree", f"{out}/tree", "GNU tar extraction", time_ns)

    # GNU tar's listing shows each hard link after the first as a link.
    st, listing, _ = t.run(["tar", "-tvf", archive])
    links = [l for l in listing.decode().splitlines() if " link to " in l]
    c.equal(len(links), 3, "hard-link members (one for hard1's pair, two for t1's triple)")

    own = fresh(f"{work}/own")
    st, _, err = t.ktape("-xf", archive, "-C", own)
    c.equal((st, err), (0, ""), "ktape -x status and messages")
    t.compare_trees(c, f"{src}/tree", f"{own}/tree", "ktape -x extraction", time_ns, dir_usec=True)

# What ustar cannot hold is refused entry by entry, reported with exit
# status 1; everything else is written and readable.
c.group = "ustar refusals"
src = fresh(f"{work}/src")
build_tree(f"{src}/tree", ustar_only=False)
st, _, err = t.ktape("-cf", f"{work}/u.tar", "--format", "ustar", "tree", cwd=src)
c.equal(st, 1, "exit status")
c.contains(err, "tree/before1970: ", "time before 1970 reported")
c.contains(err, "tree/year2300: ", "time beyond the octal field reported")
c.contains(err, "Pathname too long", "300-byte name reported")
names = t.tar_names(f"{work}/u.tar")
c.check("tree/before1970" not in names and "tree/year2300" not in names, "refused members absent")
c.check("tree/file.txt" in names and "tree/sub/t3" in names, f"other members present: {names}")

# Compression stages: the peer that undoes each gives back the ustar
# archive GNU tar lists.
c.group = "compression"
src = fresh(f"{work}/src")
build_tree(f"{src}/tree", ustar_only=True)
plain = f"{work}/plain.tar"
t.ktape("-cf", plain, "--format", "ustar", "tree", cwd=src)
want = open(plain, "rb").read()
for opts, peer in [(["-z"], ["gzip", "-dc"]), (["-j"], ["bzip2", "-dc"]), (["-y"], ["bzip2", "-dc"]),
                   (["-Z"], ["uncompress", "-c"]), (["--use-compress-program", "gzip"], ["gzip", "-dc"])]:
    archive = f"{work}/comp"
    st, _, err = t.ktape("-cf", archive, "--format", "ustar", *opts, "tree", cwd=src)
    c.equal((st, err), (0, ""), f"{opts}: status")
    st, out, err = t.run(peer + [archive])
    c.equal(st, 0, f"{opts}: {peer[0]} takes it")
    # The compressed stream pads the archive to whole blocks.
    c.check(out[:len(want) - 1024] == want[:-1024] and out[len(want) - 1024:] == bytes(len(out) - len(want) + 1024),
            f"{opts}: the same archive inside ({len(out)} bytes, plain {len(want)})")
st, _, err = t.ktape("-cf", f"{work}/prog", "--use-compress-program", "nosuchprogram-kovo", "tree", cwd=src)
c.equal(st, 1, "a compression program that cannot run fails the run")

# cpio formats, read back by GNU cpio.
for fmt in ["cpio", "newc"]:
    c.group = f"--format {fmt}"
    archive = f"{work}/out.cpio"
    st, _, err = t.ktape("-cf", archive, "--format", fmt, "tree", cwd=src)
    c.equal((st, err), (0, ""), "ktape status")
    out = fresh(f"{work}/cpio")
    with open(archive, "rb") as f:
        st, _, err = t.run(["cpio", "-idm", "--quiet", "--no-absolute-filenames"], cwd=out, input=f.read())
    c.equal((st, err), (0, ""), "GNU cpio extracts")
    # GNU cpio sets a directory's time when it creates it, before its members.
    a, ga = t.snapshot(f"{src}/tree")
    b, gb = t.snapshot(f"{out}/tree")
    for tree_snapshot in (a, b):
        for rec in tree_snapshot.values():
            if rec["type"] == 0o040000:
                rec.pop("mtime")
    c.equal(b, a, "the extracted tree")
    c.equal(gb, ga, "names sharing an inode")

# newc puts a file's data on its last link, so the resolver holds the
# earlier links back; a file whose other links are never archived comes out
# after the walk, which has left its directory by then.
c.group = "newc held-back links"
t.write(f"{src}/held/deep/dir/linked", b"held back data\n")
os.link(f"{src}/held/deep/dir/linked", f"{src}/outside-link")
st, _, err = t.ktape("-cf", f"{work}/held.cpio", "--format", "newc", "held", cwd=src)
c.equal((st, err), (0, ""), "ktape status")
out = fresh(f"{work}/cpio")
with open(f"{work}/held.cpio", "rb") as f:
    st, _, err = t.run(["cpio", "-id", "--quiet"], cwd=out, input=f.read())
c.equal(open(f"{out}/held/deep/dir/linked", "rb").read(), b"held back data\n", "its data is archived")

shutil.rmtree(work, ignore_errors=True)
c.finish()
