#!/usr/bin/env bash
# Two replicas behind HAProxy, run with deploy/haproxy.cfg itself (only its addresses changed),
# while clients keep sending cut-outs: one replica is drained with SIGTERM and started again,
# then the other is killed with SIGKILL and started again on the same port. Every answer must
# be 200 and byte for byte the command line's picture for the same picture and options: the
# balancer's checks and retries hide both from the clients.
# Arguments: the built program, the shared media folder, deploy/haproxy.cfg.
set -euo pipefail
tool="$(realpath "$1")" media="$2" config="$3"
work="$(mktemp -d)"
clients=6 least=50  # each client sends at least this many, and goes on until the events are over
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # QUELM_CLUSTER_KEEP=DIR keeps the logs and answers there, to see what went wrong.
  [[ -n "${QUELM_CLUSTER_KEEP:-}" ]] && cp -r "$work" "$QUELM_CLUSTER_KEEP"
  rm -rf "$work"
}
trap cleanup EXIT
begun=$SECONDS
say() { echo "[$((SECONDS - begun)) s, $(cat "$work"/codes* 2>/dev/null | wc -l) answered] $*"; }
fail() { echo "$@"; for f in "$work"/*.log; do echo "== $f"; tail -n 5 "$f"; done; exit 1; }

# Four free ports on loopback: two replicas, the balancer and its stats page.
read -r port1 port2 front stats < <(python3 -c '
import socket
s = [socket.socket() for _ in range(4)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')

echo cluster-token >"$work/token"
auth="Authorization: Bearer cluster-token"

# start N PORT: starts replica N in the background; its log is $work/replicaN.log.
declare -A replica
start() {
  "$tool" --serve "127.0.0.1:$2" --mode person --queue 8 --token-file "$work/token" 2>"$work/replica$1.log" &
  replica[$1]=$!
  pids+=($!)
}
start 1 "$port1"
start 2 "$port2"

# The shipped configuration with this test's addresses: its frontend, stats page and servers.
sed -e "s/^\( *bind \):8080\$/\1127.0.0.1:$front/" \
    -e "s/^\( *bind \)127.0.0.1:8404\$/\1127.0.0.1:$stats/" \
    -e "s/^\( *server replica1 \).*/\1127.0.0.1:$port1/" \
    -e "s/^\( *server replica2 \).*/\1127.0.0.1:$port2/" "$config" >"$work/haproxy.cfg"
grep -q "bind 127.0.0.1:$front" "$work/haproxy.cfg" && grep -q "replica2 127.0.0.1:$port2" "$work/haproxy.cfg" ||
  fail "deploy/haproxy.cfg no longer has the lines this test substitutes"
haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
pids+=($!)

# The pictures, their options as a query and as the command line's, and the command line's
# answers, made while the replicas load their networks.
photos=(p13_person_webcam_head_shoulders.png p02_person_portrait_grace_hopper.jpg p08_person_cameraman_gray.png)
queries=('size=160x120' 'size=128x150&format=webp' 'size=120x120&background=%23ffffff&format=jpg')
options=('--mode person --size 160x120 --out expected0.png' '--mode person --size 128x150 --out expected1.webp'
         '--mode person --size 120x120 --background #ffffff --out expected2.jpg')
expected=(expected0.png expected1.webp expected2.jpg)
for i in 0 1 2; do
  (cd "$work" && "$tool" --image "$media/photos/${photos[$i]}" ${options[$i]} 2>"$work/cli.log") ||
    fail "the command line could not cut out ${photos[$i]}"
done

# up NAME: waits until HAProxy counts replica NAME in the pool (its checks passed).
up() {
  for _ in $(seq 600); do
    [[ "$(curl -s "http://127.0.0.1:$stats/stats;csv" | awk -F, -v s="$1" '$1 == "replicas" && $2 == s {print $18}')" == UP ]] &&
      return 0
    sleep 0.1
  done
  fail "HAProxy does not count $1 in the pool"
}
say "replicas started, pictures made"; up replica1
up replica2

# A client sends the pictures in turn; each answer's status goes to its list, the body to a file.
client() {
  local c="$1" n=0
  while ((n < least)) || [[ ! -e "$work/over" ]]; do
    local i=$(((c + n) % 3))
    curl -s --max-time 60 -H "$auth" --data-binary @"$media/photos/${photos[$i]}" \
      -o "$work/out/$c-$n-$i" -w '%{http_code}\n' "http://127.0.0.1:$front/v1/cutout?${queries[$i]}" \
      >>"$work/codes$c" || echo "curl $?" >>"$work/codes$c"
    n=$((n + 1))
  done
}
mkdir "$work/out"
client_pids=()
for c in $(seq "$clients"); do client "$c" & client_pids+=($!); pids+=($!); done
answered() { cat "$work"/codes* 2>/dev/null | wc -l; }
after() { while (($(answered) < $1)); do sleep 0.05; done; }

say "clients started"; after 60
say "SIGTERM to replica 1"; kill -TERM "${replica[1]}"
status=0
wait "${replica[1]}" || status=$?
[[ "$status" == 0 && "$(tail -n 1 "$work/replica1.log")" == stopped ]] || fail "replica 1 ended with status $status after SIGTERM"
mv "$work/replica1.log" "$work/replica1-drained.log"
say "replica 1 drained"; start 1 "$port1"
up replica1

after $(($(answered) + 60))
say "replica 1 back; SIGKILL to replica 2"; kill -KILL "${replica[2]}"
wait "${replica[2]}" 2>/dev/null || true
mv "$work/replica2.log" "$work/replica2-killed.log"
start 2 "$port2"
up replica2
# Both back: a few more rounds, in which the replica started again takes its share.
say "replica 2 back"; after $(($(answered) + 60))
say "over"; touch "$work/over"
for p in "${client_pids[@]}"; do wait "$p"; done

say "clients done"; total="$(answered)"
bad="$(cat "$work"/codes* | grep -cvx 200 || true)"
((bad == 0)) || fail "$bad of $total requests were not answered 200: $(cat "$work"/codes* | sort | uniq -c | tr '\n' ' ')"
# Each answer's checksum against the command line's picture for its photo (the name's last part).
declare -A sum
for i in 0 1 2; do sum[$i]="$(sha256sum <"$work/${expected[$i]}")"; done
(cd "$work/out" && sha256sum -- *) >"$work/sums"
while read -r s f; do
  [[ "$s  -" == "${sum[${f##*-}]}" ]] || fail "$f: the answer is not the command line's picture"
done <"$work/sums"
(($(wc -l <"$work/sums") == total)) || fail "$(wc -l <"$work/sums") answers kept of $total"
say "compared"; grep -q '^POST /v1/cutout 200 ' "$work/replica2.log" || fail "the replica started again after SIGKILL took no request"
echo "cluster: $total requests, all 200 and the command line's pictures, through a drain and a SIGKILL"
