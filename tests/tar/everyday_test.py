#!/usr/bin/env python3
# Everyday safety and messages beside GNU tar: no archive named and no tape
# drive, archives to or from a terminal, open failures with the system's
# reason, --full-time, --utc, -R, and options after the
# patterns when listing and extracting.
import os
import pty
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.environ.get("KOVO_TESTS", os.path.dirname(__file__) + "/.."), "lib"))
import ktape_write_testlib as t  # noqa: E402

t.require_peers("tar")
c = t.Checks()
work = t.workdir()
os.chdir(work)

T0 = 1_500_000_000
t.write("d/a", b"a" * 700, mtime=T0 * 10**9)
t.write("d/b", b"b", mtime=(T0 + 59) * 10**9)
t.set_dir_times("d", T0 * 10**9)
t.run(["tar", "--format=ustar", "--sort=name", "-cf", "a.tar", "d"])
NO_TAPE = dict(t.UTF8_ENV)
NO_TAPE.pop("TAPE", None)

c.group = "no archive named"
if not os.path.exists("/dev/tape"):
    for args in [("-c", "d"), ("-t",), ("-x",)]:
        st, _, err = t.ktape(*args, env=NO_TAPE)
        c.equal((st, err), (1, "ktape: No archive given: name it with -f (- for standard input or output) or "
                               "in TAPE; /dev/tape is not a tape device\n"), f"{args[0]} without -f or TAPE")
    c.check(not os.path.exists("/dev/tape"), "no /dev/tape file was made")
st, out, err = t.ktape("-t", env=dict(NO_TAPE, TAPE="a.tar"))
c.equal((st, out, err), (0, b"d/\nd/a\nd/b\n", ""), "TAPE names the archive")


def on_terminal(args, which):
    """Runs ktape with standard input or output on a pseudo-terminal."""
    master, slave = pty.openpty()
    try:
        kw = {"stdin": slave} if which == "in" else {"stdout": slave}
        p = subprocess.run([t.KTAPE, *args], stderr=subprocess.PIPE, timeout=20, env=t.UTF8_ENV,
                           **kw)
        return p.returncode, p.stderr.decode()
    finally:
        os.close(master)
        os.close(slave)


c.group = "terminals"
c.equal(on_terminal(["-cf", "-", "d"], "out"),
        (1, "ktape: Refusing to write archive contents to terminal (missing -f option?)\n"), "-c to a terminal")
c.equal(on_terminal(["-tf", "-"], "in"),
        (1, "ktape: Refusing to read archive contents from terminal (missing -f option?)\n"), "-t from a terminal")
c.equal(on_terminal(["-xf", "-"], "in")[0], 1, "-x from a terminal")
c.equal(on_terminal(["-tf", "a.tar"], "out")[0], 0, "a listing on a terminal is fine")

c.group = "open failures"
st, _, err = t.ktape("-tf", "missing.tar")
c.equal((st, err), (1, "ktape: Error opening archive: Failed to open 'missing.tar': No such file or directory\n"),
        "-t a missing archive")
st, _, err = t.ktape("-cf", "no/dir/x.tar", "d")
c.equal((st, err), (1, "ktape: Failed to open 'no/dir/x.tar': No such file or directory\n"), "-c into a missing directory")

c.group = "listing options beside GNU tar"
env = dict(t.UTF8_ENV, TZ="Asia/Kolkata")
for opts in [("-tvf", "a.tar", "--full-time", "--utc"), ("-tvf", "a.tar", "--full-time"),
             ("-tRf", "a.tar"), ("-tvRf", "a.tar", "--full-time", "--utc")]:
    g = t.run(["tar", *opts], env=env)
    k = t.ktape(*opts, env=env)
    # The columns before the date differ (ktape lists as ls does); the
    # block numbers, dates and names do not.
    def tail(out, verbose):
        lines = out.decode().splitlines()
        if not verbose:
            return lines
        return [l if "Block of NULs" in l else
                " ".join(w for w in (l.split()[:2] if l.startswith("block") else []) + l.split()[-3:]) for l in lines]
    verbose = "v" in opts[0]
    c.equal((k[0], tail(k[1], verbose)), (g[0], tail(g[1], verbose)), f"{' '.join(opts)}: as GNU tar")
st, out, _ = t.ktape("-tvf", "a.tar", "--full-time", "--utc")
c.contains(out.decode(), "2017-07-14 02:40:59 d/b", "--utc --full-time date")

c.group = "options after the patterns"
st, out, err = t.ktape("-tf", "a.tar", "d/a", "-v", "--full-time", "--utc")
c.equal((st, out.decode().split()[-3:], err), (0, ["2017-07-14", "02:40:00", "d/a"], ""), "-t pattern -v")
os.makedirs("x")
st, _, err = t.ktape("-xf", "a.tar", "d/b", "-C", "x", "d/a", "--strip-components=1")
c.equal((st, err, sorted(os.listdir("x"))), (0, "", ["a", "b"]), "-x patterns mixed with -C and options")
g = t.run(["tar", "-tf", "a.tar", "d/b", "-v"])
c.equal(t.ktape("-tf", "a.tar", "d/b", "-v")[0], g[0], "as GNU tar")
st, out, err = t.ktape("-tf", "a.tar", "--", "-v")
c.equal((st, err.splitlines()[0]), (1, "ktape: -v: Not found in archive"), "after -- a pattern")
st, out, err = t.ktape("-cf", "c.tar", "d/a", "-v")
c.equal(st, 1, "creating still takes operands as names only")

c.group = "--index-file"
st, out, err = t.ktape("-cvf", "i.tar", "--sort=name", "--index-file=idx", "d")
c.equal((st, out, err, open("idx").read()), (0, b"", "", "a d\na d/a\na d/b\n"), "-cv names go to the file")
g = t.run(["tar", "-tvf", "a.tar", "--index-file=gidx", "--full-time", "--utc"])
st, out, err = t.ktape("-tvf", "a.tar", "--index-file=idx", "--full-time", "--utc")
c.equal((st, out, [l.split()[-3:] for l in open("idx")]), (g[0], g[1], [l.split()[-3:] for l in open("gidx")]),
        "-tv listing goes to the file, as GNU tar's")
os.makedirs("ix")
os.chmod("ix", 0o555)
st, out, err = t.ktape("-xvf", "a.tar", "--index-file=idx", "-C", "ix")
if os.geteuid() != 0:
    c.check(st == 1 and err.startswith("ktape: d: ") or err.startswith("d: "), f"errors stay on stderr: {err!r}")
c.equal(open("idx").read().splitlines()[0], "x d/", "-xv names go to the file")
os.chmod("ix", 0o755)
st, _, err = t.ktape("-cf", "i.tar", "--index-file=no/dir/idx", "d")
c.equal((st, err), (1, "ktape: Can't open --index-file 'no/dir/idx': No such file or directory\n"), "unwritable")

c.group = "--checkpoint"
t.write("big", os.urandom(300000))
t.run(["tar", "--format=ustar", "-cf", "big.tar", "big"])
os.makedirs("cx")
g = t.run(["tar", "-xf", "../big.tar", "--checkpoint=10"], cwd="cx")
k = t.ktape("-xf", "../big.tar", "--checkpoint=10", cwd="cx")
c.equal((k[0], k[2].replace("ktape:", "tar:")), (g[0], g[2]), "read checkpoints as GNU tar's")
k = t.ktape("-xf", "../big.tar", "--checkpoint-action=dot", cwd="cx")
g = t.run(["tar", "-xf", "../big.tar", "--checkpoint-action=dot"], cwd="cx")
c.equal((k[0], k[2]), (0, "...\n"), "dots")
g = t.run(["tar", "-cf", "g.tar", "--checkpoint=5", "big"])
k = t.ktape("-cf", "k.tar", "--checkpoint=5", "big")
c.equal((k[0], k[2].replace("ktape:", "tar:")), (g[0], g[2]), "write checkpoints as GNU tar's")
for bad in ["--checkpoint=0", "--checkpoint=x", "--checkpoint-action=exec=true"]:
    st, _, err = t.ktape("-cf", "k.tar", bad, "big")
    c.check(st == 1 and bad.split("=")[0] in err, f"{bad} refused: {err!r}")

shutil.rmtree(work)
c.finish()
