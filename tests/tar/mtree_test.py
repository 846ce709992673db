#!/usr/bin/env python3
# ktape with mtree specifications: --format mtree writes one of a real
# tree, which ktape -tvf lists as the tree; NetBSD's mtree checks the tree
# against it (mtree -f SPEC -p DIR) with every digest, and notices a
# changed file; the digests and cksum equal those of the coreutils tools
# and openssl; NetBSD's own specifications list as archives; and a hostile
# specification extracted with ktape -x reaches nothing outside, not even
# through links it plants itself.
import os
import re
import stat
import sys

sys.path.insert(0, os.path.join(os.environ.get("KOVO_TESTS", os.path.dirname(__file__) + "/.."), "lib"))
from ktape_testlib import (KTAPE, case, check, check_eq, gtar, ktape, need, run, run_cases,  # noqa: E402
                           snapshot, tmpdir)

need("mtree", "md5sum", "sha1sum", "sha256sum", "sha384sum", "sha512sum", "cksum", "openssl")

DIGESTS = ["md5", "rmd160", "sha1", "sha256", "sha384", "sha512"]


def build_tree(root):
    """Files, an empty one, a big one, a directory tree, links of both
    kinds, a FIFO and names that need escaping."""
    os.makedirs(f"{root}/dir/sub")
    files = {
        "file": b"hello, world\n",
        "empty": b"",
        "dir/big": os.urandom(300_000),
        "dir/sub/deep": b"deep\n",
        "sp ace=#\\": b"odd name\n",
        "h\u00e9llo": b"utf-8\n",
    }
    for name, data in files.items():
        with open(f"{root}/{name}", "wb") as f:
            f.write(data)
    os.chmod(f"{root}/file", 0o4755)
    os.chmod(f"{root}/empty", 0o600)
    os.symlink("file", f"{root}/link")
    os.symlink("no where", f"{root}/dir/dangling")
    os.link(f"{root}/file", f"{root}/dir/hard")
    os.mkfifo(f"{root}/fifo")
    os.utime(f"{root}/file", ns=(0, 1_262_304_000_123_456_789))
    return files


def listing(args, cwd):
    st, out, err = ktape(*args, cwd=cwd)
    check(st == 0, "ktape %s: %s" % (" ".join(args), err))
    return out.decode("utf-8", "surrogateescape").splitlines()


def kinds_and_names(lines):
    """(mode string, name) of each -tv line, the name's "link to" or "->"
    part kept. A tar listing marks hard links with "h" and directories with
    a trailing "/", which a specification has no need of."""
    result = []
    for line in lines:
        fields = line.split(None, 8)
        mode = "-" + fields[0][1:] if fields[0].startswith("h") else fields[0]
        result.append((mode, fields[8].rstrip("/")))
    return sorted(result)


def listed(name):
    """A name as ktape -tv prints it in the C locale."""
    out = []
    for b in name.encode():
        out.append("\\\\" if b == 0x5c else chr(b) if 0x20 <= b < 0x7f else "\\%03o" % b)
    return "".join(out)


@case
def spec_of_a_tree_lists_as_the_tree():
    work = tmpdir()
    build_tree(f"{work}/t")
    for operands in (["t"], ["t/dir", "t/file", "t/fifo"]):
        st, spec, err = ktape("-cf", "-", "--format", "mtree", *operands, cwd=work)
        check(st == 0, "ktape -c --format mtree: %s" % err)
        check(spec.startswith(b"#mtree\n"), "no signature: %r" % spec[:40])
        with open(f"{work}/spec", "wb") as f:
            f.write(spec)
        ktape("-cf", "tree.tar", *operands, cwd=work)
        from_spec = kinds_and_names(listing(["-tvf", "spec"], work))
        from_tar = kinds_and_names(listing(["-tvf", "tree.tar"], work))
        check_eq(from_spec, from_tar, "listing of the specification of %s" % operands)


@case
def spec_of_a_tree_copies_into_an_archive():
    # A specification is a list of files: ktape -c @spec archives the files
    # it names with the attributes it gives.
    work = tmpdir()
    files = build_tree(f"{work}/t")
    ktape("-cf", "spec", "--format", "mtree", "t", cwd=work)
    st, _, err = ktape("-cf", "copy.tar", "--format", "pax", "@spec", cwd=work)
    check(st == 0, "ktape -c @spec: %s" % err)
    os.mkdir(f"{work}/out")
    st, _, err = ktape("-xf", "../copy.tar", cwd=f"{work}/out")
    check(st == 0, "ktape -x: %s" % err)
    for name, data in files.items():
        with open(f"{work}/out/t/{name}", "rb") as f:
            check_eq(f.read(), data, "content of %s" % name)
    check_eq(os.readlink(f"{work}/out/t/link"), "file", "symbolic link")
    check(stat.S_ISFIFO(os.lstat(f"{work}/out/t/fifo").st_mode), "FIFO")
    check_eq(os.stat(f"{work}/out/t/file").st_mtime_ns, 1_262_304_000_123_456_789, "mtime")


@case
def netbsd_mtree_accepts_our_specifications():
    work = tmpdir()
    build_tree(f"{work}/t")
    for options in ("", "all", "all,indent", "all,use-set", "use-set,indent,cksum,sha512,!flags"):
        args = ["-cf", f"{work}/spec", "--format", "mtree"]
        if options:
            args += ["--options", "mtree:" + options]
        st, _, err = ktape(*args, ".", cwd=f"{work}/t")
        check(st == 0, "ktape (%s): %s" % (options, err))
        st, out, err = run(["mtree", "-f", f"{work}/spec", "-p", f"{work}/t"])
        check(st == 0 and out == b"", "mtree -f (options %r) found differences (%d):\n%s%s"
              % (options, st, out.decode(errors="replace"), err))
    # The digests are really compared: the same size, another content.
    ktape("-cf", f"{work}/spec", "--format", "mtree", "--options", "mtree:!all,type,sha256", ".",
          cwd=f"{work}/t")
    with open(f"{work}/t/dir/sub/deep", "wb") as f:
        f.write(b"DEEP\n")
    st, out, _ = run(["mtree", "-f", f"{work}/spec", "-p", f"{work}/t"])
    check(st != 0 and b"deep" in out, "mtree -f did not notice the change: %r" % out)


def spec_lines(text):
    """Name and keyword dictionary of each entry line."""
    result = {}
    for line in text.decode().splitlines():
        if not line or line.startswith(("#", "/")):
            continue
        words = line.split()
        result[words[0]] = dict(w.split("=", 1) for w in words[1:] if "=" in w)
    return result


@case
def digests_equal_the_coreutils_tools():
    work = tmpdir()
    files = build_tree(f"{work}/t")
    st, spec, err = ktape("-cf", "-", "--format", "mtree", "--options", "mtree:all", ".", cwd=f"{work}/t")
    check(st == 0, err)
    lines = spec_lines(spec)
    tools = {"md5": ["md5sum"], "sha1": ["sha1sum"], "sha256": ["sha256sum"],
             "sha384": ["sha384sum"], "sha512": ["sha512sum"],
             "rmd160": ["openssl", "dgst", "-ripemd160", "-r"]}
    for name in files:
        quoted = "./" + "".join(c if 0x21 <= ord(c) <= 0x7e and c not in "#=\\" else
                                "".join("\\%03o" % b for b in c.encode()) for c in name)
        check(quoted in lines, "no line for %r in:\n%s" % (quoted, spec.decode()))
        kw = lines[quoted]
        path = f"{work}/t/{name}"
        for d in DIGESTS:
            st, out, err = run(tools[d], input=files[name])
            check(st == 0, "%s: %s" % (tools[d], err))
            check_eq(kw[d + "digest"], out.split()[0].decode(), "%s of %s" % (d, name))
        st, out, _ = run(["cksum"], input=files[name])
        check_eq(kw["cksum"], out.split()[0].decode(), "cksum of %s" % name)
        check_eq(kw["size"], str(len(files[name])), "size of %s" % name)


@case
def netbsd_specifications_list_as_archives():
    work = tmpdir()
    build_tree(f"{work}/t")
    for cmd in (["mtree", "-c", "-p", "t", "-K", "sha256digest,uname,gname"],
                ["sh", "-c", "mtree -c -p t -K uname,gname | mtree -C -K uname,gname"]):
        st, spec, err = run(cmd, cwd=work)
        check(st == 0, "%s: %s" % (cmd, err))
        with open(f"{work}/nb.spec", "wb") as f:
            f.write(spec)
        lines = listing(["-tvf", "../nb.spec"], f"{work}/t")
        names = {}
        for line in lines:
            fields = line.split(None, 8)
            name = re.sub(r" (->|link to) .*$", "", fields[8])
            names[name[2:] if name.startswith("./") else name] = fields
        want = {"."}
        for dirpath, dirnames, filenames in os.walk(f"{work}/t"):
            for n in dirnames + filenames:
                want.add(os.path.relpath(os.path.join(dirpath, n), f"{work}/t"))
        check_eq(sorted(names), sorted(listed(n) for n in want), "names from %s" % cmd[-1])
        for name in want:
            fields = names[listed(name)]
            st = os.lstat(f"{work}/t/{name}")
            mode = stat.filemode(st.st_mode)
            check_eq(fields[0], mode, "mode of %s" % name)
            if stat.S_ISREG(st.st_mode):
                check_eq(fields[4], str(st.st_size), "size of %s" % name)


@case
def listing_a_specification_opens_none_of_its_files():
    # Listing looks at the files a specification names but opens none of
    # them; their data is opened when asked for. With every openat2 (the
    # call that opens a content path beneath the directory) made to fail,
    # -tf lists as before and succeeds, while copying the entries into an
    # archive fails on each file and still carries every entry.
    need("strace")
    work = tmpdir()
    os.makedirs(f"{work}/t/d")
    for name, data in (("a", b"alpha\n"), ("b", b"bravo!\n")):
        with open(f"{work}/t/{name}", "wb") as f:
            f.write(data)
    spec = b"#mtree\na type=file\nb type=file mode=0600\nd type=dir\n..\ngone type=file size=3\n"
    with open(f"{work}/s.mtree", "wb") as f:
        f.write(spec)
    plain = listing(["-tvf", "../s.mtree"], f"{work}/t")
    check_eq([line.split()[4] for line in plain], ["6", "7", str(os.lstat(f"{work}/t/d").st_size), "3"],
             "sizes from the disk and the specification")
    log = f"{work}/trace"
    fail_opens = ["strace", "-f", "-qq", "-o", log, "-e", "trace=openat,openat2", "-e", "inject=openat2:error=EACCES"]
    st, out, err = run(fail_opens + [KTAPE, "-tvf", "../s.mtree"], cwd=f"{work}/t")
    check(st == 0 and err == "", "ktape -tvf with no file openable: %d %s" % (st, err))
    check_eq(out.decode().splitlines(), plain, "listing with no file openable")
    with open(log) as f:
        opened = [line for line in f if re.search(r'"(a|b|d|gone)"', line)]
    check_eq(opened, [], "files opened by the listing")
    st, _, err = run(fail_opens + [KTAPE, "-cf", "../copy.tar", "@../s.mtree"], cwd=f"{work}/t")
    check(st == 1, "copying with no file openable should fail: %d %s" % (st, err))
    check_eq([line for line in err.splitlines() if "Can't open" in line],
             ["ktape: Can't open a: Permission denied", "ktape: Can't open b: Permission denied"], "messages")
    st, out, err = run(["tar", "-tvf", f"{work}/copy.tar"])
    check(st == 0, "GNU tar -tvf of the copy: %s" % err)
    check_eq([line.split()[-1] for line in out.decode().splitlines()], ["a", "b", "d/", "gone"], "entries copied")
    st, _, err = ktape("-cf", "../copy.tar", "@../s.mtree", cwd=f"{work}/t")
    check(st == 0, "copying: %s" % err)
    check_eq(gtar("-xOf", f"{work}/copy.tar", "a", "b"), b"alpha\nbravo!\n", "data read when asked for")


@case
def hostile_specification_extracts_inside():
    work = tmpdir()
    os.makedirs(f"{work}/in")
    with open(f"{work}/secret", "wb") as f:
        f.write(b"outside\n")
    with open(f"{work}/in/data", "wb") as f:
        f.write(b"inside\n")
    spec = (b"#mtree\n"
            b"../escaped type=file mode=0644 content=data\n"
            b"./a/../../escaped2 type=file content=data\n"
            b"copy type=file mode=0644 content=../secret\n"
            b"abs type=file mode=0644 content=" + work.encode() + b"/secret\n"
            b"up type=link link=..\n"
            b"up/escaped3 type=file content=data\n"
            b"good type=file mode=0600 content=data\n")
    with open(f"{work}/hostile.mtree", "wb") as f:
        f.write(spec)
    before = snapshot(work)
    st, _, err = ktape("-xf", "../hostile.mtree", cwd=f"{work}/in")
    after = snapshot(work)
    changed = sorted(p for p in set(before) | set(after)
                     if before.get(p) != after.get(p) and not p.startswith(f"{work}/in"))
    check_eq(changed, [], "paths changed outside the extraction directory")
    check(st == 1, "ktape -x should report the refused entries: %d %s" % (st, err))
    with open(f"{work}/in/good", "rb") as f:
        check_eq(f.read(), b"inside\n", "the sound entry")
    check_eq(stat.S_IMODE(os.stat(f"{work}/in/good").st_mode), 0o600, "mode from the specification")
    for name in ("copy", "abs"):
        p = f"{work}/in/{name}"
        check(not os.path.exists(p) or open(p, "rb").read() == b"", "%s got data from outside" % name)



@case
def content_through_a_planted_link_stays_outside():
    # A link an earlier line plants, at the top or in a directory the
    # specification made, must not bring a later line's data (named by
    # content= or by its own name) from outside the extraction directory,
    # whether that is the current directory or reached with -C.
    work = tmpdir()
    os.makedirs(f"{work}/outside")
    secret = b"outside secret\n"
    for name in ("secret", "own"):
        with open(f"{work}/outside/{name}", "wb") as f:
            f.write(secret)
    spec = (b"#mtree\n"
            b"l type=link link=" + work.encode() + b"/outside\n"
            b"f type=file mode=0644 content=l/secret\n"
            b"d type=dir mode=0755\n"
            b"l type=link link=../../outside\n"
            b"..\n"
            b"x type=file mode=0644 content=d/l/secret\n"
            b"l/own type=file mode=0644\n"
            b"good type=file mode=0644 content=data\n")
    with open(f"{work}/planted.mtree", "wb") as f:
        f.write(spec)
    outside_before = snapshot(f"{work}/outside")
    for how in ("cwd", "-C"):
        target = f"{work}/t{how}"
        os.mkdir(target)
        with open(f"{target}/data", "wb") as f:
            f.write(b"inside\n")
        if how == "cwd":
            st, _, err = ktape("-xf", "../planted.mtree", cwd=target)
        else:
            st, _, err = ktape("-C", target, "-xf", "planted.mtree", cwd=work)
        text = err
        check(st == 1, "%s: ktape -x should fail: %d %s" % (how, st, text))
        for named in ("l/secret", "d/l/secret", "l/own"):
            check("Can't open %s: path goes through a symbolic link" % named in text,
                  "%s: no message for %s in:\n%s" % (how, named, text))
        check(os.path.islink(f"{target}/l") and os.path.islink(f"{target}/d/l"),
              "%s: the links were not planted" % how)
        with open(f"{target}/good", "rb") as f:
            check_eq(f.read(), b"inside\n", "%s: the sound entry" % how)
        for dirpath, _, filenames in os.walk(target):
            for name in filenames:
                with open(os.path.join(dirpath, name), "rb") as f:
                    check(secret not in f.read(), "%s: %s holds the outside file" % (how, name))
    check_eq(snapshot(f"{work}/outside"), outside_before, "the outside directory")

run_cases()
