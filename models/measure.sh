#!/usr/bin/env bash
# Measures how far the proofs reach: states stored and seconds of search
# (pan's own count) for the real models, over capacities and thread counts,
# printed as Markdown tables. Usage: models/measure.sh [BUILD_DIR] (default
# build/default, which must hold a built model_check).
set -euo pipefail
cd "$(dirname "$0")"
check="$(realpath "${1:-../build/default}")/models/model_check"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# cell MODEL SEARCH DEFINES...: "states, seconds" of one proof
cell() {
  local model=$1 search=$2
  shift 2
  local args=(--name m --model "$PWD/$model" --expect proved --work "$work/m")
  for d in "$@"; do args+=(--define "$d"); done
  case $search in
    # -E: the model's own check judges who is left waiting
    safety) args+=(--run -m2000000 --run -E) ;;
    cycles) args+=(--cflag -DNFAIR=4 --run -m2000000 --run -a --run -f) ;;
  esac
  local line
  # model_check: m: no counterexample, 79540 states, search 0.19 s, pan 0.37 s
  line=$("$check" "${args[@]}" | grep '^model_check: m:') || { echo "failed"; return; }
  sed -E 's/.*, ([0-9.e+]+) states, search ([0-9.e+]+) s.*/\1 states, \2 s/' <<<"$line"
}

for items in 1 2; do
  echo
  echo "Monitor, safety, 1 consumer, $items item(s) per producer; the console types up to two keys and then b; one spurious wake-up:"
  echo
  echo "| capacity | 1 producer | 2 producers | 3 producers | 4 producers |"
  echo "|---:|---:|---:|---:|---:|"
  for cap in 1 2 5; do
    row="| $cap |"
    for p in 1 2 3 4; do
      if [ "$items" = 2 ] && [ "$p" -gt 2 ]; then
        row+=" not measured |"
      else
        row+=" $(cell monitor.pml safety CAPACITY=$cap PRODUCERS=$p CONSUMERS=1 ITEMS=$items) |"
      fi
    done
    echo "$row"
  done
done

echo
echo "Monitor, capacity 2, 2 producers of 2 items, 1 consumer, varying the console and the spurious wake-ups:"
echo
echo "| keys before the last b | 0 spurious | 1 spurious | 2 spurious |"
echo "|---:|---:|---:|---:|"
for keys in 1 2 4; do
  row="| $keys |"
  for s in 0 1 2; do
    row+=" $(cell monitor.pml safety CAPACITY=2 PRODUCERS=2 CONSUMERS=1 COMMANDS=$keys SPURIOUS=$s) |"
  done
  echo "$row"
done

echo
echo "Monitor, capacity 2, 2 producers of 1 item, 1 consumer, varying the second caller's calls:"
echo
echo "| calls | states, seconds |"
echo "|---:|---:|"
for calls in 0 1 2 3; do
  echo "| $calls | $(cell monitor.pml safety CAPACITY=2 PRODUCERS=2 CONSUMERS=1 ITEMS=1 CALLS=$calls) |"
done

echo
echo "The barrier, by rounds:"
echo
echo "| rounds | states, seconds |"
echo "|---:|---:|"
for r in 1 2 3 4; do
  echo "| $r | $(cell barrier.pml safety ROUNDS=$r) |"
done
