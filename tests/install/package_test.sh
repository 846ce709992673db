#!/bin/bash
# The Debian packages, built from a clean copy of the sources with
# dpkg-buildpackage, checked by lintian, installed (dpkg -i when root and no
# kovo package is installed yet; otherwise unpacked with dpkg -x into a
# scratch root and run from there), used (ktape --version, man -w ktape,
# the completion, the examples built with pkg-config and with CMake against
# libkovo-dev, run and checked with GNU tar), and removed with dpkg -r,
# leaving nothing of theirs behind.
# Slow: labelled "package", which the package's own build leaves out.
# KOVO_DEBS=DIR takes the .debs (and the .changes) from DIR instead of
# building them; KOVO_PACKAGE_INSTALL=extract unpacks even when root.
set -u
src=$(cd "${KOVO_TESTS:?}/.." && pwd)
work=$(mktemp -d)
installed=
cleanup() {
  if [ -n "$installed" ]; then dpkg -r $installed >/dev/null 2>&1 || echo "FAIL: dpkg -r $installed"; fi
  rm -rf "$work"
}
trap cleanup EXIT
fails=0 passes=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
pass() { passes=$((passes + 1)); }
need() {  # tool package
  command -v "$1" >/dev/null || { echo "FAIL: $1 is not installed (Debian package $2; make test installs it)"; exit 1; }
}
need dpkg-buildpackage dpkg-dev
need dh debhelper
need dpkg-deb dpkg
need lintian lintian
need pkg-config pkgconf
need cmake cmake
need cc gcc
need tar tar
need man man-db
[ "$(id -u)" = 0 ] || need fakeroot fakeroot
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
version=$(cd "$src" && dpkg-parsechangelog -S Version)

# ---- build ----
debs=${KOVO_DEBS:-}
if [ -z "$debs" ]; then
  # A clean copy: the files git knows (tracked, or new and not ignored),
  # else everything but build folders.
  mkdir -p "$work/src/kovo"
  if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
    (cd "$src" && git ls-files -z -co --exclude-standard | xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' _ |
      tar --null -T - -cf -) | tar -xf - -C "$work/src/kovo"
  else
    (cd "$src" && tar --exclude='./build*' --exclude='./obj-*' -cf - .) | tar -xf - -C "$work/src/kovo"
  fi
  jobs=$(nproc 2>/dev/null || echo 2)
  [ "$jobs" -gt 3 ] && jobs=3
  if (cd "$work/src/kovo" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" \
        dpkg-buildpackage -us -uc -b -Pnocheck >"$work/build.log" 2>&1); then
    pass
  else
    tail -n 40 "$work/build.log"
    echo "FAIL: dpkg-buildpackage -us -uc -b"
    exit 1
  fi
  debs=$work/src
fi
deb() { echo "$debs/${1}_${version}_$arch.deb"; }
for p in libkovo2 libkovo-dev kovo-tools; do
  [ -f "$(deb $p)" ] || { echo "FAIL: no $(deb $p)"; exit 1; }
done

# ---- lintian: no error, no warning ----
mkdir -p "$work/tmp"
TMPDIR="$work/tmp" lintian --fail-on none "$debs/kovo_${version}_$arch.changes" >"$work/lintian.log" 2>&1
bad=$(grep -E '^[EW]: ' "$work/lintian.log")
[ -z "$bad" ] && pass || fail "lintian: $bad"

# ---- what the packages hold ----
contents() { dpkg-deb -c "$(deb "$1")" | awk '{print $6}' | sed 's|^\./|/|'; }
contents libkovo2 | grep -v '/$' | grep -qv "^/usr/lib/$multiarch/libkovo\.so\.2\|^/usr/share/doc/libkovo2/" &&
  fail "libkovo2 holds more than the library: $(contents libkovo2 | grep -v '/$' | tr '\n' ' ')" || pass
for f in /usr/include/kovo.h /usr/lib/$multiarch/libkovo.a /usr/lib/$multiarch/libkovo.so \
         /usr/lib/$multiarch/pkgconfig/kovo.pc /usr/lib/$multiarch/cmake/kovo/kovoConfig.cmake \
         /usr/share/man/man3/kovo.3.gz /usr/share/man/man5/kovo-formats.5.gz /usr/share/doc/libkovo-dev/examples/create.c; do
  contents libkovo-dev | grep -qxF "$f" && pass || fail "libkovo-dev lacks $f"
done
for f in /usr/bin/ktape /usr/bin/kcopy /usr/share/man/man1/ktape.1.gz /usr/share/man/man1/kcopy.1.gz \
         /usr/share/bash-completion/completions/ktape /usr/share/bash-completion/completions/kcopy; do
  contents kovo-tools | grep -qxF "$f" && pass || fail "kovo-tools lacks $f"
done
dpkg-deb -f "$(deb kovo-tools)" Depends | grep -q "libkovo2 (>= $version)" && pass ||
  fail "kovo-tools does not depend on libkovo2 (>= $version): $(dpkg-deb -f "$(deb kovo-tools)" Depends)"
dpkg-deb --ctrl-tarfile "$(deb libkovo2)" | tar -tf - | grep -q symbols && pass || fail "libkovo2 has no symbols file"

# ---- install ----
ours=$(for p in libkovo2 libkovo-dev kovo-tools; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q ' installed$' && echo "$p"; done)
if [ "$(id -u)" = 0 ] && [ -z "$ours" ] && [ "${KOVO_PACKAGE_INSTALL:-}" != extract ]; then
  mode=dpkg
  for try in $(seq 1 30); do  # another dpkg may hold the lock a while
    dpkg -i "$(deb libkovo2)" "$(deb libkovo-dev)" "$(deb kovo-tools)" >"$work/dpkg.log" 2>&1 && break
    grep -q 'lock' "$work/dpkg.log" || break
    sleep 2
  done
  if dpkg-query -W -f='${Status}\n' kovo-tools 2>/dev/null | grep -q ' installed$'; then
    installed="kovo-tools libkovo-dev libkovo2"
    pass
  else
    cat "$work/dpkg.log"; echo "FAIL: dpkg -i"; exit 1
  fi
  root=
else
  mode=extract
  [ -n "$ours" ] && echo "NOTE: $(echo $ours) already installed: unpacking into a scratch root instead"
  root=$work/root
  for p in libkovo2 libkovo-dev kovo-tools; do dpkg -x "$(deb $p)" "$root" || fail "dpkg -x $p"; done
  export LD_LIBRARY_PATH=$root/usr/lib/$multiarch
  export MANPATH=$root/usr/share/man
fi
echo "installed by $mode"

# ---- use ----
ktape=$root/usr/bin/ktape
out=$("$ktape" --version 2>&1) && echo "$out" | grep -q "^ktape " && pass || fail "ktape --version: $out"
out=$("$root/usr/bin/kcopy" --version 2>&1) && pass || fail "kcopy --version: $out"
[ "$mode" = dpkg ] && { ldd "$ktape" | grep -Eq "libkovo.so.2 => (/usr)?/lib/$multiarch/libkovo.so.2" && pass ||
  fail "ktape does not use the installed libkovo.so.2: $(ldd "$ktape" | grep kovo)"; }
rpath=$(objdump -p "$ktape" 2>/dev/null | awk '$1 == "RPATH" || $1 == "RUNPATH" {print $2}')
[ -z "$rpath" ] && pass || fail "ktape keeps the RPATH $rpath"
page=$(man -w ktape 2>&1) && [ "$page" = "$root/usr/share/man/man1/ktape.1.gz" ] && pass || fail "man -w ktape: $page"
words=$(bash -c 'source "$1"; COMP_WORDS=(ktape --form); COMP_CWORD=1; _ktape; echo "${COMPREPLY[@]}"' _ \
  "$root/usr/share/bash-completion/completions/ktape" 2>&1)
[ "$words" = --format ] && pass || fail "the installed completion completes --form to: $words"

mkdir -p "$work/in/sub" "$work/ex"
printf 'hello\n' >"$work/in/a.txt"
head -c 70000 /dev/urandom >"$work/in/sub/b.bin"
cp -r "$root/usr/share/doc/libkovo-dev/examples" "$work/ex/src"
for f in "$work"/ex/src/*.gz; do [ -e "$f" ] && gunzip "$f"; done
check_examples() {  # how dir
  local how=$1 bin=$2
  rm -rf "$work/run" && mkdir -p "$work/run/x" "$work/run/y"
  (cd "$work/in" && "$bin/create" "$work/run/out.tgz" a.txt sub/b.bin) || { fail "$how: create failed"; return; }
  (cd "$work/run/x" && tar -xzf "$work/run/out.tgz" && cmp -s a.txt "$work/in/a.txt" && cmp -s sub/b.bin "$work/in/sub/b.bin") &&
    pass || fail "$how: GNU tar does not read back what create wrote"
  tar -czf "$work/run/gnu.tgz" -C "$work/in" . &&
    (cd "$work/run/y" && "$bin/extract" "$work/run/gnu.tgz" >/dev/null) && diff -r "$work/in" "$work/run/y" >/dev/null &&
    pass || fail "$how: extract of GNU tar's archive differs"
  mkdir -p "$work/run/z"
  (cd "$work" && "$bin/tree" "$work/run/tree.tar" in) && tar -xf "$work/run/tree.tar" -C "$work/run/z" &&
    diff -r "$work/in" "$work/run/z/in" >/dev/null &&
    pass || fail "$how: tree's archive does not hold the tree"
}
mkdir -p "$work/ex/pc"
# kovo.pc finds its prefix from where it lies, in the scratch root too.
[ "$mode" = extract ] && export PKG_CONFIG_PATH=$root/usr/lib/$multiarch/pkgconfig
if cc -o "$work/ex/pc/create" "$work/ex/src/create.c" $(pkg-config --cflags --libs kovo) &&
   cc -o "$work/ex/pc/extract" "$work/ex/src/extract.c" $(pkg-config --cflags --libs kovo) &&
   cc -o "$work/ex/pc/tree" "$work/ex/src/tree.c" $(pkg-config --cflags --libs kovo); then
  pass
  check_examples pkg-config "$work/ex/pc"
else
  fail "the examples do not build with pkg-config"
fi
if cmake -S "$work/ex/src" -B "$work/ex/cm" ${root:+-DCMAKE_PREFIX_PATH="$root/usr"} >"$work/cm.log" 2>&1 &&
   cmake --build "$work/ex/cm" >>"$work/cm.log" 2>&1; then
  pass
  check_examples find_package "$work/ex/cm"
else
  fail "the examples do not build with find_package(kovo): $(tail -n 5 "$work/cm.log")"
fi

# ---- remove ----
if [ "$mode" = dpkg ]; then
  if dpkg -r $installed >"$work/dpkg.log" 2>&1; then
    installed=
    pass
  else
    fail "dpkg -r: $(cat "$work/dpkg.log")"
  fi
  for p in libkovo2 libkovo-dev kovo-tools; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q ' installed$' && fail "$p is still installed" || pass
    left=$(contents "$p" | grep -v '/$' | while IFS= read -r f; do [ -e "$f" ] || [ -L "$f" ] && echo "$f"; done)
    [ -z "$left" ] && pass || fail "left after dpkg -r $p: $left"
    for d in /usr/lib/$multiarch/cmake/kovo /usr/share/doc/$p; do
      [ ! -e "$d" ] && pass || fail "$d is left after dpkg -r"
    done
  done
fi

echo "$passes passed, $fails failed"
[ "$fails" = 0 ]
