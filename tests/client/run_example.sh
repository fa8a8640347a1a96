#!/usr/bin/env bash
# Runs one kqClient example against a kqSim of its own: the SMS must be
# accepted and delivered, the example must end with status 0, and nothing
# may reach standard error (the library prints nothing).
# Usage: run_example.sh KQSIM EXAMPLE
set -uo pipefail
sim=$1
example=$2
. "$(dirname "$0")/../../scripts/lib/sim.sh"
work=$(mktemp -d)
cleanup() {
  sim_stop
  rm -rf "$work"
}
trap cleanup EXIT
export KQ_PASSWORD=example-secret

sim_start "$sim" "$work/sim.log" "$work/sim.log" --once || { echo "kqSim did not start"; cat "$work/sim.log"; exit 1; }

timeout 60 "$example" "$SIM_PORT" 0011111 "Hello from the example" >"$work/out" 2>"$work/err"
status=$?
cat "$work/out"
[ "$status" -eq 0 ] || { echo "FAIL: status $status"; cat "$work/err" "$work/sim.log"; exit 1; }
[ -s "$work/err" ] && { echo "FAIL: standard error is not empty:"; cat "$work/err"; exit 1; }
grep -q ' DELIVERED\| outcome 3 ' "$work/out" || { echo "FAIL: no delivery seen"; exit 1; }
grep -q 'messagedata="Hello from the example"' "$work/sim.log" || { echo "FAIL: the gateway got no SMS"; exit 1; }
echo "PASS"
