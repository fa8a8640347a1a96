#!/usr/bin/env bash
# The whole system in one run: build, start kqSim on a free port with a fresh
# password, run kqTest against it, and show what the gateway saw.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/sim.sh

scripts/setup.sh base
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" >/dev/null

KQ_PASSWORD=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
export KQ_PASSWORD
log=$(mktemp)
trap 'sim_stop; rm -f "$log"' EXIT

sim_start build/bin/kqSim "$log" "$log" --once || { echo "kqSim did not start:"; cat "$log"; exit 1; }

echo "== kqTest against kqSim on 127.0.0.1:$SIM_PORT"
# kqTest waits for Enter: its input stays open until the gateway has logged
# the acknowledgement of its delivery report, and then ends, as Enter would.
AckLogged='<- ack of deliveryreport '
status=0
{ sim_wait_for_line "$AckLogged" 20 || echo "== no acknowledged delivery report within 20 s" >&2; } |
  build/bin/kqTest --port "$SIM_PORT" || status=$?
echo "== kqTest exit status: $status"
sim_wait_exit 10 || echo "== kqSim did not end after its client left"
echo "== what the gateway received and sent"
cat "$log"
exit "$status"
