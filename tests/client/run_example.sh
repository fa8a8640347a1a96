#!/usr/bin/env bash
# Runs one kqClient example against a kqSim of its own: the SMS must be
# accepted and delivered, the example must end with status 0, and nothing
# may reach standard error (the library prints nothing).
# Usage: run_example.sh KQSIM EXAMPLE
set -uo pipefail
sim=$1
example=$2
work=$(mktemp -d)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export KQ_PASSWORD=example-secret

"$sim" --host 127.0.0.1 --port 0 --once >"$work/sim.log" 2>&1 &
sim_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n '1s/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$work/sim.log")
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "kqSim did not start"; cat "$work/sim.log"; exit 1; }

timeout 60 "$example" "$port" 0011111 "Hello from the example" >"$work/out" 2>"$work/err"
status=$?
cat "$work/out"
[ "$status" -eq 0 ] || { echo "FAIL: status $status"; cat "$work/err" "$work/sim.log"; exit 1; }
[ -s "$work/err" ] && { echo "FAIL: standard error is not empty:"; cat "$work/err"; exit 1; }
grep -q ' DELIVERED\| outcome 3 ' "$work/out" || { echo "FAIL: no delivery seen"; exit 1; }
grep -q 'messagedata="Hello from the example"' "$work/sim.log" || { echo "FAIL: the gateway got no SMS"; exit 1; }
echo "PASS"
