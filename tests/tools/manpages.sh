#!/bin/sh
# Each manual page of the suite renders with "man -l" without a warning and
# shows its name. Skipped (status 77) where man is not installed.
#   manpages.sh DIR PAGE...
set -u
if ! command -v man >/dev/null 2>&1; then
  echo "man is not installed: skipped"
  exit 77
fi
dir=$1
shift
err=$(mktemp)
trap 'rm -f "$err"' EXIT
failed=0
passed=0
for name in "$@"; do
  page=$dir/$name.1
  if [ ! -f "$page" ]; then
    echo "FAIL $name: no page $page"
    failed=$((failed + 1))
    continue
  fi
  out=$(MANWIDTH=80 LC_ALL=C.UTF-8 man -l "$page" 2>"$err")
  rc=$?
  if command -v groff >/dev/null 2>&1; then
    groff -man -ww -z "$page" 2>>"$err"
  fi
  upper=$(printf '%s' "$name" | tr 'a-z' 'A-Z')
  if [ $rc -ne 0 ] || [ -s "$err" ]; then
    echo "FAIL $name: man -l exit $rc"
    cat "$err"
    failed=$((failed + 1))
  elif ! printf '%s\n' "$out" | grep -q "^$upper(1) " ||
       ! printf '%s\n' "$out" | grep -q "^NAME" ||
       ! printf '%s\n' "$out" | grep -q "^       $name  *- " ||
       ! printf '%s\n' "$out" | grep -q "^EXIT STATUS"; then
    echo "FAIL $name: the rendered page lacks its heading, NAME line or EXIT STATUS"
    failed=$((failed + 1))
  else
    passed=$((passed + 1))
  fi
done
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
