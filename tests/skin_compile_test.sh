#!/usr/bin/env bash
# kada-skin-compile as the build uses it: good sources become files the
# parser takes; a bad one fails with SOURCE:LINE and leaves no output.
set -euo pipefail
tool=$1
corpus=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

for src in "$corpus"/*.skin; do
  out="$work/$(basename "$src" .skin).she"
  "$tool" "$src" "$out" || fail "$src was refused"
  [ "$(head -c 4 "$out")" = ".SHE" ] || fail "$out has no magic"
done

check_refused() {  # source text, expected "LINE: start of message"
  printf '%s' "$1" > "$work/bad.skin"
  rm -f "$work/bad.she"
  if "$tool" "$work/bad.skin" "$work/bad.she" 2>"$work/err"; then fail "took: $1"; fi
  grep -qF "$work/bad.skin:$2" "$work/err" || fail "expected '$2', got: $(cat "$work/err")"
  [ ! -e "$work/bad.she" ] && [ ! -e "$work/bad.she.tmp" ] || fail "output left behind for: $1"
}
good=$(sed -n '/^name/,/^colour accent/p' "$corpus/plain.skin")
check_refused $'name x\ncolour face #12345\n' "2: a colour is written #rrggbb"
check_refused "$good"$'\ncss\nbutton { nonsense: 1px; }\nend\n' "18: the style sheet may not set 'nonsense'"
check_refused "$good"$'\ncss\nbutton { color: red; }\nbutton { color: @skin_text; color: rgb(1, 2); }\nend\n' "19: style sheet:"
check_refused "$good"$'\ncss\na {}\nb { background: url(x.png); }\nend\n' "19: the style sheet may not use url("
check_refused "$good"$'\ncss\nbutton { color: red; \nend\n' "18: the style sheet has a rule that is never closed"

# An existing output is replaced whole only on success.
printf 'old' > "$work/keep.she"
printf 'name x\n' > "$work/bad.skin"
"$tool" "$work/bad.skin" "$work/keep.she" 2>/dev/null && fail "took a source with no colours"
[ "$(cat "$work/keep.she")" = "old" ] || fail "a refused compile touched the output"

rc=0
"$tool" 2>/dev/null || rc=$?
[ "$rc" -eq 2 ] || fail "without arguments the status is $rc, not 2"
echo "all good"
