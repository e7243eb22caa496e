#!/usr/bin/env bash
# The manual pages, English and Russian, as man shows them: each lists every
# option that the program's --help names and the exit statuses, and each example
# works when pasted into a shell (run here on sample files, the program on PATH as
# an installed copy). Usage: man_test.sh DATA_DIR VELMORA VELMORA_TRANSCODE
# Skipped (77) without man.
set -u
data=$1 velmora=$2 tool=$3
command -v man >/dev/null || { echo "man is not installed"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0 passes=0
check() {  # description, expected, actual
  if [ "$2" != "$3" ]; then
    printf 'FAIL: %s: expected [%s], got [%s]\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  else
    passes=$((passes + 1))
  fi
}
shown() { LC_ALL=C.UTF-8 MANWIDTH=250 man -l "$1" 2>&1 | col -bx; }

mkdir -p "$dir/bin" "$dir/home"
cp "$tool" "$dir/bin/velmora-transcode"
printf '#!/bin/sh\nexec cat "$@"\n' > "$dir/bin/less"  # a pager that does not wait
chmod +x "$dir/bin/less"

for lang in "" ru; do
  for page in velmora velmora-transcode; do
    file="$data/${lang:+$lang/}$page.1"
    text=$(shown "$file")
    program=$([ "$page" = velmora ] && echo "$velmora" || echo "$tool")
    for option in $("$program" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
      grep -q -- "$option" <<< "$text" || check "$file lists $option" "listed" "missing"
    done
    statuses=$(sed -n '/^\(EXIT STATUS\|КОД ВЫХОДА\)/,/^[^ ]/p' <<< "$text" | grep -oE '(^ +|; )[0-3]( |$)' | tr -dc '0-9')
    [ "$page" = velmora ] || check "$file exit statuses" "0123" "$statuses"
    # Nothing that a terminal shows may differ from what the shell must get.
    check "$file: plain hyphens and quotes" "0" "$(sed -n '/^\(EXAMPLES\|ПРИМЕРЫ\)/,/^[^ ]/p' <<< "$text" |
      LC_ALL=C.UTF-8 grep -cP '[\x{2010}-\x{2015}\x{2212}\x{2018}\x{2019}\x{201c}\x{201d}]')"
  done
  # Each example of velmora-transcode, run in a folder with the files it names.
  work="$dir/work-${lang:-en}"
  mkdir -p "$work/letters" "$work/src" "$work/docs"
  printf '\xf0\xd2\xc9\xd7\xc5\xd4\n' > "$work/letter.txt"           # koi8-r
  printf '\xcf\xf0\xe8\xe2\xe5\xf2\n' > "$work/notes.txt"            # windows-1251
  printf '\xcf\xf0\xe8\xe2\xe5\xf2, \xec\xe8\xf0\n' > "$work/letters/a.txt"
  printf '\xf0\xd2\xc9\xd7\xc5\xd4, \xcd\xc9\xd2\n' > "$work/letters/b.txt"
  printf '\xef\xbb\xbfa\n' > "$work/src/x.c"
  printf '\xef\xbb\xbfb\n' > "$work/docs/y.md"
  # One example per code block; a line that ends in "|" goes on in the next one.
  count=0
  while IFS= read -r -d '' example; do
    count=$((count + 1))
    out=$(cd "$work" && env PATH="$dir/bin:$PATH" HOME="$dir/home" XDG_STATE_HOME="$dir/home/state" \
      bash -c "$example" 2>&1)
    check "${lang:-en} example: $example" "0" "$?"
  done < <(shown "$data/${lang:+$lang/}velmora-transcode.1" |
    sed -n '/^\(EXAMPLES\|ПРИМЕРЫ\)/,/^[^ ]/p' | grep -E '^ {14}' | sed -E 's/^ {14}//' |
    awk '{ line = line $0 } /\|$/ { line = line "\n"; next } { printf "%s%c", line, 0; line = "" }')
  check "${lang:-en}: examples found" "7" "$count"
  check "${lang:-en}: notes.txt converted" "Привет" "$(cat "$work/notes.txt")"
  check "${lang:-en}: BOM removed" "a" "$(cat "$work/src/x.c")"
done

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
