#!/usr/bin/env bash
# Valgrind over one kqTest run against kqSim: no definite leak and no memory
# error. The connection itself lives until the process ends by design, so it
# may show as still reachable or possibly lost, never as definitely lost.
set -euo pipefail

. "$(dirname "$0")/../lib/leak.sh"
leak_start "leak check" kqTest kqApi

# Valgrind slows the handshake down a lot; the library allows 10 s per reply.
status=0
timeout --kill-after=10 240 valgrind --quiet --leak-check=full \
  --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite \
  --error-exitcode=99 --log-file="$LEAK_WORK/valgrind.log" \
  "$LEAK_DIR/bin/kqTest" --port "$SIM_PORT" </dev/null >"$LEAK_WORK/kqTest.log" 2>&1 || status=$?

# --once: kqSim ends once its client has gone.
sim_wait_exit 15 || true

cat "$LEAK_WORK/kqTest.log"
leak_check_status "leak check" kqTest "$status" "a definite leak"
if ! grep -q 'sendmessage' "$LEAK_WORK/sim.log"; then
  echo "leak check failed: the gateway never received the test SMS" >&2
  cat "$LEAK_WORK/sim.log" >&2
  exit 1
fi
echo "leak check passed: no definite leak and no memory error in a kqTest run"
