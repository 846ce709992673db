"""kcopy command line end to end: the exact messages and statuses of
option errors and mode checks, the usage, help and version texts, the
block count line, and mode selection."""

import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kcopytest import *  # noqa: E402,F401,F403

USAGE = (b"Brief Usage:\n"
         b"  List:    kcopy -it < archive\n"
         b"  Extract: kcopy -i < archive\n"
         b"  Create:  kcopy -o < filenames > archive\n"
         b"  Help:    kcopy --help\n")

work = tmpdir()
os.chdir(work)

# (arguments, status, standard output, standard error)
cases = [
    ([], 1, b"", b"kcopy: Must specify at least one of -i, -o, or -p\n"),
    (["-o", "-i"], 1, b"", b"kcopy: Cannot use both -i and -o\n"),
    (["-i", "-o"], 1, b"", b"kcopy: Cannot use both -o and -i\n"),
    (["-ip"], 1, b"", b"kcopy: Cannot use both -p and -i\n"),
    (["-p", "-i"], 1, b"", b"kcopy: Cannot use both -i and -p\n"),
    (["-ot"], 1, b"", b"kcopy: Option -t requires -i\n"),
    (["-pt", "d"], 1, b"", b"kcopy: Option -t requires -i\n"),
    (["-in"], 1, b"", b"kcopy: Option -n requires -it\n"),
    (["-on"], 1, b"", b"kcopy: Option -n requires -it\n"),
    (["-i", "-H", "newc"], 1, b"", b"kcopy: Option --format requires -o\n"),
    (["-ic"], 1, b"", b"kcopy: Option --format requires -o\n"),
    (["-p", "--format=odc", "d"], 1, b"", b"kcopy: Option --format requires -o\n"),
    (["-il"], 1, b"", b"kcopy: Option -l requires -p\n"),
    (["-ol"], 1, b"", b"kcopy: Option -l requires -p\n"),
    (["-p"], 1, b"", b"kcopy: -p mode requires a target directory\n"),
    (["-p", ""], 1, b"", b"kcopy: -p mode requires a target directory\n"),
    (["-C", "0", "-i"], 1, b"", b"kcopy: Invalid blocksize 0\n"),
    (["-Cabc", "-i"], 1, b"", b"kcopy: Invalid blocksize abc\n"),
    (["-C", "-5", "-i"], 1, b"", b"kcopy: Invalid blocksize -5\n"),
    (["-oA"], 1, b"", b"kcopy: Option -A requires -O or -F\n"),
    (["-iA"], 1, b"", b"kcopy: Option -A requires -o\n"),
    (["-o", "--to-stdout"], 1, b"", b"kcopy: Option --to-stdout requires -i\n"),
    (["-i", "--reproducible"], 1, b"", b"kcopy: Options --ignore-devno, --renumber-inodes and --reproducible require -o\n"),
    (["-x"], 1, b"", USAGE),
    (["-i", "-F"], 1, b"", b"kcopy: Option -F requires an argument\n" + USAGE),
    (["--pre"], 1, b"", b"kcopy: Ambiguous option --pre (matches --preserve-owner and "
                        b"--preserve-modification-time)\n" + USAGE),
    (["--nosuch"], 1, b"", b"kcopy: Option --nosuch is not supported\n" + USAGE),
    (["--help=x"], 1, b"", b"kcopy: Option --help does not allow an argument\n" + USAGE),
    (["-W", "owner"], 1, b"", b"kcopy: Option -W owner requires an argument\n" + USAGE),
    (["-R", "nosuchname", "-i"], 1, b"", b"kcopy: Couldn't lookup user ``nosuchname''\n" + USAGE),
    (["-R", "", "-i"], 1, b"", b"kcopy: Invalid empty user/group spec\n" + USAGE),
    (["-R", "0:nosuchgroup", "-i"], 1, b"",
     b"kcopy: Couldn't lookup group ``nosuchgroup''\n" + USAGE),
    (["--version"], 0, b"kcopy 2.8.4 -- kovo 2.8.4\n", b""),
    # Options are applied in order: the version is printed before the
    # second mode is seen.
    (["-i", "--version", "-o"], 0, b"kcopy 2.8.4 -- kovo 2.8.4\n", b""),
]
for args, status, out, err in cases:
    rc, o, e = kcopy(args)
    check_eq((rc, o, e), (status, out, err), "kcopy %r" % args)

HELP = ("%s: manipulate archive files\n"
        "First option must be a mode specifier:\n"
        "  -i Input  -o Output  -p Pass\n"
        "Common Options:\n"
        "  -v    Verbose\n"
        "  --progress  Show a status line while working (on a terminal)\n"
        "  --passphrase <text>  Passphrase of encrypted entries (- asks on the terminal)\n"
        "  --limit <name>=<value>  Refuse an archive beyond a budget (entries, data, entry-size, expansion, path, link, metadata, memory)\n"
        "Create: %s -o [options]  < [list of files] > [archive]\n"
        "  -J,-y,-z,--lzma  Compress archive with xz/bzip2/gzip/lzma\n"
        "  --zstd, --lz4  Compress archive with zstd/lz4\n"
        "  --format {odc|newc|crc|bin|ustar}  Select archive format\n"
        "  -A, --append  Add to the archive named with -O or -F\n"
        "  --reproducible  Same as --ignore-devno --renumber-inodes\n"
        "List: %s -it < [archive]\n"
        "Extract: %s -i [options] < [archive]\n"
        "  --to-stdout  Write file data to standard output\n"
        "  --nonmatching  The patterns name the members left out\n"
        "  --only-verify-crc  Check the checksums of a crc archive, extract nothing\n"
        "  -E <file>, --pattern-file <file>  Read patterns from <file>\n"
        "  -r, --rename  Ask on the terminal for each new name\n"
        "  --no-absolute-filenames  Remove a leading / from names (the default)\n"
        "  --sparse  Leave holes for runs of zeros\n"
        "  --absolute-filenames  Keep a leading / in names\n"
        "  -D <dir>, --directory <dir>  Work in <dir> (the archive is opened first)\n"
        "kcopy 2.8.4 -- kovo 2.8.4\n")
for opt in ("-h", "--help", "--he", "-Whelp"):
    rc, o, e = kcopy([opt])
    check_eq((rc, o.decode(), e), (0, HELP % (("kcopy",) * 4), b""), "kcopy " + opt)

# Under another name the program reports under that name.
os.symlink(os.path.abspath(KCOPY), "mycpio")
rc, o, e = run(["./mycpio", "--help"])
check_eq(o.decode(), HELP % ("mycpio(kcopy)", "mycpio", "mycpio", "mycpio"), "help as mycpio")
rc, o, e = run(["./mycpio"])
check_eq(e, b"mycpio: Must specify at least one of -i, -o, or -p\n", "messages as mycpio")
rc, o, e = run(["./mycpio", "-x"])
check_eq(e, USAGE.replace(b"kcopy", b"mycpio"), "usage as mycpio")

with open("f", "w") as f:
    f.write("x")

# The block count counts 512-byte units of what the format wrote, whatever
# the output block size: an empty archive is its trailer alone.
for args, size in ((["-o"], 512), (["-o", "-H", "newc"], 512), (["-o", "-C", "1024"], 1024),
                   (["-oB"], 5120)):
    rc, arc, e = kcopy(args, input=b"")
    check_eq((rc, len(arc), e), (0, size, b"1 block\n"), "kcopy %r of no names" % args)
rc, arc, e = kcopy(["-o"], input=b"f\n" * 8)
check_eq((len(arc), e), (1024, b"2 blocks\n"), "block count of eight members")
rc, arc, e = kcopy(["-o", "--quiet"], input=b"")
check_eq(e, b"", "--quiet")
rc, o, e = kcopy(["-it"], input=arc)
check_eq((rc, o, e), (0, b"", b"1 block\n"), "listing an empty archive")
rc, o, e = kcopy(["-it"], input=b"")
check_eq((rc, o, e), (0, b"", b"0 blocks\n"), "listing empty input")

# Mode selection: -t alone lists; -itv in one word equals -i -t -v.
_, arc, _ = kcopy(["-o", "--quiet"], input=b"f\n")
rc, o, e = kcopy(["-t"], input=arc)
check_eq((rc, o), (0, b"f\n"), "-t alone lists")
_, a, _ = kcopy(["-itv"], input=arc)
_, b, _ = kcopy(["-i", "-t", "-v"], input=arc)
check(a == b and a.endswith(b" f\n"), "-itv equals -i -t -v: %r %r" % (a, b))
# -I names the archive to read, -O the one to write; the last -F wins.
rc, o, e = kcopy(["-o", "--quiet", "-F", "x.cpio", "-O", "y.cpio"], input=b"f\n")
check(os.path.exists("y.cpio") and not os.path.exists("x.cpio"), "-O overrides -F")
rc, o, e = kcopy(["-it", "--quiet", "-I", "y.cpio"])
check_eq((rc, o), (0, b"f\n"), "-I reads the archive")
rc, o, e = kcopy(["-it", "-I", "nonexistent.cpio"])
check(rc == 1 and e.startswith(b"kcopy: ") and b"nonexistent.cpio" in e,
      "a missing archive: %r" % e)

# An archive written to a closed pipe fails with a message, not a signal.
import subprocess  # noqa: E402

big = os.path.abspath("big")
with open(big, "wb") as f:
    f.write(os.urandom(1 << 20))
p = subprocess.Popen([KCOPY, "-o"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                     stderr=subprocess.PIPE, env=ENV)
p.stdout.close()
_, e = p.communicate((big + "\n").encode() * 8)
check_eq(p.returncode, 1, "copy-out into a closed pipe exits 1, not by SIGPIPE (%r)" % e)

# Compression for copy-out: the output is in the stage's format, which the
# peer decompressor undoes into an archive GNU cpio lists. The output is
# padded to whole blocks: xz takes the zeros as stream padding, zstd and lz4
# find a skippable frame, and lzma (which knows no padding) is read as one
# stream.
need_peer("gzip", "bzip2", "cpio", "xz", "zstd", "lz4")
for opt, magic, peer in (("-z", b"\x1f\x8b", "gzip"), ("-j", b"BZh", "bzip2"),
                         ("-y", b"BZh", "bzip2"), ("-Z", b"\x1f\x9d", "gzip"),
                         ("-J", b"\xfd7zXZ\0", "xz"), ("--lzma", b"\x5d\0\0", "lzma --single-stream"),
                         ("--zstd", b"\x28\xb5\x2f\xfd", "zstd"), ("--lz4", b"\x04\x22\x4d\x18", "lz4")):
    rc, arc, e = kcopy(["-o", opt, "-H", "newc"], input=b"f\n")
    check_eq((rc, arc[:len(magic)]), (0, magic), "kcopy -o %s output (%r)" % (opt, e))
    check_eq(e, b"1 block\n", "kcopy -o %s counts the uncompressed blocks" % opt)
    rc, plain, _ = run(peer.split() + ["-dc"], input=arc)
    rc2, listing, _ = run(["cpio", "-it", "--quiet"], input=plain)
    check_eq((rc, rc2, listing), (0, 0, b"f\n"), "%s -dc | cpio -it of kcopy -o %s" % (peer, opt))
    rc, o, e = kcopy(["-it", "--quiet"], input=arc)
    check_eq((rc, o), (0, b"f\n"), "kcopy -it detects the compression of -o %s" % opt)

# Copy-in detects compression by itself: GNU cpio output through the peers.
_, plain, _ = run(["cpio", "-o", "-H", "newc", "--quiet"], input=b"f\n")
for peer in (["gzip", "-c"], ["bzip2", "-c"], ["xz", "-c"], ["xz", "--format=lzma", "-c"], ["zstd", "-c"],
             ["lz4", "-c"], ["lz4", "-l", "-c"]):
    if shutil.which(peer[0]) is None:
        check(False, "peer tool %r is missing: run scripts/install-deps" % peer[0])
        continue
    _, packed, _ = run(peer, input=plain)
    rc, o, e = kcopy(["-it", "--quiet"], input=packed)
    check_eq((rc, o, e), (0, b"f\n", b""), "kcopy -it of GNU cpio | %s" % peer[0])

os.chdir("/")
shutil.rmtree(work)
finish()
