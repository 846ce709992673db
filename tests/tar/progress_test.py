#!/usr/bin/env python3
# --progress: a status line on standard error when it is a terminal. The
# programs run on a pseudo-terminal; what they write to it is read back and
# checked: lines appear, move forward, end at 100 % when the total is known,
# and the last thing written erases the line. tmux shows the screen left
# behind. Without a terminal nothing extra is printed.
import os
import pty
import re
import select
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.environ.get("KOVO_TESTS", os.path.dirname(__file__) + "/.."), "lib"))
from ktape_testlib import ENV, KTAPE, case, check, check_eq, need, run_cases, tmpdir  # noqa: E402

KCOPY = os.environ.get("KCOPY")
need("tmux")
WORK = tmpdir()
CLEAR = b"\r\x1b[K"


def make_big():
    src = os.path.join(WORK, "src")
    if not os.path.isdir(src):
        os.makedirs(src)
        rnd = open("/dev/urandom", "rb")
        for i in range(6):
            with open(os.path.join(src, "f%d" % i), "wb") as f:
                f.write(rnd.read(3 << 20))
        rnd.close()
        subprocess.run([KTAPE, "-cf", os.path.join(WORK, "big.tar"), "-C", WORK, "src"], check=True)
    return src


def on_pty(args, stdin_chunks=None, cwd=None):
    """Runs args with standard error on a new pseudo-terminal (standard
    output to /dev/null); optionally feeds standard input in slow chunks.
    Returns (status, bytes written to the terminal)."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(args, cwd=cwd or WORK, env=ENV, stdout=subprocess.DEVNULL, stderr=slave,
                            stdin=subprocess.PIPE if stdin_chunks is not None else subprocess.DEVNULL)
    os.close(slave)
    got = b""
    chunks = list(stdin_chunks or [])
    deadline = time.time() + 60
    while time.time() < deadline:
        if chunks:
            proc.stdin.write(chunks.pop(0))
            proc.stdin.flush()
            if not chunks:
                proc.stdin.close()
        r, _, _ = select.select([master], [], [], 0.12)
        if r:
            try:
                data = os.read(master, 65536)
            except OSError:
                break
            if not data:
                break
            got += data
        elif proc.poll() is not None and not chunks:
            # Drain what is left.
            try:
                while select.select([master], [], [], 0.05)[0]:
                    data = os.read(master, 65536)
                    if not data:
                        break
                    got += data
            except OSError:
                pass
            break
    status = proc.wait(timeout=30)
    os.close(master)
    return status, got


def status_lines(out):
    """The status lines drawn, in order."""
    return [s.decode() for s in re.findall(rb"\r([^\r\x1b]+)\x1b\[K", out)]


def percents(lines):
    return [int(m.group(1)) for m in (re.search(r"  (\d+)%", l) for l in lines) if m]


def byte_counts(lines):
    units = {"B": 1, "KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30}
    out = []
    for l in lines:
        m = re.match(r"([\d.]+) (B|KiB|MiB|GiB)", l)
        if m:
            out.append(float(m.group(1)) * units[m.group(2)])
    return out


@case
def extract_from_a_file_ends_at_100_percent_and_erases_the_line():
    make_big()
    dest = os.path.join(WORK, "x1")
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    st, out = on_pty([KTAPE, "--progress", "-xf", "big.tar", "-C", dest])
    check_eq(st, 0, "status")
    lines = status_lines(out)
    check(lines, "no status line in %r" % out[:200])
    p = percents(lines)
    check(p and p[-1] == 100, "last percentage: %r" % lines)
    check_eq(p, sorted(p), "percentages move forward")
    check("18.0 MiB" in lines[-1], "total shown: %r" % lines[-1])
    check(out.endswith(CLEAR), "line not erased at the end: %r" % out[-40:])


@case
def slow_input_moves_forward_with_a_rate_and_no_total():
    make_big()
    data = open(os.path.join(WORK, "big.tar"), "rb").read()
    step = len(data) // 12
    chunks = [data[i:i + step] for i in range(0, len(data), step)]
    dest = os.path.join(WORK, "x2")
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    slow = []
    for c in chunks:
        slow.append(c)
    # on_pty writes one chunk per 0.12 s wait.
    st, out = on_pty([KTAPE, "--progress", "-xf", "-", "-C", dest], stdin_chunks=slow)
    check_eq(st, 0, "status")
    lines = status_lines(out)
    counts = byte_counts(lines)
    check(len(counts) >= 2, "the line should be redrawn as data comes: %r" % lines)
    check_eq(counts, sorted(counts), "byte counts move forward")
    check(counts[-1] > counts[0], "no progress: %r" % lines)
    check(all("%" not in l for l in lines), "no total is known on a pipe: %r" % lines)
    check(any("/s" in l for l in lines), "a rate is shown: %r" % lines)
    check(out.endswith(CLEAR), "line not erased at the end")


@case
def create_compressed_knows_its_total():
    src = make_big()
    st, out = on_pty([KTAPE, "--progress", "-czf", "out.tgz", "src"])
    check_eq(st, 0, "status")
    lines = status_lines(out)
    p = percents(lines)
    check(p and p[-1] == 100, "create ends at 100 %%: %r" % lines)
    check_eq(p, sorted(p), "percentages move forward")
    check(out.endswith(CLEAR), "line not erased at the end")
    del src


@case
def verbose_names_are_not_garbled():
    make_big()
    dest = os.path.join(WORK, "x3")
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    st, out = on_pty([KTAPE, "--progress", "-xvf", "big.tar", "-C", dest])
    check_eq(st, 0, "status")
    # Every name line stands whole on a line of its own: the status line is
    # erased before it is written.
    text = out.replace(b"\r\n", b"\n")
    for i in range(6):
        check(re.search(rb"(^|\n|\x1b\[K)x src/f%d\n" % i, text) is not None,
              "name line %d garbled: %r" % (i, text[:400]))


@case
def kcopy_copy_in_shows_the_line_too():
    check(KCOPY is not None and os.access(KCOPY, os.X_OK), "KCOPY must name kcopy")
    src = make_big()
    names = "\n".join("src/f%d" % i for i in range(6)) + "\n"
    subprocess.run([KCOPY, "-o", "-H", "newc", "-F", "big.cpio"], input=names.encode(), cwd=WORK, check=True,
                   capture_output=True)
    dest = os.path.join(WORK, "x4")
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    st, out = on_pty([KCOPY, "-id", "--progress", "-F", os.path.join(WORK, "big.cpio")], cwd=dest)
    check_eq(st, 0, "status")
    lines = status_lines(out)
    p = percents(lines)
    check(p and p[-1] == 100, "kcopy ends at 100 %%: %r" % lines)
    check(b"blocks" in out, "the block count still follows")
    del src


@case
def no_terminal_no_status_line():
    make_big()
    dest = os.path.join(WORK, "x5")
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    p = subprocess.run([KTAPE, "--progress", "-xf", "big.tar", "-C", dest], cwd=WORK, env=ENV,
                       capture_output=True)
    check_eq((p.returncode, p.stdout, p.stderr), (0, b"", b""), "status and output without a terminal")


@case
def tmux_screen_is_clean_afterwards():
    make_big()
    dest = os.path.join(WORK, "x6")
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    sock = os.path.join(WORK, "tmux.sock")
    done = os.path.join(WORK, "done")
    cmd = "%s --progress -czf %s/screen.tgz -C %s src; touch %s" % (KTAPE, WORK, WORK, done)
    subprocess.run(["tmux", "-S", sock, "new-session", "-d", "-x", "100", "-y", "8", cmd + "; sleep 30"],
                   check=True, env=dict(ENV, TERM="xterm"))
    try:
        deadline = time.time() + 60
        while not os.path.exists(done) and time.time() < deadline:
            time.sleep(0.1)
        check(os.path.exists(done), "ktape did not finish under tmux")
        time.sleep(0.2)
        screen = subprocess.run(["tmux", "-S", sock, "capture-pane", "-p"], capture_output=True,
                                text=True).stdout
        check_eq(screen.strip(), "", "screen after the run")
    finally:
        subprocess.run(["tmux", "-S", sock, "kill-server"], capture_output=True)


run_cases()
