#!/bin/bash
# ktape command line end to end: exact diagnostics and exit statuses of
# option errors, conflicts and misplaced options, the usage, help and
# version texts, and option forms that must get through to the mode.
set -u
: "${KTAPE:?KTAPE must name the ktape program}"
[ -x "$KTAPE" ] || { echo "ktape program not found at $KTAPE" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir dir && echo data > dir/file

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

USAGE='Usage:
  List:    ktape -tf <archive-filename>
  Extract: ktape -xf <archive-filename>
  Create:  ktape -cf <archive-filename> [filenames...]
  Help:    ktape --help'

# expect NAME STATUS STDERR -- ARGS...: runs ktape with ARGS and compares
# the exit status and the whole of standard error.
expect() {
  local name=$1 want_status=$2 want_err=$3
  shift 4
  local err status
  err=$("$KTAPE" "$@" 2>&1 >/dev/null)
  status=$?
  [ "$status" = "$want_status" ] || fail "$name: status $status, want $want_status"
  [ "$err" = "$want_err" ] || fail "$name: stderr was
$err
--- want
$want_err"
}

# reaches_mode NAME -- ARGS...: the options are accepted, so the run gets
# past parsing and the checks (whatever the mode then reports).
reaches_mode() {
  local name=$1
  shift 2
  local err
  err=$("$KTAPE" "$@" 2>&1 >/dev/null)
  if printf '%s\n' "$err" | grep -Eq 'Usage:|Option |Ambiguous|Can.t specify|Must specify|out of range'; then
    fail "$name: options were rejected:
$err"
  fi
}

# Option errors: a warning from the parser, then the usage, status 1.
expect "unknown short option" 1 "$USAGE" -- -tK
expect "unknown letter in a bundle" 1 "$USAGE" -- tK
expect "long option not supported" 1 "ktape: Option --nosuch is not supported
$USAGE" -- -t --nosuch
expect "-W option not supported" 1 "ktape: Option -W nosuch is not supported
$USAGE" -- -t -W nosuch
expect "ambiguous prefix with argument" 1 "ktape: Ambiguous option --new=x (matches --newer-than and --newer-mtime-than)
$USAGE" -- -c --new=x dir
expect "ambiguous prefix" 1 "ktape: Ambiguous option --new (matches --newer-than and --newer-mtime-than)
$USAGE" -- -c --new x dir
expect "argument not allowed" 1 "ktape: Option --verbose does not allow an argument
$USAGE" -- -t --verbose=1
expect "long argument missing" 1 "ktape: Option --exclude requires an argument
$USAGE" -- -c --exclude
expect "short argument missing" 1 "ktape: Option -f requires an argument
$USAGE" -- -t -f
expect "bundle argument missing" 1 "ktape: Option f requires an argument
$USAGE" -- tvf

# Fatal option values, conflicts and misplaced options: one line, status 1.
expect "no mode" 1 "ktape: Must specify one of -c, -r, -t, -u, -x" --
expect "no mode, only -v" 1 "ktape: Must specify one of -c, -r, -t, -u, -x" -- -v
expect "two modes" 1 "ktape: Can't specify both -x and -t" -- -tx
expect "two modes, long" 1 "ktape: Can't specify both -c and -t" -- --list --create
expect "-b 0 in a bundle of short options" 1 "ktape: Argument to -b is out of range (1..8192)" -- -cbf 0 x
expect "-b 8193" 1 "ktape: Argument to -b is out of range (1..8192)" -- -c -b 8193 -f x dir
expect "-b without digits" 1 "ktape: Argument to -b is out of range (1..8192)" -- -t -b abc
expect "two compressions" 1 "ktape: Can't specify both -z and -j" -- -cjzf x dir
expect "-o in list mode" 1 "ktape: Option -o is not permitted in mode -t" -- -t -o
expect "-z in append mode" 1 "ktape: Option -z is not permitted in mode -r" -- -rzf a.tar dir
expect "--lzma in update mode" 1 "ktape: Option --lzma is not permitted in mode -u" -- -u --lzma -f a.tar dir
expect "--one-file-system in extract" 1 "ktape: Option --one-file-system is not permitted in mode -x" -- -x --one-file-system
expect "--fast-read in create" 1 "ktape: Option --fast-read is not permitted in mode -c" -- -c -q dir
expect "--nodump in list" 1 "ktape: Option --nodump is not permitted in mode -t" -- -t --nodump
expect "-n in extract" 1 "ktape: Option -n is not permitted in mode -x" -- -xn
expect "-O in create" 1 "ktape: Option -O is not permitted in mode -c" -- -cO dir
expect "-U in list" 1 "ktape: Option -U is not permitted in mode -t" -- -tU
expect "--check-links in update" 1 "ktape: Option --check-links is not permitted in mode -u" -- -u -l dir
expect "--format in extract" 1 "ktape: Option --format is not permitted in mode -x" -- -x --format=ustar
expect "--posix in list" 1 "ktape: Option --format is not permitted in mode -t" -- -t --posix
expect "-L in list" 1 "ktape: Option -L is not permitted in mode -t" -- -t -L
expect "-h with list" 1 "ktape: Option -L is not permitted in mode -t" -- -th
expect "--strip-components in create" 1 "ktape: Option --strip-components is not permitted in mode -c" -- -c --strip-components 1 dir
expect "--newer-than missing file" 1 "ktape: Can't open file nosuch" -- -c --newer-than nosuch dir
expect "exclusions file missing" 1 "ktape: Couldn't open nosuch: No such file or directory" -- -c -X nosuch dir
expect "bad substitution rule" 1 "ktape: Invalid replacement string" -- -x -s /abc
expect "bad substitution flag" 1 "ktape: Invalid replacement flag q" -- -x -s /a/b/q

# Accepted forms.
reaches_mode "unique prefix --form" -- --form=ustar -c
reaches_mode "prefix with the argument in the next word" -- -c --form ustar -f out.tar dir
reaches_mode "exact --newer among longer names" -- -c --newer 2004-03-01 -f out.tar dir
reaches_mode "-W format=pax" -- -c -W format=pax -f out.tar dir
reaches_mode "-Wformat=pax" -- -cWformat=pax -f out.tar dir
reaches_mode "old-style bundle with arguments" -- cbf 20 out.tar dir
reaches_mode "old-style xvf" -- xvf out.tar
reaches_mode "-b 8192" -- -c -b 8192 -f out.tar dir
reaches_mode "repeated mode letter" -- -ttf out.tar
reaches_mode "-ch follows links" -- -ch -f out.tar dir
reaches_mode "-o in create" -- -co -f out.tar dir
reaches_mode "-o in extract" -- -xo -f out.tar
reaches_mode "-- ends the options" -- -tf out.tar -- -v
reaches_mode "compression in list mode" -- -tzf out.tar
reaches_mode "--strip-components in extract" -- -x --strip-components=1 -f out.tar
printf '*.o\n' > excl
reaches_mode "exclusions from a file" -- -c -X excl --exclude '*.a' --include dir -f out.tar dir
reaches_mode "substitution rules" -- -x -s ',^a,b,' -s '/x/y/gps' -f out.tar

# Version, help and the program name.
VERSION='ktape 2.8.4 - kovo 2.8.4'
out=$("$KTAPE" --version 2>"$work/err"); status=$?
[ "$status" = 0 ] || fail "--version: status $status"
[ "$out" = "$VERSION" ] || fail "--version printed '$out'"
[ -s "$work/err" ] && fail "--version wrote to stderr: $(cat "$work/err")"

help_text() {
  local p=$1 tag=$2
  cat <<HELP
$p$tag: manipulate archive files
First option must be a mode specifier:
  -c Create  -r Add/Replace  -t List  -u Update  -x Extract
  -d Compare with the disk  --delete Remove members  -A Append other archives
Common Options:
  -b #  Use # 512-byte records per I/O block
  -f <filename>  Location of archive (default /dev/tape)
  -v    Verbose
  --index-file <file>  Write what -v and -t print to <file>
  -w    Interactive
  --progress  Show a status line while working (on a terminal)
  --checkpoint[=N], --checkpoint-action=dot|echo  Report every N records (10)
  --passphrase <text>  Passphrase of encrypted entries (- asks on the terminal)
  --limit <name>=<value>  Refuse an archive beyond a budget (entries, data, entry-size, expansion, path, link, metadata, memory)
Create: $p -c [options] [<file> | <dir> | @<archive> | -C <dir> ]
  <file>, <dir>  add these items to archive
  -z, -j, -J, --lzma  Compress archive with gzip/bzip2/xz/lzma
  --zstd, --lz4  Compress archive with zstd/lz4
  --lzip, --lzop  Compress archive with the lzip/lzop programs
  --use-compress-program <command>  Compress through the command (its words split, no shell)
  -a    Choose the compression from the archive name's suffix
  --format {ustar|pax|gnu|oldgnu|v7|cpio|shar|zip|7zip}  Select archive format
  --exclude <pattern>  Skip files that match pattern
  --exclude-vcs, --exclude-vcs-ignores, --exclude-backups  Skip VCS files, what VCS ignores, backups
  --exclude-caches, --exclude-caches-under, --exclude-caches-all  Skip cache directories
  --exclude-tag, --exclude-tag-under, --exclude-tag-all <file>  Skip tagged directories
  --anchored, --wildcards, --wildcards-match-slash, --ignore-case, --no-anchored,
        --no-wildcards, --no-wildcards-match-slash, --no-ignore-case
        How the --exclude patterns after them, and the operands of -x and -t, match
  -C <dir>  Change to <dir> before processing remaining files
  --transform, --xform <s/regex/replacement/flags>  Rewrite names as sed does
  --show-transformed-names  List (-t) the rewritten names
  @<archive>  Add entries from <archive> to output
  --sort=name  Add each directory's names in byte order
  --mtime <date> [--clamp-mtime]  Set (or cap) every modification time
  --owner <name[:uid]>, --group <name[:gid]>  Store this owner, group
  --mode <changes>  Change permissions as chmod does (go-w,a+rX)
  -g <snapshot> [--level=0], -G  Incremental archive (GNU tar's snapshot file)
List: $p -t [options] [<patterns>]
  <patterns>  If specified, list only entries that match
  --full-time, --utc  Dates to the second, in UTC
  -R    Show each entry's block number in the archive
Extract: $p -x [options] [<patterns>]
  <patterns>  If specified, extract only entries that match
  -k    Keep (don't overwrite) existing files
  -m    Don't restore modification times
  -O    Write entries to stdout, don't restore to disk
  -p    Restore permissions (including ACLs, owner, file flags)
  -G, -g /dev/null  Remove what an incremental archive's directories no longer hold
  --acls, --xattrs, --fflags  Restore ACLs, xattrs, file flags (default: as root or -p)
  --no-acls, --no-xattrs, --no-fflags  Don't store or restore them (stored by default)
  --skip-old-files  Keep existing files without a message; --overwrite replaces them
  --no-overwrite-dir  Keep the metadata of existing directories (--overwrite-dir: restore it)
  --recursive-unlink  Remove an existing directory tree at a member's path first
  --keep-directory-symlink  Keep existing links to directories and extract through them
  --one-top-level[=<dir>]  Extract everything under <dir> (default: the archive's base name)
  --backup[=<control>]  Rename existing files first (none, numbered, existing, simple)
  --suffix <suffix>  Suffix of simple backups (default ~)
  --to-command <command>  Pipe each file's data to <command>, with TAR_* variables set
  --remove-files  Remove the files once they are in the archive (create, append)
  --ignore-failed-read  Unreadable files are warned about and do not fail the run
  --warning=<keyword>  Turn a warning off (no-<keyword>) or on; all, none
  -S, --sparse, --sparse-version=1.0  Create: store only the data of files with holes (pax, gnu)
$VERSION
HELP
}

for args in "--help" "-h" "--he" "-v -h"; do
  # shellcheck disable=SC2086
  out=$("$KTAPE" $args 2>"$work/err"); status=$?
  [ "$status" = 0 ] || fail "$args: status $status"
  [ "$out" = "$(help_text ktape '')" ] || fail "$args: help text differs:
$(diff <(printf '%s\n' "$out") <(help_text ktape ''))"
  [ -s "$work/err" ] && fail "$args wrote to stderr: $(cat "$work/err")"
done

ln -s "$KTAPE" "$work/mytar"
out=$("$work/mytar" --help 2>/dev/null)
[ "$out" = "$(help_text mytar '(ktape)')" ] || fail "help under another name differs:
$(diff <(printf '%s\n' "$out") <(help_text mytar '(ktape)'))"
err=$("$work/mytar" -tx 2>&1); status=$?
[ "$status" = 1 ] && [ "$err" = "mytar: Can't specify both -x and -t" ] ||
  fail "diagnostics under another name: status $status, '$err'"
err=$("$work/mytar" -K 2>&1)
[ "$err" = "${USAGE//ktape/mytar}" ] || fail "usage under another name: '$err'"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all command-line checks passed"
