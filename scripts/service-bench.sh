#!/usr/bin/env bash
# The service's figures against the same build's one-shot command line, each pair interleaved
# so that whatever else the machine does weighs on both sides alike:
#   - warm latency of one 512 px picture, default and person mode (p50 of N pairs);
#   - throughput: 40 pictures from 4 concurrent clients (hey) against 40 one-shot runs, one
#     after another and four at a time;
#   - overload: 64 clients against --queue 4: the statuses, and peak memory against that of the
#     idle service plus four pictures' worth;
#   - memory over time: peak and resident memory after 50 requests and after 500.
#
#   scripts/service-bench.sh [build folder] [pairs]      (defaults: build, 15)
#
# Run after scripts/setup.sh on a quiet machine; takes about ten minutes.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
pairs="${2:-15}"
tool="$build/quelm-matte"
photo="$root/../shared/media/photos/p02_person_portrait_grace_hopper.jpg"
work="$(mktemp -d)"
pid=
trap '[[ -n "$pid" ]] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
[[ -x "$tool" ]] || { echo "service-bench: no $tool; run scripts/setup.sh first" >&2; exit 1; }
command -v hey >/dev/null && command -v vips >/dev/null ||
  { echo "service-bench: needs hey and vips (scripts/setup.sh installs them)" >&2; exit 1; }

# The 512 px picture: the shared portrait, its longer side brought to 512.
picture="$work/picture.png"
vips thumbnail "$photo" "$picture" 512

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", b - a}'; }
median() { sort -n | awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
kib() { awk -v key="$1:" '$1 == key {print $2}' "/proc/$pid/status"; }

# start OPTIONS...: a service on a free loopback port, its address in $url once it is ready.
start() {
  "$tool" --serve 127.0.0.1:0 "$@" 2>"$work/log" &
  pid=$!
  url=
  for _ in $(seq 600); do
    url="$(sed -n 's/^listening on //p' "$work/log")"
    [[ -n "$url" ]] && curl -sf "$url/readyz" >/dev/null && return
    sleep 0.1
  done
  echo "service-bench: the service did not start:" >&2; cat "$work/log" >&2; exit 1
}
stop() { kill -TERM "$pid"; wait "$pid" || true; pid=; }
cutout() { curl -sf --data-binary "@$picture" -H 'Content-Type: image/png' -o /dev/null "$url/v1/cutout$1"; }
# A request's latency as its client sees it, from connecting to the answer's last byte: curl's own
# start (about 10 ms here) is no part of it.
latencyOf() { curl -sf --data-binary "@$picture" -H 'Content-Type: image/png' -o /dev/null -w '%{time_total}' "$url/v1/cutout"; }
oneshot() { "$tool" --image "$picture" --out "$work/out.png" "$@" 2>/dev/null; }

# latency MODE: p50 of N interleaved pairs, a warm request's latency and a one-shot run's wall.
latency() {
  local mode="$1" t served=() alone=()
  start --mode "$mode"
  cutout ""  # the first request also warms the networks' first run
  for _ in $(seq "$pairs"); do
    served+=("$(latencyOf)")
    t=$(now); oneshot --mode "$mode"; alone+=("$(seconds "$t" "$(now)")")
  done
  stop
  local a b
  a=$(printf '%s\n' "${served[@]}" | median); b=$(printf '%s\n' "${alone[@]}" | median)
  echo "  $mode: service p50 ${a} s, one-shot p50 ${b} s, ratio $(ratio "$a" "$b") ($pairs pairs)"
}

# hey's answers by status, as "200: 40" lines.
statuses() { awk '/^Status code distribution/ {on = 1; next} on && /^ *$/ {on = 0} on {gsub(/[][]/, ""); printf " %s: %s", $1, $2}' "$1"; }

throughput() {
  local t served alone four
  start
  cutout ""
  t=$(now); hey -n 40 -c 4 -m POST -T image/png -D "$picture" "$url/v1/cutout" >"$work/hey"; served=$(seconds "$t" "$(now)")
  stop
  t=$(now); for _ in $(seq 40); do oneshot; done; alone=$(seconds "$t" "$(now)")
  t=$(now); seq 40 | xargs -P 4 -I{} "$tool" --image "$picture" --out "$work/{}.png" 2>/dev/null; four=$(seconds "$t" "$(now)")
  echo "  40 pictures, 4 clients: service ${served} s;$(statuses "$work/hey")"
  echo "  40 one-shot runs one after another ${alone} s (ratio $(ratio "$served" "$alone")), four at a time ${four} s (ratio $(ratio "$served" "$four"))"
}

overload() {
  local idle one peak
  start --queue 4
  idle=$(kib VmHWM)
  cutout ""
  one=$(kib VmHWM)
  hey -n 640 -c 64 -m POST -T image/png -D "$picture" "$url/v1/cutout" >"$work/hey"
  peak=$(kib VmHWM)
  kill -0 "$pid" || { echo "service-bench: the service died under overload" >&2; exit 1; }
  stop
  local bound=$(( (idle + 4 * (one - idle)) * 3 / 2 ))
  echo "  64 clients, 640 requests, --queue 4:$(statuses "$work/hey")"
  echo "  peak $((peak / 1024)) MB; idle $((idle / 1024)) MB, one picture +$(((one - idle) / 1024)) MB; bound 1.5 x (idle + 4 pictures) = $((bound / 1024)) MB"
}

flat() {
  local hwm50 rss50 hwm500 rss500
  start
  hey -n 50 -c 4 -m POST -T image/png -D "$picture" "$url/v1/cutout" >/dev/null
  hwm50=$(kib VmHWM); rss50=$(kib VmRSS)
  hey -n 450 -c 4 -m POST -T image/png -D "$picture" "$url/v1/cutout" >"$work/hey"
  hwm500=$(kib VmHWM); rss500=$(kib VmRSS)
  stop
  echo "  after 50: peak $((hwm50 / 1024)) MB, resident $((rss50 / 1024)) MB; after 500: peak $((hwm500 / 1024)) MB, resident $((rss500 / 1024)) MB; peak ratio $(ratio "$hwm500" "$hwm50")"
}

echo "== warm latency, one 512 px picture ($(vipsheader "$picture"))"
latency subject
latency person
echo "== throughput"
throughput
echo "== overload"
overload
echo "== memory over 500 requests, 4 clients"
flat
