#!/usr/bin/env bash
# Starts the real program under a virtual X server and checks, through the
# accessibility tree that screen readers read, that the window opens on the files
# tab with its controls. Skipped (77) where no X server can be had.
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
export QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 HOME="$dir"
xvfb-run -a dbus-run-session -- bash -c '
  "$1/velmora" 2>"$1/stderr" & pid=$!
  status=0
  /usr/bin/python3 "$2" || status=$?
  kill $pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
  exit $status' _ "$dir" "$check" 2> >(grep -v "fd limit" >&2)
# Closed by a signal, so no settings file may have been written.
test ! -e "$dir/velmora.ini"
