#!/usr/bin/env python3
# ktape -c when the files do not hold still or cannot be read: unreadable
# files and directories, files that vanish, are replaced, grow or shrink
# between the walk and the read, names that are not text in the locale,
# damaged archives to copy, and the SIGUSR1 progress report. Each gets its
# warning and exit status 1 where something was left out or not as its
# header says, and the rest of the archive stays intact for GNU tar.
#
# Changes are made at the moment ktape asks "add 'x' (y/N)?" (-w): the
# entry is made from the file's status by then and the file not yet
# opened, so every race is hit deterministically.
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.environ.get("KOVO_TESTS", os.path.dirname(__file__) + "/.."), "lib"))
import ktape_write_testlib as t  # noqa: E402

t.require_peers("tar", "setpriv")
c = t.Checks()
work = t.workdir()
os.chdir(work)


def fresh_tree():
    shutil.rmtree("d", ignore_errors=True)
    t.write("d/first", b"first\n")
    t.write("d/victim", b"v" * 100_000)
    t.write("d/last", b"last\n")


def gnu_extract(archive):
    out = t.workdir()
    st, _, err = t.run(["tar", "-xf", archive, "-C", out])
    return out, st, t.gnu_tar_complaints(err)


def names(archive="out.tar"):
    return sorted(t.tar_names(archive))


def act_on(target, action):
    """Answers yes to everything; runs action when asked about target."""
    def on_prompt(name, proc):
        if name == target:
            action()
        return True
    return on_prompt


# ---- the file changes between its status and its read ----
c.group = "races"
other = f"{work}/other"


def replace_with_file():
    t.write(other, b"w" * 100_000)
    os.rename(other, "d/victim")


def replace_with_fifo():
    os.unlink("d/victim")
    os.mkfifo("d/victim")


def replace_with_symlink():
    t.write(other, b"w" * 100_000)
    os.unlink("d/victim")
    os.symlink(other, "d/victim")


# action, the warning, whether d/victim is in the archive
CASES = [
    ("vanishes", lambda: os.unlink("d/victim"), "ktape: victim: could not open file: No such file or directory", False),
    ("replaced by another file", replace_with_file, "ktape: victim: File changed while being archived; skipped", False),
    ("replaced by a FIFO", replace_with_fifo, "ktape: victim: File changed while being archived; skipped", False),
    ("replaced by a symbolic link", replace_with_symlink,
     "ktape: victim: could not open file: Too many levels of symbolic links", False),
]
for what, action, warning, kept in CASES:
    fresh_tree()
    st, err = t.ktape_prompted(["-cwf", "out.tar", "d"], work, act_on("d/victim", action))
    c.equal(st, 1, f"{what}: exit status")
    c.contains(err, warning + "\n", f"{what}: warning")
    c.equal(names(), ["d/", "d/first", "d/last"], f"{what}: the rest is archived")
    out, st, complaints = gnu_extract("out.tar")
    c.equal((st, complaints, open(f"{out}/d/last", "rb").read()), (0, [], b"last\n"), f"{what}: GNU tar reads it")
    shutil.rmtree(out)

# Growing and shrinking keep the member at the size its header declared.
for what, action, warning, want in [
    ("grows", lambda: open("d/victim", "ab").write(b"more" * 50_000),
     "ktape: d/victim: Truncated write; file may have grown while being archived.", b"v" * 100_000),
    ("shrinks", lambda: os.truncate("d/victim", 10),
     "ktape: d/victim: File shrank by 99990 bytes; padding with zeros", b"v" * 10 + bytes(99_990)),
]:
    fresh_tree()
    st, err = t.ktape_prompted(["-cwf", "out.tar", "d"], work, act_on("d/victim", action))
    c.equal(st, 1, f"{what}: exit status")
    c.contains(err, warning + "\n", f"{what}: warning")
    out, st, complaints = gnu_extract("out.tar")
    c.equal((st, complaints), (0, []), f"{what}: GNU tar reads the archive")
    c.check(open(f"{out}/d/victim", "rb").read() == want, f"{what}: member holds the declared size")
    c.equal(open(f"{out}/d/last", "rb").read(), b"last\n", f"{what}: the next member is intact")
    shutil.rmtree(out)

# A directory that vanishes before it is entered.
fresh_tree()
t.write("d/sub/inner", b"i")
st, err = t.ktape_prompted(["-cwf", "out.tar", "d"], work, act_on("d/sub", lambda: shutil.rmtree("d/sub")))
c.equal(st, 1, "vanished directory: exit status")
c.contains(err, "ktape: d/sub: Couldn't visit directory: No such file or directory\n", "vanished directory: warning")
c.equal(names(), ["d/", "d/first", "d/last", "d/sub/", "d/victim"], "vanished directory: the rest is archived")

# ---- unreadable files and directories, for an ordinary user ----
c.group = "unreadable"
fresh_tree()
t.write("d/secret", b"s", mode=0o000)
t.write("d/locked/inside", b"x")
os.chmod("d/locked", 0o000)
os.chmod(work, 0o777)
if os.path.exists("out.tar"):
    os.unlink("out.tar")
run_as = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.geteuid() == 0 else []
st, _, err = t.run(run_as + [t.KTAPE, "-cf", f"{work}/out.tar", "d"], cwd=work)
c.equal(st, 1, "exit status")
c.contains(err, "ktape: secret: could not open file: Permission denied\n", "unreadable file")
c.contains(err, "ktape: d/locked: Couldn't visit directory: Permission denied\n", "unreadable directory")
c.equal(names(), ["d/", "d/first", "d/last", "d/locked/", "d/victim"], "the rest is archived")
os.chmod("d/locked", 0o755)

# A named operand that does not exist.
st, _, err = t.ktape("-cf", "out.tar", "d/first", "no-such-file", "d/last")
c.equal(st, 1, "missing operand: exit status")
c.contains(err, "ktape: no-such-file: Cannot stat: No such file or directory\n", "missing operand: warning")
c.equal(names(), ["d/first", "d/last"], "missing operand: the others are archived")

# ---- names that are not text in the locale ----
c.group = "names"
shutil.rmtree("n", ignore_errors=True)
os.makedirs(b"n")
bad = b"n/bad\xffname"
with open(bad, "wb") as f:
    f.write(b"raw bytes\n")
t.write("n/good", b"g")
st, _, err = t.ktape("-cf", "out.tar", "n")
c.equal(st, 0, "a name stored with a warning leaves nothing out")
c.contains(err, "ktape: n/bad\ufffdname: Can't translate pathname 'n/bad\ufffdname' to UTF-8\n"
           .replace("\ufffd", "\\xff"), "the writer's warning")
out, st, complaints = gnu_extract("out.tar")
c.equal((st, complaints), (0, []), "GNU tar reads the archive")
c.check(os.path.exists(os.path.join(out.encode(), bad)), "GNU tar finds the name byte for byte")
shutil.rmtree(out)
# In the C locale UTF-8 names are not text either; ustar keeps bytes as they are.
t.write("n/żółw", b"turtle")
st, _, err = t.ktape("-cf", "out.tar", "--format", "ustar", "n", env=dict(os.environ, LC_ALL="C"))
c.equal((st, err), (0, ""), "ustar stores any bytes without a warning")
out, st, complaints = gnu_extract("out.tar")
c.check(os.path.exists(f"{out}/n/żółw"), "GNU tar finds the UTF-8 name")
shutil.rmtree(out)

# ---- progress report on SIGUSR1 ----
# The question is read with a plain read(), which a signal would cut
# short, so the signal is sent only once ktape's read count shows that the
# copy of the (large) file has begun.
c.group = "SIGUSR1"


def read_count(pid):
    with open(f"/proc/{pid}/io") as f:
        return int(next(l for l in f if l.startswith("rchar:")).split()[1])


def signal_during_copy(proc):
    base = read_count(proc.pid)

    def then():
        while read_count(proc.pid) < base + 65536:
            time.sleep(0.0002)
        proc.send_signal(signal.SIGUSR1)
    return True, then


REPORT = re.compile(r"In: (\d+) files, (\d+) bytes; Out: (\d+) bytes, compression (-?\d+)%\n"
                    r"Current: (.*) \((\d+)/(\d+) bytes\)\n")
BIG = 256 * 1024 * 1024
fresh_tree()
with open("d/big", "wb") as f:
    f.truncate(BIG)
st, err = t.ktape_prompted(["-cwf", "out.tar", "d/first", "d/big"], work,
                           lambda name, p: signal_during_copy(p) if name == "d/big" else True)
m = REPORT.search(err)
c.check(m is not None, f"a report while copying: {err!r}")
if m:
    c.equal((m.group(1), m.group(5), m.group(7)), ("2", "d/big", str(BIG)), "files so far, current entry, its size")
    c.check(0 < int(m.group(6)) <= BIG and int(m.group(6)) % 65536 == 0, f"bytes of it written: {m.group(6)}")
    c.check(int(m.group(2)) >= int(m.group(6)), "bytes in count what is written")
c.equal((st, names()), (0, ["d/big", "d/first"]), "the run goes on and archives everything")

# While copying an archive the report comes before a member's header.
shutil.rmtree("many", ignore_errors=True)
for i in range(3000):
    t.write(f"many/f{i:04}", b"x" * 3000)
subprocess.run(["tar", "-cf", "many.tar", "many"], check=True)
p = subprocess.Popen([t.KTAPE, "-cvf", "out.tar", "@many.tar"], stderr=subprocess.PIPE)
first = p.stderr.readline()           # the handler is installed by now
p.send_signal(signal.SIGUSR1)
rest = p.stderr.read().decode()
c.equal(p.wait(), 0, "@archive: the copy goes on")
m = REPORT.search(rest)
c.check(m is not None, f"@archive: a report: {rest[:300]!r}")
if m:
    c.check(m.group(6) == "0" and int(m.group(1)) >= 1 and m.group(5).startswith("many/"),
            f"@archive: before the member is written: {m.group(0)!r}")
c.equal(len(t.tar_names("out.tar")), 3001, "@archive: every member copied")

shutil.rmtree(work, ignore_errors=True)
c.finish()
