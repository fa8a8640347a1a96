#!/usr/bin/env bash
# The whole system in one run: build, start kqSim on a free port with a fresh
# password (numbers starting +49115 fail at it), send examples/sample.csv
# with kqSend, and show its summary, its results and what the gateway saw.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/sim.sh

scripts/setup.sh base
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" >/dev/null

KQ_PASSWORD=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
export KQ_PASSWORD
work=$(mktemp -d)
trap 'sim_stop; rm -rf "$work"' EXIT

sim_start build/bin/kqSim "$work/sim.log" "$work/sim.log" --fail-prefix +49115 --report-delay-ms 200 ||
  { echo "kqSim did not start:"; cat "$work/sim.log"; exit 1; }

echo "== kqSend examples/sample.csv to kqSim on 127.0.0.1:$SIM_PORT"
status=0
build/bin/kqSend --port "$SIM_PORT" --input examples/sample.csv --results "$work/results.csv" \
  --wait-reports 10 || status=$?
echo "== kqSend exit status: $status (5: not every message was delivered)"
echo "== results"
cat "$work/results.csv"
sim_stop
echo "== what the gateway received and sent"
cat "$work/sim.log"
# The failing number is there on purpose: 5 is the expected status.
[ "$status" -eq 5 ] || exit "$status"
