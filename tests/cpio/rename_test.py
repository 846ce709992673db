"""kcopy -r asks on the controlling terminal for each name: a new name
renames, "." keeps the name, an empty answer (or end of input) skips. The
program runs on a real pseudo-terminal while its standard input carries the
archive or the list of names."""

import os
import pty
import select
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kcopytest import *  # noqa: E402,F401,F403

work = tmpdir()
os.chdir(work)


def run_on_tty(args, stdin_path, answers, cwd):
    """Runs kcopy with a pseudo-terminal as its controlling terminal and
    stdin_path as its standard input. Each time a prompt ending in "? "
    appears, the next answer is typed; once the answers run out, every
    further prompt gets an end of input (^D). Returns (status, transcript)."""
    pid, master = pty.fork()
    if pid == 0:
        try:
            os.chdir(cwd)
            fd = os.open(stdin_path, os.O_RDONLY)
            os.dup2(fd, 0)
            os.execve(KCOPY, [KCOPY] + args, ENV)
        finally:
            os._exit(127)
    transcript = b""
    pending = list(answers)
    deadline = time.time() + 60
    prompts_seen = 0
    while time.time() < deadline:
        r, _, _ = select.select([master], [], [], 1.0)
        if not r:
            continue
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        transcript += chunk
        while transcript.count(b"? ") > prompts_seen:
            prompts_seen += 1
            os.write(master, pending.pop(0) if pending else b"\x04")
    else:
        os.kill(pid, 9)
        check(False, "kcopy %r did not finish: %r" % (args, transcript))
    _, status = os.waitpid(pid, 0)
    os.close(master)
    return os.waitstatus_to_exitcode(status), transcript


for n in ("one", "two", "three", "four"):
    with open(n, "w") as f:
        f.write(n)
_, arc, _ = kcopy(["-o", "--quiet"], input=b"one\ntwo\nthree\nfour\n")
with open("arc.cpio", "wb") as f:
    f.write(arc)

# Copy-in: rename one, keep two, skip three (empty line), then skip four
# with a line of blanks.
out = os.path.join(work, "in")
os.mkdir(out)
rc, tr = run_on_tty(["-ir", "--quiet"], os.path.join(work, "arc.cpio"),
                    [b"renamed\n", b".\n", b"\n", b" \t\n"], out)
check_eq(rc, 0, "kcopy -ir status (%r)" % tr)
for name in ("one", "two", "three", "four"):
    check(b"%s (Enter/./(new name))? " % name.encode() in tr, "prompt for %s: %r" % (name, tr))
check_eq(sorted(os.listdir(out)), ["renamed", "two"], "copy-in -r result")
check_eq(open(os.path.join(out, "renamed")).read(), "one", "renamed member's data")

# Leading blanks before a new name are dropped; end of input skips the rest.
out = os.path.join(work, "in2")
os.mkdir(out)
rc, tr = run_on_tty(["-ir", "--quiet"], os.path.join(work, "arc.cpio"),
                    [b"  spaced-out\n"], out)
check_eq(sorted(os.listdir(out)), ["spaced-out"], "blanks dropped, end of input skips: %r" % tr)

# -v prints the new name.
out = os.path.join(work, "in3")
os.mkdir(out)
rc, tr = run_on_tty(["-irv", "--quiet"], os.path.join(work, "arc.cpio"),
                    [b"x1\n", b"\n", b"\n", b"\n"], out)
check(b"x1\r\n" in tr, "-v shows the new name: %r" % tr)

# Copy-out: the answer becomes the name in the archive.
with open("names", "w") as f:
    f.write("one\ntwo\n")
out = os.path.join(work, "out")
os.mkdir(out)
pid_args = ["-or", "-F", os.path.join(out, "r.cpio"), "--quiet"]
rc, tr = run_on_tty(pid_args, os.path.join(work, "names"), [b"uno\n", b"\n"], work)
check_eq(rc, 0, "kcopy -or status (%r)" % tr)
rc, listing, _ = kcopy(["-it", "--quiet", "-I", os.path.join(out, "r.cpio")])
check_eq(listing, b"uno\n", "copy-out -r names")

# Pass: the prompt shows the destination; "." keeps it, a new one moves it.
dst = os.path.join(work, "dst")
os.mkdir(dst)
rc, tr = run_on_tty(["-pr", "--quiet", "dst"], os.path.join(work, "names"),
                    [b".\n", b"dst/deux\n"], work)
check(b"dst/one (Enter/./(new name))? " in tr, "pass prompt shows the destination: %r" % tr)
check_eq(sorted(os.listdir(dst)), ["deux", "one"], "pass -r result")

import shutil  # noqa: E402

os.chdir("/")
shutil.rmtree(work)
finish()
