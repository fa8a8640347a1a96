#!/usr/bin/env bash
# The whole system in one run: build, start kqSim on a free port with a fresh
# password, run kqTest against it, and show what the gateway saw.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh base
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" >/dev/null

KQ_PASSWORD=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
export KQ_PASSWORD
log=$(mktemp)
trap 'kill "$sim" 2>/dev/null || true; rm -f "$log"' EXIT

build/bin/kqSim --port 0 --once >"$log" 2>&1 &
sim=$!
for _ in $(seq 100); do
  grep -q '^listening on ' "$log" && break
  sleep 0.05
done
port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$log" | head -n 1)
[ -n "$port" ] || { echo "kqSim did not start:"; cat "$log"; exit 1; }

echo "== kqTest against kqSim on 127.0.0.1:$port"
# The SMS leaves within a few milliseconds; give its delivery report time to
# come back and be acknowledged before Enter is "pressed".
status=0
(sleep 1) | build/bin/kqTest --port "$port" || status=$?
echo "== kqTest exit status: $status"
wait "$sim" || true
echo "== what the gateway received and sent"
cat "$log"
exit "$status"
