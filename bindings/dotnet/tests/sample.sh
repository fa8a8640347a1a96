#!/usr/bin/env bash
# The C# sample against kqSim: one SMS, its outcome printed, status 0; and
# a usage error without the password.
#   sample.sh MONO KqSample.exe KQSIM
set -euo pipefail
mono=$1 sample=$2 sim=$3
source scripts/lib/sim.sh
work=$(mktemp -d)
trap 'sim_stop; rm -rf "$work"' EXIT

fail() { echo "FAIL: $*"; echo "kqSim's log:"; cat "$SIM_LOG"; exit 1; }

export KQ_PASSWORD=dotnet-sample
sim_start "$sim" "$work/sim.log" "$work/sim.log" || fail "kqSim did not start"
"$mono" "$sample" --port "$SIM_PORT" +4915112345 "Grüße aus C#" >"$work/out" 2>&1 || fail "status $?: $(cat "$work/out")"
cat "$work/out"
grep -Eq '^[A-Z]{8} Delivered 0 \(delivered\), attempts 1$' "$work/out" || fail "no outcome line"
# kqSim logs the text as UTF-8 bytes: the sample handed them on unchanged.
grep -qF 'messagedata="Gr\xC3\xBC\xC3\x9Fe aus C#"' "$work/sim.log" || fail "kqSim did not get the UTF-8 text"

status=0
env -u KQ_PASSWORD "$mono" "$sample" +4915112345 text >"$work/usage" 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "without KQ_PASSWORD: status $status, not 2"
grep -q '^usage:' "$work/usage" || fail "no usage line"
echo "1 passed, 0 failed"
