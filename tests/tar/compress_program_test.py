#!/usr/bin/env python3
# Compression programs beside GNU tar: --use-compress-program values with
# arguments and quotes (split into words, no shell), --lzip and --lzop
# both ways and found by content when reading, -a with the lzip and lzop
# suffixes and with a suffix ktape has no compression for, and programs
# that cannot be run.
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.environ.get("KOVO_TESTS", os.path.dirname(__file__) + "/.."), "lib"))
import ktape_write_testlib as t  # noqa: E402

t.require_peers("tar", "zstd", "xz", "lzip", "lzop")
c = t.Checks()
work = t.workdir()
os.chdir(work)

t.write("d/a", b"a" * 5000)
t.write("d/sub/b", bytes(range(256)) * 40)
st, out, _ = t.run(["tar", "-tf", "-"], input=t.run(["tar", "-cf", "-", "d"])[1])
want = sorted(out.decode().splitlines())


def gnu_names(archive, *opts):
    st, out, err = t.run(["tar", *opts, "-tf", archive])
    return st, sorted(out.decode().splitlines())


def our_names(archive, *opts):
    st, out, err = t.ktape("-tf", archive, *opts)
    return st, sorted(out.decode().splitlines()), err


def magic(path):
    with open(path, "rb") as f:
        return f.read(9)


LZIP = b"LZIP"
LZOP = b"\x89LZO\0\r\n\x1a\n"

c.group = "--use-compress-program with arguments"
for prog, gnu_opt, head in [("zstd -19 -T0", "--zstd", b"\x28\xb5\x2f\xfd"), ("xz -9e", "--xz", b"\xfd7zXZ"),
                            ("'xz' \"-1\"", "--xz", b"\xfd7zXZ"), ("lzip -9", "--lzip", LZIP)]:
    st, _, err = t.ktape("-cf", "k.bin", f"--use-compress-program={prog}", "d")
    c.equal((st, err, magic("k.bin")[:len(head)]), (0, "", head), f"create through {prog!r}")
    c.equal(gnu_names("k.bin", gnu_opt), (0, want), f"GNU tar {gnu_opt} reads it")
    # GNU tar -I takes the same value (it uses a shell-like split too).
    t.run(["tar", "-cf", "g.bin", "-I", prog, "d"])
    c.equal(our_names("g.bin")[:2], (0, want), f"ktape reads GNU tar -I {prog!r} by content")
st, out, err = t.ktape("-tf", "k.bin", "--use-compress-program", "lzip -d -q")
c.equal((st, sorted(out.decode().splitlines()), err), (0, want, ""), "reading through a command with arguments")

c.group = "no shell"
# $HOME and * are handed to the program as they are; a shell would have
# expanded them.
st, _, err = t.ktape("-cf", "k.bin", "--use-compress-program=zstd -q $HOME", "d")
c.check(st == 1 and not os.path.exists(os.path.expanduser("~") + ".zst"), f"$HOME is not expanded: {err!r}")
st, _, err = t.ktape("-cf", "k.bin", "--use-compress-program=zstd; touch pwned", "d")
c.check(st == 1 and not os.path.exists("pwned"), "';' is no command separator")
st, _, err = t.ktape("-cf", "k.bin", "--use-compress-program=zstd 'x", "d")
c.equal((st, err), (1, "ktape: Can't run 'zstd 'x': a quote is not closed or no program is named\n"),
        "an open quote")
st, _, err = t.ktape("-cf", "k.bin", "--use-compress-program=kovo-no-such-program -9", "d")
c.equal((st, err), (1, "ktape: Can't run 'kovo-no-such-program -9': No such file or directory\n"),
        "a missing program says why")
st, _, err = t.ktape("-cf", "k.bin", f"--use-compress-program={work}", "d")
c.equal((st, err), (1, f"ktape: Can't run '{work}': Permission denied\n"), "a directory is no program")

c.group = "--lzip and --lzop"
for opt, head in [("--lzip", LZIP), ("--lzop", LZOP)]:
    st, _, err = t.ktape("-cf", "k.bin", opt, "d")
    c.equal((st, err, magic("k.bin")[:len(head)]), (0, "", head), f"ktape {opt} creates")
    c.equal(gnu_names("k.bin", opt), (0, want), f"GNU tar {opt} reads ours")
    t.run(["tar", "-cf", "g.bin", opt, "d"])
    c.equal(our_names("g.bin"), (0, want, ""), f"ktape reads GNU tar {opt} without being told")
    c.equal(our_names("g.bin", opt), (0, want, ""), f"ktape {opt} reads GNU tar's")
    os.makedirs("x", exist_ok=True)
    st, _, err = t.ktape("-xf", "../g.bin", cwd="x")
    c.equal((st, err, open("x/d/sub/b", "rb").read()), (0, "", bytes(range(256)) * 40), f"{opt} extracts")
    shutil.rmtree("x")
st, _, err = t.ktape("-cf", "k.bin", "--lzip", "--lzop", "d")
c.equal((st, err), (1, "ktape: Can't specify both --lzop and --lzip\n"), "one compression only")

c.group = "-a"
for name, head in [("a.tar.lz", LZIP), ("a.tar.lzo", LZOP)]:
    st, _, err = t.ktape("-caf", name, "d")
    os.rename(name, "k." + name)
    t.run(["tar", "-caf", name, "d"])
    c.equal((st, err, magic("k." + name)[:len(head)]), (0, "", magic(name)[:len(head)]),
            f"-a {name}: the compression GNU tar picks")
for name in ["a.tar.br", "dir.d/a.tar.foo"]:
    st, _, err = t.ktape("-caf", name, "d")
    c.equal((st, err, os.path.exists(name)), (1, f"ktape: -a: no compression known for the suffix "
                                                 f"'.{name.rsplit('.', 1)[1]}' of '{name}'\n", False),
            f"-a {name} is refused")
st, _, err = t.ktape("-caf", "plain.tar", "d")
c.equal((st, err, magic("plain.tar")[:1]), (0, "", b"d"), "-a with .tar: no compression")
st, _, err = t.ktape("-caf", "a.tar.d.x", "d")
c.equal(st, 0, "-a with .tar. inside the name but not its suffix")

shutil.rmtree(work)
c.finish()
