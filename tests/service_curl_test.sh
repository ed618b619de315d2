#!/usr/bin/env bash
# The service as its users meet it, through curl and a load tool: the README's calls (curl's own
# form encoding, and "Expect: 100-continue", with which a body over --max-bytes is refused before
# curl sends it), each picture compared byte for byte with the command line's; then a flood from
# hey, 64 clients against a queue of 2, where every answer is 200 or 503 and the service stays
# up; then SIGINT drains it and it ends with status 0.
# Arguments: the built program, the shared media folder.
set -euo pipefail
tool="$1" media="$2"
work="$(mktemp -d)"
pid=
trap '[[ -n "$pid" ]] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
photo="$media/photos/p13_person_webcam_head_shoulders.png"
beach="$media/photos/n05_landscape_beach.png"
huge="$media/edge/e12_huge_8000x6000.jpg"

"$tool" --serve 127.0.0.1:0 --mode person --queue 2 --max-bytes 1000000 2>"$work/log" &
pid=$!
for _ in $(seq 600); do grep -q '^listening on ' "$work/log" && break; sleep 0.1; done
url="$(sed -n 's/^listening on //p' "$work/log")"
[[ -n "$url" ]] || { echo "the service did not start:"; cat "$work/log"; exit 1; }

# same NAME CURL-ARGUMENTS -- TOOL-OPTIONS: the answer to curl's request must be the bytes the
# command line writes with the same options (and --mode person, the service's default).
same() {
  local name="$1"; shift
  local request=() options=()
  while [[ "$1" != -- ]]; do request+=("$1"); shift; done
  shift
  options=("$@")
  curl -sS --fail-with-body -o "$work/$name" "${request[@]}" || { echo "$name: $(cat "$work/$name")"; exit 1; }
  "$tool" --image "$photo" --out "$work/cli-$name" --mode person "${options[@]}" 2>/dev/null
  cmp -s "$work/$name" "$work/cli-$name" || { echo "$name: the answer is not the command line's picture"; exit 1; }
}

same body.png --data-binary @"$photo" "$url/v1/cutout?size=512x384" -- --size 512x384
same colour.webp --data-binary @"$photo" "$url/v1/cutout?background=%23ffffff&format=webp" -- --background '#ffffff'
same form.jpg -H 'Expect: 100-continue' -F image=@"$photo" -F background=@"$beach" -F format=jpg -F feather=3 \
  "$url/v1/cutout" -- --background "$beach" --feather 3

answer="$(curl -sS -o - -w ' %{http_code}' --data-binary @"$huge" "$url/v1/cutout")"
[[ "$answer" == '{"error":"the request'"'"'s body is larger than 1000000 bytes"} 413' ]] ||
  { echo "a body over --max-bytes: $answer"; exit 1; }

hey -n 256 -c 64 -m POST -T image/png -D "$photo" "$url/v1/cutout?size=200x150" > "$work/hey"
codes="$(sed -n '/Status code distribution/,/^$/p' "$work/hey" | grep -o '\[[0-9]*\]' | sort -u | tr -d '\n')"
if grep -q 'Error distribution' "$work/hey" || [[ "$codes" != '[200][503]' && "$codes" != '[200]' ]]; then
  echo "a flood got answers other than 200 and 503:"; cat "$work/hey"; exit 1
fi
curl -sS --fail "$url/healthz" >/dev/null

kill -INT "$pid"
status=0
wait "$pid" || status=$?
pid=
[[ "$status" == 0 && "$(tail -n 1 "$work/log")" == stopped ]] || { echo "status $status after SIGINT:"; tail -n 3 "$work/log"; exit 1; }
echo "service through curl and hey: ok"
