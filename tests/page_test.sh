#!/usr/bin/env bash
# The service's page in Debian's Chromium, driven by tests/page/check.mjs against two services
# started here on free ports: an open one, and one with a token file.
# Arguments: the built program, the shared media folder, a folder for the driver and its modules.
set -euo pipefail
tool="$1" media="$2" driver="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
pids=()
trap 'for p in "${pids[@]}"; do { kill "$p" && wait "$p"; } 2>/dev/null || true; done; rm -rf "$work"' EXIT
photo="$media/photos/p13_person_webcam_head_shoulders.png"

# puppeteer-core as the lock file pins it, installed again only when the lock changes. It drives
# the Chromium Debian installed and downloads no browser of its own.
mkdir -p "$driver"
cp "$here/page/package.json" "$here/page/package-lock.json" "$here/page/check.mjs" "$driver/"
if ! cmp -s "$here/page/package-lock.json" "$driver/node_modules/.installed-lock"; then
  (cd "$driver" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  cp "$here/page/package-lock.json" "$driver/node_modules/.installed-lock"
fi

head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/token"
"$tool" --serve 127.0.0.1:0 2>"$work/open.log" &
pids+=($!)
"$tool" --serve 127.0.0.1:0 --token-file "$work/token" 2>"$work/locked.log" &
pids+=($!)
# url LOG: the address a service says it listens on, once its networks are loaded.
url() {
  for _ in $(seq 600); do grep -q '^listening on ' "$1" && break; sleep 0.1; done
  sed -n 's/^listening on //p' "$1" | grep . || { echo "a service did not start:"; cat "$1"; exit 1; }
}
open="$(url "$work/open.log")"
locked="$(url "$work/locked.log")"

mkdir "$work/downloads"
node "$driver/check.mjs" "$tool" "$photo" "$open" "$locked" "$(cat "$work/token")" "$work/downloads"
