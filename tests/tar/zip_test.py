"""ktape and zip: archives made by Info-ZIP zip (deflated, stored, with
symbolic links, streamed to a pipe so that they carry data descriptors,
Zip64 streams), by 7-Zip and by Python's zipfile are listed and extracted
with the names, sizes, contents and times the peers report; ktape's own zip
output passes `unzip -t`, extracts with unzip and 7z to the source tree, is
read by zipfile and by ktape itself; hostile zips (dot-dot, absolute names,
symbolic links, truncation, a bad CRC, encryption) fail cleanly and write
nothing outside the target.

The one-pass reader does not see the central directory, so every file
comes out as a regular file with mode 0644 and every directory with 0755:
the source trees here use those modes, and a symbolic link from a peer
arrives as a small file holding its target.
"""
import io
import os
import stat
import subprocess
import sys
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from ktape_testlib import ENV, case, check, check_eq, ktape, need, run, run_cases, scan_tree, tmpdir

need("zip", "unzip", "7z")

MTIME = 1700000000  # 2023-11-14 22:13:20 UTC, an even second


def make_tree(root, links=False):
    """A small tree: text, binary, empty and larger files in nested
    directories, all 0644/0755 with one mtime."""
    files = {
        "a.txt": b"hello zip\n",
        "empty": b"",
        "d/bin.dat": bytes(range(256)) * 40,
        "d/e/big.txt": b"".join(b"line %d of a longer file\n" % i for i in range(20000)),
        "d/e/space name.txt": b"spaces\n",
    }
    for rel, data in files.items():
        p = os.path.join(root, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
    if links:
        os.symlink("a.txt", os.path.join(root, "link"))
    for dirpath, dirnames, filenames in os.walk(root):
        for n in filenames:
            p = os.path.join(dirpath, n)
            if not os.path.islink(p):
                os.chmod(p, 0o644)
                os.utime(p, (MTIME, MTIME))
        for n in dirnames:
            os.chmod(os.path.join(dirpath, n), 0o755)
    for dirpath, dirnames, filenames in sorted(os.walk(root), reverse=True):
        os.utime(dirpath, (MTIME, MTIME))
    return files


def tree_view(root, times=True):
    """name -> (type, mode, data, mtime) of everything under root."""
    out = {}
    for rel, info in scan_tree(root).items():
        out[rel] = (info["type"], info["mode"], info.get("data"),
                    info["mtime_ns"] // 10**9 if times and info["type"] == "file" else None)
    return out


def zipfile_view(path):
    """What Python's zipfile reports: name -> (size, data)."""
    out = {}
    with zipfile.ZipFile(path) as z:
        check_eq(z.testzip(), None, "zipfile testzip")
        for i in z.infolist():
            out[i.filename] = (i.file_size, z.read(i.filename))
    return out


def listing_names(out):
    return [l.split(None, 8)[8] for l in out.decode().splitlines()]


def peer_archives(w, src):
    """(name, zip path, has exact times) for every peer layout."""
    made = []

    def sh(name, cmd, exact=True):
        path = os.path.join(w, name + ".zip")
        st, out, err = run(["sh", "-c", cmd % {"out": path}], cwd=src)
        check(st == 0, "%s: %s" % (cmd, err))
        made.append((name, path, exact))

    sh("infozip-deflate", "zip -qr %(out)s .")
    sh("infozip-stored", "zip -qr0 %(out)s .")
    sh("infozip-stream", "zip -qr - . | cat > %(out)s")
    sh("infozip-stream-zip64", "zip -qr -fz - . | cat > %(out)s")
    # 7-Zip and zipfile keep DOS times (two-second steps, local time).
    sh("7z", "7z a -tzip -bd %(out)s . > /dev/null", exact=False)
    path = os.path.join(w, "python.zip")
    with zipfile.ZipFile(path, "w") as z:
        for dirpath, dirnames, filenames in sorted(os.walk(src)):
            for n in sorted(dirnames + filenames):
                full = os.path.join(dirpath, n)
                rel = os.path.relpath(full, src)
                z.write(full, rel, compress_type=zipfile.ZIP_DEFLATED if n.endswith(".txt")
                        else zipfile.ZIP_STORED)
    made.append(("python", path, False))
    return made


@case
def peers_archives_list_and_extract():
    w = tmpdir()
    src = os.path.join(w, "src")
    os.mkdir(src)
    make_tree(src)
    want = tree_view(src)
    for name, path, exact in peer_archives(w, src):
        # Listing: the stored names, in order, with the sizes zipfile reports.
        st, out, err = ktape("-tvf", path)
        check_eq((st, err), (0, ""), name + ": list")
        if name == "infozip-stream-zip64":
            # Info-ZIP's own unzip and zipfile reject the central directory
            # zip writes to a pipe with -fz; the local records are sound and
            # the extraction below is compared with the source tree.
            peer = {}
        else:
            peer = zipfile_view(path)
            with zipfile.ZipFile(path) as z:
                check_eq(listing_names(out), [i.filename for i in z.infolist()], name + ": names")
            for line in out.decode().splitlines():
                fields = line.split(None, 8)
                check_eq(int(fields[4]), peer[fields[8]][0], name + ": size of " + fields[8])
        # Extraction, from the file and from standard input.
        for how in ("file", "stdin"):
            t = os.path.join(w, "x-%s-%s" % (name, how))
            os.mkdir(t)
            if how == "file":
                st, out, err = ktape("-xf", path, "-C", t)
            else:
                with open(path, "rb") as f:
                    st, out, err = ktape("-xf", "-", "-C", t, input=f.read())
            check_eq((st, err), (0, ""), "%s: extract from %s" % (name, how))
            got = tree_view(t)
            if not exact:
                # DOS times: compare within their two-second step.
                for k in got:
                    if got[k][3] is not None:
                        check(abs(got[k][3] - MTIME) <= 2, "%s: mtime of %s" % (name, k))
                got = {k: v[:3] + ((MTIME,) if v[3] is not None else (None,)) for k, v in got.items()}
            check_eq(got, want, "%s: extracted tree (%s)" % (name, how))
            for rel, (size, data) in peer.items():
                if not rel.endswith("/"):
                    check_eq(got[rel.rstrip("/")][2], data, name + ": data of " + rel)


@case
def symlinks_from_infozip_are_links_from_a_file_and_files_from_a_pipe():
    # The central directory says what a link is; one pass over the local
    # headers cannot know it and gives the target as the file's data.
    w = tmpdir()
    src = os.path.join(w, "src")
    os.mkdir(src)
    make_tree(src, links=True)
    path = os.path.join(w, "l.zip")
    st, out, err = run(["zip", "-qry", path, "."], cwd=src)
    check(st == 0, err)
    t = os.path.join(w, "t")
    os.mkdir(t)
    st, out, err = ktape("-xf", path, "-C", t)
    check_eq((st, err), (0, ""), "extract")
    check(os.path.islink(os.path.join(t, "link")), "a symbolic link is made")
    check_eq(os.readlink(os.path.join(t, "link")), "a.txt", "the link's target")
    st, out, err = ktape("-tvf", path)
    check("link -> a.txt" in out.decode(), "listed as a link: %r" % out)
    p = os.path.join(w, "p")
    os.mkdir(p)
    with open(path, "rb") as f:
        st, out, err = ktape("-xf", "-", "-C", p, input=f.read())
    check_eq((st, err), (0, ""), "extract from a pipe")
    check(not os.path.islink(os.path.join(p, "link")), "no symbolic link is made from a pipe")
    with open(os.path.join(p, "link"), "rb") as f:
        check_eq(f.read(), b"a.txt", "the link's target as data")


def ktape_zip(w, src, *opts):
    path = os.path.join(w, "k%d.zip" % len(os.listdir(w)))
    st, out, err = ktape("-cf", path, "--format", "zip", *opts, "-C", src, ".")
    check_eq((st, err), (0, ""), "ktape -cf --format zip")
    return path


@case
def our_archives_read_by_peers():
    w = tmpdir()
    src = os.path.join(w, "src")
    os.mkdir(src)
    files = make_tree(src)
    want = tree_view(src)
    for opts in ([], ["--options", "zip:compression=store"]):
        path = ktape_zip(w, src, *opts)
        st, out, err = run(["unzip", "-t", path])
        check(st == 0 and b"No errors detected" in out, "unzip -t: %s %s" % (out, err))
        for tool, cmd in (("unzip", ["unzip", "-q", path, "-d"]), ("7z", ["7z", "x", "-bd", path, "-o"])):
            t = os.path.join(w, "by-%s-%d" % (tool, len(os.listdir(w))))
            st, out, err = run(cmd[:-1] + [cmd[-1] + t] if tool == "7z" else cmd + [t])
            check(st == 0, "%s: %s" % (tool, err))
            got = tree_view(t, times=tool == "unzip")
            check_eq(got, tree_view(src, times=tool == "unzip") if tool != "unzip" else want,
                     "%s extracts the source tree %s" % (tool, opts))
        peer = zipfile_view(path)
        for rel, data in files.items():
            check_eq(peer["./" + rel], (len(data), data), "zipfile reads " + rel)
        with zipfile.ZipFile(path) as z:
            i = z.getinfo("./a.txt")
            check_eq(i.compress_type, zipfile.ZIP_STORED if opts else zipfile.ZIP_DEFLATED, "method")
            check_eq(stat.S_IMODE(i.external_attr >> 16), 0o644, "mode in the central directory")
        # Our own reader, from a pipe.
        t = os.path.join(w, "ours-%d" % len(os.listdir(w)))
        os.mkdir(t)
        with open(path, "rb") as f:
            st, out, err = ktape("-xf", "-", "-C", t, input=f.read())
        check_eq((st, err), (0, ""), "ktape reads its zip back")
        check_eq(tree_view(t), want, "round trip")


@case
def written_to_standard_output_with_links_and_modes():
    """Links are stored as zip -y stores them and modes go in the central
    directory: unzip and 7z make the link and the executable again."""
    w = tmpdir()
    src = os.path.join(w, "src")
    os.mkdir(src)
    make_tree(src, links=True)
    os.chmod(os.path.join(src, "d", "bin.dat"), 0o751)
    st, out, err = ktape("-cf", "-", "--format", "zip", "-C", src, ".")
    check_eq((st, err), (0, ""), "ktape -cf - --format zip")
    path = os.path.join(w, "o.zip")
    with open(path, "wb") as f:
        f.write(out)
    with zipfile.ZipFile(path) as z:
        check_eq(z.testzip(), None, "zipfile testzip")
        link = z.getinfo("./link")
        check(stat.S_ISLNK(link.external_attr >> 16), "S_IFLNK: %o" % (link.external_attr >> 16))
        check_eq(z.read(link), b"a.txt", "the link's data is its target")
        check_eq(z.getinfo("./d/bin.dat").external_attr >> 16, 0o100751, "mode")
        check_eq(z.getinfo("./d/").external_attr >> 16, 0o40755, "directory mode")
    for tool, cmd in (("unzip", ["unzip", "-q", path, "-d"]), ("7z", ["7z", "x", "-bd", path, "-o"])):
        t = os.path.join(w, "by-" + tool)
        st, o, e = run(cmd[:-1] + [cmd[-1] + t] if tool == "7z" else cmd + [t])
        check(st == 0, "%s: %s" % (tool, e))
        check_eq(os.readlink(os.path.join(t, "link")), "a.txt", tool + " makes the link")
        check_eq(stat.S_IMODE(os.stat(os.path.join(t, "d", "bin.dat")).st_mode), 0o751, tool + " keeps the mode")


@case
def every_method_and_the_comment_read_by_peers():
    """zip:compression= each method (with a level), zip:comment: 7-Zip tests
    and extracts them all, unzip the ones it knows, zipfile bzip2 and LZMA."""
    w = tmpdir()
    src = os.path.join(w, "src")
    os.mkdir(src)
    files = make_tree(src)
    # Names outside ASCII go in UTF-8 with flag bit 11.
    with open(os.path.join(src, "gr\u00fc\u00dfe.txt".encode().decode("unicode_escape")), "wb") as f:
        f.write(b"hallo\n")
    files["gr\u00fc\u00dfe.txt".encode().decode("unicode_escape")] = b"hallo\n"
    for method, level, number in (("store", "0", 0), ("deflate", "9", 8), ("bzip2", "1", 12), ("lzma", "1", 14),
                                  ("zstd", "19", 93), ("xz", "0", 95)):
        opts = "zip:compression=%s,zip:compression-level=%s,zip:comment=kovo-%s" % (method, level, method)
        path = ktape_zip(w, src, "--options", opts)
        st, out, err = run(["7z", "t", "-bd", path])
        check(st == 0 and b"Everything is Ok" in out, "%s: 7z t: %s %s" % (method, out, err))
        t = os.path.join(w, "7z-" + method)
        st, out, err = run(["7z", "x", "-bd", path, "-o" + t])
        check(st == 0, "%s: 7z x: %s" % (method, err))
        check_eq(tree_view(t, times=False), tree_view(src, times=False), method + ": 7z extracts the tree")
        if method in ("store", "deflate", "bzip2"):
            st, out, err = run(["unzip", "-t", path])
            check(st == 0 and b"No errors detected" in out, "%s: unzip -t: %s %s" % (method, out, err))
            st, out, err = run(["unzip", "-z", path])
            check(b"kovo-" + method.encode() in out, "%s: unzip -z: %s" % (method, out))
        with zipfile.ZipFile(path) as z:
            check_eq(z.comment, b"kovo-" + method.encode(), method + ": comment")
            big = z.getinfo("./d/e/big.txt")
            check_eq(big.compress_type, number, method + ": method number")
            for i in z.infolist():
                name = i.filename[2:]
                check_eq(bool(i.flag_bits & 0x800), any(ord(c) > 127 for c in name), name + ": UTF-8 flag")
                if method not in ("zstd", "xz") and name in files:
                    check_eq(z.read(i), files[name], "%s: zipfile reads %s" % (method, name))
    st, out, err = ktape("-cf", os.path.join(w, "bad.zip"), "--format", "zip", "--options",
                         "zip:compression=bzip2,zip:compression-level=0", "-C", src, ".")
    check(st != 0 and "zip:compression-level=0 is out of range for bzip2 (1 to 9)" in err, err)


@case
def hard_links_are_written_with_their_data():
    w = tmpdir()
    src = os.path.join(w, "src")
    os.mkdir(src)
    with open(os.path.join(src, "one"), "wb") as f:
        f.write(b"shared data\n")
    os.link(os.path.join(src, "one"), os.path.join(src, "two"))
    path = ktape_zip(w, src)
    check_eq({k: v for k, v in zipfile_view(path).items() if not k.endswith("/")},
             {"./one": (12, b"shared data\n"), "./two": (12, b"shared data\n")}, "both links")


def crafted_zip(entries):
    """entries: (name, data, {"mode": ..., "flag": ...}) through zipfile."""
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w") as z:
        for name, data, opts in entries:
            i = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            i.external_attr = opts.get("mode", 0o100644) << 16
            i.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(i, data)
    return b.getvalue()


@case
def hostile_archives_stay_inside():
    cases = [
        ("dot-dot", [("../victim", b"evil", {})]),
        ("dot-dot inside", [("a/../../victim", b"evil", {})]),
        ("absolute", [("%(outside)s/victim", b"evil", {})]),
        ("symlink then file", [("s", b"%(outside)s", {"mode": 0o120777}),
                               ("s/victim", b"evil", {})]),
        ("relative symlink then file", [("s", b"..", {"mode": 0o120777}), ("s/victim", b"evil", {})]),
    ]
    for name, entries in cases:
        w = tmpdir()
        outside = os.path.join(w, "outside")
        os.mkdir(outside)
        for v in (os.path.join(w, "victim"), os.path.join(outside, "victim")):
            with open(v, "wb") as f:
                f.write(b"victim")
        target = os.path.join(w, "target")
        os.mkdir(target)
        data = crafted_zip([(n % {"outside": outside}, d.replace(b"%(outside)s", outside.encode()), o)
                            for n, d, o in entries])
        st, out, err = ktape("-xf", "-", cwd=target, input=data)
        check(st in (0, 1) and "INTERNAL" not in err, "%s: %d %s" % (name, st, err))
        for v in (os.path.join(w, "victim"), os.path.join(outside, "victim")):
            with open(v, "rb") as f:
                check_eq(f.read(), b"victim", name + ": " + v)
        check_eq(sorted(os.listdir(w)), ["outside", "target", "victim"], name + ": nothing new beside")
        check_eq(os.listdir(outside), ["victim"], name + ": nothing new outside")
        for dirpath, dirnames, filenames in os.walk(target):
            for n in dirnames + filenames:
                check(not os.path.islink(os.path.join(dirpath, n)), name + ": a link was made")


@case
def broken_archives_fail_with_the_message():
    w = tmpdir()
    good = crafted_zip([("f.txt", b"".join(b"%d\n" % i for i in range(3000)), {}), ("g", b"x", {})])
    # The CRC of the first entry, in its local header (offset 14).
    bad_crc = bytearray(good)
    bad_crc[14] ^= 0xff
    enc = bytearray(good)
    enc[6] |= 1
    cases = [
        ("truncated header", good[:20], 1, "Truncated ZIP file header"),
        ("truncated data", good[:200], 1, "Truncated ZIP file body"),
        ("bad CRC", bytes(bad_crc), 1, "ZIP bad CRC"),
        ("corrupt deflate", good[:60] + b"\xff" * 40 + good[100:], 1, "ZIP decompression failed"),
        ("encrypted", bytes(enc), 1, "Encrypted file is unsupported"),
    ]
    for name, data, status, message in cases:
        t = os.path.join(w, name.replace(" ", "-"))
        os.mkdir(t)
        st, out, err = ktape("-xf", "-", cwd=t, input=data, timeout=30)
        check_eq(st, status, name + ": status (" + err + ")")
        check(message in err, "%s: %r" % (name, err))
        st, out, err = ktape("-tf", "-", input=data, timeout=30)
        check(st in (0, 1) and "INTERNAL" not in err, name + ": list")


@case
def listing_a_large_zip_reads_only_its_directory():
    # The central directory has every name and size: -tvf seeks past the
    # data. The reads of the whole run (libraries included) stay far below
    # the archive's size.
    import re
    import shutil
    if shutil.which("strace") is None:
        return
    w = tmpdir()
    path = os.path.join(w, "big.zip")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        for i in range(4):
            z.writestr("part%d" % i, b"\0" * (40 << 20))
        z.writestr("tail.txt", b"the end\n")
    trace = os.path.join(w, "trace")
    st, out, err = run(["strace", "-f", "-e", "trace=read,pread64", "-o", trace, os.environ["KTAPE"], "-tvf", path])
    check_eq(st, 0, "list: " + err)
    check_eq(listing_names(out), ["part0", "part1", "part2", "part3", "tail.txt"], "names")
    total = 0
    with open(trace) as f:
        for line in f:
            m = re.search(r"= (\d+)$", line.strip())
            if m:
                total += int(m.group(1))
    check(total < (1 << 20), "bytes read: %d" % total)
    # Extracting one member reads that member, not the ones before it.
    t = os.path.join(w, "x")
    os.mkdir(t)
    st, out, err = ktape("-xf", path, "-C", t, "tail.txt")
    check_eq((st, err), (0, ""), "extract one")
    with open(os.path.join(t, "tail.txt"), "rb") as f:
        check_eq(f.read(), b"the end\n", "its data")


@case
def updated_zip_gives_the_current_data_and_modes():
    # zipfile's append mode adds a second copy of a name and a directory
    # naming both; extraction in the directory's order leaves the last one.
    # Info-ZIP and zipfile keep the executable bit in the directory.
    w = tmpdir()
    src = os.path.join(w, "src")
    os.mkdir(src)
    with open(os.path.join(src, "configure"), "w") as f:
        f.write("#!/bin/sh\necho old\n")
    os.chmod(os.path.join(src, "configure"), 0o755)
    path = os.path.join(w, "u.zip")
    st, out, err = run(["zip", "-q", path, "configure"], cwd=src)
    check(st == 0, err)
    with open(path, "rb") as f:
        first = f.read()
    with open(os.path.join(src, "configure"), "w") as f:
        f.write("#!/bin/sh\necho new\n")
    with zipfile.ZipFile(path, "a") as z:
        info = zipfile.ZipInfo("configure")
        info.external_attr = (0o100755 << 16)
        info.create_system = 3
        z.writestr(info, "#!/bin/sh\necho new\n")
    t = os.path.join(w, "t")
    os.mkdir(t)
    st, out, err = ktape("-xf", path, "-C", t)
    check_eq(st, 0, "extract: " + err)
    with open(os.path.join(t, "configure")) as f:
        check_eq(f.read(), "#!/bin/sh\necho new\n", "current data")
    check_eq(stat.S_IMODE(os.stat(os.path.join(t, "configure")).st_mode) & 0o111, 0o111, "executable")
    check(len(first) > 0, "first archive")


@case
def a_script_before_the_archive_is_passed_over():
    w = tmpdir()
    src = os.path.join(w, "src")
    os.mkdir(src)
    with open(os.path.join(src, "a.txt"), "w") as f:
        f.write("alpha\n")
    z = os.path.join(w, "p.zip")
    st, out, err = run(["zip", "-q", z, "a.txt"], cwd=src)
    check(st == 0, err)
    sfx = os.path.join(w, "installer.sh")
    with open(sfx, "wb") as f, open(z, "rb") as g:
        f.write(b"#!/bin/sh\necho unpacking; exit 0\n" + g.read())
    st, out, err = run(["zip", "-qA", sfx])
    check(st == 0, err)
    st, out, err = ktape("-tf", sfx)
    check_eq((st, out, err), (0, b"a.txt\n", ""), "list")
    t = os.path.join(w, "t")
    os.mkdir(t)
    st, out, err = ktape("-xf", sfx, "-C", t)
    check_eq((st, err), (0, ""), "extract")
    with open(os.path.join(t, "a.txt")) as f:
        check_eq(f.read(), "alpha\n", "data")


run_cases()
