#!/bin/bash
# Writes starting corpora for the fuzz targets into OUT/<target>/, made by
# peer tools from a small tree: GNU tar in every format (long names,
# links, sparse files, ACLs and xattrs where the file system allows them),
# GNU cpio and pax in every cpio variant, the tar archive through gzip,
# bzip2, compress, xz --format=lzma, xz, zstd, lz4 and uuencode, and zip, ar, ISO9660,
# mtree and rpm inputs for the readers that take them. Every archive uses
# 512-byte records so that seeds stay small.
#
# Usage: fuzz/make_seeds.sh OUT   (OUT is outside the repository)
set -u
out=${1:?usage: make_seeds.sh OUT}
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The tree.
t=$work/tree
mkdir -p "$t/dir/sub"
printf 'hello, world\n' >"$t/file"
: >"$t/empty"
printf 'x%.0s' {1..300} >"$t/dir/sub/three-hundred"
long=$(printf 'long-name-%.0s' {1..12})
printf 'long\n' >"$t/dir/$long"
ln -s file "$t/symlink"
ln -s "dir/$long" "$t/dir/long-symlink-target-$(printf 'y%.0s' {1..90})"
ln "$t/file" "$t/hardlink"
mkfifo "$t/fifo"
# A sparse file: data, a hole, data.
printf 'begin' >"$t/sparse"
printf 'end' | dd of="$t/sparse" bs=1 seek=40000 conv=notrunc status=none
chmod 4755 "$t/dir/sub/three-hundred"
setfacl -m u:1234:rw-,g:42:r-- "$t/file" 2>/dev/null
setfacl -d -m u:1234:rwx "$t/dir" 2>/dev/null
setfattr -n user.comment -v 'a value' "$t/empty" 2>/dev/null

archives=$work/archives
mkdir -p "$archives"
cd "$t" || exit 1
for f in v7 oldgnu gnu ustar posix; do
  tar -b1 --format=$f -cf "$archives/tar-$f.tar" file symlink hardlink dir 2>/dev/null
done
tar -b1 --format=gnu --sparse -cf "$archives/tar-gnu-sparse.tar" sparse file
tar -b1 --format=posix --sparse --sparse-version=0.0 -cf "$archives/tar-pax-sparse00.tar" sparse
tar -b1 --format=posix --sparse --sparse-version=0.1 -cf "$archives/tar-pax-sparse01.tar" sparse
tar -b1 --format=posix --sparse --sparse-version=1.0 -cf "$archives/tar-pax-sparse10.tar" sparse
tar -b1 --format=posix --acls --xattrs -cf "$archives/tar-pax-acl-xattr.tar" file dir empty 2>/dev/null
tar -b1 --format=posix --pax-option='globexthdr.name=g,comment=x' -cf "$archives/tar-pax-global.tar" file
tar -b1 --format=gnu -cf "$archives/tar-gnu-fifo.tar" fifo empty
tar -b1 --format=gnu -g "$work/gnu.snar" -cf "$archives/tar-gnu-incremental.tar" dir
tar -b1 --format=posix -g "$work/pax.snar" -cf "$archives/tar-pax-incremental.tar" dir
tar -b1 --format=gnu -M -L 4 -cf "$archives/tar-gnu-multivol.tar" dir/sub/three-hundred 2>/dev/null
for f in bin odc newc crc hpbin hpodc; do
  printf '%s\n' file symlink hardlink dir dir/sub dir/sub/three-hundred empty fifo |
    cpio -o -H $f -O "$archives/cpio-$f.cpio" 2>/dev/null
done
for f in bcpio cpio sv4cpio sv4crc ustar tar; do
  pax -w -x $f -f "$archives/pax-$f.ar" file symlink dir 2>/dev/null
done

# The filters, over one small tar.
base=$archives/tar-ustar.tar
gzip -9c "$base" >"$archives/f.tar.gz"
gzip -c "$base" | head -c 200 >"$archives/f-cut.tar.gz"
bzip2 -9c "$base" >"$archives/f.tar.bz2"
compress -c "$base" >"$archives/f.tar.Z"
compress -b 9 -c "$base" >"$archives/f-b9.tar.Z"
xz --format=lzma -c "$base" >"$archives/f.tar.lzma"
xz -c "$base" >"$archives/f.tar.xz"
uuencode f.tar <"$base" >"$archives/f.tar.uu"
uuencode -m f.tar <"$base" >"$archives/f.tar.b64"
gzip -c "$base" | uuencode f.tar.gz >"$archives/f.tar.gz.uu"
cat "$base" "$base" | gzip -c >"$archives/f2.tar.gz"
{ gzip -c "$base"; gzip -c "$archives/cpio-newc.cpio"; } >"$archives/f-multi.gz"
# One tar cut across two members or streams, as parallel compressors write.
{ head -c 1024 "$base" | gzip -c; tail -c +1025 "$base" | gzip -c; } >"$archives/f-split.tar.gz"
{ head -c 1024 "$base" | bzip2 -c; tail -c +1025 "$base" | bzip2 -c; } >"$archives/f-split.tar.bz2"
# xz with every integrity check, in blocks, concatenated with padding;
# zstd with and without a checksum, beside a skippable frame; lz4 frames
# with block checksums and a content size, and the legacy format.
for c in crc32 sha256 none; do xz --check=$c -c "$base" >"$archives/f-$c.tar.xz"; done
xz -T2 --block-size=4096 -c "$base" >"$archives/f-blocks.tar.xz"
{ head -c 1024 "$base" | xz -c; printf '\0\0\0\0'; tail -c +1025 "$base" | xz -c; } >"$archives/f-split.tar.xz"
zstd -q -c "$base" >"$archives/f.tar.zst"
zstd -q --no-check -19 -c "$base" >"$archives/f-nocheck.tar.zst"
{ printf '\x50\x2a\x4d\x18\x04\0\0\0skip'; head -c 1024 "$base" | zstd -q -c; tail -c +1025 "$base" | zstd -q -c; } >"$archives/f-split.tar.zst"
lz4 -q -c "$base" >"$archives/f.tar.lz4"
lz4 -q -BX --content-size -B4 -c "$base" >"$archives/f-bx.tar.lz4"
lz4 -q -l -c "$base" >"$archives/f-legacy.tar.lz4"
{ head -c 1024 "$base" | lz4 -q -c; tail -c +1025 "$base" | lz4 -q -BD -c; } >"$archives/f-split.tar.lz4"

# Every tar and cpio variant compressed as well: small seeds that reach the
# formats through a filter.
for f in "$archives"/tar-*.tar "$archives"/cpio-*.cpio; do
  gzip -9c "$f" >"$f.gz"
done

# Other formats.
zip -qr "$archives/z.zip" file dir symlink 2>/dev/null
zip -q0 "$archives/z-stored.zip" file 2>/dev/null
# zip written to a pipe carries data descriptors; -fz adds Zip64 records.
(cd "$t" && zip -qr - file dir 2>/dev/null | cat >"$archives/z-stream.zip")
(cd "$t" && zip -qr -fz - file dir 2>/dev/null | cat >"$archives/z-stream64.zip")
(cd "$t" && 7z a -tzip -bd "$archives/z-7z.zip" file dir >/dev/null 2>&1)
{ printf 'MZ'; head -c 2000 /dev/zero; cat "$archives/z.zip"; } >"$archives/z-sfx.zip"
ar rc "$archives/a.a" file empty 2>/dev/null
# 7z archives from 7-Zip: the default LZMA2 with a compressed header, other
# methods, one folder per file, an encrypted header, links, BCJ2.
if command -v 7z >/dev/null; then
  (cd "$t" && 7z a -bd -snl "$archives/s.7z" file empty dir symlink >/dev/null 2>&1
   7z a -bd -m0=copy -mhc=off "$archives/s-copy.7z" file empty dir >/dev/null 2>&1
   7z a -bd -m0=lzma -ms=off "$archives/s-lzma.7z" file dir >/dev/null 2>&1
   7z a -bd -m0=bzip2 "$archives/s-bzip2.7z" file dir >/dev/null 2>&1
   7z a -bd -m0=deflate "$archives/s-deflate.7z" file dir >/dev/null 2>&1
   7z a -bd -m0=ppmd "$archives/s-ppmd.7z" file >/dev/null 2>&1
   7z a -bd -m0=delta:4 -m1=lzma2 "$archives/s-delta.7z" file dir >/dev/null 2>&1
   7z a -bd -mf=ARM64 "$archives/s-arm64.7z" file >/dev/null 2>&1
   7z a -bd -mhe=on -psecret "$archives/s-aes.7z" file dir >/dev/null 2>&1
   head -c 20000 /bin/ls >"$work/x86" && 7z a -bd -mf=BCJ2 "$archives/s-bcj2.7z" "$work/x86" >/dev/null 2>&1)
fi
genisoimage -quiet -R -J -o "$archives/i.iso" dir file 2>/dev/null
mtree -c -p "$t/dir" -k type,mode,size,link,sha256 >"$archives/m.mtree" 2>/dev/null
# An rpm: a binary package of one file, built in a private top directory.
if command -v rpmbuild >/dev/null; then
  r=$work/rpm
  mkdir -p "$r/SPECS"
  cat >"$r/SPECS/s.spec" <<'SPEC'
Name: s
Version: 1
Release: 1
Summary: s
License: none
BuildArch: noarch
%description
s
%install
mkdir -p %{buildroot}/opt
echo x > %{buildroot}/opt/x
%files
/opt/x
SPEC
  rpmbuild -bb --quiet --define "_topdir $r" --define '_binary_payload w9.gzdio' "$r/SPECS/s.spec" >/dev/null 2>&1
  find "$r/RPMS" -name '*.rpm' -exec cp {} "$archives/p.rpm" \; 2>/dev/null
fi

# The read filters alone, with their driver's leading byte: 0x00 (large
# reads), 0x83 (4-byte reads) and 0x40 (large reads, skipping).
filter_seeds() {
  local target=$1 f b
  shift
  mkdir -p "$out/$target"
  for f in "$@"; do
    [ -s "$f" ] || continue
    for b in 00 83 40; do
      { printf "\\x$b"; cat "$f"; } >"$out/$target/$(basename "$f").$b"
    done
  done
}
filter_seeds compression_gzip "$archives/f.tar.gz" "$archives/f-cut.tar.gz" "$archives/f-multi.gz"
filter_seeds compression_bzip2 "$archives/f.tar.bz2"
filter_seeds compression_compress "$archives/f.tar.Z" "$archives/f-b9.tar.Z"
filter_seeds compression_lzma "$archives/f.tar.lzma"
filter_seeds compression_uu "$archives/f.tar.uu" "$archives/f.tar.b64" "$archives/f.tar.gz.uu"
filter_seeds compression_rpm "$archives/p.rpm"
filter_seeds compression_xz "$archives/f.tar.xz" "$archives"/f-*.tar.xz
filter_seeds compression_zstd "$archives"/f*.tar.zst
filter_seeds compression_lz4 "$archives"/f*.tar.lz4

# Headers no peer tool here writes: a Solaris ACL header (typeflag A: an
# octal type word, NUL, the ACL text) before its file, and pax keywords
# of our own (xattr names URL-encoded, values base64).
python3 - "$archives" <<'PY'
import io, sys, tarfile
def block(name, typ, size, extra=b""):
    h = bytearray(512)
    h[0:len(name)] = name
    h[100:108] = b"0000644\0"
    h[108:116] = h[116:124] = b"0000000\0"
    h[124:136] = b"%011o\0" % size
    h[136:148] = b"14000000000\0"
    h[148:156] = b" " * 8
    h[156:157] = typ
    h[257:265] = b"ustar\x0000"
    h[148:156] = b"%06o\0 " % sum(h)
    return bytes(h)
def pad(b):
    return b + b"\0" * (-len(b) % 512)
acl = b"01000004\0user::rw-,group::r--,other::r--,user:bob:rw-:1001\0"
v = block(b"file", b"A", len(acl)) + pad(acl) + block(b"file", b"0", 3) + pad(b"abc") + b"\0" * 1024
open(sys.argv[1] + "/tar-solaris-acl.tar", "wb").write(v)
b = io.BytesIO()
with tarfile.open(fileobj=b, mode="w", format=tarfile.PAX_FORMAT) as t:
    i = tarfile.TarInfo("x")
    i.size = 1
    i.pax_headers = {"KOVO.xattr.user%2Ecomment%3d": "dmFsdWU=", "KOVO.creationtime": "1234567890.5",
                     "SCHILY.fflags": "nodump", "SCHILY.xattr.user.b": "v\u00e9"}
    t.addfile(i, io.BytesIO(b"y"))
v = b.getvalue().rstrip(b"\0")
open(sys.argv[1] + "/tar-pax-keywords.tar", "wb").write(v + b"\0" * (-len(v) % 512 + 1024))
PY

# Each reader seed gets the driver's leading byte: 0x00 (large reads,
# data in blocks), 0x01 (copied data), 0x04 (a seekable descriptor) and 0x83
# (4-byte reads).
for target in read_all tar zip 7zip; do
  mkdir -p "$out/$target"
  for f in "$archives"/*; do
    [ -s "$f" ] || continue
    [ "$(stat -c %s "$f")" -le 65535 ] || continue
    n=$(basename "$f")
    [ "$target" = tar ] && case $n in tar-*|pax-ustar*|pax-tar*) ;; *) continue ;; esac
    [ "$target" = zip ] && case $n in z*.zip) ;; *) continue ;; esac
    [ "$target" = 7zip ] && case $n in s*.7z) ;; *) continue ;; esac
    bytes="00 01 04 83"
    # The 7z target reads 0x40 as "give the passphrase".
    [ "$target" = 7zip ] && bytes="00 01 41 83"
    for b in $bytes; do
      { printf "\\x$b"; cat "$f"; } >"$out/$target/$n.$b"
    done
  done
done
# The copy target's leading byte picks the writer: pax, restricted pax,
# ustar, cpio odc, cpio newc.
mkdir -p "$out/copy"
for f in "$archives"/*; do
  [ -s "$f" ] && [ "$(stat -c %s "$f")" -le 65535 ] || continue
  for b in 00 01 02 03 04; do
    { printf "\\x$b"; cat "$f"; } >"$out/copy/$(basename "$f").$b"
  done
done

# The cpio reader alone, with its driver's leading byte: 0x00 (large reads,
# data in blocks), 0x01 (copied data) and 0x83 (4-byte reads, copied). GNU
# cpio writes every layout (bin in this machine's byte order) and a set of
# three links; Python crafts the big-endian binary layout and the hostile
# inputs: a name size of 4 GiB, garbage before a header, a symbolic link
# claiming a huge target, a link group cut by the trailer, and archives cut
# inside a name and inside data.
mkdir -p "$work/cpio-links"
printf 'linked\n' >"$work/cpio-links/one"
ln "$work/cpio-links/one" "$work/cpio-links/two"
ln "$work/cpio-links/one" "$work/cpio-links/three"
for f in newc odc; do
  (cd "$work/cpio-links" && printf '%s\n' one two three |
    cpio -o -H $f -O "$work/cpio-links-$f.cpio" 2>/dev/null)
done
python3 - "$work" <<'PY'
import struct, sys
w = sys.argv[1]
def bin_be(name, mode, data, ino=1, nlink=1):
    n = name.encode() + b"\0"
    h = struct.pack(">13H", 0o70707, 0, ino, mode, 0, 0, nlink, 0, 0, 0, len(n), len(data) >> 16, len(data) & 0xFFFF)
    return h + n + b"\0" * (len(n) & 1) + data + b"\0" * (len(data) & 1)
v = bin_be("f", 0o100644, b"big-endian\n") + bin_be("l", 0o120777, b"f")
v += bin_be("h1", 0o100644, b"x", 9, 2) + bin_be("h2", 0o100644, b"x", 9, 2) + bin_be("TRAILER!!!", 0, b"")
open(w + "/cpio-bin-be.cpio", "wb").write(v)
def newc(name, mode, data, ino=1, nlink=1, namesize=None, filesize=None):
    n = name.encode() + b"\0"
    ns = len(n) if namesize is None else namesize
    fs = len(data) if filesize is None else filesize
    f = (ino, mode, 0, 0, nlink, 0, fs, 0, 0, 0, 0, ns, 0)
    h = b"070701" + b"".join(b"%08x" % x for x in f)
    return h + n + b"\0" * (-(110 + len(n)) % 4) + data + b"\0" * (-len(data) % 4)
end = newc("TRAILER!!!", 0, b"")
open(w + "/cpio-hostile-namesize.cpio", "wb").write(newc("n", 0o100644, b"", namesize=0xFFFFFFFF) + end)
open(w + "/cpio-hostile-garbage.cpio", "wb").write(newc("a", 0o100644, b"a\n") + b"070701junk" * 3 + newc("b", 0o100644, b"b\n") + end)
open(w + "/cpio-hostile-symlink.cpio", "wb").write(newc("s", 0o120777, b"t", filesize=0x7FFFFFFF) + end)
open(w + "/cpio-hostile-links.cpio", "wb").write(newc("d", 0o40755, b"", 5, 3) + newc("d2", 0o40755, b"", 5, 3) + newc("x", 0o100644, b"", 7, 4) + end)
whole = newc("name-that-is-cut", 0o100644, b"data that is cut short\n") + end
open(w + "/cpio-cut-name.cpio", "wb").write(whole[:120])
open(w + "/cpio-cut-data.cpio", "wb").write(whole[:140])
PY
mkdir -p "$out/cpio"
for f in "$archives"/cpio-odc.cpio "$archives"/cpio-newc.cpio "$archives"/cpio-crc.cpio \
  "$archives"/cpio-bin.cpio "$work"/cpio-*.cpio; do
  [ -s "$f" ] || continue
  for b in 00 01 83; do
    { printf "\\x$b"; cat "$f"; } >"$out/cpio/$(basename "$f").$b"
  done
done

# Specifications by NetBSD's mtree for the mtree reader, in its plain and
# full-path forms, with the driver's leading byte: 0x00 (large reads, data
# in blocks), 0x01 (copied data) and 0x83 (4-byte reads).
mkdir -p "$out/mtree"
mtree -c -p "$t" -K sha256digest,uname,gname >"$work/m-c.mtree" 2>/dev/null
mtree -c -p "$t" -k type,mode,size,link,time,nlink | mtree -C >"$work/m-C.mtree" 2>/dev/null
for f in "$archives/m.mtree" "$work/m-c.mtree" "$work/m-C.mtree"; do
  [ -s "$f" ] || continue
  for b in 00 01 83; do
    { printf "\\x$b"; cat "$f"; } >"$out/mtree/$(basename "$f").$b"
  done
done

# The consistency target's leading byte is the small read size less one.
mkdir -p "$out/read_consistency"
for f in "$archives"/*; do
  [ -s "$f" ] && [ "$(stat -c %s "$f")" -le 65535 ] || continue
  for b in 00 07 3f; do
    { printf "\\x$b"; cat "$f"; } >"$out/read_consistency/$(basename "$f").$b"
  done
done
mkdir -p "$out/write_disk"
for f in "$archives"/tar-* "$archives"/cpio-* "$archives"/f.tar.gz; do
  [ -s "$f" ] || continue
  for b in 00 07 ff; do
    { printf "\\x$b"; cat "$f"; } >"$out/write_disk/$(basename "$f").$b"
  done
done

# Hostile archives for extraction, made with Python's tarfile: a symlink
# out of the tree and a file through it, "..", a hard link to the parent's
# file, a symlink chain, a directory replaced by a link.
python3 - "$out/write_disk" <<'PY'
import io, sys, tarfile
def add(t, name, kind=tarfile.REGTYPE, data=b"x", link=""):
    i = tarfile.TarInfo(name)
    i.type = kind
    i.linkname = link
    i.size = len(data) if kind == tarfile.REGTYPE else 0
    i.mode = 0o755 if kind == tarfile.DIRTYPE else 0o644
    t.addfile(i, io.BytesIO(data) if kind == tarfile.REGTYPE else None)
def write(name, fmt, entries):
    b = io.BytesIO()
    with tarfile.open(fileobj=b, mode="w", format=fmt) as t:
        for e in entries:
            add(t, *e)
    v = b.getvalue().rstrip(b"\x00")  # keep the two end blocks, not the record
    v += b"\x00" * (-len(v) % 512 + 1024)
    open(sys.argv[1] + "/" + name, "wb").write(b"\x00" + v)
S, L, D = tarfile.SYMTYPE, tarfile.LNKTYPE, tarfile.DIRTYPE
write("hostile-symlink.tar", tarfile.USTAR_FORMAT,
      [("up", S, b"", ".."), ("up/escaped", tarfile.REGTYPE, b"out"),
       ("abs", S, b"", "/tmp")])
write("hostile-dotdot.tar", tarfile.GNU_FORMAT,
      [("../escaped",), ("d/../../escaped",), ("h", L, b"", "../sentinel")])
write("hostile-chain.tar", tarfile.USTAR_FORMAT,
      [("a", D, b""), ("a/b", S, b"", "../c"), ("c", S, b"", ".."), ("a/b/escaped",)])
write("hostile-absolute.tar", tarfile.GNU_FORMAT,
      [("/abs-escaped",), ("h", L, b"", "/../sentinel"), ("//./c:/../x",)])
write("hostile-replaced-dir.tar", tarfile.USTAR_FORMAT,
      [("d", D, b""), ("d", S, b"", ".."), ("d/escaped",)])
PY

# ACL texts as GNU tar stores them, with the driver byte (0 access, 1 default).
mkdir -p "$out/acl"
i=0
for txt in 'user::rw-,user:1234:rw-,group::r--,group:42:r--,mask::rw-,other::r--' \
  'user::rwx,group::r-x,other::r-x,user:bob:rwx:1001,mask::rwx' \
  $'u::rwx\ng::r-x\no::---\nu:alice:r--:1000' 'default:user::rwx,default:group::r-x,default:other::---'; do
  for b in 00 01; do
    { printf "\\x$b"; printf '%s' "$txt"; } >"$out/acl/acl$i.$b"
  done
  i=$((i + 1))
done
getfacl -cp "$t/file" 2>/dev/null | { printf '\x00'; cat; } >"$out/acl/getfacl"

# Path patterns: flags byte, pattern, NUL, name.
mkdir -p "$out/pathmatch"
i=0
while IFS='|' read -r flags pat name; do
  { printf "\\x$flags%s\\x00%s" "$pat" "$name"; } >"$out/pathmatch/p$i"
  i=$((i + 1))
done <<'PATS'
00|a/b|a//b
01|*.c|src/./x.c
02|dir|dir/x
03|^a*[!x-z]?$|a/b/cw
00|[a-]\*|\*
01|./x/*/y|x/./z//y
PATS

# -s rules: rules separated by newlines, NUL, names separated by NULs.
mkdir -p "$out/subst"
printf ',^a,b,g\n!\\(x*\\)y!~\\1z!s\0abc\0xxy/a\0' >"$out/subst/s0"
printf '/o/0/\n/l/L/g\0hello/world\0' >"$out/subst/s1"
printf ':\\([^/]*\\)/\\(.*\\):\\2/\\1:\0one/two/three\0' >"$out/subst/s2"

# Dates in the forms --newer takes.
mkdir -p "$out/getdate"
i=0
for d in '2004-03-01 12:00 UTC' yesterday 'last friday' '2 weeks ago' 'Jun 17, 2001 3pm EST' \
  '@1234567890' '12/25/99 23:59:59 +0200' 'tomorrow noon' 'third month' '1 Jan 2038 00:00 CEST' \
  'Sun, 29 Feb 2004 16:21:42 -0800' 'next tuesday 10am pdt'; do
  printf '%s' "$d" >"$out/getdate/d$i"
  i=$((i + 1))
done
# ISO9660 images for the image reader: small trees through genisoimage and
# xorriso with every extension (Rock Ridge, Joliet, relocation of a tree
# nine levels deep, hard and symbolic links, zisofs). The driver supplies
# the 32 KiB system area, so seeds leave it out; trailing zero blocks are
# cut too. Leading byte: 0x00 (large reads), 0x83 (4-byte reads, copied).
mkdir -p "$out/iso9660"
iso_tree=$work/iso-tree iso_deep=$work/iso-deep
mkdir -p "$iso_tree/d" "$iso_deep/a/b/c/d/e/f/g/h/i"
printf 'iso file\n' >"$iso_tree/f"
printf 'deep\n' >"$iso_deep/a/b/c/d/e/f/g/h/i/leaf"
ln "$iso_tree/f" "$iso_tree/d/hard"
ln -s ../f "$iso_tree/d/sym"
mkdir -p "$work/zt"
yes 'zisofs seed line' | head -c 70000 >"$work/zt/z"
iso_seed() {
  local name=$1 img=$work/$1.iso
  shift
  "$@" >/dev/null 2>&1 || return 0
  [ -s "$img" ] || return 0
  python3 - "$img" "$out/iso9660/$name" <<'PY'
import sys
d = open(sys.argv[1], "rb").read()[32768:]
while len(d) >= 2048 and not any(d[-2048:]):
    d = d[:-2048]
for lead in (b"\x00", b"\x83"):
    open(sys.argv[2] + "." + lead.hex(), "wb").write(lead + d)
PY
}
iso_seed g-plain genisoimage -quiet -no-pad -o "$work/g-plain.iso" "$iso_tree"
iso_seed g-rr-joliet genisoimage -quiet -no-pad -R -J -o "$work/g-rr-joliet.iso" "$iso_tree"
iso_seed g-rr-deep genisoimage -quiet -no-pad -R -o "$work/g-rr-deep.iso" "$iso_deep"
iso_seed x-rr-joliet xorriso -as mkisofs -quiet -no-pad -R -J -o "$work/x-rr-joliet.iso" "$iso_tree"
iso_seed x-rr-deep xorriso -as mkisofs -quiet -no-pad -R -o "$work/x-rr-deep.iso" "$iso_deep"
iso_seed x-zisofs xorriso -as mkisofs -quiet -no-pad -R -o "$work/x-zisofs.iso" "$work/zt" -- \
  -set_filter_r --zisofs / --

echo "seeds in $out:"
for d in "$out"/*; do echo "  $(basename "$d"): $(ls "$d" | wc -l)"; done
