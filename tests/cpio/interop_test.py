"""kcopy against GNU cpio: archives kcopy writes (odc, newc) extracted by
GNU cpio give back the source tree; archives GNU cpio writes (bin, odc,
newc, crc) are extracted and listed by kcopy the way GNU cpio does it;
pass mode copies a tree that compares equal to its source, with -l making
hard links."""

import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kcopytest import *  # noqa: E402,F401,F403

need_peer("cpio", "tar")

work = tmpdir()
os.chdir(work)
names = make_tree(os.path.join(work, "src"))
name_list = ("\n".join(names) + "\n").encode()
want = snapshot("src")

# Symbolic-link times are not compared (not every extractor sets them), and
# GNU cpio does not put back directory times once it has filled the
# directories; everything else must be exact.


def without_dir_times(snap):
    desc = {k: {f: v for f, v in d.items() if not (f == "mtime" and d["type"] == 0o040000)}
            for k, d in snap[0].items()}
    return desc, snap[1]


def compare_trees(got_root, what, want_snapshot=want, dir_times=True):
    got = snapshot(got_root)
    if not dir_times:
        want_snapshot, got = without_dir_times(want_snapshot), without_dir_times(got)
    d = diff_snapshots(want_snapshot, got)
    check(not d, "%s: tree differs:\n    %s" % (what, "\n    ".join(d)))


# ---- copy-out, read back by GNU cpio ----

for fmt, magic in (("odc", b"070707"), ("newc", b"070701")):
    rc, arc, err = kcopy(["-o", "-H", fmt], input=name_list)
    check_eq(rc, 0, "kcopy -o -H %s status (stderr %r)" % (fmt, err))
    check_eq(arc[:6], magic, "kcopy -o -H %s magic" % fmt)
    check_eq(len(arc) % 512, 0, "kcopy -o -H %s pads to 512-byte blocks" % fmt)
    check_eq(err, b"%d blocks\n" % (len(arc) // 512), "block count of -o -H %s" % fmt)
    out = os.path.join(work, "gnu-" + fmt)
    os.mkdir(out)
    rc, _, gerr = run(["cpio", "-idm", "--quiet"], input=arc, cwd=out)
    check_eq(rc, 0, "GNU cpio -idm of kcopy %s (stderr %r)" % (fmt, gerr))
    compare_trees(os.path.join(out, "src"), "GNU cpio extraction of kcopy -H " + fmt,
                  dir_times=False)
    # GNU cpio's listing names every member; odc keeps the order of the
    # list, newc moves the names of a multiply-linked file to its last link.
    rc, listing, _ = run(["cpio", "-it", "--quiet"], input=arc)
    got_names = listing.decode().split("\n")[:-1]
    if fmt == "odc":
        check_eq(got_names, names, "GNU cpio -it of kcopy odc")
    else:
        check_eq(sorted(got_names), sorted(names), "GNU cpio -it of kcopy newc")
        at = [got_names.index(n) for n in ("src/linked", "src/dir/link2", "src/dir/sub/link3")]
        check(at == sorted(at) and at[2] == at[1] + 1,
              "newc writes each link when the next one comes, the last two together: %r" % at)

# The default format and -c are odc; names are stored exactly as read.
rc, arc, _ = kcopy(["-o"], input=b"./src/a.txt\n")
check_eq(arc[:6], b"070707", "default copy-out format is odc")
rc, listing, _ = run(["cpio", "-it", "--quiet"], input=arc)
check_eq(listing, b"./src/a.txt\n", "copy-out keeps ./ in names")
rc, arc2, _ = kcopy(["-oc"], input=b"./src/a.txt\n")
check_eq(arc2[:6], b"070707", "-c writes odc")

# -0: NUL-separated names may hold a newline.
os.makedirs("nl")
with open("nl/line\nbreak", "w") as f:
    f.write("x")
rc, arc, err = kcopy(["-o0", "-H", "newc"], input=b"nl\0nl/line\nbreak\0")
check_eq(rc, 0, "-o0 status (%r)" % err)
out = os.path.join(work, "gnu-nul")
os.mkdir(out)
run(["cpio", "-id", "--quiet"], input=arc, cwd=out)
check(os.path.exists(os.path.join(out, "nl", "line\nbreak")), "-0 keeps a newline in a name")

# ustar through the writer's name table, read by GNU tar.
rc, arc, err = kcopy(["-o", "--format=ustar"], input=name_list)
check_eq(rc, 0, "kcopy -o --format=ustar (%r)" % err)
out = os.path.join(work, "tar-ustar")
os.mkdir(out)
rc, _, terr = run(["tar", "-xpf", "-"], input=arc, cwd=out)
check_eq(rc, 0, "GNU tar reads kcopy ustar (%r)" % terr)
compare_trees(os.path.join(out, "src"), "GNU tar extraction of kcopy ustar", dir_times=False)

# A name that cannot be read is left out and reported; the rest is written.
rc, arc, err = kcopy(["-o"], input=b"src/a.txt\nsrc/missing\nsrc/empty\n")
check_eq(rc, 1, "copy-out of a missing name exits 1")
check(b"src/missing" in err, "copy-out names the missing file (%r)" % err)
rc, listing, _ = run(["cpio", "-it", "--quiet"], input=arc)
check_eq(listing, b"src/a.txt\nsrc/empty\n", "copy-out writes the names it could read")

# -v on copy-out lists the names on standard error.
rc, arc, err = kcopy(["-ov", "--quiet"], input=b"src/a.txt\nsrc/dir\n")
check_eq(err, b"src/a.txt\nsrc/dir\n", "copy-out -v")

# -R sets ids and, for ustar, the names that go with them.
rc, arc, _ = kcopy(["-o", "-H", "newc", "-R", "12345:678"], input=b"src/a.txt\n")
rc, listing, _ = run(["cpio", "-itvn", "--quiet"], input=arc)
check(b" 12345    678 " in listing, "-R ids in newc: %r" % listing)
rc, arc, _ = kcopy(["-o", "-H", "ustar", "-R", "12345:678"], input=b"src/a.txt\n")
rc, listing, _ = run(["tar", "-tvf", "-"], input=arc)
check(b" 12345/678 " in listing, "-R clears the names in ustar: %r" % listing)
rc, arc, _ = kcopy(["-o", "-H", "ustar", "-R", "daemon:staff"], input=b"src/a.txt\n")
rc, listing, _ = run(["tar", "-tvf", "-"], input=arc)
check(b" daemon/staff " in listing, "-R names in ustar: %r" % listing)

# -a puts back the access time of the files read.
os.utime("src/a.txt", (T0 - 5000, T0))
kcopy(["-oa"], input=b"src/a.txt\n")
check_eq(int(os.stat("src/a.txt").st_atime), T0 - 5000, "-a restores the access time")
os.utime("src/a.txt", (T0, T0))

# ---- GNU cpio archives, read by kcopy ----

for fmt in ("bin", "odc", "newc", "crc"):
    rc, arc, gerr = run(["cpio", "-o", "-H", fmt], input=name_list)
    check_eq(rc, 0, "GNU cpio -o -H %s (%r)" % (fmt, gerr))
    with open("gnu.%s" % fmt, "wb") as f:
        f.write(arc)

    out = os.path.join(work, "k-" + fmt)
    os.mkdir(out)
    rc, kout, kerr = kcopy(["-idm"], input=arc, cwd=out)
    check_eq(rc, 0, "kcopy -idm of GNU %s (stderr %r)" % (fmt, kerr))
    check_eq(kout, b"", "kcopy -i without -v prints nothing on stdout")
    compare_trees(os.path.join(out, "src"), "kcopy extraction of GNU cpio -H " + fmt)

    # The names, in the same order as GNU cpio lists them.
    rc, klist, _ = kcopy(["-it"], input=arc)
    rc2, glist, gerr = run(["cpio", "-it"], input=arc)
    check_eq(klist, glist, "kcopy -it vs cpio -it, %s" % fmt)
    check_eq(rc, 0, "kcopy -it status, %s" % fmt)

    # The long listing matches GNU cpio's column for column; kcopy also
    # notes the first name of a hard link.
    for opts in (["-itv"], ["-itvn"]):
        rc, klist, kerr = kcopy(opts + ["--quiet"], input=arc)
        rc2, glist, _ = run(["cpio"] + opts + ["--quiet"], input=arc)
        k = [line.split(" link to ")[0] for line in klist.decode().split("\n")]
        check_eq(k, glist.decode().split("\n"), "kcopy %s vs cpio, %s" % (" ".join(opts), fmt))
        check(" link to src/" in klist.decode(), "hard links shown in %s listing" % fmt)

    # -v of copy-in prints each name on standard output.
    out = os.path.join(work, "kv-" + fmt)
    os.mkdir(out)
    rc, kout, kerr = kcopy(["-idv"], input=arc, cwd=out)
    check_eq(kout, run(["cpio", "-it", "--quiet"], input=arc)[1], "kcopy -iv names, %s" % fmt)

# The block count of copy-in is what the format consumed, as GNU cpio counts it.
arc = open("gnu.newc", "rb").read()
rc, _, kerr = kcopy(["-it"], input=arc)
rc, _, gerr = run(["cpio", "-it"], input=arc)
check_eq(kerr.split(b"\n")[-2:], gerr.split(b"\n")[-2:], "block count of -it vs GNU cpio")
rc, _, kerr = kcopy(["-it", "--quiet"], input=arc)
check_eq(kerr, b"", "--quiet drops the block count")

# Listing dates: two years back shows the year, yesterday the time of day.
import time  # noqa: E402

now = int(time.time())
arc = (newc("old", mtime=now - 2 * 365 * 86400) + newc("new", mtime=now - 86400, ino=2)
       + newc_trailer())
rc, klist, _ = kcopy(["-itv", "--quiet"], input=arc)
lines = klist.decode().split("\n")
check_eq(lines[0][-16:], time.strftime("%b %e  %Y", time.gmtime(now - 2 * 365 * 86400)) + " old",
         "old date shows the year")
check_eq(lines[1][-16:], time.strftime("%b %e %H:%M", time.gmtime(now - 86400)) + " new",
         "recent date shows the time")

# Without -n, missing names are looked up from the ids, or the ids shown.
arc = newc("r", uid=0, gid=0) + newc("u", uid=54321, gid=54321, ino=2) + newc_trailer()
rc, klist, _ = kcopy(["-itv", "--quiet"], input=arc)
lines = klist.decode().split("\n")
check(lines[0].split()[2:4] == ["root", "root"], "ids looked up: %r" % lines[0])
check(lines[1].split()[2:4] == ["54321", "54321"], "ids without names: %r" % lines[1])

# Devices show major,minor in the size column.
arc = newc("dev", mode=0o020644, rdev=(4, 64)) + newc_trailer()
rc, klist, _ = kcopy(["-itv", "--quiet"], input=arc)
check(" 4,64 " in klist.decode(), "device numbers in the listing: %r" % klist)

# ---- patterns ----

arc = open("gnu.newc", "rb").read()
for args, want_names in (
        (["src/dir/*"], ["src/dir", "src/dir/dangling", "src/dir/exec.sh", "src/dir/link2", "src/dir/sub",
                         "src/dir/sub/big.bin", "src/dir/sub/link3"]),
        (["*.txt", "src/empty"], ["src/a.txt", "src/empty"]),
        (["-f", "src/dir*", "src/d*"], []),
        (["-f", "*/sub*", "src/dir/*"], ["src/dir", "src/dir/dangling", "src/dir/exec.sh", "src/dir/link2"]),
        (["nomatch"], []),
):
    rc, klist, kerr = kcopy(["-it", "--quiet"] + args, input=arc)
    check_eq(rc, 0, "patterns %r: status (unmatched patterns are not errors)" % args)
    check_eq(sorted(klist.decode().split()), want_names, "patterns %r" % args)

with open("pats-nl", "w") as f:
    f.write("src/a.txt\nsrc/empty\n")
with open("pats-nul", "wb") as f:
    f.write(b"src/a.txt\0src/with space\0")
rc, klist, _ = kcopy(["-it", "--quiet", "-E", "pats-nl"], input=arc)
check_eq(klist, b"src/a.txt\nsrc/empty\n", "-E before -0 reads lines")
rc, klist, _ = kcopy(["-it", "--quiet", "-0", "-E", "pats-nul"], input=arc)
check_eq(klist, b"src/a.txt\nsrc/with space\n", "-E after -0 reads NUL-separated names")
rc, klist, _ = kcopy(["-it", "--quiet", "src/a.txt", "-v"], input=arc)
check_eq(klist, b"src/a.txt\n", "an operand ends the options: -v is a pattern")

# ---- copy-in over existing files ----

out = os.path.join(work, "over")
os.mkdir(out)
kcopy(["-id", "--quiet"], input=arc, cwd=out)
with open(os.path.join(out, "src/a.txt"), "w") as f:
    f.write("newer local edit\n")
rc, _, kerr = kcopy(["-id", "--quiet"], input=arc, cwd=out)
check_eq(rc, 0, "skipping files that are not older is no failure (%r)" % kerr)
check(b"src/a.txt: File on disk is not older; skipping.\n" in kerr,
      "the skip is reported: %r" % kerr)
check_eq(open(os.path.join(out, "src/a.txt")).read(), "newer local edit\n", "newer file kept")
rc, _, kerr = kcopy(["-idu", "--quiet"], input=arc, cwd=out)
check_eq(rc, 0, "-u status (%r)" % kerr)
check_eq(open(os.path.join(out, "src/a.txt")).read(), "hello\n", "-u replaces newer files")

# Without -d a missing parent directory is an error for that member.
out = os.path.join(work, "nod")
os.mkdir(out)
rc, _, kerr = kcopy(["-i", "--quiet", "src/dir/exec.sh"], input=arc, cwd=out)
check_eq(rc, 1, "a member that cannot be created sets status 1 (%r)" % kerr)
check(kerr.startswith(b"src/dir/exec.sh: "), "the failure names the member: %r" % kerr)

# -R on copy-in (as root the owner is restored).
if os.geteuid() == 0:
    out = os.path.join(work, "own")
    os.mkdir(out)
    tarc = kcopy(["-o", "-H", "ustar"], input=b"src/a.txt\n")[1]
    rc, _, kerr = kcopy(["-id", "--quiet", "-R", "12345:678"], input=tarc, cwd=out)
    st = os.stat(os.path.join(out, "src/a.txt"))
    check_eq((st.st_uid, st.st_gid), (12345, 678), "-R owner on copy-in")
    out = os.path.join(work, "ownp")
    os.mkdir(out)
    kcopy(["-pd", "--quiet", "-R", "12345:678", out], input=b"src/a.txt\n")
    st = os.stat(os.path.join(out, "src/a.txt"))
    check_eq((st.st_uid, st.st_gid), (12345, 678), "-R owner on pass, despite the names")

# Owner names this system does not know, as root: every member keeps its
# own ids on copy-in of a tar archive, as with GNU cpio, and pass mode gives
# each copy the owner of its source.
if os.geteuid() == 0:
    own = os.path.join(work, "unknown-owners")
    os.mkdir(own)
    runs = (("a", 1111), ("b", 2222), ("c", 1111))
    for i, (n, ident) in enumerate(runs):
        with open(os.path.join(own, n), "w") as f:
            f.write(n)
        rc, _, terr = run(["tar", "-rf" if i else "-cf", "t.tar", "--format=ustar",
                           "--owner=kovo_no_such_user:%d" % ident,
                           "--group=kovo_no_such_group:%d" % ident, n], cwd=own)
        check_eq(rc, 0, "GNU tar --owner run %s (%r)" % (n, terr))
    tarc = open(os.path.join(own, "t.tar"), "rb").read()
    for prog in ("kcopy", "cpio"):
        out = os.path.join(own, prog)
        os.mkdir(out)
        if prog == "kcopy":
            rc, _, err = kcopy(["-i", "--quiet"], input=tarc, cwd=out)
        else:
            rc, _, err = run(["cpio", "-i", "--quiet"], input=tarc, cwd=out)
        check_eq(rc, 0, "%s -i of appended --owner runs (%r)" % (prog, err))
        got = [(os.lstat(os.path.join(out, n)).st_uid, os.lstat(os.path.join(out, n)).st_gid)
               for n, _ in runs]
        check_eq(got, [(i, i) for _, i in runs], "%s -i owners of unknown names" % prog)
    src = os.path.join(own, "src")
    os.mkdir(src)
    for n, ident in (("a", 3333), ("b", 4444)):
        with open(os.path.join(src, n), "w") as f:
            f.write(n)
        os.chown(os.path.join(src, n), ident, ident + 1)
    dst = os.path.join(own, "pass")
    os.mkdir(dst)
    rc, _, kerr = kcopy(["-pd", "--quiet", dst], input=b"a\nb\n", cwd=src)
    check_eq(rc, 0, "kcopy -p of files of unknown owners (%r)" % kerr)
    check_eq([(os.lstat(os.path.join(dst, n)).st_uid, os.lstat(os.path.join(dst, n)).st_gid)
              for n in "ab"], [(3333, 3334), (4444, 4445)], "kcopy -p owners of unknown ids")

# ---- pass mode ----

dst = os.path.join(work, "pass")
os.mkdir(dst)
rc, _, kerr = kcopy(["-pdm", dst], input=name_list)
check_eq(rc, 0, "kcopy -pdm status (%r)" % kerr)
compare_trees(os.path.join(dst, "src"), "kcopy -pdm")
check(kerr.endswith(b" blocks\n") or kerr.endswith(b" block\n"), "pass block count: %r" % kerr)

# -l: regular files become hard links of their sources.
dst = os.path.join(work, "passl")
os.mkdir(dst)
rc, _, kerr = kcopy(["-pdlm", "--quiet", dst], input=name_list)
check_eq(rc, 0, "kcopy -pdlm status (%r)" % kerr)
for n in names:
    s = os.lstat(n)
    if os.path.isfile(n) and not os.path.islink(n):
        d = os.lstat(os.path.join(dst, n))
        check_eq((d.st_dev, d.st_ino), (s.st_dev, s.st_ino), "-l links %s" % n)
check(os.path.islink(os.path.join(dst, "src/sym")), "-l still copies symlinks")

# -l across file systems copies the file after a warning.
shm = "/dev/shm"
if os.path.isdir(shm) and os.access(shm, os.W_OK) and os.stat(shm).st_dev != os.stat(work).st_dev:
    import scratch  # noqa: E402
    other = scratch.scratch_dir("kcopy-test-", shm)
    with open(os.path.join(other, "far"), "w") as f:
        f.write("far away\n")
    dst = os.path.join(work, "passx")
    os.mkdir(dst)
    rc, _, kerr = kcopy(["-pdl", "--quiet", dst], input=os.path.join(other, "far").encode() + b"\n")
    copied = os.path.join(dst, other.lstrip("/"), "far")
    check_eq(rc, 0, "-l across file systems: status (%r)" % kerr)
    check(kerr.endswith(b"kcopy: Copying file instead\n"), "-l across file systems warns: %r" % kerr)
    check(os.path.isfile(copied) and open(copied).read() == "far away\n", "-l falls back to a copy")
    shutil.rmtree(other)
else:
    print("note: no second file system for the -l fallback", file=sys.stderr)

# -L archives what symbolic links point to; without it, the links.
rc, arc, _ = kcopy(["-oL", "--quiet"], input=b"src/sym\n")
rc, listing, _ = run(["cpio", "-itv", "--quiet"], input=arc)
check(listing.startswith(b"-rw-r--r--") and b" 6 " in listing, "-L follows links: %r" % listing)
rc, arc, _ = kcopy(["-o", "--quiet"], input=b"src/sym\n")
rc, listing, _ = run(["cpio", "-itv", "--quiet"], input=arc)
check(listing.startswith(b"lrwxrwxrwx") and listing.endswith(b"src/sym -> a.txt\n"),
      "without -L links stay links: %r" % listing)

# A target directory reached through a symbolic link is trusted; a name
# beginning with "/" goes below it.
os.mkdir("real")
os.symlink("real", "via-link")
rc, _, kerr = kcopy(["-pd", "--quiet", "via-link"], input=b"src/a.txt\n" +
                    os.path.join(work, "src/empty").encode() + b"\n")
check_eq(rc, 0, "pass through a symlinked target (%r)" % kerr)
check(os.path.isfile("real/src/a.txt"), "pass wrote below the linked target")
check(os.path.isfile("real/" + os.path.join(work, "src/empty").lstrip("/")),
      "a name with a leading / goes below the target")
# ... but a symbolic link below it is not followed.
os.makedirs("real2")
os.symlink(os.path.join(work, "outside"), "real2/src")
os.mkdir("outside")
rc, _, kerr = kcopy(["-pd", "--quiet", "real2"], input=b"src/a.txt\n")
check_eq(rc, 1, "pass refuses a symlink below the target (%r)" % kerr)
check(not os.path.exists("outside/a.txt"), "nothing written through the link")

# -v shows the destination as the user named the target.
dst = os.path.join(work, "passv")
os.mkdir(dst)
rc, _, kerr = kcopy(["-pdv", "--quiet", "via-link/"], input=b"src/empty\n")
check_eq(kerr, b"via-link/src/empty\n", "pass -v shows the target as named")

shutil.rmtree(work)
finish()
