#!/usr/bin/env bash
# Valgrind over one kqTest run against kqSim: no definite leak and no memory
# error. The connection itself lives until the process ends by design, so it
# may show as still reachable or possibly lost, never as definitely lost.
set -euo pipefail

if ! command -v valgrind >/dev/null 2>&1; then
  echo "leak check failed: valgrind is not installed (scripts/setup.sh test installs it)" >&2
  exit 1
fi

dir=build-leak
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DKQ_BUILD_TESTS=OFF -DKQ_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)" --target kqTest kqApi kqSim

work=$(mktemp -d)
sim=
cleanup() {
  if [ -n "$sim" ] && kill -0 "$sim" 2>/dev/null; then kill "$sim" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

KQ_PASSWORD=$(head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n')
export KQ_PASSWORD

"$dir/bin/kqSim" --host 127.0.0.1 --port 0 --once >"$work/sim.log" 2>&1 &
sim=$!
endpoint=
for _ in $(seq 100); do
  endpoint=$(sed -n 's/^listening on \([0-9.]*:[0-9]*\)$/\1/p' "$work/sim.log" | head -n 1)
  [ -n "$endpoint" ] && break
  kill -0 "$sim" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$endpoint" ]; then
  echo "leak check failed: kqSim did not start" >&2
  cat "$work/sim.log" >&2
  exit 1
fi
port=${endpoint##*:}

# Valgrind slows the handshake down a lot; the library allows 10 s per reply.
status=0
timeout --kill-after=10 240 valgrind --quiet --leak-check=full \
  --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite \
  --error-exitcode=99 --log-file="$work/valgrind.log" \
  "$dir/bin/kqTest" --port "$port" </dev/null >"$work/kqTest.log" 2>&1 || status=$?

# --once: kqSim ends once its client has gone.
for _ in $(seq 150); do kill -0 "$sim" 2>/dev/null || break; sleep 0.1; done

cat "$work/kqTest.log"
if [ "$status" -ne 0 ]; then
  echo "leak check failed: kqTest under valgrind exited with status $status" >&2
  [ "$status" -eq 99 ] && echo "(99: valgrind found a definite leak or a memory error)" >&2
  cat "$work/valgrind.log" >&2
  echo "--- kqSim:" >&2
  cat "$work/sim.log" >&2
  exit 1
fi
if ! grep -q 'sendmessage' "$work/sim.log"; then
  echo "leak check failed: the gateway never received the test SMS" >&2
  cat "$work/sim.log" >&2
  exit 1
fi
echo "leak check passed: no definite leak and no memory error in a kqTest run"
