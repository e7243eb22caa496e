#!/usr/bin/env bash
# Kills velmora-transcode --in-place in the middle of its work, runs --recover, and
# checks that the file holds exactly its prior bytes or exactly the converted ones,
# that a backup (when asked for) holds the prior bytes, and that nothing else is
# left beside it. Six cases: one file on the small and on the large path, and a
# batch of files (small ones rewritten in groups, a large one among them), each
# with and without a backup. Every case is killed before each of its file-changing
# steps in turn (in a batch: before, between and after each group's flushes),
# through the LD_PRELOAD shim, then RANDOM_RUNS times in all at random instants.
# Usage: kill_sweep.sh TOOL SHIM [RANDOM_RUNS]   (exit status 1 when a file was lost)
# conversion_journal=/nonexistent/j in the environment converts without a journal,
# to see the sweep catch the losses that crash safety prevents.
set -u
tool=$1
shim=$2
random_runs=${3:-0}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/work" "$dir/program"
journal="$dir/program/velmora.journal"
log="$dir/program/velmora.log"

# About 200 KiB of UTF-8 Cyrillic text, converted to windows-1251.
line="Съешь же ещё этих мягких французских булок, да выпей чаю. Строка"
for i in $(seq 1 2000); do printf '%s %d\n' "$line" "$i"; done > "$dir/prior"
"$tool" UTF-8 windows-1251 "$dir/prior" > "$dir/converted"

runs=0 at_step=0 at_random=0 kept_old=0 became_new=0 finished=0 lost=0 stray=0

# The batch: seven small files of different lengths, a large one, an ASCII file
# (needs no change), a binary one (left), and in each run a second name (hard
# link) for s2.txt and an earlier backup of s3.txt. The order puts the second name
# into the group of its file and the large file between two groups.
mkdir "$dir/batch-prior" "$dir/batch-new"
for i in 1 2 3 4 5 6 7; do
  { echo "Файл $i"; for j in $(seq 1 $((i * 15))); do printf '%s %d.%d\n' "$line" "$i" "$j"; done; } \
    > "$dir/batch-prior/s$i.txt"
  "$tool" UTF-8 windows-1251 "$dir/batch-prior/s$i.txt" > "$dir/batch-new/s$i.txt"
done
cp "$dir/prior" "$dir/batch-prior/big.txt"
cp "$dir/converted" "$dir/batch-new/big.txt"
printf 'plain ASCII text\n' > "$dir/batch-prior/ascii.txt"
printf 'bin\0ary\n' > "$dir/batch-prior/bin.txt"
cp "$dir/batch-prior/ascii.txt" "$dir/batch-prior/bin.txt" "$dir/batch-new/"
batch_order="s1.txt s2.txt h2.txt s3.txt big.txt s4.txt s5.txt s6.txt s7.txt ascii.txt bin.txt"
batch_files="s1.txt s2.txt s3.txt big.txt s4.txt s5.txt s6.txt s7.txt ascii.txt bin.txt"

lost_file() {  # what
  echo "LOST: $name ($how): $1"
  lost=$((lost + 1))
}

# Every file's digest (one process for the folder, as there are hundreds of runs).
declare -A prior_sum new_sum
while read -r sum path; do prior_sum[${path##*/}]=$sum; done < <(cd "$dir/batch-prior" && sha256sum -- *)
while read -r sum path; do new_sum[${path##*/}]=$sum; done < <(cd "$dir/batch-new" && sha256sum -- *)

# Every file of the batch byte for byte, its backup, the log written before the
# recovery, and nothing else in the folder.
check_batch() {
  local n b state expected="h2.txt s3.txt~"
  declare -A sum=()
  while read -r s p; do sum[${p#./}]=$s; done < <(cd "$dir/work" && find . -maxdepth 1 -type f -exec sha256sum -- {} +)
  for n in $batch_files; do
    expected="$expected $n"
    if [ "${sum[$n]:-}" = "${prior_sum[$n]}" ]; then
      state=old
      kept_old=$((kept_old + 1))
    elif [ "${sum[$n]:-}" = "${new_sum[$n]}" ]; then
      state=new
      became_new=$((became_new + 1))
    else
      state=mixed
      lost_file "$n is neither its prior nor its converted content"
    fi
    # s3.txt had a backup already: its own takes the next number.
    b="$n~"
    [ "$n" = s3.txt ] && b="s3.txt.1~"
    if [ "$backup" = yes ] && [ -e "$dir/work/$b" ]; then
      expected="$expected $b"
      [ "${sum[$b]:-}" = "${prior_sum[$n]}" ] || lost_file "the backup of $n is not its prior content"
    elif [ "$backup" = yes ] && [ "$state" = new ] && [ "${prior_sum[$n]}" != "${new_sum[$n]}" ]; then
      lost_file "$n was converted without its backup"
    fi
    # A success that the log had before the recovery is one that it did not undo.
    if [ "$state" = old ] && [ "${prior_sum[$n]}" != "${new_sum[$n]}" ] &&
      grep -qF "/work/$n	success" "$dir/log-before"; then
      lost_file "$n was logged as converted, and is not"
    fi
  done
  [ "$dir/work/h2.txt" -ef "$dir/work/s2.txt" ] || lost_file "h2.txt is no longer s2.txt"
  [ "$(< "$dir/work/s3.txt~")" = "an earlier backup" ] || lost_file "the earlier backup changed"
  local listing want
  listing=$(cd "$dir/work" && ls -A | sort | tr '\n' ' ')
  want=$(printf '%s\n' $expected | sort | tr '\n' ' ')
  if [ "$listing" != "$want" ] || [ -e "$journal" ]; then
    echo "STRAY: $name ($how): left [$listing]$([ -e "$journal" ] && echo ' and the journal')"
    stray=$((stray + 1))
  fi
  runs=$((runs + 1))
}

# Checks the folder after a run (killed or not) and the recovery.
check() {  # case_name how
  local f="$dir/work/f.txt" expected_listing="f.txt"
  [ "$backup" = yes ] && [ -e "$f~" ] && expected_listing="f.txt f.txt~"
  if cmp -s "$f" "$dir/prior"; then
    kept_old=$((kept_old + 1))
  elif cmp -s "$f" "$dir/converted"; then
    became_new=$((became_new + 1))
    if [ "$backup" = yes ] && ! cmp -s "$f~" "$dir/prior"; then
      echo "LOST: $1 ($2): converted, but the backup is not the prior content"
      lost=$((lost + 1))
    fi
  else
    echo "LOST: $1 ($2): the file is neither the prior nor the converted content"
    lost=$((lost + 1))
    cp "$f" "$dir/../velmora-lost-$$-$runs" 2>/dev/null
  fi
  if [ -e "$f~" ] && ! cmp -s "$f~" "$dir/prior"; then
    echo "LOST: $1 ($2): the backup is not the prior content"
    lost=$((lost + 1))
  fi
  local listing
  listing=$(cd "$dir/work" && echo *)
  if [ "$listing" != "$expected_listing" ] || [ -e "$journal" ]; then
    echo "STRAY: $1 ($2): left [$listing]$([ -e "$journal" ] && echo ' and the journal')"
    stray=$((stray + 1))
  fi
  runs=$((runs + 1))
}

# The files of a run: one file, or the batch.
prepare() {
  rm -rf "$dir/work" "$log"
  mkdir "$dir/work"
  targets=()
  if [ "$kind" = batch ]; then
    cp "$dir"/batch-prior/* "$dir/work/"
    ln "$dir/work/s2.txt" "$dir/work/h2.txt"
    printf 'an earlier backup' > "$dir/work/s3.txt~"
    for n in $batch_order; do targets+=("$dir/work/$n"); done
  else
    cp "$dir/prior" "$dir/work/f.txt"
    targets=("$dir/work/f.txt")
  fi
}

# One run: fresh files, the conversion (killed by whatever $@ prefixes), the recovery.
run() {  # case_name how command-prefix...
  name=$1 how=$2
  shift 2
  prepare
  # (The shell's own "Killed" notice goes nowhere.)
  status=$( { "$@" "$tool" --in-place --log "$log" --journal "${conversion_journal:-$journal}" \
    $options UTF-8 windows-1251 "${targets[@]}" > /dev/null 2>&1; echo $?; } 2>/dev/null)
  cp "$log" "$dir/log-before" 2>/dev/null || : > "$dir/log-before"
  "$tool" --recover --log "$log" --journal "$journal" > "$dir/recovered" 2>&1
  if [ "$kind" = batch ]; then check_batch; else check "$name" "$how"; fi
}

cases=("small" "small --backup ~" "large --big-file-size 65536 --lines-chunk 100"
       "large --big-file-size 65536 --lines-chunk 100 --backup ~"
       "batch --big-file-size 65536 --lines-chunk 100 --group-size 3"
       "batch --big-file-size 65536 --lines-chunk 100 --group-size 3 --backup ~")
for c in "${cases[@]}"; do
  kind=${c%% *}
  name=$kind
  options=${c#"$kind"}
  backup=no
  case $c in *--backup*) backup=yes; name="$name, backup" ;; esac
  # Every step, until a run is no longer killed.
  for k in $(seq 1 1000); do
    run "$name" "killed at step $k" env LD_PRELOAD="$shim" VELMORA_KILL_AT="$k" VELMORA_NO_SYNC=1
    if [ "$status" -ne 137 ]; then
      finished=$((finished + 1))
      break
    fi
    at_step=$((at_step + 1))
  done
  # Random instants within the length of an unkilled run.
  if [ "$random_runs" -gt 0 ]; then
    # How long an unkilled run takes under timeout, in microseconds.
    prepare
    start=$(date +%s%N)
    timeout 60 "$tool" --in-place --log "$log" --journal "$journal" $options UTF-8 windows-1251 \
      "${targets[@]}" > /dev/null 2>&1
    took=$(( ($(date +%s%N) - start) / 1000 ))
    for _ in $(seq 1 $((random_runs / ${#cases[@]}))); do
      delay=$(awk -v t="$took" -v r="$RANDOM$RANDOM" 'BEGIN { srand(r); printf "%.6f", rand() * t / 1e6 }')
      run "$name" "killed after ${delay}s" timeout --foreground -s KILL "$delay"
      [ "$status" -eq 137 ] && at_random=$((at_random + 1))
    done
  fi
done

echo "kill sweep: $runs runs, killed at a file-changing step $at_step, killed at a random instant $at_random, not killed $((runs - at_step - at_random)); afterwards prior content $kept_old, converted content $became_new; lost $lost, stray files $stray"
[ "$lost" -eq 0 ] && [ "$stray" -eq 0 ]
