"""Extraction policies and the creation options beside them, each run with
GNU tar on the same archive and the same tree already on disk: the trees
left behind must be the same (--overwrite, --skip-old-files,
--no-overwrite-dir, --recursive-unlink, --keep-directory-symlink,
--one-top-level, --backup and --suffix, --to-command, --remove-files,
--ignore-failed-read, --warning). Hostile archives show that a link an
archive plants is never followed, renamed through or emptied by a
policy, and bad option values are refused with the option's name."""
import io
import os
import shutil
import sys
import tarfile

sys.path.insert(0, os.path.join(os.environ.get("KOVO_TESTS", os.path.dirname(__file__) + "/.."), "lib"))
from ktape_testlib import (ENV, KTAPE, case, check, check_eq, ktape, need_gnu_tar, run, run_cases, scan_tree,
                           snapshot, tmpdir)

need_gnu_tar()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


def archive(w):
    """d/ (mode 0700), d/f, d/sub/g, t: all with fixed times."""
    src = os.path.join(w, "src")
    write(os.path.join(src, "d", "f"), b"archived f\n")
    write(os.path.join(src, "d", "sub", "g"), b"archived g\n")
    write(os.path.join(src, "t"), b"archived t\n")
    os.chmod(os.path.join(src, "d"), 0o700)
    for p in ("d/f", "d/sub/g", "t", "d/sub", "d"):
        os.utime(os.path.join(src, p), (1600000000, 1600000000))
    path = os.path.join(w, "a.tar")
    run(["tar", "-cf", path, "-C", src, "d", "t"])
    return path


def old_tree(root):
    """What stands on disk before the extraction."""
    write(os.path.join(root, "t"), b"old t\n")
    write(os.path.join(root, "d", "f"), b"old f\n")
    write(os.path.join(root, "d", "extra"), b"not in the archive\n")
    os.chmod(os.path.join(root, "d"), 0o755)
    os.utime(os.path.join(root, "t"), (1500000000, 1500000000))


def both(w, opts, setup=old_tree, kt_opts=None, name="a.tar"):
    """Extracts with GNU tar and with ktape into two copies of the same
    tree; returns (gnu status, ktape status, ktape stderr, gnu root, ktape root)."""
    roots = []
    for who in ("gnu", "kt"):
        r = os.path.join(w, who + "-" + "-".join(o.strip("-").replace("/", "_") for o in opts)[:60])
        shutil.rmtree(r, ignore_errors=True)
        os.makedirs(r)
        setup(r)
        for dirpath, dirnames, filenames in os.walk(r):
            for n in dirnames + filenames:
                os.utime(os.path.join(dirpath, n), (1500000000, 1500000000), follow_symlinks=False)
        roots.append(r)
    gst, _, _ = run(["tar", "-xf", os.path.join(w, name)] + list(opts), cwd=roots[0])
    kst, _, kerr = ktape("-xf", os.path.join(w, name), *(kt_opts if kt_opts is not None else opts),
                         cwd=roots[1])
    return gst, kst, kerr, roots[0], roots[1]


def same_trees(g, k, label):
    want, got = scan_tree(g), scan_tree(k)
    for tree in (want, got):
        for v in tree.values():
            v.pop("blocks", None)
            if v["type"] == "dir":
                v["mtime_ns"] -= v["mtime_ns"] % 1000
            # A time set by the run itself (a directory written into).
            if v["mtime_ns"] > 1700000000 * 10**9:
                v["mtime_ns"] = "recent"
    check_eq(sorted(got), sorted(want), label + ": names")
    for n in want:
        check_eq(got[n], want[n], "%s: %s" % (label, n))


@case
def policies_on_an_existing_tree_match_gnu_tar():
    w = tmpdir()
    archive(w)
    table = [
        ["--overwrite"],
        ["--skip-old-files"],
        ["--no-overwrite-dir"],
        ["--overwrite-dir"],
        ["--recursive-unlink"],
        ["--backup"],
        ["--backup=numbered"],
        ["--backup=existing"],
        ["--backup=simple", "--suffix=.orig"],
        ["--suffix=.bak"],
        ["--backup=none"],
        ["--one-top-level"],
        ["--one-top-level=top"],
        ["--one-top-level=d"],
    ]
    for opts in table:
        gst, kst, kerr, g, k = both(w, opts)
        check_eq((kst, kerr), (gst, ""), "%s: status and messages" % opts)
        same_trees(g, k, " ".join(opts))


@case
def numbered_backups_count_up_from_the_highest():
    w = tmpdir()
    archive(w)

    def setup(r):
        old_tree(r)
        write(os.path.join(r, "t.~1~"), b"one")
        write(os.path.join(r, "t.~7~"), b"seven")
        write(os.path.join(r, "t.~x~"), b"not a number")
    for opts in (["--backup=t"], ["--backup=nil"], ["--backup"]):
        gst, kst, kerr, g, k = both(w, opts, setup)
        check_eq((kst, kerr), (gst, ""), "%s: status" % opts)
        same_trees(g, k, " ".join(opts))
        check_eq(read(os.path.join(k, "t.~8~")), b"old t\n", "%s: t.~8~" % opts)


@case
def a_directory_where_a_file_goes():
    # Without --recursive-unlink GNU tar and ktape both fail on a
    # non-empty directory and keep it; with it the tree goes.
    w = tmpdir()
    archive(w)

    def setup(r):
        write(os.path.join(r, "t", "inner", "x"), b"x")
    gst, kst, kerr, g, k = both(w, [], setup)
    check_eq((gst != 0, kst != 0), (True, True), "a non-empty directory stays")
    check(os.path.isdir(os.path.join(k, "t", "inner")), "directory kept")
    gst, kst, kerr, g, k = both(w, ["--recursive-unlink"], setup)
    check_eq((kst, kerr), (gst, ""), "--recursive-unlink status")
    same_trees(g, k, "--recursive-unlink over a tree")


@case
def keep_directory_symlink_matches_gnu_tar():
    w = tmpdir()
    archive(w)

    def setup(r):
        os.makedirs(os.path.join(r, "real"))
        os.symlink("real", os.path.join(r, "d"))
    for opts in (["--keep-directory-symlink"], []):
        gst, kst, kerr, g, k = both(w, opts, setup)
        check_eq((kst, kerr), (gst, ""), "%s: status" % opts)
        same_trees(g, k, "keep-directory-symlink %s" % opts)
        check_eq((os.path.islink(os.path.join(k, "d")), os.path.exists(os.path.join(k, "real", "f"))),
                 (bool(opts), bool(opts)), "%s: the link stays and is followed" % opts)


def crafted(members):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
        for name, kind, value in members:
            i = tarfile.TarInfo(name)
            i.mtime = 1600000000
            if kind == "l":
                i.type, i.linkname = tarfile.SYMTYPE, value
                t.addfile(i)
            elif kind == "d":
                i.type, i.mode = tarfile.DIRTYPE, 0o755
                t.addfile(i)
            else:
                i.size = len(value)
                t.addfile(i, io.BytesIO(value))
    return buf.getvalue()


@case
def planted_links_are_never_followed_by_a_policy():
    w = tmpdir()
    outside = os.path.join(w, "outside")
    write(os.path.join(outside, "f"), b"precious")
    os.makedirs(os.path.join(outside, "tree", "deep"))
    write(os.path.join(outside, "tree", "deep", "x"), b"keep me")
    hostile = [
        crafted([("x", "l", outside), ("x", "d", b""), ("x/f", "f", b"pwned")]),
        crafted([("x", "l", outside), ("x/f", "f", b"pwned")]),
        crafted([("x", "l", outside), ("x/tree", "f", b"pwned")]),
        crafted([("x", "l", outside), ("x/tree", "d", b"")]),
    ]
    for i, data in enumerate(hostile):
        for opts in (["--keep-directory-symlink"], ["--backup"], ["--recursive-unlink"],
                     ["--keep-directory-symlink", "--backup", "--recursive-unlink"], ["--skip-old-files"],
                     ["--no-overwrite-dir", "--keep-directory-symlink"]):
            before = snapshot(outside)
            t = tmpdir()
            ktape("-xf", "-", *opts, input=data, cwd=t)
            check_eq(snapshot(outside), before, "archive %d %s: nothing outside changed" % (i, opts))


@case
def to_command_gets_the_data_and_the_variables():
    w = tmpdir()
    path = archive(w)
    script = ('printf "%s|%s|%s|%s|%s|%s|%s\\n" "$TAR_FILENAME" "$TAR_REALNAME" "$TAR_SIZE" "$TAR_MODE" '
              '"$TAR_FILETYPE" "$TAR_MTIME" "$TAR_FORMAT"; cat')
    gst, gout, gerr = run(["tar", "-xf", path, "--to-command=" + script], cwd=w)
    kst, kout, kerr = ktape("-xf", path, "--to-command=" + script, cwd=w)
    check_eq((kst, kout, kerr), (gst, gout, gerr), "--to-command output")
    check(not os.path.exists(os.path.join(w, "d", "f")), "nothing extracted")
    # Without shell syntax the command runs without a shell, its words as
    # given: a name from the archive reaches it only in the environment.
    evil = crafted([("$(touch pwned)", "f", b"12345"), ("`touch pwned2`;x", "f", b"1")])
    kst, kout, kerr = ktape("-xf", "-", "--to-command=wc -c", input=evil, cwd=w)
    check_eq((kst, kout, kerr), (0, b"5\n1\n", ""), "wc -c without a shell")
    kst, kout, kerr = ktape("-xf", "-", "--to-command=cat; echo \"$TAR_FILENAME\"", input=evil, cwd=w)
    check_eq(kout, b"12345$(touch pwned)\n1`touch pwned2`;x\n", "names stay data in a shell command")
    check(not os.path.exists(os.path.join(w, "pwned")) and not os.path.exists(os.path.join(w, "pwned2")),
          "no name was run")
    # A failing command, one that does not read, one that cannot start.
    for cmd, want_st in (("false", 2), ("true", 0), ("/nonexistent/prog", 2)):
        gst, _, _ = run(["tar", "-xf", path, "--to-command=" + cmd], cwd=w)
        kst, _, kerr = ktape("-xf", path, "--to-command=" + cmd, cwd=w)
        check_eq((gst, kst != 0), (want_st, want_st != 0), "--to-command=%s status" % cmd)
        if cmd == "false":
            check("Child returned status 1" in kerr, "child status reported: " + kerr)


def make_source(root):
    write(os.path.join(root, "d", "f"), b"f")
    write(os.path.join(root, "d", "sub", "g"), b"g")
    write(os.path.join(root, "t"), b"t")


@case
def remove_files_after_the_archive_is_written():
    w = tmpdir()
    results = []
    for who in ("gnu", "kt"):
        r = os.path.join(w, who)
        make_source(r)
        write(os.path.join(r, "d", "skip.o"), b"excluded")
        args = ["-cf", "../a.tar", "--remove-files", "--exclude=*.o", "d", "t"]
        st, _, err = run(["tar"] + args, cwd=r) if who == "gnu" else ktape(*args, cwd=r)
        results.append((st, sorted(scan_tree(r)), sorted(m.name for m in tarfile.open(os.path.join(r, "../a.tar")))))
        os.remove(os.path.join(w, "a.tar"))
    check_eq(results[1][1], results[0][1], "what is left")
    check_eq(results[1][2], results[0][2], "what was archived")
    check_eq(results[1][1], ["d", "d/skip.o"], "the excluded file and its directory stay")
    # An archive that cannot be written removes nothing.
    r = os.path.join(w, "fail")
    make_source(r)
    st, _, err = ktape("-cf", "/dev/full", "--remove-files", "d", "t", cwd=r)
    check(st != 0, "an archive that cannot be written fails")
    check_eq(sorted(scan_tree(r)), ["d", "d/f", "d/sub", "d/sub/g", "t"], "nothing removed after a failure")
    # Append mode removes too.
    make_source(os.path.join(w, "app"))
    ktape("-cf", os.path.join(w, "b.tar"), "t", cwd=os.path.join(w, "app"))
    st, _, err = ktape("-rf", os.path.join(w, "b.tar"), "--remove-files", "d", cwd=os.path.join(w, "app"))
    check_eq((st, err, sorted(scan_tree(os.path.join(w, "app")))), (0, "", ["t"]), "-r --remove-files")


@case
def ignore_failed_read_and_warnings():
    if os.geteuid() == 0:
        # Root reads every file; a vanished operand fails the read instead.
        unreadable = None
    w = tmpdir()
    make_source(w)
    for opts, want_st in (([], 2), (["--ignore-failed-read"], 0)):
        gst, _, gerr = run(["tar", "-cf", "g.tar"] + opts + ["d", "missing"], cwd=w)
        kst, _, kerr = ktape("-cf", "k.tar", *opts, "d", "missing", cwd=w)
        check_eq((gst, kst != 0), (want_st, want_st != 0), "%s status" % opts)
        check("missing" in kerr, "%s: the failure is still told: %s" % (opts, kerr))
        check_eq(sorted(m.name for m in tarfile.open(os.path.join(w, "k.tar"))),
                 sorted(m.name for m in tarfile.open(os.path.join(w, "g.tar"))), "%s members" % opts)
    kst, _, kerr = ktape("-cf", "k.tar", "--ignore-failed-read", "--warning=no-failed-read", "d", "missing",
                         cwd=w)
    check_eq((kst, kerr), (0, ""), "--warning=no-failed-read hides it")
    for kw in ("all", "none", "no-unknown-keyword", "no-timestamp", "no-file-changed", "no-file-removed",
               "no-ignore-newer", "file-shrank"):
        kst, _, kerr = ktape("-cf", "k.tar", "--warning=" + kw, "d", cwd=w)
        check_eq((kst, kerr), (0, ""), "--warning=" + kw)


@case
def warning_keywords_silence_their_messages():
    """Each keyword beside GNU tar on the situation that makes its warning:
    with the keyword on both tell it, turned off (or with "none") neither
    does, and the run succeeds as GNU tar's does."""
    import socket
    w = tmpdir()
    make_source(w)
    s = socket.socket(socket.AF_UNIX)
    s.bind(os.path.join(w, "d", "sock"))
    s.close()
    write(os.path.join(w, "c", "cache", "CACHEDIR.TAG"), b"Signature: 8a477f597d28d172789f06886806bc55")
    run(["tar", "-cf", os.path.join(w, "old.tar"), "d/f"], cwd=w)
    # (keyword, mode and options, operands, what ktape says, what GNU tar says)
    table = [
        ("ignore-archive", ["-cf", "self.tar"], ["."], "Can't add archive to itself", "file is the archive"),
        ("file-ignored", ["-cf", "s.tar"], ["d"], "cannot archive socket", "socket ignored"),
        ("cachedir", ["-cvf", "/dev/null", "--exclude-caches"], ["c"], "contains a cache directory tag",
         "contains a cache directory tag"),
        ("ignore-newer", ["-xf", "old.tar", "--keep-newer-files"], [], "not older", "is newer or same age"),
        ("existing-file", ["-xvf", "old.tar", "--skip-old-files"], [], "skipping existing file",
         "skipping existing file"),
    ]
    for kw, opts, operands, kneedle, gneedle in table:
        for setting in ("all", "no-" + kw, "none"):
            if kw == "ignore-newer":
                os.utime(os.path.join(w, "d", "f"), (2000000000, 2000000000))
            for who, prog, needle in (("gnu", ["tar"], gneedle), ("k", [KTAPE], kneedle)):
                for leftover in ("self.tar", "s.tar"):
                    if os.path.exists(os.path.join(w, leftover)):
                        os.remove(os.path.join(w, leftover))
                # After -v: GNU tar turns its -v warnings on where -v stands.
                st, _, err = run(prog + opts + ["--warning=" + setting] + operands, cwd=w)
                if setting == "all":
                    check(needle in err, "%s --warning=all tells %s: %r" % (who, kw, err))
                else:
                    check(needle not in err, "%s --warning=%s hides it: %r" % (who, setting, err))
                    check_eq(st, 0, "%s --warning=%s: status" % (who, setting))


@case
def bad_values_name_the_option():
    w = tmpdir()
    table = [
        (["--backup=sometimes"], "--backup"),
        (["--warning=no-such-warning"], "--warning"),
        (["--one-top-level=a/b"], "--one-top-level"),
        (["--suffix=a/b"], "--suffix"),
    ]
    for opts, name in table:
        st, _, err = ktape("-xf", "x.tar", *opts, cwd=w)
        check(st == 1 and name in err, "%s: %d %s" % (opts, st, err))
    st, _, err = ktape("-xf", "-", "--one-top-level", input=b"", cwd=w)
    check(st == 1 and "--one-top-level=DIR" in err, "no name to deduce: " + err)
    st, _, err = ktape("-cf", "x.tar", "--to-command=cat", "x", cwd=w)
    check(st == 1 and "--to-command" in err, "--to-command needs -x: " + err)


run_cases()
