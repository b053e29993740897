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
    safety) args+=(--run -m2000000) ;;
    blocking-ok) args+=(--run -m2000000 --run -E) ;;
    cycles) args+=(--cflag -DNFAIR=4 --run -m2000000 --run -a --run -f) ;;
  esac
  local line
  # model_check: m: no counterexample, 79540 states, search 0.19 s, pan 0.37 s
  line=$("$check" "${args[@]}" | grep '^model_check: m:') || { echo "failed"; return; }
  sed -E 's/.*, ([0-9.e+]+) states, search ([0-9.e+]+) s.*/\1 states, \2 s/' <<<"$line"
}

for c in 1 2; do
  echo
  echo "Monitor, safety, $c consumer(s); the console types two keys and then b; one spurious wake-up:"
  echo
  echo "| capacity | 1 producer | 2 producers | 3 producers | 4 producers |"
  echo "|---:|---:|---:|---:|---:|"
  for cap in 1 2 3 5; do
    row="| $cap |"
    for p in 1 2 3 4; do
      row+=" $(cell monitor.pml safety CAPACITY=$cap PRODUCERS=$p CONSUMERS=$c) |"
    done
    echo "$row"
  done
done

echo
echo "Monitor, capacity 2, 2 producers, 1 consumer, varying the console and the spurious wake-ups:"
echo
echo "| keys before the last b | 0 spurious | 1 spurious | 2 spurious | 3 spurious |"
echo "|---:|---:|---:|---:|---:|"
for keys in 1 2 4 6; do
  row="| $keys |"
  for s in 0 1 2 3; do
    row+=" $(cell monitor.pml safety CAPACITY=2 PRODUCERS=2 CONSUMERS=1 COMMANDS=$keys SPURIOUS=$s) |"
  done
  echo "$row"
done

echo
echo "The others:"
echo
echo "| model and configuration | search | result |"
echo "|---|---|---:|"
for cap in 1 2 3 5; do
  echo "| monitor, turn, capacity $cap, 1 producer, 2 consumers | cycles, weak fairness |" \
       "$(cell monitor.pml cycles CAPACITY=$cap PRODUCERS=1 CONSUMERS=2 COMMANDS=3 TURN=1) |"
done
echo "| monitor, capacity 5, 4 producers, no consumer | safety, blocking allowed |" \
     "$(cell monitor.pml blocking-ok CAPACITY=5 PRODUCERS=4 CONSUMERS=0) |"
for n in 2 3 4 5; do
  echo "| barrier, $n clients | safety |" "$(cell barrier.pml safety PARTIES=$n) |"
done
echo "| baton | safety |" "$(cell baton.pml safety) |"
echo "| tandem | safety |" "$(cell tandem.pml safety) |"
