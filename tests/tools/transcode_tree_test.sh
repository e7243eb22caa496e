#!/usr/bin/env bash
# velmora-transcode --in-place on a folder that holds what a home folder holds:
# text already in UTF-8, a PNG named .txt, a binary file that starts with a BOM,
# a BOM before windows-1251 text, text that koi8-r cannot hold, one file reached
# through a symbolic and a hard link, an earlier backup, ASCII, a name in
# windows-1251 bytes. Converted twice: no byte may be lost, every file is either
# converted exactly as iconv converts it or left byte for byte, and every first
# backup holds the original. Usage: transcode_tree_test.sh PATH_TO_TOOL
set -u
export LC_ALL=C  # names in windows-1251 bytes are bytes to grep and sort
tool=$(realpath -- "$1")  # also run from other folders
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
passes=0
check() {  # description, expected, actual
  if [ "$2" != "$3" ]; then
    printf 'FAIL: %s: expected [%s], got [%s]\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  else
    passes=$((passes + 1))
  fi
}
# Names, kinds, sizes, inodes, modification times, link targets and checksums.
snapshot() {
  (cd "$1" && find . -printf '%p %y %i %n %s %T@ %l\n' | LC_ALL=C sort &&
    find . -type f -exec md5sum {} + | LC_ALL=C sort)
}

T=$dir/tree
orig=$dir/orig
mkdir -p "$T/sub"
png='\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02\x08\x02\x00\x00\x00\xfd\xd4\x9a\x73\x00\x00\x00\x13\x49\x44\x41\x54\x78\xda\x63\xf8\xcf\xc0\xc0\x00\xc2\x20\xf2\xff\xff\xff\x00\x24\xeb\x05\xfb\x8f\xf8\xd2\xc3\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82'
# name (printf format) | content (printf format), =FILE for a hard link, ->FILE for a
# symbolic one | what a windows-1251 -> UTF-8 run leaves: conv (iconv's output, and
# a backup), kept (every byte), alias (one file under several names: converted once,
# one backup among the names)
files=(
  "utf8.txt|Привет, мир\n|kept"
  "pic.txt|$png|kept"
  "binbom.bin|\xef\xbb\xbf\x00\x01\x02text\x00\x00\n|kept"
  "bom1251.txt|\xef\xbb\xbf\xcf\xf0\xe8\xe2\xe5\xf2\n|conv"
  "lossy.txt|Цена: € — « » ґ № 😀\n|kept"
  "shared.txt|\xcf\xf0\xe8\xe2\xe5\xf2, \xec\xe8\xf0\n|alias"
  "hard.txt|=shared.txt|alias"
  "link.txt|->shared.txt|alias"
  "old.txt|\xd1\xf2\xe0\xf0\xfb\xe9 \xf4\xe0\xe9\xeb\n|conv"
  "old.txt~|\xc5\xf9\xb8 \xf1\xf2\xe0\xf0\xe5\xe5\n|kept"
  "ascii.txt|plain ascii\n|kept"
  "sub/\xc8\xec\xff.txt|\xd4\xe0\xe9\xeb \xe2 \xef\xee\xe4\xef\xe0\xef\xea\xe5\n|conv"
)
names=() kinds=()
for entry in "${files[@]}"; do
  name=$(printf "${entry%%|*}")
  content=${entry#*|}
  content=${content%|*}
  case $content in
    =*) ln "$T/${content#=}" "$T/$name" ;;
    '->'*) ln -s "${content#->}" "$T/$name" ;;
    *) printf "$content" > "$T/$name" ;;
  esac
  names+=("$name")
  kinds+=("${entry##*|}")
done
touch -d '2001-02-03 04:05:06' "$T/ascii.txt"
ascii_identity=$(stat -c '%i %y' "$T/ascii.txt")
at() {  # the output line for a file, of a run's output
  grep -F -x -- "$T/$1	$2" <<< "$3"
}
run() {  # options...: the tool's output, then its status on the last line
  "$tool" --in-place --log "$dir/log" "$@" 2> "$dir/stderr"
  echo "$?"
}

# BOM removal drops exactly the three bytes, and leaves the binary file alone.
out=$(run --remove-bom "$T/bom1251.txt" "$T/binbom.bin")
check "remove-bom status" "1" "$(tail -n 1 <<< "$out")"
check "remove-bom lines" "$T/bom1251.txt	UTF-8	convert	0	готово
$T/binbom.bin	UTF-8	binary	0	ошибка	Файл не похож на текст, оставлен как есть" "$(sed '$d' <<< "$out")"
check "BOM removed, nothing else" "$(printf '\xcf\xf0\xe8\xe2\xe5\xf2\n' | od -An -tx1)" "$(od -An -tx1 "$T/bom1251.txt")"
check "binary with a BOM kept" "$(printf '\xef\xbb\xbf\x00\x01\x02text\x00\x00\n' | od -An -tx1)" "$(od -An -tx1 "$T/binbom.bin")"
rm -f "$dir/log"
cp -a "$T" "$orig"
before=$(snapshot "$T")

# Checking writes nothing, and says what the conversion will do.
dry=$(run --dry-run --backup '~' windows-1251 UTF-8 "$T")
check "dry-run status" "1" "$(tail -n 1 <<< "$dry")"
dry=$(sed '$d' <<< "$dry")
for line in "utf8.txt	windows-1251	already-utf8	0" "pic.txt	windows-1251	binary	0" \
  "ascii.txt	windows-1251	unchanged	0" "old.txt	windows-1251	convert	0" \
  "$(printf 'sub/\xc8\xec\xff.txt')	windows-1251	convert	0"; do
  check "dry-run line ${line%%	*}" "1" "$(at "${line%%	*}" "${line#*	}" "$dry" | wc -l)"
done
check "dry-run passes over backups" "" "$(grep -F '~	' <<< "$dry")"
out=$(run --dry-run UTF-8 koi8-r "$T/lossy.txt")
check "dry-run lossy" "$T/lossy.txt	UTF-8	lossy	7
1" "$out"
auto=$(run --dry-run auto UTF-8 "$T")
for line in "pic.txt	-	binary	0" "utf8.txt	UTF-8	unchanged	0" "ascii.txt	ASCII	unchanged	0" \
  "shared.txt	windows-1251	convert	0"; do
  check "dry-run auto ${line%%	*}" "1" "$(at "${line%%	*}" "${line#*	}" "$auto" | wc -l)"
done
out=$(run --dry-run --mask 'ascii*' windows-1251 UTF-8 "$T")
check "dry-run mask" "$T/ascii.txt	windows-1251	unchanged	0
0" "$out"
check "dry-run changed nothing" "$before" "$(snapshot "$T")"
check "dry-run logged nothing" "no log" "$([ -e "$dir/log" ] && echo log || echo no log)"

# Converted twice: the second run finds everything done and changes nothing.
out=$(run --backup '~' windows-1251 UTF-8 "$T")
check "first run status" "1" "$(tail -n 1 <<< "$out")"
out=$(sed '$d' <<< "$out")
check "first run: the dry run's verdicts" "$dry" "$(cut -f 1-4 <<< "$out")"
check "first run: utf8.txt" "1" "$(at utf8.txt "windows-1251	already-utf8	0	ошибка	Файл уже в UTF-8, оставлен как есть" "$out" | wc -l)"
check "first run: ascii.txt" "1" "$(at ascii.txt "windows-1251	unchanged	0	готово	Файл не требует изменений" "$out" | wc -l)"
check "first run: one file under three names" "convert 1, reached before 2" \
  "convert $(grep -E -c "^$T/(shared|hard|link).txt	windows-1251	convert	0	готово$" <<< "$out"), reached before $(grep -E -c "^$T/(shared|hard|link).txt	windows-1251	unchanged	0	готово	Файл уже обработан в этом пакете$" <<< "$out")"
after_first=$(snapshot "$T")
out=$(run --backup '~' windows-1251 UTF-8 "$T")
check "second run status" "1" "$(tail -n 1 <<< "$out")"
check "second run converts nothing" "" "$(grep -F '	convert	' <<< "$out")"
check "second run changed nothing" "$after_first" "$(snapshot "$T")"

# Every file converted as iconv converts it, or kept byte for byte; one first backup each.
alias_backups=0
for i in "${!names[@]}"; do
  f=${names[$i]} kind=${kinds[$i]}
  if [ "$kind" = kept ]; then
    cmp -s "$orig/$f" "$T/$f" || check "$f kept" "same bytes" "changed"
  else
    iconv -f WINDOWS-1251 -t UTF-8 "$orig/$f" > "$dir/expected"
    cmp -s "$dir/expected" "$T/$f" || check "$f converted" "iconv's bytes" "other bytes"
  fi
  backup="$f~"
  for n in 1 2 3; do [ -e "$orig/$backup" ] && backup="$f.$n~"; done
  if [ -e "$T/$backup" ] && ! [ -e "$orig/$backup" ]; then
    cmp -s "$orig/$f" "$T/$backup" || check "$backup" "the original" "other bytes"
    [ "$kind" = alias ] && alias_backups=$((alias_backups + 1))
    [ "$kind" = kept ] && check "$f left" "no backup" "$backup"
  elif [ "$kind" = conv ]; then
    check "$f" "backup $backup" "none"
  fi
done
check "one backup for the linked file" "1" "$alias_backups"
check "new files: the backups only" "./ALIAS~ ./bom1251.txt~ ./old.txt.1~ ./$(printf 'sub/\xc8\xec\xff.txt')~ " \
  "$(comm -13 <(cd "$orig" && find . | sort) <(cd "$T" && find . | sort) |
    sed -E 's/(shared|hard|link)\.txt~$/ALIAS~/' | sort | tr '\n' ' ')"
check "earlier backup untouched" "$(md5sum < "$orig/old.txt~")" "$(md5sum < "$T/old.txt~")"
# Removing BOMs from the whole tree afterwards keeps every backup as it was, one
# that begins with a BOM too.
printf '\xef\xbb\xbf\xcf\xf0\xe8\n' > "$T/notes.txt~"
backups_before=$(cd "$T" && find . -name '*~' -type f -exec md5sum {} + | sort)
run --remove-bom "$T" > /dev/null
check "remove-bom over the tree keeps the backups" "$backups_before" \
  "$(cd "$T" && find . -name '*~' -type f -exec md5sum {} + | sort)"
check "symbolic link kept" "shared.txt" "$(readlink "$T/link.txt")"
check "ASCII file: same inode and time" "$ascii_identity" "$(stat -c '%i %y' "$T/ascii.txt")"

# Lossy text: left, twice, unless losses are allowed; then every lost character is one "?".
for pass in 1 2; do
  out=$("$tool" --in-place --backup '~' --log "$dir/log" UTF-8 koi8-r "$T/lossy.txt")
  check "lossy run $pass" "1 ошибка	Файл оставлен как есть: при перекодировании были бы заменены символы: 7 (нет в конечной кодировке: 7)" "$? $out"
done
cmp -s "$orig/lossy.txt" "$T/lossy.txt" || check "lossy file kept" "same bytes" "changed"
out=$("$tool" --in-place --allow-loss --backup '~' --log "$dir/log" UTF-8 koi8-r "$T/lossy.txt")
check "lossy allowed" "0 готово	Заменено символов: 7 (нет в конечной кодировке: 7)" "$? $out"
check "lossy converted" "$(printf 'Цена: ? ? ? ? ? ? ?\n' | iconv -f UTF-8 -t KOI8-R | od -An -tx1)" \
  "$(od -An -tx1 "$T/lossy.txt")"
cmp -s "$orig/lossy.txt" "$T/lossy.txt~" || check "lossy backup" "the original" "other bytes"

# One file named: the single-file output; several PATHs: one line each, and a
# missing PATH fails as that PATH without stopping the run.
out=$("$tool" --in-place --log "$dir/log" windows-1251 UTF-8 "$T/ascii.txt")
check "one file, nothing to do" "0 готово	Файл не требует изменений" "$? $out"
out=$(run windows-1251 UTF-8 "$dir/missing" "$T/ascii.txt")
check "missing PATH" "$dir/missing	windows-1251	error	0	ошибка	$dir/missing: Нет такого файла или каталога
$T/ascii.txt	windows-1251	unchanged	0	готово	Файл не требует изменений
1" "$out"

# A name with a TAB, a line feed and a backslash stays one field of one line.
mkdir "$dir/odd"
printf '\xcf\n' > "$dir/odd/$(printf 'a\tb\nc\\d')"
check "escaped name" "$dir/odd/"'a\tb\nc\\d'"	windows-1251	convert	0" \
  "$("$tool" --in-place --dry-run windows-1251 UTF-8 "$dir/odd")"

# The log named by --log in a searched folder is not converted.
mkdir "$dir/cwd"
printf '\xcf\xf0\xe8\xe2\xe5\xf2\n' > "$dir/cwd/a.txt"
(cd "$dir/cwd" && "$tool" --in-place --log own.log windows-1251 UTF-8 a.txt > /dev/null)
printf '\xcf\xf0\xe8\xe2\xe5\xf2\n' > "$dir/cwd/b.txt"
out=$(cd "$dir/cwd" && "$tool" --in-place --log own.log UTF-8 koi8-r . | cut -f 1)
check "own log passed over" "./b.txt ./a.txt" "$(LC_ALL=C sort -r <<< "$out" | tr '\n' ' ' | sed 's/ $//')"

# Without --log, the log and the journal are the window's: beside the program in a
# build folder, in the user's state folder for an installed copy; never the
# current folder.
mkdir -p "$dir/installed/bin" "$dir/build" "$dir/home" "$dir/work"
cp "$tool" "$dir/installed/bin/velmora-transcode"
cp "$tool" "$dir/build/velmora-transcode"
: > "$dir/build/velmora-build-folder"
for copy in installed/bin build; do
  printf '\xcf\xf0\xe8\xe2\xe5\xf2\n' > "$dir/work/$(basename "$copy").txt"
  (cd "$dir/work" && HOME="$dir/home" XDG_STATE_HOME="$dir/state" \
    "$dir/$copy/velmora-transcode" --in-place windows-1251 UTF-8 "$(basename "$copy").txt" > /dev/null)
done
check "installed copy: the user's state folder" "1" "$(grep -c '	bin.txt	' "$dir/state/velmora/velmora.log")"
check "build: beside the program" "1" "$(grep -c '	build.txt	' "$dir/build/velmora.log")"
check "nothing in the current folder" "bin.txt build.txt" "$(cd "$dir/work" && echo *)"
check "nothing beside the installed program" "velmora-transcode" "$(cd "$dir/installed/bin" && echo *)"

# A device, a FIFO or a socket is refused before anything is read, with the usage
# status; --detect and --repair refuse a folder too. A folder given to --in-place
# is searched.
mkfifo "$dir/fifo"
for args in "--in-place windows-1251 UTF-8 $dir/x.txt /dev/null" "--in-place --remove-bom $dir/fifo" \
  "--in-place --log $dir/fifo windows-1251 UTF-8 $dir/x.txt" "--detect $dir/fifo" \
  "--detect $dir/odd" "--detect $dir/x.txt /dev/zero" "--repair $dir/odd" "--repair /dev/zero"; do
  printf 'x' > "$dir/x.txt"
  set -- $args
  err=$(timeout 10 "$tool" "$@" 2>&1 > "$dir/refused-out")
  check "refused: $args" "2 " "$? $(cat "$dir/refused-out")"
  case $err in *"не обычный файл"* | *"это папка"*) ;; *) check "reason: $args" "named" "$err" ;; esac
done
ln -s "$dir/odd" "$dir/link-to-folder"
timeout 10 "$tool" --detect "$dir/link-to-folder" > /dev/null 2>&1
check "refused: a link to a folder" "2" "$?"

# Command lines that are refused before anything is read.
printf 'x' > "$dir/x.txt"
for args in "--bogus windows-1251 UTF-8 $dir/x.txt" "windows-1251 UTF-8" \
  "--remove-bom --backup ~ $dir/x.txt" "koi9 UTF-8 $dir/x.txt" "--dry-run windows-1251 UTF-8 $dir/x.txt"; do
  case $args in --dry-run*) set -- $args ;; *) set -- --in-place $args ;; esac
  "$tool" "$@" > /dev/null 2>&1
  check "refused: $args" "2" "$?"
done
check "refused lines changed nothing" "x" "$(cat "$dir/x.txt")"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
