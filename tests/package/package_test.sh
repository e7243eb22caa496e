#!/usr/bin/env bash
# Checks a built package: it holds every file an installed copy needs (manual
# pages in English and Russian), depends on Qt's translations, states its
# licence, its launcher claims no file types, the programs run from where it
# unpacks and keep their log in the user's folder (as root and as a plain user),
# and lintian finds no error in it.
# Usage: package_test.sh velmora_<version>_amd64.deb
set -euo pipefail
deb="$1"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

id=org.example.velmora
expected=(
  usr/bin/velmora
  usr/bin/velmora-transcode
  usr/share/applications/$id.desktop
  usr/share/icons/hicolor/scalable/apps/$id.svg
  usr/share/metainfo/$id.metainfo.xml
  usr/share/man/man1/velmora.1.gz
  usr/share/man/man1/velmora-transcode.1.gz
  usr/share/man/ru/man1/velmora.1.gz
  usr/share/man/ru/man1/velmora-transcode.1.gz
  usr/share/doc/velmora/copyright
  usr/share/doc/velmora/changelog.gz
)
sizes=(16 32 48 128 256)
for s in "${sizes[@]}"; do expected+=("usr/share/icons/hicolor/${s}x${s}/apps/$id.png"); done

listing="$(dpkg-deb -c "$deb" | awk '{print $6}')"
for f in "${expected[@]}"; do
  grep -qxF "./$f" <<<"$listing" || fail "$f is not in the package"
done

dpkg-deb -x "$deb" "$root"
for s in "${sizes[@]}"; do
  file -b "$root/usr/share/icons/hicolor/${s}x${s}/apps/$id.png" | grep -q "PNG image data, $s x $s," ||
    fail "the ${s}x${s} icon is not a PNG of that size"
done

version="$("$root/usr/bin/velmora" --version)"
[ "$version" = "Velmora v3.1.0" ] || fail "velmora --version printed '$version'"

printf 'Привет, мир\n' | iconv -f UTF-8 -t windows-1251 >"$root/in.txt"
out="$("$root/usr/bin/velmora-transcode" windows-1251 UTF-8 "$root/in.txt")"
[ "$out" = "Привет, мир" ] || fail "velmora-transcode printed '$out'"

dpkg-deb -f "$deb" Depends | grep -q 'qt6-translations-l10n' ||
  fail "the package does not depend on Qt's translations"
grep -q '^License: GPL-3.0-or-later$' "$root/usr/share/doc/velmora/copyright" ||
  fail "the copyright file does not state the licence"
grep -q '^MimeType=' "$root/usr/share/applications/$id.desktop" &&
  fail "the launcher declares MIME types"

# The installed copy keeps its log in the state folder of whoever runs it, root
# too, never beside the program (the unpacked folder is writable, as /usr/bin is
# for root).
as_user() {  # home, command...: the command as the owner of home
  local home=$1
  shift
  if [ "$(id -u)" = 0 ] && [ "$(stat -c %u "$home")" != 0 ]; then
    setpriv --reuid="$(stat -c %u "$home")" --regid="$(stat -c %g "$home")" --clear-groups \
      env -u XDG_STATE_HOME -u XDG_CONFIG_HOME HOME="$home" "$@"
  else
    env -u XDG_STATE_HOME -u XDG_CONFIG_HOME HOME="$home" "$@"
  fi
}
mkdir -p "$root/runner" "$root/user" "$root/work"
[ "$(id -u)" = 0 ] && chown 65534:65534 "$root/user"
chmod 755 "$root"
chmod 777 "$root/work"
for who in runner user; do
  printf '\xcf\xf0\xe8\xe2\xe5\xf2\n' >"$root/work/$who.txt"
  chmod 666 "$root/work/$who.txt"
  as_user "$root/$who" "$root/usr/bin/velmora-transcode" --in-place windows-1251 UTF-8 \
    "$root/work/$who.txt" >/dev/null || fail "the installed copy could not convert as $who"
  grep -q "$who.txt" "$root/$who/.local/state/velmora/velmora.log" ||
    fail "as $who, the log is not in the user's state folder"
done
[ "$(ls "$root/usr/bin")" = "$(printf 'velmora\nvelmora-transcode')" ] ||
  fail "something was written beside the installed programs: $(ls "$root/usr/bin")"

# Warnings and notes are shown; an error fails the check.
status=0
report="$(lintian --fail-on error --display-info "$deb" 2>&1)" || status=$?
grep -v 'running with root privileges' <<<"$report" || true
[ "$status" -eq 0 ] || fail "lintian reports an error"
echo "package_test: $(basename "$deb") passes"
