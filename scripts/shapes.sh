#!/usr/bin/env bash
# Whether a still's cost follows its pixel count whatever its shape: the tool run on one
# picture stretched to each size given, wall-clock seconds, processor seconds (user and
# system, all threads: steadier than the wall clock on a shared machine) and peak memory (MB)
# of each run, the median of the runs, each size's runs interleaved with the others' (and with
# each tool's, given several) so that a busy machine weighs on all alike.
#
#   scripts/shapes.sh [--tool BIN]... [--image PICTURE] [--mode MODE] [--runs N] [--] SIZE...
#   scripts/shapes.sh 5120x5120 262144x100 100x262144
#   scripts/shapes.sh --tool old/quelm-matte --tool build/quelm-matte --mode person 10000x10000 1048576x100
#
# Other options after `--` go to the tool (e.g. -- --decontaminate off 5120x5120).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tools=() image="$root/../shared/media/photos/p13_person_webcam_head_shoulders.png" mode=subject runs=3
while [[ $# -gt 0 ]]; do
  case "$1" in
    --tool) tools+=("$2"); shift 2 ;;
    --image) image="$2"; shift 2 ;;
    --mode) mode="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[[ ${#tools[@]} -gt 0 ]] || tools=("$root/build/quelm-matte")
extra=() sizes=()
for a in "$@"; do
  if [[ "$a" =~ ^[0-9]+x[0-9]+$ ]]; then sizes+=("$a"); else extra+=("$a"); fi
done
[[ ${#sizes[@]} -gt 0 ]] || { echo "usage: $0 [--tool BIN]... [--image P] [--mode M] [--runs N] [--] SIZE..." >&2; exit 2; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for ((run = 0; run < runs; ++run)); do
  for t in "${!tools[@]}"; do
    for size in "${sizes[@]}"; do
      /usr/bin/time -f "%e %U %S %M" -o "$work/time" "${tools[$t]}" --image "$image" --out "$work/out.png" \
        --size "$size" --mode "$mode" "${extra[@]}" 2>"$work/log" || { cat "$work/log" >&2; exit 1; }
      echo "$(cat "$work/time")" >>"$work/$t-$size"
    done
  done
done

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
echo "$mode, $(basename "$image"), median of $runs${extra[*]:+, ${extra[*]}}"
for t in "${!tools[@]}"; do
  for size in "${sizes[@]}"; do
    seconds=$(cut -d' ' -f1 "$work/$t-$size" | median)
    cpu=$(awk '{print $2 + $3}' "$work/$t-$size" | median)
    mb=$(cut -d' ' -f4 "$work/$t-$size" | median | awk '{printf "%.0f", $1 / 1024}')
    printf '  %-28s %-14s %7.2f s %7.2f cpu s %7s MB\n' "${tools[$t]}" "$size" "$seconds" "$cpu" "$mb"
  done
done
