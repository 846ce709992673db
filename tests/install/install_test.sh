#!/bin/bash
# Installing like a native package: the tree make install lays out below a
# scratch DESTDIR, the shared library's exports against the header's
# declarations (both ways), and the two examples built against the
# installed tree with pkg-config and with find_package(kovo), run, and
# checked with GNU tar.
set -u
build=${KOVO_BUILD_DIR:?}
src=$(cd "${KOVO_TESTS:?}/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0 passes=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
pass() { passes=$((passes + 1)); }
for tool in pkg-config cmake cc tar nm; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/install-deps installs it)"; exit 1; }
done

# A sanitizer build's library needs its runtime in whatever links it.
extra=
grep -q '^KOVO_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null && extra="-fsanitize=address,undefined"
grep -q '^KOVO_TSAN:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null && extra="-fsanitize=thread"
export ASAN_OPTIONS=detect_leaks=0

# The staged install names CMake's one component, so that CMake writes its
# list to install_manifest_Unspecified.txt and the build's own
# install_manifest.txt (a real install's) stays as it is.
manifest_state() { [ -e "$build/install_manifest.txt" ] && cksum <"$build/install_manifest.txt" || echo absent; }
manifest_before=$(manifest_state)
dest=$work/dest
prefix=/usr/local
if ! DESTDIR=$dest cmake --install "$build" --prefix "$prefix" --component Unspecified >"$work/install.log" 2>&1; then
  cat "$work/install.log"; echo "FAIL: cmake --install"; exit 1
fi
root=$dest$prefix
libdir=$(cd "$root" && ls -d lib lib/*-linux-gnu 2>/dev/null | while read -r d; do [ -e "$d/libkovo.so" ] && echo "$d"; done | head -n 1)
[ -n "$libdir" ] || { echo "FAIL: no libkovo.so below $root"; exit 1; }

# The layout.
for f in bin/ktape bin/kcopy include/kovo.h "$libdir/libkovo.a" "$libdir/libkovo.so.2.8.4" \
         share/bash-completion/completions/ktape share/bash-completion/completions/kcopy \
         "$libdir/pkgconfig/kovo.pc" "$libdir/cmake/kovo/kovoConfig.cmake" \
         "$libdir/cmake/kovo/kovoConfigVersion.cmake" "$libdir/cmake/kovo/kovoTargets.cmake"; do
  [ -e "$root/$f" ] && pass || fail "$f is not installed"
done
[ "$(readlink "$root/$libdir/libkovo.so.2")" = libkovo.so.2.8.4 ] && pass || fail "libkovo.so.2 link"
[ "$(readlink "$root/$libdir/libkovo.so")" = libkovo.so.2 ] && pass || fail "libkovo.so link"
soname=$(objdump -p "$root/$libdir/libkovo.so.2.8.4" 2>/dev/null | awk '$1 == "SONAME" {print $2}')
[ "$soname" = libkovo.so.2 ] && pass || fail "soname is '$soname'"
# The pages are required: an empty man/ fails here rather than installing
# nothing.
for page in man1/ktape.1 man1/kcopy.1 man3/kovo.3 man5/kovo-formats.5; do
  [ -s "$src/man/${page#*/}" ] && pass || fail "man/${page#*/} is missing from the sources"
  [ -s "$root/share/man/$page" ] && pass || fail "man page $page is not installed"
done
# The programs find the library through the system's paths once installed:
# no RPATH into the build tree.
for p in bin/ktape bin/kcopy; do
  rpath=$(objdump -p "$root/$p" | awk '$1 == "RPATH" || $1 == "RUNPATH" {print $2}')
  [ -z "$rpath" ] && pass || fail "installed $p keeps the RPATH $rpath"
done

# Exports: exactly the functions kovo.h declares.
python3 "$src/scripts/exports.py" "$src/kovo/include/kovo.h" >"$work/declared"
nm -D --defined-only "$root/$libdir/libkovo.so.2.8.4" | awk '$2 ~ /^[TtWi]$/ {print $3}' | sed 's/@.*//' | sort -u >"$work/exported"
undeclared=$(comm -13 "$work/declared" "$work/exported")
missing=$(comm -23 "$work/declared" "$work/exported")
[ -z "$undeclared" ] && pass || fail "exported but not declared in kovo.h: $(echo $undeclared | head -c 400)"
[ -z "$missing" ] && pass || fail "declared in kovo.h but not exported: $(echo $missing | head -c 400)"
other=$(nm -D --defined-only "$root/$libdir/libkovo.so.2.8.4" | awk '$2 !~ /^[TtWiA]$/ {print $3}')
[ -z "$other" ] && pass || fail "the library exports data: $other"
objdump -T "$root/$libdir/libkovo.so.2.8.4" | grep -q ' KOVO_2 ' && pass || fail "no KOVO_2 version node"

# The examples, built both ways against the installed tree.
mkdir -p "$work/in/sub"
printf 'hello\n' >"$work/in/a.txt"
head -c 70000 /dev/urandom >"$work/in/sub/b.bin"
export PKG_CONFIG_PATH=$root/$libdir/pkgconfig
export LD_LIBRARY_PATH=$root/$libdir
check_examples() {
  local how=$1 bin=$2
  rm -rf "$work/run" && mkdir -p "$work/run/x"
  (cd "$work/in" && "$bin/create" "$work/run/out.tgz" a.txt sub/b.bin) || { fail "$how: create failed"; return; }
  if tar -tzf "$work/run/out.tgz" >"$work/run/list" 2>&1 && [ "$(cat "$work/run/list")" = "$(printf 'a.txt\nsub/b.bin')" ]; then
    pass
  else
    fail "$how: GNU tar lists: $(cat "$work/run/list")"
  fi
  (cd "$work/run/x" && tar -xzf "$work/run/out.tgz" && cmp a.txt "$work/in/a.txt" && cmp sub/b.bin "$work/in/sub/b.bin") \
    && pass || fail "$how: GNU tar extracts other contents"
  tar -czf "$work/run/gnu.tgz" -C "$work/in" . || return
  mkdir -p "$work/run/y"
  if (cd "$work/run/y" && "$bin/extract" "$work/run/gnu.tgz" >"$work/run/names") &&
     diff -r "$work/in" "$work/run/y" >/dev/null; then
    pass
  else
    fail "$how: extract of GNU tar's archive differs: $(cat "$work/run/names")"
  fi
  # tree walks a directory: GNU tar extracts the same tree.
  mkdir -p "$work/run/z"
  if (cd "$work" && "$bin/tree" "$work/run/tree.tar" in) && tar -xf "$work/run/tree.tar" -C "$work/run/z" &&
     diff -r "$work/in" "$work/run/z/in" >/dev/null; then
    pass
  else
    fail "$how: tree's archive does not hold the tree: $(tar -tf "$work/run/tree.tar" 2>&1 | head -c 400)"
  fi
}
mkdir -p "$work/pc"
if cc $extra -o "$work/pc/extract" "$src/examples/extract.c" $(pkg-config --cflags --libs kovo) &&
   cc $extra -o "$work/pc/create" "$src/examples/create.c" $(pkg-config --cflags --libs kovo) &&
   cc $extra -o "$work/pc/tree" "$src/examples/tree.c" $(pkg-config --cflags --libs kovo); then
  pass
  check_examples pkg-config "$work/pc"
else
  fail "the examples do not build with pkg-config"
fi
# A static link takes the private libraries.
if cc $extra -o "$work/pc/extract-static" "$src/examples/extract.c" \
     $(pkg-config --cflags kovo) "$root/$libdir/libkovo.a" $(pkg-config --libs-only-other --static kovo) \
     $(pkg-config --static --libs-only-l kovo | sed 's/-lkovo//') -lstdc++ 2>"$work/static.log"; then
  pass
else
  fail "static link with the private libraries: $(head -c 400 "$work/static.log")"
fi
if cmake -S "$src/examples" -B "$work/cm" -DCMAKE_PREFIX_PATH="$root" -DCMAKE_C_FLAGS="$extra" \
     -DCMAKE_EXE_LINKER_FLAGS="$extra" >"$work/cm.log" 2>&1 &&
   cmake --build "$work/cm" >>"$work/cm.log" 2>&1; then
  pass
  check_examples find_package "$work/cm"
else
  fail "the examples do not build with find_package(kovo): $(tail -n 5 "$work/cm.log")"
fi

# CMake's list of what it installed is what the tree holds, every file and
# link (the last line has no newline), found independently by find.
manifest=$build/install_manifest_Unspecified.txt
if [ -f "$manifest" ]; then
  listed=$(cat "$manifest"; echo)
  listed=$(echo "$listed" | grep . | sed "s|^$dest||" | sort)
  found=$(cd "$dest" && find . ! -type d | sed 's/^\.//' | sort)
  [ "$listed" = "$found" ] && pass ||
    fail "the install manifest and the tree differ: $(diff <(echo "$listed") <(echo "$found") | head -n 6 | tr '\n' ' ')"
  [ "$(echo "$found" | grep -c .)" -ge 16 ] && pass || fail "the tree holds only $(echo "$found" | grep -c .) files"
else
  fail "cmake --install wrote no $manifest"
fi
[ "$(manifest_state)" = "$manifest_before" ] && pass || fail "the build's install_manifest.txt was rewritten"

echo "$passes passed, $fails failed"
[ "$fails" = 0 ]
