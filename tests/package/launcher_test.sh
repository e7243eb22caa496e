#!/usr/bin/env bash
# The launcher never becomes the default application for text files or folders
# on a desktop that has a text editor, whether Velmora is installed for the
# system or in the user's home (searched first), and can still be chosen to open
# them ("Open with": it takes files and folders and is listed).
# Usage: launcher_test.sh DESKTOP_FILE [EDITOR_DESKTOP_FILE]
# Skipped (77) without xdg-mime, update-desktop-database or the editor (l3afpad).
set -euo pipefail
desktop=$1
editor=${2:-/usr/share/applications/l3afpad.desktop}
for tool in xdg-mime update-desktop-database desktop-file-validate; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 77; }
done
[ -f "$editor" ] || { echo "$editor is missing (Debian's l3afpad)"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "launcher_test: $*" >&2; exit 1; }

desktop-file-validate "$desktop"
grep -qx 'Exec=velmora %F' "$desktop" || fail "the launcher does not take files and folders"
grep -qx 'NoDisplay=true' "$desktop" && fail "the launcher is hidden from the lists"

# Only these folders count: the machine's own associations stay out of it.
layout() {  # where Velmora goes: "system" (beside the editor) or "home"
  rm -rf "$dir/system" "$dir/home"
  mkdir -p "$dir/system/share/applications" "$dir/home/.local/share/applications" "$dir/home/.config"
  cp "$editor" "$dir/system/share/applications/"
  cp "$desktop" "$dir/$1/$([ "$1" = home ] && echo .local/)share/applications/"
  update-desktop-database "$dir/system/share/applications"
  update-desktop-database "$dir/home/.local/share/applications"
}
query() {
  env -i PATH="$PATH" HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" \
    XDG_DATA_HOME="$dir/home/.local/share" XDG_DATA_DIRS="$dir/system/share" \
    xdg-mime query default "$1"
}
for where in system home; do
  layout "$where"
  for type in text/plain inode/directory; do
    answer=$(query "$type")
    [ "$answer" != "$(basename "$desktop")" ] || fail "installed in $where, Velmora is the default for $type"
  done
  [ "$(query text/plain)" = "$(basename "$editor")" ] || fail "installed in $where, the editor lost text/plain"
done
echo "launcher_test: passes"
