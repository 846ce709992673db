#!/bin/bash
# Writes starting inputs for the seekable zip fuzz target into
# OUT/zip_seekable/: small zips made by Info-ZIP zip (deflated, stored,
# bzip2, symbolic links, traditional encryption, an updated archive, a
# script stub before the archive), by 7-Zip (deflate, bzip2, LZMA, xz, and
# AES-256 and traditional encryption) and by Python's zipfile (comments,
# bzip2, LZMA, a symbolic link, data descriptors). Encrypted ones use the
# passphrase "secret", which the target offers. Each archive gets the
# target's leading byte: 0x00, 0x01, 0x02 (how data is pulled) and 0x80
# (one-pass reading forced).
#
# Usage: fuzz/make_zip_seeds.sh OUT   (fuzz/seeds keeps what is committed)
set -u
out=${1:?usage: make_zip_seeds.sh OUT}
mkdir -p "$out/zip_seekable"
out=$(cd "$out" && pwd)/zip_seekable
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for tool in zip 7z python3; do
  command -v $tool >/dev/null || { echo "make_zip_seeds.sh: $tool is missing (apt-get install zip p7zip-full python3)" >&2; exit 1; }
done

t=$work/tree
mkdir -p "$t/dir/sub" "$t/empty-dir"
printf 'hello, zip\n' >"$t/file"
printf '#!/bin/sh\necho run\n' >"$t/dir/run.sh"
chmod 755 "$t/dir/run.sh"
printf 'x%.0s' {1..300} >"$t/dir/sub/three-hundred"
printf 'utf-8\n' >"$t/caf$(printf '\303\251').txt"
ln -s file "$t/symlink"
touch -d @1700000000 "$t"/* "$t"/dir/* "$t"/dir/sub/*

a=$work/archives
mkdir -p "$a"
cd "$t" || exit 1
zip -qry "$a/iz-deflate.zip" .
zip -qry0 "$a/iz-stored.zip" .
zip -qry -Z bzip2 "$a/iz-bzip2.zip" file dir
zip -qry -P secret "$a/iz-zipcrypto.zip" file dir/sub
zip -qy -P secret "$a/iz-mixed.zip" file && zip -qy "$a/iz-mixed.zip" dir/run.sh
zip -qry - file dir | cat >"$a/iz-stream.zip"
zip -qry -fz - file | cat >"$a/iz-stream64.zip"
cp "$a/iz-stored.zip" "$a/iz-updated.zip"
printf 'changed\n' >>"$work/changed" && cp "$work/changed" "$t/file" && zip -qu "$a/iz-updated.zip" file
printf 'hello, zip\n' >"$t/file" && touch -d @1700000000 "$t/file"
{ printf '#!/bin/sh\necho stub; exit 0\n'; cat "$a/iz-deflate.zip"; } >"$a/iz-stub.zip"
cp "$a/iz-stub.zip" "$a/iz-stub-adjusted.zip" && zip -qA "$a/iz-stub-adjusted.zip"
for m in Deflate BZip2 LZMA XZ; do
  7z a -tzip -snl -bd -mm=$m "$a/7z-$m.zip" file dir symlink >/dev/null
done
7z a -tzip -snl -bd -mem=AES256 -psecret "$a/7z-aes256.zip" file dir/sub >/dev/null
7z a -tzip -bd -mem=AES128 -psecret "$a/7z-aes128.zip" file >/dev/null
7z a -tzip -bd -mem=ZipCrypto -psecret "$a/7z-zipcrypto.zip" file >/dev/null
python3 - "$a" <<'PY'
import io, stat, sys, zipfile
out = sys.argv[1]
def info(name, mode):
    i = zipfile.ZipInfo(name, (2023, 11, 14, 22, 13, 20))
    i.create_system = 3
    i.external_attr = mode << 16
    return i
for method, name in ((zipfile.ZIP_DEFLATED, "deflate"), (zipfile.ZIP_BZIP2, "bzip2"), (zipfile.ZIP_LZMA, "lzma")):
    with zipfile.ZipFile("%s/py-%s.zip" % (out, name), "w", method) as z:
        z.comment = b"archive comment"
        i = info("file", stat.S_IFREG | 0o644)
        i.comment = b"entry comment"
        z.writestr(i, b"hello, zip\n" * 20)
        z.writestr(info("dir/", stat.S_IFDIR | 0o755), b"")
        z.writestr(info("link", stat.S_IFLNK | 0o777), b"file")
# Written to a stream that cannot seek: data descriptors after each entry.
class Stream(io.RawIOBase):
    def __init__(self): self.b = bytearray()
    def writable(self): return True
    def write(self, d): self.b += d; return len(d)
s = Stream()
with zipfile.ZipFile(s, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr(info("a", stat.S_IFREG | 0o644), b"streamed " * 30)
    z.writestr(info("b", stat.S_IFREG | 0o755), b"")
open("%s/py-stream.zip" % out, "wb").write(bytes(s.b))
PY

n=0
for f in "$a"/*.zip; do
  [ "$(stat -c %s "$f")" -le 16384 ] || { echo "make_zip_seeds.sh: $(basename "$f") is larger than 16 KiB, left out" >&2; continue; }
  for b in 00 01 02 80; do
    { printf "\\x$b"; cat "$f"; } >"$out/peer-$(basename "$f").$b"
    n=$((n + 1))
  done
done
echo "$n seeds in $out"
