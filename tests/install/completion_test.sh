#!/bin/bash
# The bash completion of ktape and kcopy (build/completion/): a table of
# command lines and the words each completes to, and the words checked
# against the programs: every option offered is one the program accepts,
# every option --help prints is offered, and every format offered is one
# the program writes.
set -u
build=${KOVO_BUILD_DIR:?}
ktape=${KTAPE:?} kcopy=${KCOPY:?}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0 passes=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
pass() { passes=$((passes + 1)); }
for p in ktape kcopy; do
  [ -s "$build/completion/$p" ] || { echo "FAIL: $build/completion/$p is not built"; exit 1; }
done

# complete PROGRAM WORD... : the replies for the last word, sorted.
complete_words() {
  local prog=$1
  shift
  (cd "$work/dir" && bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _$1
    printf "%s\n" "${COMPREPLY[@]}"' _ "$build/completion/$prog" "$prog" "$@" 2>&1) | sort | tr '\n' ' ' | sed 's/ $//'
}
mkdir -p "$work/dir/sub"
touch "$work/dir/a.tar" "$work/dir/b.tgz" "$work/dir/c.txt" "$work/dir/d.zip" "$work/dir/e.tar.zst" "$work/dir/f.cpio"

# program | words (the last one is completed) | expected replies
while IFS='|' read -r prog words want; do
  [ -z "$prog" ] && continue
  eval "set -- $words"
  got=$(complete_words "$prog" "$@")
  [ "$got" = "$want" ] && pass || fail "$prog $words: got '$got', want '$want'"
done <<'EOF'
ktape|--form|--format
ktape|--format p|pax posix
ktape|--format=p|--format=pax --format=posix
ktape|--format = p|pax posix
ktape|-cf ''|a.tar b.tgz d.zip e.tar.zst f.cpio sub
ktape|-c -f ''|a.tar b.tgz d.zip e.tar.zst f.cpio sub
ktape|cvf ''|a.tar b.tgz d.zip e.tar.zst f.cpio sub
ktape|--file=''|--file=a.tar --file=b.tgz --file=d.zip --file=e.tar.zst --file=f.cpio --file=sub
ktape|-cf x.tar ''|a.tar b.tgz c.txt d.zip e.tar.zst f.cpio sub
ktape|-C ''|sub
ktape|--directory s|sub
ktape|--options gzip:compression-l|gzip:compression-level=
ktape|--options gzip:threads=2,bzip2:th|gzip:threads=2,bzip2:threads=
ktape|--strip-components ''|
ktape|-xvf a.tar --no-same-o|--no-same-owner
kcopy|-o -H n|newc
kcopy|--format o|odc oldgnu
kcopy|-i -F ''|a.tar b.tgz d.zip e.tar.zst f.cpio sub
kcopy|-D ''|sub
kcopy|--dir|--directory
kcopy|-i -E ''|a.tar b.tgz c.txt d.zip e.tar.zst f.cpio sub
EOF

# The words against the programs.
for prog in ktape kcopy; do
  bin=$ktape
  [ $prog = kcopy ] && bin=$kcopy
  offered=$(complete_words $prog --)
  [ "$(echo "$offered" | wc -w)" -ge 20 ] || fail "$prog: only $(echo "$offered" | wc -w) long options offered"
  for o in $offered; do
    # Followed by an option nobody has, so that no mode runs.
    (cd "$work/dir" && TAPE=$work/none "$bin" "$o" --zz-no-such-option </dev/null 2>&1) | grep -q "Option $o is not supported" &&
      fail "$prog: the completion offers $o, which the program rejects" || pass
  done
  for o in $("$bin" --help 2>&1 | grep -o -- '--[a-z][a-z0-9-]*' | sort -u); do
    case " $offered " in *" $o "*) pass ;; *) fail "$prog --help prints $o, which the completion does not offer" ;; esac
  done
done
opt=--format
formats=$(complete_words ktape "$opt" '')
[ "$(echo "$formats" | wc -w)" -ge 5 ] || fail "only the formats '$formats' offered"
echo x >"$work/dir/member"
for f in $formats; do
  (cd "$work/dir" && "$ktape" -cf "$work/out" --format "$f" member >/dev/null 2>&1) && [ -s "$work/out" ] && pass ||
    fail "ktape --format $f (offered by the completion) does not write"
  rm -f "$work/out"
done
[ "$(complete_words kcopy -H '')" = "$formats" ] && pass || fail "kcopy -H offers other formats than ktape --format"

echo "$passes passed, $fails failed"
[ "$fails" = 0 ]
