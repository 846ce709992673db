#!/usr/bin/env python3
# ktape -r and -u on archives GNU tar and ktape made: the new members land
# after the old ones, in place of the end marker, and GNU tar lists and
# extracts the result. Update mode adds only what is newer than its copy in
# the archive. Archives that cannot be appended to are refused and left as
# they were.
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.environ.get("KOVO_TESTS", os.path.dirname(__file__) + "/.."), "lib"))
import ktape_write_testlib as t  # noqa: E402

t.require_peers("tar", "gzip")
c = t.Checks()
work = t.workdir()
os.chdir(work)
os.umask(0o022)

SEC = 10**9
T0 = 1_500_000_000


def tree():
    shutil.rmtree("d", ignore_errors=True)
    for i, name in enumerate(["a", "b", "c"]):
        t.write(f"d/{name}", f"{name} data\n".encode(), mtime=(T0 + i) * SEC + 250_000_000)
    t.write("new1", b"new one\n", mtime=T0 * SEC)
    t.write("new2", b"new two\n" * 1000, mtime=T0 * SEC)
    t.set_dir_times("d", T0 * SEC)


def unchanged(path, before, what):
    c.equal(open(path, "rb").read() == before, True, f"{what}: the archive is left as it was")


def extract_ok(archive, what):
    out = t.workdir()
    st, _, err = t.run(["tar", "-xf", archive, "-C", out])
    c.equal((st, t.gnu_tar_complaints(err)), (0, []), f"{what}: GNU tar extracts")
    ok = os.path.exists(f"{out}/new2") and open(f"{out}/new2", "rb").read() == b"new two\n" * 1000
    c.check(ok, f"{what}: appended data intact")
    shutil.rmtree(out)


tree()

# ---- append onto archives of every tar variant ----
c.group = "-r"
for fmt in ["gnu", "ustar", "posix", "v7"]:
    subprocess.run(["tar", "-cf", "g.tar", f"--format={fmt}", "d"], check=True)
    old = t.tar_names("g.tar")
    st, _, err = t.ktape("-rf", "g.tar", "new1", "new2")
    c.equal((st, err), (0, ""), f"{fmt}: status")
    c.equal(t.tar_names("g.tar"), old + ["new1", "new2"], f"{fmt}: members in order")
    extract_ok("g.tar", fmt)

# Our own archives, padded to a whole block or not, and several appends.
for opts in [[], ["-b", "20"]]:
    st, _, _ = t.ktape("-cf", "k.tar", *opts, "d/a")
    t.ktape("-rf", "k.tar", "new1")
    st, _, err = t.ktape("-rf", "k.tar", "new2")
    c.equal((st, t.tar_names("k.tar")), (0, ["d/a", "new1", "new2"]), f"ktape archive {opts}: two appends")
    extract_ok("k.tar", f"ktape archive {opts}")

for name, content in [("missing.tar", None), ("empty.tar", b""), ("zeros.tar", bytes(10240))]:
    if content is not None:
        t.write(name, content)
    st, _, err = t.ktape("-rf", name, "new1", "new2")
    c.equal((st, err, t.tar_names(name)), (0, "", ["new1", "new2"]), f"{name}: written from its start")
    extract_ok(name, name)
c.equal(os.stat("missing.tar").st_mode & 0o777, 0o644, "a new archive gets mode 0666 less the umask")

# --format must be another tar variant.
subprocess.run(["tar", "-cf", "g.tar", "--format=gnu", "d"], check=True)
st, _, err = t.ktape("-rf", "g.tar", "--format", "pax", "new1")
c.equal((st, t.tar_names("g.tar")[-1]), (0, "new1"), "--format pax onto a GNU archive")
before = open("g.tar", "rb").read()
st, _, err = t.ktape("-rf", "g.tar", "--format", "cpio", "new1")
c.equal((st, err), (1, "ktape: Format cpio is incompatible with the archive g.tar.\n"), "--format cpio")
unchanged("g.tar", before, "--format cpio")

# ---- what cannot be appended to ----
c.group = "-r refusals"
subprocess.run(["tar", "-czf", "g.tgz", "d"], check=True)
before = open("g.tgz", "rb").read()
st, _, err = t.ktape("-rf", "g.tgz", "new1")
c.equal(st, 1, "a gzip archive is refused")
if t.ktape("-tf", "g.tgz")[0] == 0:
    c.equal(err, "ktape: Cannot append to compressed archive.\n", "its message")
unchanged("g.tgz", before, "gzip archive")

subprocess.run(["tar", "-cf", "g.tar", "--format=ustar", "d"], check=True)
full = open("g.tar", "rb").read()
# Cut inside the data of d/b: the end marker is missing.
t.write("cut.tar", full[:512 * 5 + 3])
st, _, err = t.ktape("-rf", "cut.tar", "new1")
c.equal(st, 1, "a truncated archive is refused")
c.contains(err, "Can't read archive cut.tar", "its message")
unchanged("cut.tar", full[:512 * 5 + 3], "truncated archive")
t.write("text.tar", b"this is not an archive at all\n" * 40)
st, _, err = t.ktape("-rf", "text.tar", "new1")
c.equal(st, 1, "a file that is no archive is refused")
unchanged("text.tar", b"this is not an archive at all\n" * 40, "not an archive")

# A damaged header in the middle is passed over; the members after it and
# the damaged one's bytes are kept, and the new member goes after the end.
st, _, _ = t.ktape("-cf", "dmg.tar", "--format", "ustar", "d/a", "d/b", "d/c")
data = bytearray(open("dmg.tar", "rb").read())
data[1024 + 148] ^= 0x01   # d/b's checksum field
t.write("dmg.tar", bytes(data))
st, _, err = t.ktape("-rf", "dmg.tar", "new1")
after = open("dmg.tar", "rb").read()
c.equal(after[:512 * 6], bytes(data[:512 * 6]), "members before the end marker are kept byte for byte")
c.check(b"new one" in after[512 * 6:], "the new member follows them")

# A member that reads with a warning (a pax name that is no text in the C
# locale) does not end the scan either.
t.write("wu/żółw", b"1")
t.write("wu/z2", b"2")
subprocess.run(["tar", "-cf", "w.tar", "--format=pax", "wu/żółw", "wu/z2"], check=True)
st, _, err = t.ktape("-rf", "w.tar", "new1", env=dict(os.environ, LC_ALL="C"))
c.equal((st, err), (0, ""), "a member read with a warning: status")
c.equal(t.tar_names("w.tar"), ["wu/żółw", "wu/z2", "new1"], "a member read with a warning: nothing lost")

usage_cases = [
    (["-rf", "-", "new1"], "ktape: Cannot append to stdout.\n"),
    (["-rf", "g.tar", "--use-compress-program", "gzip", "new1"], "ktape: Cannot append to g.tar with compression\n"),
    (["-rf", "d", "new1"], "ktape: Cannot append to d: not a regular file.\n"),
    (["-rf", "g.tar"], "ktape: no files or directories specified\n"),
    (["-uf", "nonexistent.tar", "new1"], "ktape: Cannot open nonexistent.tar: No such file or directory\n"),
]
for args, want in usage_cases:
    st, _, err = t.ktape(*args)
    c.equal((st, err), (1, want), f"{args}")
c.check(not os.path.exists("nonexistent.tar"), "-u does not create the archive")

# ---- update ----
c.group = "-u"
for what, create in [("ktape archive", [t.KTAPE, "-cf", "u.tar", "d"]),
                     ("GNU tar archive", ["tar", "-cf", "u.tar", "--format=gnu", "d"])]:
    tree()
    subprocess.run(create, check=True)
    old = t.tar_names("u.tar")
    st, _, err = t.ktape("-uf", "u.tar", "d")
    c.equal((st, err, t.tar_names("u.tar")), (0, "", old),
            f"{what}: nothing newer, nothing added (members keep whole seconds only)")
    t.write("d/b", b"b changed\n", mtime=(T0 + 60) * SEC)
    os.utime("d/c", ns=((T0 + 2) * SEC, (T0 + 2) * SEC))   # the same second, fraction gone
    os.utime("d", ns=(T0 * SEC, T0 * SEC))
    st, _, err = t.ktape("-uf", "u.tar", "d", "new1")
    c.equal((st, err), (0, ""), f"{what}: status")
    c.equal(t.tar_names("u.tar"), old + ["d/b", "new1"],
            f"{what}: the touched file and the new one are added, inside an unchanged directory")
    out = t.workdir()
    subprocess.run(["tar", "-xf", "u.tar", "-C", out], check=True)
    c.equal(open(f"{out}/d/b", "rb").read(), b"b changed\n", f"{what}: the later copy wins")
    shutil.rmtree(out)
    st, _, _ = t.ktape("-uf", "u.tar", "d", "new1")
    c.equal(len(t.tar_names("u.tar")), 6, f"{what}: a second update adds nothing")

# pax members keep nanoseconds, and so does the comparison.
tree()
t.ktape("-cf", "p.tar", "--format", "pax", "d")
os.utime("d/a", ns=(T0 * SEC + 250_000_001, T0 * SEC + 250_000_001))
st, _, _ = t.ktape("-uf", "p.tar", "d/a", "d/b")
c.equal(t.tar_names("p.tar")[-1:], ["d/a"], "pax: one nanosecond later is newer")
c.equal(len(t.tar_names("p.tar")), 5, "pax: only that file is added")

end_marker = os.path.getsize("p.tar") - 1024   # ktape leaves a file's last block unpadded
st, _, _ = t.ktape("-uf", "p.tar", "-b", "20", "new1")
c.equal((os.path.getsize("p.tar") - end_marker) % 10240, 0, "-u with -b 20 writes whole blocks")
c.equal(t.tar_names("p.tar")[-1], "new1", "and appends")

shutil.rmtree(work, ignore_errors=True)
c.finish()
