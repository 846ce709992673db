#!/usr/bin/env python3
"""Runs GNU tar's and GNU cpio's everyday options beside ktape's and
kcopy's on the same small tree and prints a markdown table: the command,
each program's exit status, and whether the result (an archive's member
list, an extracted tree, the output) is the same.

Usage: scripts/side_by_side.py BUILD-DIR

Each row runs one shell command twice, in two copies of the tree: once with
{T} standing for tar and {C} for cpio, once for ktape and kcopy. A probe
then describes the result in each copy; archives are listed by GNU tar or
GNU cpio in both, so that the comparison does not depend on our reader."""

import hashlib
import os
import shutil
import stat
import subprocess
import sys
import tempfile

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
KTAPE = os.path.join(BUILD, "ktape")
KCOPY = os.path.join(BUILD, "kcopy")
ENV = dict(os.environ, TZ="UTC", LC_ALL="C")
ENV.pop("TAPE", None)


def write(path, data, mtime=1600000000):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (mtime, mtime))


def make_tree(root):
    """src/: files, a VCS directory and ignore file, a cache directory, a
    tagged directory, a backup file, a symbolic link and a hard link, a
    sparse file; all with fixed times."""
    s = os.path.join(root, "src")
    write(f"{s}/a.txt", b"alpha\n")
    write(f"{s}/B.TXT", b"upper\n")
    write(f"{s}/prog.c", b"int main;\n")
    write(f"{s}/prog.o", b"\x7fELF object\n")
    write(f"{s}/notes.txt~", b"backup\n")
    write(f"{s}/dir/x.txt", b"x\n")
    write(f"{s}/dir/sub/y.txt", b"y\n")
    write(f"{s}/.git/config", b"[core]\n")
    write(f"{s}/.gitignore", b"*.o\n")
    write(f"{s}/cache/CACHEDIR.TAG", b"Signature: 8a477f597d28d172789f06886806bc55\n")
    write(f"{s}/cache/blob", b"cached\n")
    write(f"{s}/tagged/NOBACKUP", b"")
    write(f"{s}/tagged/t.txt", b"t\n")
    os.symlink("a.txt", f"{s}/link")
    os.link(f"{s}/a.txt", f"{s}/dir/hard")
    with open(f"{s}/sparse", "wb") as f:
        f.truncate(1 << 20)
        f.seek(512 * 1024)
        f.write(b"middle")
    os.utime(f"{s}/sparse", (1600000000, 1600000000))
    for d, _, _ in os.walk(s):
        os.utime(d, (1600000000, 1600000000))


def tree(path):
    """Names, types, permissions, sizes, contents and link targets below
    path (times left out: directories change as files go in)."""
    if not os.path.lexists(path):
        return "<missing>"
    out = []
    for d, dirs, files in os.walk(path):
        dirs.sort()
        for n in sorted(dirs + files):
            p = os.path.join(d, n)
            st = os.lstat(p)
            line = f"{os.path.relpath(p, path)} {stat.filemode(st.st_mode)}"
            if stat.S_ISREG(st.st_mode):
                line += " " + hashlib.sha1(open(p, "rb").read()).hexdigest()[:10]
            if stat.S_ISLNK(st.st_mode):
                line += " -> " + os.readlink(p)
            out.append(line)
    return "\n".join(out)


def sh(cmd, cwd, stdin=None):
    p = subprocess.run(["bash", "-c", cmd], cwd=cwd, env=ENV, capture_output=True,
                       stdin=stdin if stdin is not None else subprocess.DEVNULL, timeout=120)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


rows = []
ONLY = os.environ.get("ONLY")  # run only the rows whose option contains it


def case(option, cmd, probe, setup="", note="", status="same"):
    """probe: a shell command (its output is compared), "tree:PATH" (the
    tree there), "stdout" or "stderr" (the command's own output), "names"
    (the names -v prints, on either stream) or "dots" (how many dots the
    command printed)."""
    if ONLY and ONLY not in option:
        return
    # Rows built from f-strings joined to plain strings may carry "{{C}}".
    cmd = cmd.replace("{{C}}", "{C}").replace("{{T}}", "{T}")
    base = tempfile.mkdtemp(prefix="side-by-side-")
    results = {}
    try:
        for who, t, c in (("gnu", "tar", "cpio"), ("k", KTAPE, KCOPY)):
            d = os.path.join(base, who)
            os.makedirs(d)
            make_tree(d)
            if setup:
                sh(setup.replace("{T}", "tar").replace("{C}", "cpio"), d)
            run = cmd.replace("{T}", t).replace("{C}", c)
            st, out, err = sh(run, d)
            if probe == "stdout":
                got = out
            elif probe == "names":
                # Verbose names from either stream, without ktape's "a " and
                # the trailing "/" of directories.
                got = "\n".join(sorted(line[2:] if line.startswith(("a ", "x ")) else line
                                        for line in (out + err).splitlines())).replace("/\n", "\n")
            elif probe == "dots":
                got = str((out + err).count("."))
            elif probe == "stderr":
                got = err.replace(os.path.basename(t) + ":", "P:").replace("tar:", "P:")
            elif probe.startswith("tree:"):
                got = tree(os.path.join(d, probe[5:]))
            else:
                got = sh(probe, d)[1]
            results[who] = (st, got, err)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    (gst, gout, gerr), (kst, kout, kerr) = results["gnu"], results["k"]
    # SHOW=text prints both sides of the rows whose option contains it.
    if os.environ.get("SHOW") and os.environ["SHOW"] in option:
        for who, (st, got, err) in results.items():
            print(f"== {option} [{who}] status {st}\n{got}\n-- stderr:\n{err}", file=sys.stderr)
    same_result = gout == kout
    same_status = gst == kst or (gst != 0 and kst != 0)
    verdict = "yes" if same_result and same_status else "**no**"
    if not same_result and not note:
        note = "result differs"
    if not same_status and not note:
        note = "status differs"
    rows.append((option, cmd.replace("{T}", "tar").replace("{C}", "cpio").replace("|", "\\|"), gst, kst,
                 verdict, note))


LIST = "tar -tf out.tar | sort"
CLIST = "cpio -it --quiet < out.cpio | sort"

# ---- ktape: exclusions ----
for opt in ["--exclude-vcs", "--exclude-vcs-ignores", "--exclude-caches", "--exclude-caches-under",
            "--exclude-caches-all", "--exclude-tag=NOBACKUP", "--exclude-tag-under=NOBACKUP",
            "--exclude-tag-all=NOBACKUP", "--exclude-backups", "--exclude='*.TXT' --ignore-case",
            "--no-wildcards --exclude='*.o'", "--exclude='dir/*' --no-wildcards-match-slash", "--exclude='*/sub/*' --wildcards-match-slash",
            "--exclude='src/dir' --anchored", "--exclude='sub' --no-anchored",
            "--exclude-from=pats"]:
    note = ("ktape's matcher lets a pattern's \"/\" match the end of a name, so the directory itself is "
            "left out too" if "dir/*" in opt or "sub/*" in opt else "")
    case(opt.split("=")[0] if "exclude-tag" in opt else opt, "{T} -cf out.tar " + opt + " src", LIST,
         setup="printf '*.c\\nsub\\n' > pats", note=note)
case("--wildcards (extract)", "tar -cf out.tar src && mkdir x && {T} -xf out.tar -C x --wildcards 'src/*.txt'",
     "tree:x")
case("--transform", "{T} -cf out.tar --transform='s,^src,top,;s/\\.txt$/.text/' src", LIST)
case("--transform flags (x, g, i)", "{T} -cf out.tar --transform='s/[AB]/_/gi' --transform='s/(x|y)\\.text/\\1/x' src",
     LIST)
case("--show-transformed-names", "{T} -cvf out.tar --transform='s,^src,top,' --show-transformed-names src/dir",
     "names")

# ---- ktape: incremental ----
INCR = ("{T} -g snap -cf l0.tar src && sleep 1.1 && echo more >> src/a.txt && rm src/prog.c && "
        "{T} -g snap -cf l1.tar src")
case("-g (level 0 + 1, lists)", INCR, "tar -tf l0.tar | sort; tar -tf l1.tar | sort; tar -tvvGf l1.tar | grep '^[YND] ' | sort")
case("-g, restored with -G", INCR + " && mkdir x && {T} -xGf l0.tar -C x && {T} -xGf l1.tar -C x", "tree:x")
case("-g /dev/null restore", INCR + " && mkdir x && {T} -xf l0.tar -g /dev/null -C x && "
     "{T} -xf l1.tar -g /dev/null -C x", "tree:x")
case("--level=0", INCR + " && {T} -g snap --level=0 -cf l2.tar src", "tar -tf l2.tar | sort")
case("-G (create)", "{T} -G -cf out.tar src", LIST)
case("-tvvG (lists shown)", "tar -g snap -cf l0.tar src && sleep 1.1 && touch src/a.txt && tar -g snap -cf l1.tar src && "
     "{T} -tvvGf l1.tar | grep -E '^([YNDRT] |$)'", "stdout", note="the lists compared; the entry lines have "
     "ktape's own layout")
# Snapshot written by one, read by the other.
case("snapshot format 2 across programs", "tar -g snap -cf l0.tar src && sleep 1.1 && touch src/a.txt && "
     "{T} -g snap -cf l1.tar src", "tar -tf l1.tar | sort")

# ---- ktape: compare, delete, concatenate ----
case("-d (no differences)", "{T} -cf out.tar src && {T} -df out.tar", "true")
case("-d (differences, status 1)", "{T} -cf out.tar src && echo changed > src/a.txt && rm src/prog.c && "
     "{T} -df out.tar", "true", note="messages differ in wording; both name a.txt and prog.c")
case("--delete", "tar -cf out.tar src && {T} --delete -f out.tar src/dir src/a.txt", LIST)
case("--delete (stdin to stdout)", "tar -cf in.tar src && {T} --delete -f - src/dir < in.tar > out.tar", LIST,
     note="with -f -: ktape has no default archive, GNU tar's is standard input here")
case("--delete (compressed refused)", "tar -czf out.tar src && {T} --delete -f out.tar src/a.txt",
     "sha1sum out.tar | cut -c1-8 >/dev/null; tar -tzf out.tar | sort")
case("-A", "tar -cf out.tar src/dir && tar -cf two.tar src/a.txt && {T} -Af out.tar two.tar", LIST)

# ---- ktape: extraction policies ----
PREP = "tar -cf out.tar src && mkdir x && cp -a src x/ && echo local > x/src/a.txt && touch -d 2030-01-01 x/src/dir/x.txt"
case("-x (default)", PREP + " && {T} -xf out.tar -C x", "tree:x", note="")
case("--overwrite", PREP + " && {T} -xf out.tar -C x --overwrite", "tree:x")
case("--skip-old-files", PREP + " && {T} -xf out.tar -C x --skip-old-files", "tree:x")
case("--keep-newer-files", PREP + " && {T} -xf out.tar -C x --keep-newer-files", "tree:x",
     note="ktape counts the file kept as a failure (status 1) and says \"File on disk is not older; skipping.\"")
case("--keep-newer-files --warning=no-ignore-newer", PREP + " && {T} -xf out.tar -C x --keep-newer-files "
     "--warning=no-ignore-newer", "tree:x")
case("--no-overwrite-dir", PREP + " && chmod 700 x/src/dir && {T} -xf out.tar -C x --no-overwrite-dir",
     "stat -c %a x/src/dir")
case("--overwrite-dir", PREP + " && chmod 700 x/src/dir && {T} -xf out.tar -C x --overwrite-dir",
     "stat -c %a x/src/dir")
case("--recursive-unlink", "tar -cf out.tar src && mkdir -p x/src/prog.c/inner && {T} -xf out.tar -C x "
     "--recursive-unlink", "tree:x")
case("--one-top-level", "tar -cf out.tar src && {T} -xf out.tar --one-top-level=top", "tree:top")
case("--keep-directory-symlink", "tar -cf out.tar src && mkdir -p x/real && ln -s real x/src && "
     "{T} -xf out.tar -C x --keep-directory-symlink", "tree:x")
case("--backup --suffix", PREP + " && {T} -xf out.tar -C x --backup --suffix=.old", "tree:x")
case("--backup=numbered", PREP + " && {T} -xf out.tar -C x --backup=numbered && "
     "{T} -xf out.tar -C x --backup=numbered", "tree:x")
case("--to-command", "tar -cf out.tar src/dir && {T} -xf out.tar --to-command='sh -c \"echo $TAR_FILENAME "
     "$TAR_SIZE $TAR_MODE; cat\"'", "stdout")
case("--remove-files", "{T} -cf out.tar --remove-files src/dir", LIST + "; ls src")
case("--ignore-failed-read", "{T} -cf out.tar --ignore-failed-read src/a.txt missing", LIST)
case("--warning=no-file-ignored etc.", "python3 -c \"import socket;socket.socket(socket.AF_UNIX).bind('src/sock')\" "
     "&& {T} --warning=no-file-ignored -cf out.tar src", "stderr")
case("--warning=bogus", "{T} --warning=bogus -cf out.tar src", "true", note="both refuse; GNU lists the keywords")

# ---- ktape: formats, sparse ----
for fmt in ["gnu", "oldgnu", "v7"]:
    case(f"--format={fmt}", f"{{T}} -cf out.tar --format={fmt} src/dir src/a.txt src/link",
         "tar -tvf out.tar | awk '{print $1, $3, $6}' | sort")
case("-S (gnu)", "{T} -cSf out.tar --format=gnu src/sparse && mkdir x && tar -xf out.tar -C x",
     "tar -tvf out.tar | awk '{print $3, $6}'; du -k x/src/sparse | cut -f1; cmp x/src/sparse src/sparse && echo same")
case("-S (pax)", "{T} -cSf out.tar --format=pax src/sparse && mkdir x && tar -xf out.tar -C x",
     "cmp x/src/sparse src/sparse && echo same; du -k x/src/sparse | cut -f1")
case("--sparse-version=1.0", "{T} -cSf out.tar --format=pax --sparse-version=1.0 src/sparse && mkdir x && "
     "tar -xf out.tar -C x", "cmp x/src/sparse src/sparse && echo same")

# ---- ktape: compression programs ----
case("--use-compress-program='zstd -19'", "{T} -cf out.tar --use-compress-program='zstd -19' src",
     "zstd -dc out.tar | tar -tf - | sort")
case("--use-compress-program='xz -9e'", "{T} -cf out.tar --use-compress-program='xz -9e' src",
     "xz -dc out.tar | tar -tf - | sort")
case("-I 'xz -9e'", "{T} -cf out.tar -I 'xz -9e' src", "xz -dc out.tar | tar -tf - | sort",
     note="ktape's -I keeps its own meaning (names from a file)")
case("--lzip", "{T} -cf out.tar --lzip src", "lzip -dc out.tar | tar -tf - | sort")
case("--lzop", "{T} -cf out.tar --lzop src", "lzop -dc out.tar | tar -tf - | sort")
case("-a (suffix .tar.xz)", "{T} -caf out.tar.xz src", "xz -dc out.tar.xz | tar -tf - | sort")
case("-a (unknown suffix)", "{T} -caf out.tar.qq src", "true", note="GNU tar writes it uncompressed; ktape refuses")
case("missing program", "{T} -cf out.tar -I no-such-program src", "true")

# ---- ktape: everyday safety and messages ----
case("no -f, no TAPE", "{T} -c src > /dev/null", "true", note="GNU tar defaults to stdout (its build's default)")
case("open failure", "{T} -tf missing.tar", "true", note="same reason (No such file or directory)")
case("--checkpoint=5 --checkpoint-action=echo", "{T} -cf out.tar --checkpoint=5 --checkpoint-action=echo src",
     "true", note="")
case("--checkpoint-action=dot", "{T} -cf out.tar --checkpoint=1 --checkpoint-action=dot src", "dots",
     note="GNU tar prints the dots on standard output, ktape on standard error")
case("--full-time", "tar -cf out.tar src/a.txt && {T} -tvf out.tar --full-time | "
     "grep -oE '[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}'", "stdout", note="the time compared; the rest of the line "
     "has ktape's own layout")
case("--utc", "touch src/a.txt && tar -cf out.tar src/a.txt && TZ=America/New_York {T} -tvf out.tar --utc | grep -oE ' [0-9]{2}:[0-9]{2}'",
     "stdout", note="the hour and minute compared, in another time zone")
case("--index-file", "{T} -cvf out.tar --index-file=idx src/dir", "cat idx",
     note="ktape's -v lines (\"a NAME\") go to the index file as they would to standard error")
case("-R", "tar -cf out.tar src/dir && {T} -tRf out.tar", "stdout",
     note="GNU tar adds a last line for the end-of-archive blocks")
case("options after operands (-t)", "tar -cf out.tar src && {T} -tf out.tar src/dir --wildcards", "stdout")

# ---- kcopy ----
NAMES = "find src | sort"
for fmt in ["crc", "bin", "newc", "odc"]:
    case(f"-H {fmt}", f"{NAMES} | {{C}} -o -H {fmt} --quiet > out.cpio", "cpio -itv --quiet < out.cpio | "
         "awk '{print $1, $5, $9}' | sort")
case("--only-verify-crc", f"{NAMES} | cpio -o -H crc --quiet > out.cpio && {{C}} -i --only-verify-crc --quiet < out.cpio",
     "ls")
case("--only-verify-crc (bad byte)", f"{NAMES} | cpio -o -H crc --quiet > out.cpio && "
     "python3 -c \"d=bytearray(open('out.cpio','rb').read());i=d.find(b'alpha');d[i]^=1;"
     "open('out.cpio','wb').write(d)\" && {C} -i --only-verify-crc --quiet < out.cpio", "stderr",
     note="same message; GNU cpio 2.13 exits 0 on a checksum error, kcopy 1")
case("-A", f"find src/dir | cpio -o -H newc --quiet -O out.cpio && echo src/a.txt | {{C}} -o -A -H newc --quiet "
     "-O out.cpio", CLIST)
case("-A (crc)", f"find src/dir | cpio -o -H crc --quiet -O out.cpio && echo src/a.txt | {{C}} -o -A -H crc --quiet "
     "-O out.cpio", CLIST + "; cpio -i --only-verify-crc < out.cpio 2>&1")
case("--to-stdout", f"{NAMES} | cpio -o --quiet > in.cpio && {{C}} -i --to-stdout --quiet 'src/dir/*' < in.cpio",
     "stdout")
case("--sparse", "echo src/sparse | cpio -o --quiet > in.cpio && mkdir x && cd x && {C} -i -d --sparse --quiet "
     "< ../in.cpio", "[ $(du -k x/src/sparse | cut -f1) -lt 100 ] && echo holes; cmp x/src/sparse src/sparse && "
     "echo same")
case("--no-absolute-filenames", f"find $PWD/src/dir | cpio -o --quiet > in.cpio && mkdir x && cd x && "
     "{{C}} -id --no-absolute-filenames --quiet < ../in.cpio", "cd x && find . | sed -E 's,/(gnu|k)(/|$),/W\\2,' | sort")
case("--absolute-filenames", f"find $PWD/src/dir | cpio -o --quiet > in.cpio && mkdir x && cd x && "
     "{{C}} -it --absolute-filenames --quiet < ../in.cpio | sed 's,.*/src,/src,'", "stdout")
case("--nonmatching", f"{NAMES} | cpio -o --quiet > in.cpio && {{C}} -it --nonmatching --quiet 'src/dir*' < in.cpio",
     "stdout")
case("-E", f"{NAMES} | cpio -o -H newc --quiet > in.cpio && echo src/dir/hard > pats && mkdir x && cd x && "
     "{{C}} -id -E ../pats --quiet < ../in.cpio", "tree:x")
for opt in ["--reproducible", "--renumber-inodes", "--ignore-devno"]:
    # Inode numbers only compare when they are renumbered.
    fields = "f[0],f[7],f[8]" if opt != "--ignore-devno" else "f[7],f[8]"
    case(opt, f"{NAMES} | {{C}} -o -H newc {opt} --quiet > out.cpio",
         "python3 -c \"d=open('out.cpio','rb').read();import sys\n"
         "p=0\nwhile True:\n h=d[p:p+110];f=[int(h[6+8*i:14+8*i],16) for i in range(13)];"
         "n=d[p+110:p+110+f[11]-1];print(n.decode()," + fields + ");p=(p+110+f[11]+3)&~3;p=(p+f[6]+3)&~3\n"
         " if n==b'TRAILER!!!': break\" | sort")
case("-D", f"{NAMES} | cpio -o --quiet > in.cpio && mkdir x && {{C}} -id -D x --quiet < in.cpio", "tree:x")
case("-r without a terminal", f"{NAMES} | cpio -o --quiet > in.cpio && mkdir x && cd x && "
     "setsid -w {{C}} -i -r < ../in.cpio", "ls x", note="")
case("--quiet", f"{NAMES} | {{C}} -o --quiet > out.cpio", "stderr")

print("| Option | Command (tar/cpio; ktape/kcopy in their place) | GNU | ours | same | note |")
print("|---|---|---|---|---|---|")
for option, cmd, gst, kst, verdict, note in rows:
    print(f"| `{option}` | `{cmd}` | {gst} | {kst} | {verdict} | {note} |")
