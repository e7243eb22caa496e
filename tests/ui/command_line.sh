#!/usr/bin/env bash
# The program's command line, black-box: no settings and no display are needed.
set -euo pipefail
exe=$1
pass=0 fail=0
check() {  # description, then the command's outcome as a test
  if eval "$2"; then pass=$((pass + 1)); else echo "FAILED: $1"; fail=$((fail + 1)); fi
}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$exe" "$dir/velmora"
unset DISPLAY WAYLAND_DISPLAY
out=$("$dir/velmora" --version)
check "--version prints the version" '[ "$out" = "Velmora v3.1.0" ]'
out=$("$dir/velmora" --help)
check "--help lists the options" '[[ "$out" == *"--version"* && "$out" == *"ПУТЬ"* ]]'
status=0
err=$("$dir/velmora" --frobnicate 2>&1 >/dev/null) || status=$?
check "an unknown option exits 2" '[ "$status" = 2 ]'
check "and names the option" '[[ "$err" == *"--frobnicate"* ]]'
check "no settings file was written" '[ ! -e "$dir/velmora.ini" ]'
echo "$pass passed, $fail failed"
[ "$fail" = 0 ]
