#!/bin/bash
# make install into a scratch DESTDIR and make uninstall from it: the
# scratch tree ends as it began (files and the directories the install made
# gone, what was there before kept), the live prefix and the build's own
# records are not touched, and an uninstall whose DESTDIR or PREFIX is not
# the install's removes nothing.
set -u
build=${KOVO_BUILD_DIR:?}
src=$(cd "${KOVO_TESTS:?}/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0 passes=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
pass() { passes=$((passes + 1)); }
command -v cmake >/dev/null || { echo "FAIL: cmake is not installed"; exit 1; }
command -v make >/dev/null || { echo "FAIL: make is not installed"; exit 1; }

prefix=/usr/local
# The test's own record: the build's install_record.txt stays as it is.
export KOVO_INSTALL_RECORD=$work/record
build_state() {
  for f in install_record.txt install_manifest.txt; do
    if [ -e "$build/$f" ]; then echo "$f $(cksum <"$build/$f")"; else echo "$f absent"; fi
  done
}
# What of ours the live prefix holds: none of it may change.
live_state() {
  for f in bin/ktape bin/kcopy include/kovo.h share/man/man1/ktape.1 share/bash-completion/completions/ktape; do
    if [ -e "$prefix/$f" ]; then echo "$f $(stat -c '%s %Y' "$prefix/$f")"; else echo "$f absent"; fi
  done
  ls -d "$prefix"/lib*/libkovo* "$prefix"/lib/*/libkovo* 2>/dev/null
}
before_build=$(build_state)
before_live=$(live_state)
listing() { (cd "$1" && find . -mindepth 1 | sort); }
install_into() {
  DESTDIR=$1 sh "$src/scripts/install-tree" install "$build" "$prefix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "install into $1"; return 1; }
}
uninstall_from() {  # through the Makefile, which hands DESTDIR and PREFIX on
  make -s -C "$src" uninstall BUILD="$build" DESTDIR="$1" PREFIX="${2:-$prefix}" >"$work/uninstall.log" 2>&1
}

# 1. An empty DESTDIR ends empty; the record's last line has no newline.
dest=$work/dest
mkdir "$dest"
if install_into "$dest"; then
  for f in bin/ktape bin/kcopy include/kovo.h share/bash-completion/completions/ktape \
           share/bash-completion/completions/kcopy share/man/man1/ktape.1; do
    [ -e "$dest$prefix/$f" ] && pass || fail "$f is not installed"
  done
  installed=$(cd "$dest" && find . ! -type d | sed 's/^\.//' | sort)
  recorded=$(sed -n 's/^f //p' "$KOVO_INSTALL_RECORD" | sort)
  [ "$installed" = "$recorded" ] && pass || fail "the record is not what was installed: $(diff <(echo "$installed") <(echo "$recorded") | head -5)"
  listing "$dest" >"$work/full"
  printf %s "$(cat "$KOVO_INSTALL_RECORD")" >"$work/r" && cp "$work/r" "$KOVO_INSTALL_RECORD"

  # Another DESTDIR, none, or another PREFIX: refused, nothing removed.
  for args in "$work/other" "" "$dest /opt/kovo"; do
    set -- $args
    if uninstall_from "${1:-}" "${2:-}"; then
      fail "uninstall with DESTDIR='${1:-}' PREFIX='${2:-$prefix}' after an install to '$dest' succeeded"
    elif ! grep -q "run make uninstall DESTDIR='$dest' PREFIX='$prefix'" "$work/uninstall.log"; then
      fail "the refusal does not say where the install went: $(cat "$work/uninstall.log")"
    else
      pass
    fi
  done
  [ "$(listing "$dest")" = "$(cat "$work/full")" ] && pass || fail "a refused uninstall changed the staging tree"

  if uninstall_from "$dest"; then pass; else fail "uninstall: $(cat "$work/uninstall.log")"; fi
  left=$(listing "$dest")
  [ -z "$left" ] && pass || fail "left in the staging tree: $(echo $left | head -c 400)"
  [ ! -e "$KOVO_INSTALL_RECORD" ] && pass || fail "the record is still there"
  uninstall_from "$dest" && grep -q "nothing installed" "$work/uninstall.log" && pass ||
    fail "a second uninstall: $(cat "$work/uninstall.log")"
fi

# 2. A tree that holds the directories already, and files of others: the
# directories and those files stay; the last file of the record goes.
dest=$work/dest2
mkdir -p "$dest"
# The directories an install makes, made beforehand.
install_into "$work/dirs" && (cd "$work/dirs" && find . -type d) | while IFS= read -r d; do
  mkdir -p "$dest/$d"
done
echo theirs >"$dest$prefix/bin/theirs"
before=$(listing "$dest")
if install_into "$dest"; then
  ! grep -q '^d ' "$KOVO_INSTALL_RECORD" && pass || fail "directories that were there are in the record: $(grep '^d ' "$KOVO_INSTALL_RECORD" | head -3)"
  last=$(tail -n 1 "$KOVO_INSTALL_RECORD" | sed 's/^f //')
  printf %s "$(cat "$KOVO_INSTALL_RECORD")" >"$work/r" && cp "$work/r" "$KOVO_INSTALL_RECORD"
  if uninstall_from "$dest"; then pass; else fail "uninstall: $(cat "$work/uninstall.log")"; fi
  [ ! -e "$dest$last" ] && pass || fail "the last file of the record, $last, is left"
  [ "$(listing "$dest")" = "$before" ] && pass || fail "the tree differs from before: $(diff <(echo "$before") <(listing "$dest") | head -5)"
  [ "$(cat "$dest$prefix/bin/theirs")" = theirs ] && pass || fail "another file in bin/ was touched"
fi

# Nothing outside the scratch trees.
[ "$(build_state)" = "$before_build" ] && pass || fail "the build's install records changed: $(build_state)"
[ "$(live_state)" = "$before_live" ] && pass || fail "the live prefix $prefix changed: $(live_state)"

echo "$passes passed, $fails failed"
[ "$fails" = 0 ]
