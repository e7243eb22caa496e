#!/usr/bin/env bash
# Black-box checks of velmora-transcode: streaming mode, exit statuses, and the
# in-place mode's output. Usage: transcode_test.sh PATH_TO_TOOL
set -u
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
passes=0
check() {  # description, expected, actual
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1: expected [$2], got [$3]"
    failures=$((failures + 1))
  else
    passes=$((passes + 1))
  fi
}

check "windows-1251 to UTF-8" "Привет" "$(printf '\xcf\xf0\xe8\xe2\xe5\xf2' | "$tool" windows-1251 UTF-8)"
check "plain UTF-8 keeps a BOM" "efbbbf61" "$(printf '\xef\xbb\xbfa' | "$tool" UTF-8 UTF-8 | od -An -tx1 | tr -d ' \n')"
check "BOM-aware source drops it" "61" "$(printf '\xef\xbb\xbfa' | "$tool" 'UTF-8 (BOM)' UTF-8 | od -An -tx1 | tr -d ' \n')"
check "BOM-aware target writes it" "efbbbf" "$(printf '' | "$tool" UTF-8 'UTF-8 (BOM)' | od -An -tx1 | tr -d ' \n')"
printf 'x' > "$dir/in"
check "file argument" "x" "$("$tool" koi8-r cp866 "$dir/in")"

check "--version" "Velmora v3.1.0" "$("$tool" --version)"
"$tool" --help | grep -q -- "--in-place" && "$tool" --help | grep -q "Использование"
check "--help lists the options" "0" "$?"
err=$("$tool" --bogus 2>&1 > /dev/null)
check "an unknown option exits 2" "2" "$?"
case $err in *"неизвестный параметр --bogus"*"Использование:"*) ;; *) check "usage in Russian" "" "$err" ;; esac
err=$("$tool" --in-place --log "$dir/missing.log" windows-1251 UTF-8 "$dir/missing" 2>&1)
rm -f "$dir/missing.log"
case $err in *"Нет такого файла или каталога"*) ;; *) check "system errors in Russian" "" "$err" ;; esac

"$tool" koi9 UTF-8 < /dev/null > /dev/null 2> "$dir/err"
check "unknown name exits 2" "2" "$?"
grep -q koi9 "$dir/err" || { echo "FAIL: the message does not name koi9"; failures=$((failures + 1)); }
"$tool" UTF-8 'utf-8//TRANSLIT' < /dev/null > /dev/null 2>&1
check "no iconv suffix" "2" "$?"

# Cyrillic lines: a file that the conversion changes (ASCII is left as it is).
printf '\xe0\n\xe1\n\xe2\n' > "$dir/f.txt"
out=$("$tool" --in-place --big-file-size 0 --lines-chunk 1 --log "$dir/log" windows-1251 UTF-8 "$dir/f.txt")
check "in-place exit" "0" "$?"
check "in-place messages" "Обработка $dir/f.txt: создание временной копии
Обработка $dir/f.txt: 0.0%
Обработка $dir/f.txt: 33.3%
Обработка $dir/f.txt: 66.7%
Обработка $dir/f.txt: 100.0%
готово" "$out"
printf '\xe0\n\xe1\n\xe2\n' > "$dir/f.txt"
out=$("$tool" --in-place --big-file-size 0 --stop-at 1 --backup .bak --log "$dir/log" windows-1251 UTF-8 "$dir/f.txt" 2>/dev/null)
check "stopped exit" "1" "$?"
check "stopped last line" "ошибка	Обработка была прервана" "$(printf '%s\n' "$out" | tail -n 1)"
check "stopped leaves no backup" "err f.txt in log" "$(cd "$dir" && echo *)"
printf '\xef\xbb\xbfa\n' > "$dir/b.txt"
"$tool" --in-place --remove-bom --log "$dir/log" "$dir/b.txt" > /dev/null
check "remove-bom" "610a" "$(od -An -tx1 "$dir/b.txt" | tr -d ' \n')"
check "log records" "3" "$(wc -l < "$dir/log" | tr -d ' ')"
out=$("$tool" --recover --journal "$dir/none.journal" --log "$dir/log")
check "nothing to recover" "0 восстановлено: 0, не восстановлено: 0" "$? $out"

printf '\xf0\xd2\xc9\xd7\xc5\xd4, \xcd\xc9\xd2' > "$dir/koi8.txt"
printf 'plain' > "$dir/ascii.txt"
check "detect files" "koi8-r	$dir/koi8.txt
ASCII	$dir/ascii.txt" "$("$tool" --detect "$dir/koi8.txt" "$dir/ascii.txt" | cut -f1,3)"
check "detect standard input" "UTF-8	0.99" "$(printf 'Привет' | "$tool" --detect)"
check "detect not text" "-	0.00" "$(printf 'a\0b' | "$tool" --detect)"
"$tool" --detect "$dir/missing" > /dev/null 2>&1
check "detect missing file exits 1" "1" "$?"
check "repair text" "Привет, мир" "$(printf 'РџСЂРёРІРµС‚, РјРёСЂ' | "$tool" --repair 2>/dev/null)"
check "repair chain" "windows-1251 → UTF-8" "$(printf 'РџСЂРёРІРµС‚, РјРёСЂ' | "$tool" --repair 2>&1 >/dev/null)"
check "repair leaves good text" "Привет, мир|Текст не требует исправления" \
  "$(printf 'Привет, мир' > "$dir/ok.txt"; "$tool" --repair "$dir/ok.txt" 2>"$dir/chain")|$(cat "$dir/chain")"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
