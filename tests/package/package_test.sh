#!/usr/bin/env bash
# Checks a built package: it holds every file an installed copy needs, the
# programs run from where it unpacks, and lintian finds no error in it.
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

# Warnings and notes are shown; an error fails the check.
status=0
report="$(lintian --fail-on error --display-info "$deb" 2>&1)" || status=$?
grep -v 'running with root privileges' <<<"$report" || true
[ "$status" -eq 0 ] || fail "lintian reports an error"
echo "package_test: $(basename "$deb") passes"
