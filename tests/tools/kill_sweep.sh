#!/usr/bin/env bash
# Kills velmora-transcode --in-place in the middle of its work, runs --recover, and
# checks that the file holds exactly its prior bytes or exactly the converted ones,
# that a backup (when asked for) holds the prior bytes, and that nothing else is
# left beside it. Four cases: the small and the large path, each with and without a
# backup. Every case is killed before each of its file-changing steps in turn,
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

# One run: fresh file, the conversion (killed by whatever $@ prefixes), the recovery.
run() {  # case_name how command-prefix...
  local name=$1 how=$2
  shift 2
  rm -rf "$dir/work" "$log"
  mkdir "$dir/work"
  cp "$dir/prior" "$dir/work/f.txt"
  # (The shell's own "Killed" notice goes nowhere.)
  status=$( { "$@" "$tool" --in-place --log "$log" --journal "${conversion_journal:-$journal}" \
    $options UTF-8 windows-1251 "$dir/work/f.txt" > /dev/null 2>&1; echo $?; } 2>/dev/null)
  "$tool" --recover --log "$log" --journal "$journal" > "$dir/recovered" 2>&1
  check "$name" "$how"
}

cases=("small" "small --backup ~" "large --big-file-size 65536 --lines-chunk 100"
       "large --big-file-size 65536 --lines-chunk 100 --backup ~")
for c in "${cases[@]}"; do
  name=${c%% *}
  options=${c#"$name"}
  backup=no
  case $c in *--backup*) backup=yes; name="$name, backup" ;; esac
  # Every step, until a run is no longer killed.
  for k in $(seq 1 1000); do
    run "$name" "killed at step $k" env LD_PRELOAD="$shim" VELMORA_KILL_AT="$k"
    if [ "$status" -ne 137 ]; then
      finished=$((finished + 1))
      break
    fi
    at_step=$((at_step + 1))
  done
  # Random instants within the length of an unkilled run.
  if [ "$random_runs" -gt 0 ]; then
    # How long an unkilled run takes under timeout, in microseconds.
    cp "$dir/prior" "$dir/work/f.txt"
    start=$(date +%s%N)
    timeout 60 "$tool" --in-place --log "$log" --journal "$journal" $options UTF-8 windows-1251 \
      "$dir/work/f.txt" > /dev/null 2>&1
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
