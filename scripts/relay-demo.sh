#!/usr/bin/env bash
# kqRelay in one run: build, start kqSim and kqRelay on free ports in a
# temporary folder, make a token, then three curl calls (submit a message,
# look it up until it is delivered, list the accounts), each answer printed.
# Usage: scripts/relay-demo.sh [BUILD_DIR]
#   BUILD_DIR: use the programs already built there; nothing is installed or
#   built (the test suite runs it so). Ends with 77 when curl is missing then.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/sim.sh

if [ $# -gt 0 ]; then
  bin=$(cd "$1" && pwd)/bin
  if ! command -v curl >/dev/null 2>&1; then
    echo "relay demo skipped: curl is not installed (scripts/setup.sh base installs it)"
    exit 77
  fi
else
  scripts/setup.sh base
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j"$(nproc)" >/dev/null
  bin=$PWD/build/bin
fi
[ -x "$bin/kqRelay" ] && [ -x "$bin/kqSim" ] || { echo "no kqRelay or kqSim in $bin" >&2; exit 1; }

# Generous for a loaded machine; a delivery takes well under a second.
start_seconds=20
delivery_seconds=60

KQ_PASSWORD=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
export KQ_PASSWORD
work=$(mktemp -d)
relay_pid=
stop_relay() {
  [ -n "$relay_pid" ] || return 0
  local status=0
  kill -TERM "$relay_pid" 2>/dev/null || true
  wait "$relay_pid" || status=$?
  relay_pid=
  return "$status"
}
trap 'stop_relay || true; sim_stop; rm -rf "$work"' EXIT

fail() {
  echo "relay demo failed: $*" >&2
  for log in "$work/relay.log" "$work/sim.log"; do
    [ -s "$log" ] && { echo "--- $(basename "$log")" >&2; cat "$log" >&2; }
  done
  exit 1
}

sim_start "$bin/kqSim" "$work/sim.log" "$work/sim.log" --report-delay-ms 200 || fail "kqSim did not start"

cat >"$work/relay.toml" <<EOF
data_dir = "$work/data"
drain_seconds = 2
[http]
listen = ["127.0.0.1:0"]
[[account]]
name = "demo"
gateways = ["127.0.0.1:$SIM_PORT"]
user = "admin"
password_env = "KQ_PASSWORD"
EOF

echo "== kqRelay token add demo --scope send,read"
token=$("$bin/kqRelay" token add demo --scope send,read --config "$work/relay.toml" 2>>"$work/relay.log") ||
  fail "token add failed"
echo "a token of ${#token} characters, shown once (here kept in \$token)"

"$bin/kqRelay" --config "$work/relay.toml" 2>>"$work/relay.log" &
relay_pid=$!
port=
for ((tries = 0; tries < start_seconds * 20; tries++)); do
  port=$(sed -n 's/^info: http: listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$work/relay.log" | head -1)
  [ -n "$port" ] && grep -q 'serving' "$work/relay.log" && break
  kill -0 "$relay_pid" 2>/dev/null || fail "kqRelay ended at its start"
  port=
  sleep 0.05
done
[ -n "$port" ] || fail "kqRelay did not start within $start_seconds s"
url=http://127.0.0.1:$port
echo "== kqRelay serves $url, in front of kqSim on 127.0.0.1:$SIM_PORT"

# Prints the answer and its status line; fails unless the status is WANTED.
call() {  # WANTED CURL_ARGUMENTS...
  local wanted=$1; shift
  local answer
  answer=$(curl -sS --max-time 30 -H "Authorization: Bearer $token" -w '\n%{http_code}' "$@") ||
    fail "curl $* failed"
  body=${answer%$'\n'*}
  code=${answer##*$'\n'}
  printf '%s\nHTTP %s\n' "$body" "$code"
  [ "$code" = "$wanted" ] || fail "the answer was $code, not $wanted"
}

echo "== curl -X POST $url/v1/messages"
call 202 -H "Content-Type: application/json" -H "Idempotency-Key: demo-1" \
  -d '{"to": "+49 151 0000 0001", "text": "Hello from kqRelay"}' "$url/v1/messages"
id=$(grep -o '"id":"[0-9]*"' <<<"$body" | head -1 | tr -dc '0-9')
[ -n "$id" ] || fail "the answer carries no message id"

echo "== curl $url/v1/messages/$id (until it is delivered)"
deadline=$((SECONDS + delivery_seconds))
while :; do
  call 200 "$url/v1/messages/$id" >"$work/lookup"
  grep -q '"status":"delivered"' <<<"$body" && break
  [ $SECONDS -lt $deadline ] || { cat "$work/lookup"; fail "message $id was not delivered within $delivery_seconds s"; }
  sleep 0.2
done
cat "$work/lookup"

echo "== curl $url/v1/accounts"
call 200 "$url/v1/accounts"

status=0
stop_relay || status=$?
[ "$status" -eq 0 ] || fail "kqRelay ended with status $status on SIGTERM"
echo "== kqRelay stopped on SIGTERM (status 0); what the gateway saw:"
grep -E 'sendmessage|delivery' "$work/sim.log" | head -5 || true
