#!/usr/bin/env bash
# Starts the real program under a virtual X server and checks, through the
# accessibility tree that screen readers read, that the window opens on the files
# tab with its controls, and that a check and a batch of the files in its default
# search folder (the home folder: a copy outside a build folder counts as
# installed) show each file's verdict; then that a settings file in the user's
# folder that cannot be read stops the start with a window naming its line.
# Skipped (77) where no X server can be had.
set -euo pipefail
exe=$1
check=$2
if ! command -v xvfb-run >/dev/null || ! command -v dbus-run-session >/dev/null ||
   ! /usr/bin/python3 -c 'import pyatspi' 2>/dev/null; then
  echo "xvfb-run, dbus-run-session or pyatspi missing: skipped"
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$exe" "$dir/velmora"
printf '\xcf\xf0\xe8\xe2\xe5\xf2\n' >"$dir/cp1251.txt"  # «Привет» in windows-1251
printf 'Привет, мир\n' >"$dir/utf8.txt"
export QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 HOME="$dir"
xvfb-run -a dbus-run-session -- bash -c '
  "$1/velmora" 2>"$1/stderr" & pid=$!
  status=0
  /usr/bin/python3 "$2" "$1" || status=$?
  kill $pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
  exit $status' _ "$dir" "$check" 2> >(grep -v "fd limit" >&2)
# The batch converted the one file and kept its original; the file already in
# UTF-8 is as it was.
test "$(cat "$dir/cp1251.txt")" = "Привет"
cmp "$dir/cp1251.txt~" <(printf '\xcf\xf0\xe8\xe2\xe5\xf2\n')
test "$(cat "$dir/utf8.txt")" = "Привет, мир"
test ! -e "$dir/utf8.txt~"
# Closed by a signal, so no settings file may have been written, and nothing
# beside the program.
test ! -e "$dir/velmora.ini"
test ! -e "$dir/.config/velmora/velmora.ini"
test -s "$dir/.local/state/velmora/velmora.log"

mkdir -p "$dir/.config/velmora"
printf '[files_converter]\nmask = *.txt\nnot a key line\n' >"$dir/.config/velmora/velmora.ini"
xvfb-run -a dbus-run-session -- bash -c '
  "$1/velmora" 2>"$1/stderr" & pid=$!
  status=0
  /usr/bin/python3 "$2" "$1" start-failure || status=$?
  exited=0
  wait $pid || exited=$?
  echo "$exited" >"$1/exit-status"
  exit $status' _ "$dir" "$check" 2> >(grep -v "fd limit" >&2)
test "$(cat "$dir/exit-status")" = 1
grep -q "velmora.ini" "$dir/stderr" && grep -q "строка 3" "$dir/stderr"
