"""ktape and zip, against the peers that make and open zip files.

Archives made by Info-ZIP zip (symbolic links with -y, -P and -e
encryption, -Z bzip2, executables and directories), by 7-Zip (every method
it writes into a zip, and AES-256), by Python's zipfile (comments, bzip2,
LZMA, Unix modes and a symbolic link) and a jar of the system (data
descriptors) are listed with `ktape -tvf` and extracted with `ktape -xf`:
the listing must show the names, modes, types, sizes and times zipinfo
reports, and the extracted tree must be the one the peer itself extracts
(types, modes, link targets, contents, times within the two-second step of
DOS times). The other way, what ktape writes with each compression method
and encryption is opened by unzip, 7z and zipfile. An updated zip (a new
directory appended after the old one) lists and extracts the current data;
listing a zip of more than 1 GiB reads less than 1 MiB of it. The
passphrase is taken from the command line (and hidden from the process
list) or asked on the terminal with echo off.
"""
import os
import pty
import termios
import re
import select
import shutil
import stat
import struct
import subprocess
import sys
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
from ktape_testlib import ENV, KTAPE, case, check, check_eq, ktape, need, run, run_cases, scan_tree, tmpdir

need("zip", "unzip", "zipinfo", "7z", "strace")
KCOPY = os.environ.get("KCOPY")

# Names are compared as text: ktape and the peers both print UTF-8.
UENV = dict(ENV, LC_ALL="C.UTF-8")
PASS = "s3cret pass"

# A recent time (so that listings show hours and minutes) twenty seconds into
# a minute (so that the two-second step of DOS times never crosses one).
MTIME = (int(time.time()) - 2 * 86400) // 60 * 60 + 20
os.umask(0o022)


def new_src():
    """A fresh work folder and the source tree in it."""
    w = tmpdir()
    src = os.path.join(w, "src")
    make_src(src)
    return w, src


def top(src):
    """The operands that add the tree under its own names (no "./")."""
    return sorted(os.listdir(src))


def make_src(root):
    """The tree every archive is made of: files of several kinds and modes,
    an executable, a read-only file, a UTF-8 name, directories (one empty,
    one private) and two symbolic links."""
    files = {
        "a.txt": (b"hello zip\n", 0o644),
        "empty": (b"", 0o644),
        "bin.dat": (bytes(range(256)) * 64, 0o644),
        "ro.txt": (b"read only\n", 0o444),
        "caf\u00e9.txt": (b"a UTF-8 name\n", 0o644),
        "d/big.txt": (b"".join(b"line %d of a longer file\n" % i for i in range(20000)), 0o644),
        "d/run.sh": (b"#!/bin/sh\necho run\n", 0o755),
    }
    os.makedirs(os.path.join(root, "d", "priv"))
    for rel, (data, mode) in files.items():
        p = os.path.join(root, rel)
        with open(p, "wb") as f:
            f.write(data)
        os.chmod(p, mode)
    os.chmod(os.path.join(root, "d", "priv"), 0o700)
    os.symlink("a.txt", os.path.join(root, "link"))
    os.symlink("../bin.dat", os.path.join(root, "d", "up"))
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            os.utime(os.path.join(dirpath, n), (MTIME, MTIME), follow_symlinks=False)
    os.utime(root, (MTIME, MTIME))


def tree(root):
    """rel -> (type, mode, data or link target, mtime in seconds) of what is
    under root; the modes of links and the times of links and directories
    are left out (they are not restored alike by every program)."""
    out = {}
    for rel, i in scan_tree(root).items():
        if i["type"] == "link":
            out[rel] = ("link", None, i["target"], None)
        elif i["type"] == "dir":
            out[rel] = ("dir", i["mode"], None, None)
        else:
            out[rel] = (i["type"], i["mode"], i.get("data"), i["mtime_ns"] // 10**9)
    return out


def check_trees(got, want, what):
    """Equal trees; file times may differ by the two-second step."""
    for rel in sorted(set(got) | set(want)):
        g, w = got.get(rel), want.get(rel)
        check(g is not None, "%s: %s is missing (want %r)" % (what, rel, w and w[:2]))
        check(w is not None, "%s: %s is extra" % (what, rel))
        check_eq(g[:3] if g[0] != "file" else g[:2], w[:3] if w[0] != "file" else w[:2],
                 "%s: type and mode or target of %s" % (what, rel))
        if g[0] == "file":
            check(g[2] == w[2], "%s: contents of %s differ (%d bytes, want %d)" % (what, rel, len(g[2]), len(w[2])))
            check(abs(g[3] - w[3]) <= 2, "%s: mtime of %s is %d, want %d" % (what, rel, g[3], w[3]))


def ktape_listing(path, *opts):
    """name -> (mode string, size, date text, link target) from ktape -tvf,
    and the names in order."""
    st, out, err = ktape("-tvf", path, *opts, env=UENV)
    check_eq((st, err), (0, ""), "ktape -tvf %s %s" % (os.path.basename(path), " ".join(opts)))
    entries, order = {}, []
    for line in out.decode("utf-8", "replace").splitlines():
        f = line.split(None, 8)
        name, target = f[8], None
        if f[0].startswith("l") and " -> " in name:
            name, target = name.split(" -> ", 1)
        entries[name] = (f[0], int(f[4]), " ".join(f[5:8]), target)
        order.append(name)
    return entries, order


def listing_date(t):
    """A time as ktape's listing shows it."""
    now = time.time()
    fmt = "%b %e %H:%M" if abs(now - t) <= 365 * 86400 // 2 else "%b %e  %Y"
    return " ".join(time.strftime(fmt, time.gmtime(t)).split())


def zipinfo_listing(path):
    """What zipinfo reports: name -> (mode string, size, date text), and the
    names in order."""
    st, out, err = run(["zipinfo", "-l", "-T", path], env=UENV)
    # Status 1 is a warning (data before the archive, say).
    check(st in (0, 1), "zipinfo %s: %s" % (path, err))
    entries, order = {}, []
    for line in out.decode("utf-8", "replace").splitlines():
        f = line.split(None, 8)
        if len(f) < 9 or not re.match(r"^\d{8}\.\d{6}$", f[7]):
            continue
        t = time.mktime(time.strptime(f[7], "%Y%m%d.%H%M%S")) - time.timezone
        entries[f[8]] = (f[0], int(f[3]), listing_date(t))
        order.append(f[8])
    return entries, order


def sevenzip_listing(path, password=None):
    """What 7z l -slt reports: path -> (attributes, size, comment)."""
    args = ["7z", "l", "-slt", "-p" + (password or "")] + [path]
    st, out, err = run(args, env=UENV)
    check(st == 0, "7z l -slt %s: %s %s" % (path, out[-300:], err))
    entries, cur = {}, None
    for line in out.decode("utf-8", "replace").split("----------\n", 1)[-1].splitlines():
        if line.startswith("Path = "):
            cur = {"Path": line[7:]}
            entries[cur["Path"]] = cur
        elif cur is not None and " = " in line:
            k, v = line.split(" = ", 1)
            cur[k] = v
    return entries


def compare_listing(name, path, opts=()):
    """ktape's listing against zipinfo's: the same names in the same order,
    the same mode strings, sizes of files and minutes."""
    got, got_order = ktape_listing(path, *opts)
    want, want_order = zipinfo_listing(path)
    check_eq(got_order, want_order, name + ": names in directory order")
    for n in want_order:
        gm, gs, gd, gt = got[n]
        wm, ws, wd = want[n]
        if re.match(r"^[-dl][-rwxsStT]{9}$", wm):
            check_eq(gm, wm, "%s: mode of %s" % (name, n))
        elif len(wm) == 7:
            # MS-DOS attributes: the directory and read-only bits.
            check_eq((gm[0], gm[2]), ("d" if n.endswith("/") else "-", wm[2]), "%s: type and read-only bit of %s (%s)" % (name, n, wm))
        if wm.startswith("-"):
            check_eq(gs, ws, "%s: size of %s" % (name, n))
        check_eq(gd, wd, "%s: time of %s" % (name, n))
    return got


def extract_and_compare(name, path, reference, opts=(), links_from=None):
    """ktape -xf into a fresh folder, compared with the peer's extraction;
    the link targets the listing showed are the extracted ones."""
    t = tmpdir()
    st, out, err = ktape("-xf", path, "-C", t, *opts, env=UENV)
    check_eq((st, err), (0, ""), "%s: ktape -xf %s" % (name, " ".join(opts)))
    got = tree(t)
    check_trees(got, tree(reference), name + ": extracted by ktape and by the peer")
    for n, (mode, size, date, target) in (links_from or {}).items():
        if mode.startswith("l"):
            check_eq(target, got[n.rstrip("/")][2], "%s: listed target of %s" % (name, n))


def peer_extract(tool, path, password=None):
    ref = tmpdir()
    if tool == "unzip":
        args = ["unzip", "-q"] + (["-P", password] if password else []) + [path, "-d", ref]
    else:
        # -snld: d/up points at ../bin.dat, which stays inside the tree.
        args = ["7z", "x", "-bd", "-y", "-snld", "-p" + (password or ""), "-o" + ref, path]
    st, out, err = run(args, env=UENV)
    # unzip's status 1 is a warning (data before the archive, say).
    check(st == 0 or (tool == "unzip" and st == 1), "%s extracting %s: %s %s" % (tool, path, out[-300:], err))
    return ref


def sh(cmd, cwd):
    st, out, err = run(["sh", "-c", cmd], cwd=cwd, env=UENV)
    check(st == 0, "%s: %s %s" % (cmd, out[-300:], err))


def run_tty(args, answers, cwd=None, timeout=60):
    """Runs args with a new terminal as its controlling terminal, answering
    each prompt (a line ending in ": " that mentions a password or
    passphrase) with the next answer. Returns (status, everything the
    terminal showed)."""
    pid, fd = pty.fork()
    if pid == 0:
        try:
            if cwd:
                os.chdir(cwd)
            os.execve(args[0], args, UENV)
        finally:
            os._exit(127)
    shown = b""
    answers = list(answers)
    end = time.time() + timeout
    while time.time() < end:
        r, _, _ = select.select([fd], [], [], 0.2)
        if r:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
            if answers and re.search(rb"(?i)(password|passphrase): $", shown):
                # A program that turns echo off after its prompt may flush
                # what was typed before: answer once echo is off.
                quiet_by = time.time() + 5
                while time.time() < quiet_by and termios.tcgetattr(fd)[3] & termios.ECHO:
                    time.sleep(0.01)
                os.write(fd, answers.pop(0).encode() + b"\n")
    else:
        os.kill(pid, 9)
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.waitstatus_to_exitcode(status), shown.decode("utf-8", "replace")


# ---- archives made by the peers ----

def infozip_archives(w, src):
    """(name, path, password, peer that extracts it as reference)."""
    made = []
    for name, flags, password in (("y", "-y", None), ("P", "-y -P '%s'" % PASS, PASS),
                                  ("bzip2", "-y -Z bzip2", None), ("stored", "-y -0", None)):
        path = os.path.join(w, "infozip-%s.zip" % name)
        sh("zip -qr %s %s ." % (flags, path), src)
        made.append(("infozip " + flags.replace(PASS, "PASS"), path, password, "unzip"))
    # -e asks for the password on the terminal, twice.
    path = os.path.join(w, "infozip-e.zip")
    st, shown = run_tty([shutil.which("zip"), "-qry", "-e", path, "."], [PASS, PASS], cwd=src)
    check(st == 0, "zip -e: %s" % shown)
    made.append(("infozip -e", path, PASS, "unzip"))
    return made


def sevenzip_methods():
    """The zip methods this 7z writes, of those the reader takes."""
    have = []
    w = tmpdir()
    with open(os.path.join(w, "f"), "wb") as f:
        f.write(b"probe " * 1000)
    for m in ("Deflate", "BZip2", "LZMA", "XZ", "ZSTD"):
        st, out, err = run(["7z", "a", "-tzip", "-bd", "-mm=" + m, os.path.join(w, m + ".zip"), "f"], cwd=w)
        if st == 0:
            have.append(m)
        elif m in ("Deflate", "BZip2", "LZMA", "XZ"):
            check(False, "7z cannot write %s into a zip: %s" % (m, err))
    return have


def sevenzip_archives(w, src):
    made = []
    for m in sevenzip_methods():
        path = os.path.join(w, "7z-%s.zip" % m)
        sh("7z a -tzip -snl -bd -mm=%s %s . >/dev/null" % (m, path), src)
        made.append(("7z -mm=" + m, path, None, "7z"))
    path = os.path.join(w, "7z-aes.zip")
    sh("7z a -tzip -snl -bd -mem=AES256 '-p%s' %s . >/dev/null" % (PASS, path), src)
    made.append(("7z -mem=AES256", path, PASS, "7z"))
    return made


def zipfile_archive(w, src, compression, name):
    """A zip from Python's zipfile with the source's modes, a symbolic link
    entry, directory entries, entry comments and an archive comment."""
    path = os.path.join(w, "python-%s.zip" % name)
    with zipfile.ZipFile(path, "w", compression=compression) as z:
        z.comment = b"archive comment from zipfile"
        for dirpath, dirnames, filenames in sorted(os.walk(src)):
            for n in sorted(dirnames + filenames):
                full = os.path.join(dirpath, n)
                rel = os.path.relpath(full, src)
                st = os.lstat(full)
                if stat.S_ISLNK(st.st_mode):
                    info = zipfile.ZipInfo(rel, time.gmtime(MTIME)[:6])
                    info.create_system = 3
                    info.external_attr = (stat.S_IFLNK | 0o777) << 16
                    z.writestr(info, os.readlink(full))
                else:
                    z.write(full, rel)
                    z.getinfo(rel + ("/" if stat.S_ISDIR(st.st_mode) else "")).comment = b"comment of " + rel.encode()
    return path


def system_jar():
    """A jar of the system whose entries carry data descriptors."""
    for d in ("/usr/share/java", "/usr/share/maven-repo", "/usr/lib/jvm"):
        for dirpath, dirnames, filenames in os.walk(d):
            for n in sorted(filenames):
                p = os.path.join(dirpath, n)
                if n.endswith(".jar") and not os.path.islink(p) and os.path.getsize(p) < 2 << 20:
                    with zipfile.ZipFile(p) as z:
                        if any(i.flag_bits & 8 for i in z.infolist()):
                            return p
    check(False, "no jar with data descriptors on this system (apt-get install libjsr305-java)")


def check_peer_archive(name, path, password, peer):
    """Listing against zipinfo, extraction against the peer's; returns the
    listing."""
    opts = ("--passphrase", password) if password else ()
    listed = compare_listing(name, path, opts)
    extract_and_compare(name, path, peer_extract(peer, path, password), opts, listed)
    return listed


@case
def infozip_archives_list_and_extract():
    w, src = new_src()
    for name, path, password, peer in infozip_archives(w, src):
        check_peer_archive(name, path, password, peer)


@case
def sevenzip_archives_list_and_extract():
    w, src = new_src()
    for name, path, password, peer in sevenzip_archives(w, src):
        listed = check_peer_archive(name, path, password, peer)
        # 7-Zip's own view: attributes carry the Unix mode; sizes agree.
        for p, e in sevenzip_listing(path, password).items():
            key = p + "/" if e.get("Folder") == "+" else p
            check(key in listed, "%s: 7z lists %s, ktape does not" % (name, p))
            if e.get("Folder") != "+" and not listed[key][0].startswith("l"):
                check_eq(listed[key][1], int(e["Size"]), "%s: size of %s as 7z reports it" % (name, p))
            check_eq(listed[key][0], e["Attributes"].split()[-1], "%s: mode of %s as 7z reports it" % (name, p))


@case
def zipfile_archives_list_and_extract():
    w, src = new_src()
    for compression, name in ((zipfile.ZIP_STORED, "stored"), (zipfile.ZIP_DEFLATED, "deflated"),
                              (zipfile.ZIP_BZIP2, "bzip2"), (zipfile.ZIP_LZMA, "lzma")):
        path = zipfile_archive(w, src, compression, name)
        listed = compare_listing("zipfile " + name, path)
        # zipfile itself restores neither modes nor links: the source is the
        # reference, as unzip extracts it for the methods it knows.
        extract_and_compare("zipfile " + name, path, src, (), listed)
        comments = {e["Path"]: e.get("Comment", "") for e in sevenzip_listing(path).values()}
        check_eq(comments.get("a.txt"), "comment of a.txt", "zipfile %s: the entry comment 7z reads" % name)


@case
def jar_with_data_descriptors():
    jar = system_jar()
    listed = compare_listing("jar " + jar, jar)
    check(any(size > 0 for mode, size, date, target in listed.values()),
          "jar %s: entries written with data descriptors list their sizes" % jar)
    extract_and_compare("jar " + jar, jar, peer_extract("unzip", jar))


@case
def stub_before_the_archive():
    """Data before the first local header (a script stub), with offsets as
    zip -A corrects them and without: both peers find the entries through
    the end record."""
    w, src = new_src()
    plain = os.path.join(w, "plain.zip")
    sh("zip -qry %s ." % plain, src)
    for adjust in (False, True):
        path = os.path.join(w, "sfx-%d.zip" % adjust)
        with open(path, "wb") as f, open(plain, "rb") as z:
            f.write(b"#!/bin/sh\necho this is a stub; exit 0\n" + b"#" * 300 + b"\n")
            f.write(z.read())
        if adjust:
            sh("zip -qA %s" % path, w)
        name = "stub, %s offsets" % ("adjusted" if adjust else "unadjusted")
        listed = compare_listing(name, path)
        extract_and_compare(name, path, peer_extract("unzip", path), (), listed)


# ---- an updated zip: a new directory appended after the old one ----

def central_records(data):
    """(records, directory offset) of a zip without comment."""
    eocd = data.rindex(b"PK\x05\x06")
    count, size, offset = struct.unpack("<HII", data[eocd + 10:eocd + 20])
    records, p = [], offset
    for _ in range(count):
        n, m, k = struct.unpack("<HHH", data[p + 28:p + 34])
        rec = data[p:p + 46 + n + m + k]
        records.append((rec[46:46 + n].decode(), rec))
        p += len(rec)
    return records, offset


def unix_info(name, t, mode=stat.S_IFREG | 0o644):
    info = zipfile.ZipInfo(name, time.gmtime(t)[:6])
    info.create_system = 3
    info.external_attr = mode << 16
    return info


def appended_update(path, old_files, new_files):
    """A zip of old_files, then the local records of new_files and a
    directory that names the old records still current and the new ones."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for n, d in old_files.items():
            z.writestr(unix_info(n, MTIME), d)
    old = open(path, "rb").read()
    tmp = path + ".new"
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as z:
        for n, d in new_files.items():
            z.writestr(unix_info(n, MTIME + 600), d)
    new = open(tmp, "rb").read()
    os.unlink(tmp)
    old_recs, old_cd = central_records(old)
    new_recs, new_cd = central_records(new)
    base = len(old)
    directory = b"".join(r for n, r in old_recs if n not in new_files)
    for n, r in new_recs:
        local = struct.unpack("<I", r[42:46])[0] + base
        directory += r[:42] + struct.pack("<I", local) + r[46:]
    count = len(old_recs) - len([n for n, r in old_recs if n in new_files]) + len(new_recs)
    with open(path, "wb") as f:
        f.write(old + new[:new_cd] + directory)
        f.write(b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, count, count, len(directory), base + new_cd, 0))


@case
def appended_update_lists_the_current_data():
    w = tmpdir()
    path = os.path.join(w, "updated.zip")
    appended_update(path, {"keep.txt": b"kept\n", "changed.txt": b"old contents\n"},
                    {"changed.txt": b"the new, longer contents\n" * 3, "added.txt": b"added\n"})
    with zipfile.ZipFile(path) as z:
        want = {i.filename: z.read(i) for i in z.infolist()}
        check_eq(sorted(want), ["added.txt", "changed.txt", "keep.txt"], "zipfile reads the update")
    st, out, err = run(["unzip", "-tq", path])
    check(st == 0, "unzip -t of the updated zip: %s %s" % (out, err))
    listed = compare_listing("updated zip", path)
    check_eq(listed["changed.txt"][1], len(want["changed.txt"]), "the current size of changed.txt")
    t = tmpdir()
    st, out, err = ktape("-xf", path, "-C", t)
    check_eq((st, err), (0, ""), "ktape -xf of the updated zip")
    check_eq({k: v[2] for k, v in tree(t).items()}, want, "extracted: the current data only")
    # Info-ZIP's own update, rewriting the archive, for comparison.
    src = os.path.join(w, "src")
    make_src(src)
    z = os.path.join(w, "u.zip")
    sh("zip -qry %s ." % z, src)
    with open(os.path.join(src, "a.txt"), "ab") as f:
        f.write(b"changed after the first zip\n")
    sh("zip -quy %s a.txt" % z, src)
    listed = compare_listing("zip -u", z)
    extract_and_compare("zip -u", z, peer_extract("unzip", z), (), listed)


# ---- passphrases ----

@case
def passphrases_wrong_missing_and_mixed():
    """A zip with an encrypted and a plain entry: the right passphrase
    opens both; a wrong one names the entry and the run goes on with the
    plain one; none keeps the warning for the encrypted entry."""
    w = tmpdir()
    for n, d in (("secret.txt", b"secret data\n"), ("plain.txt", b"plain data\n")):
        with open(os.path.join(w, n), "wb") as f:
            f.write(d)
    for kind, make in (("zipcrypto", "zip -q -P '%s' mixed.zip secret.txt && zip -q mixed.zip plain.txt" % PASS),
                       ("aes", "7z a -tzip -bd -mem=AES256 '-p%s' mixed.zip secret.txt >/dev/null && "
                               "7z a -tzip -bd mixed.zip plain.txt >/dev/null" % PASS)):
        if os.path.exists(os.path.join(w, "mixed.zip")):
            os.unlink(os.path.join(w, "mixed.zip"))
        sh(make, w)
        path = os.path.join(w, "mixed.zip")
        # kcopy takes it the same way for copy-in.
        t = tmpdir()
        with open(path, "rb") as f:
            p = subprocess.run([KCOPY, "-i", "--passphrase", PASS], stdin=f, cwd=t, capture_output=True, env=ENV)
        check_eq(p.returncode, 0, "kcopy -i --passphrase (%s): %s" % (kind, p.stderr))
        check_eq(sorted(tree(t)), ["plain.txt", "secret.txt"], "kcopy -i --passphrase (%s) extracts" % kind)
        for opts, want_status, want_files, want_msg in (
                (["--passphrase", PASS], 0, {"secret.txt", "plain.txt"}, None),
                (["--passphrase", "wrong"], 1, {"plain.txt"}, "Incorrect passphrase"),
                ([], 1, {"plain.txt"}, "ncrypt")):
            t = tmpdir()
            st, out, err = ktape("-xf", path, "-C", t, *opts)
            what = "%s, %s" % (kind, " ".join(opts).replace(PASS, "PASS") or "no passphrase")
            check_eq(st, want_status, what + ": status (%s)" % err)
            if want_msg:
                check(want_msg in err and "secret.txt" in err, what + ": message naming the entry: %r" % err)
            got = tree(t)
            check_eq(set(got), want_files, what + ": files extracted")
            for n in got:
                check_eq(got[n][2], open(os.path.join(w, n), "rb").read(), what + ": contents of " + n)
            check(PASS not in err and "wrong" not in err, what + ": the passphrase is printed: %r" % err)


@case
def passphrase_hidden_from_the_process_list():
    """Every spelling of the option: once parsed, the process list shows
    the option but not the passphrase."""
    w = tmpdir()
    fifo = os.path.join(w, "fifo")
    os.mkfifo(fifo)
    for args in ([KTAPE, "-tf", fifo, "--passphrase", PASS], [KTAPE, "-tf", fifo, "--passphrase=" + PASS],
                 [KTAPE, "-tf", fifo, "-W", "passphrase=" + PASS], [KCOPY, "-it", "-F", fifo, "--passphrase", PASS]):
        p = subprocess.Popen(args, env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            # The program blocks opening the fifo, long after its options
            # were read.
            time.sleep(0.5)
            with open("/proc/%d/cmdline" % p.pid, "rb") as f:
                cmdline = f.read()
        finally:
            with open(fifo, "wb"):
                pass
            p.wait()
        what = " ".join(args).replace(PASS, "PASS")
        check(PASS.encode() not in cmdline, "%s: the process list shows the passphrase: %r" % (what, cmdline))
        check(b"passphrase" in cmdline, "%s: the command line is still there: %r" % (what, cmdline))


@case
def passphrase_asked_on_the_terminal():
    w = tmpdir()
    src = os.path.join(w, "src")
    os.makedirs(os.path.join(src, "d"))
    for n, d in (("a.txt", b"typed passphrase\n"), ("d/b.txt", b"another\n" * 100)):
        with open(os.path.join(src, n), "wb") as f:
            f.write(d)
    path = os.path.join(w, "e.zip")
    sh("zip -qry -P '%s' %s ." % (PASS, path), src)
    # Reading: asked once, not echoed.
    t = tmpdir()
    st, shown = run_tty([KTAPE, "-xf", path, "-C", t, "--passphrase", "-"], [PASS])
    check_eq(st, 0, "ktape -xf --passphrase - (%s)" % shown)
    check("Passphrase: " in shown, "the prompt is shown: %r" % shown)
    check(PASS not in shown, "the passphrase is echoed: %r" % shown)
    check_trees(tree(t), tree(peer_extract("unzip", path, PASS)), "extracted with the typed passphrase")
    # No terminal: a clear error, at once.
    p = subprocess.run([KTAPE, "-tf", path, "--passphrase", "-"], env=ENV, capture_output=True,
                       stdin=subprocess.DEVNULL, start_new_session=True, timeout=30)
    check(p.returncode == 1 and b"no terminal" in p.stderr, "without a terminal: %r" % p.stderr)
    p = subprocess.run([KCOPY, "-it", "--passphrase", "-"], env=ENV, capture_output=True,
                       stdin=open(path, "rb"), start_new_session=True, timeout=30)
    check(p.returncode == 1 and b"no terminal" in p.stderr, "kcopy without a terminal: %r" % p.stderr)
    # Writing: asked twice; the archive opens with what was typed.
    out = os.path.join(w, "ours.zip")
    st, shown = run_tty([KTAPE, "-cf", out, "--format", "zip", "--options", "zip:encryption=zipcrypt",
                         "--passphrase", "-", "-C", src] + top(src), [PASS, PASS])
    check_eq(st, 0, "ktape -cf --passphrase - (%s)" % shown)
    check(PASS not in shown, "the passphrase is echoed: %r" % shown)
    check_trees(tree(peer_extract("unzip", out, PASS)), tree(src), "unzip -P of what was written")
    # Two different answers write nothing encrypted with either.
    out2 = os.path.join(w, "mismatch.zip")
    st, shown = run_tty([KTAPE, "-cf", out2, "--format", "zip", "--options", "zip:encryption=aes256",
                         "--passphrase", "-", "-C", src, "a.txt"], [PASS, PASS + "x"])
    check(st != 0 and "Passphrases do not match" in shown, "differing answers: %d %r" % (st, shown))


# ---- what ktape writes, opened by the peers ----

# method -> which peers open it: unzip 6 knows store, deflate and bzip2;
# zipfile also LZMA; 7-Zip all of them (it reads zstd entries even where it
# cannot write them).
WRITE_METHODS = {
    "store": ("unzip", "7z", "zipfile"),
    "deflate": ("unzip", "7z", "zipfile"),
    "bzip2": ("unzip", "7z", "zipfile"),
    "lzma": ("7z", "zipfile"),
    "xz": ("7z",),
    "zstd": ("7z",),
}


def zipfile_tree(path, password=None):
    """name -> contents as zipfile reads them (files only)."""
    with zipfile.ZipFile(path) as z:
        if password:
            z.setpassword(password.encode())
        return {i.filename: z.read(i) for i in z.infolist() if not i.is_dir() and
                not stat.S_ISLNK(i.external_attr >> 16)}


def opened_by(peer, path, src, password=None, what=""):
    if peer == "zipfile":
        got = zipfile_tree(path, password)
        want = {k: v[2] for k, v in tree(src).items() if v[0] == "file"}
        check_eq(sorted(got), sorted(want), what + ": names zipfile reads")
        for k in want:
            check(got[k] == want[k], "%s: zipfile reads other contents of %s" % (what, k))
        return
    if peer == "unzip":
        st, out, err = run(["unzip", "-tq"] + (["-P", password] if password else []) + [path])
        check(st == 0, "%s: unzip -t: %s %s" % (what, out[-300:], err))
    check_trees(tree(peer_extract(peer, path, password)), tree(src), "%s: extracted by %s" % (what, peer))


@case
def our_methods_opened_by_peers():
    w, src = new_src()
    for method, peers in WRITE_METHODS.items():
        for level in ([None, "1", "9"] if method != "store" else [None]):
            path = os.path.join(w, "ours-%s-%s.zip" % (method, level))
            opt = "zip:compression=" + method + (",zip:compression-level=" + level if level else "")
            st, out, err = ktape("-cf", path, "--format", "zip", "--options", opt, "-C", src, *top(src))
            check_eq((st, err), (0, ""), "ktape -cf --options " + opt)
            want = {"store": "Store", "deflate": "Deflate", "bzip2": "BZip2", "lzma": "LZMA",
                    "xz": "xz", "zstd": "zstd"}[method]
            listed = sevenzip_listing(path).values()
            methods = {e.get("Method", "").split(":")[0] for e in listed
                       if e.get("Folder") != "+" and e.get("Size") not in ("0", None)}
            check(want in methods or (method == "store" and methods <= {"Store"}),
                  "%s: 7z sees the methods %s" % (opt, sorted(methods)))
            for peer in peers:
                opened_by(peer, path, src, what=opt)
            # ktape reads back what it wrote, listing as zipinfo does.
            extract_and_compare(opt, path, src, (), compare_listing(opt, path))


@case
def our_encryption_opened_by_peers():
    w, src = new_src()
    for enc, peers in (("zipcrypt", ("unzip", "7z", "zipfile")), ("aes256", ("7z",))):
        path = os.path.join(w, "ours-%s.zip" % enc)
        opt = "zip:encryption=" + enc
        st, out, err = ktape("-cf", path, "--format", "zip", "--options", opt, "--passphrase", PASS,
                             "-C", src, *top(src))
        check_eq((st, err), (0, ""), "ktape -cf --options " + opt)
        entries = sevenzip_listing(path, PASS)
        check(all(e.get("Encrypted") == "+" for e in entries.values() if e.get("Folder") != "+"),
              "%s: every file entry is encrypted (7z: %s)" %
              (opt, {p: e.get("Encrypted") for p, e in entries.items()}))
        if enc == "aes256":
            check(any(e.get("Method", "").startswith("AES-256") for e in entries.values()),
                  "%s: 7z sees AES-256" % opt)
        for peer in peers:
            opened_by(peer, path, src, PASS, what=opt)
        # A wrong passphrase opens nothing for the peers either.
        st, out, err = run(["7z", "t", "-pwrong", path])
        check(st != 0, "%s: 7z t with a wrong passphrase succeeds" % opt)
        opts = ("--passphrase", PASS)
        extract_and_compare(opt, path, src, opts, compare_listing(opt, path, opts))
    # kcopy writes with the passphrase too.
    path = os.path.join(w, "kcopy.zip")
    names = "\n".join(n for n in ("a.txt", "d/run.sh")) + "\n"
    with open(path, "wb") as f:
        p = subprocess.run([KCOPY, "-o", "--format", "zip", "--passphrase", PASS], cwd=src, input=names.encode(),
                           stdout=f, stderr=subprocess.PIPE, env=ENV)
    check_eq(p.returncode, 0, "kcopy -o --passphrase: %s" % p.stderr)


@case
def our_comment_and_links_as_peers_read_them():
    w, src = new_src()
    path = os.path.join(w, "c.zip")
    # Option values drop their spaces: a comment without any.
    st, out, err = ktape("-cf", path, "--format", "zip", "--options", "zip:comment=made-by-ktape",
                         "-C", src, *top(src))
    check_eq((st, err), (0, ""), "ktape -cf --options zip:comment")
    with zipfile.ZipFile(path) as z:
        check_eq(z.comment, b"made-by-ktape", "the archive comment zipfile reads")
        modes = {i.filename: i.external_attr >> 16 for i in z.infolist()}
        names = {i.filename: i for i in z.infolist()}
        for n in ("caf\u00e9.txt",):
            check(names[n].flag_bits & 0x800, "the UTF-8 flag on " + n)
    check_eq(stat.S_IMODE(modes["d/run.sh"]), 0o755, "the mode of an executable")
    check(stat.S_ISLNK(modes["link"]), "a symbolic link is stored as one")
    st, out, err = run(["unzip", "-z", path])
    check(b"made-by-ktape" in out, "unzip -z shows the comment: %r" % out)
    opened_by("unzip", path, src, what="zip:comment")


# ---- listing a large zip reads only its directory ----

@case
def listing_a_large_zip_reads_its_directory_only():
    w = tmpdir()
    free = shutil.disk_usage(w).free
    if free < 3 << 30:
        print("NOTE listing_a_large_zip_reads_its_directory_only: skipped, %d MiB free in %s, 3 GiB needed"
              % (free >> 20, w))
        return
    path = os.path.join(w, "big.zip")
    chunk = bytes(1 << 20)

    class Stream:
        """A file that cannot seek: zipfile then writes the sizes after
        the data (a data descriptor), so that only the directory tells where
        an entry ends without reading it."""
        def __init__(self, f):
            self.f = f

        def write(self, b):
            return self.f.write(b)

        def flush(self):
            self.f.flush()

    try:
        with open(path, "wb") as raw, zipfile.ZipFile(Stream(raw), "w", zipfile.ZIP_STORED, allowZip64=True) as z:
            z.writestr("first.txt", b"before the large one\n")
            with z.open(zipfile.ZipInfo("large.bin", time.gmtime(MTIME)[:6]), "w", force_zip64=True) as f:
                for _ in range(1025):
                    f.write(chunk)
            z.writestr("last.txt", b"after the large one\n")
        with zipfile.ZipFile(path) as z:
            check(z.getinfo("large.bin").flag_bits & 8, "large.bin has a data descriptor")
        log = os.path.join(w, "strace.log")
        st, out, err = run(["strace", "-f", "-e", "trace=read,pread64,readv,preadv,preadv2", "-o", log,
                            KTAPE, "-tvf", path])
        check(st == 0, "strace ktape -tvf: %s" % err)
        names = [l.split(None, 8)[8] for l in out.decode().splitlines()]
        check_eq(names, ["first.txt", "large.bin", "last.txt"], "the listing")
        check(" %d " % (1025 << 20) in out.decode(), "the size of large.bin: %r" % out)
        total = 0
        for line in open(log):
            m = re.search(r"\) = (\d+)$", line.strip())
            if m and re.search(r"\b(p?readv?2?|pread64)\(", line):
                total += int(m.group(1))
        check(total < 1 << 20, "ktape -tvf of a %d MiB zip read %d bytes" % (os.path.getsize(path) >> 20, total))
    finally:
        if os.path.exists(path):
            os.unlink(path)


run_cases()
