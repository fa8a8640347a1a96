#!/usr/bin/env bash
# Valgrind over the kqClient example against kqSim: one SMS sent, delivered,
# the client closed and freed. Unlike kqApi's connection, a client frees
# everything it made, so any leak or memory error fails the stage.
set -euo pipefail

. "$(dirname "$0")/../lib/leak.sh"
leak_start "client leak check" send_and_wait kqClient

status=0
timeout --kill-after=10 240 valgrind --quiet --leak-check=full \
  --show-leak-kinds=all --errors-for-leak-kinds=definite,indirect,possible \
  --error-exitcode=99 --log-file="$LEAK_WORK/valgrind.log" \
  "$LEAK_DIR/bin/send_and_wait" "$SIM_PORT" 0011111 "under valgrind" </dev/null >"$LEAK_WORK/example.log" 2>&1 || status=$?
sim_wait_exit 15 || true

cat "$LEAK_WORK/example.log"
leak_check_status "client leak check" send_and_wait "$status" "a leak"
grep -q ' DELIVERED ' "$LEAK_WORK/example.log" || { echo "client leak check failed: no delivery" >&2; exit 1; }
echo "client leak check passed: no leak and no memory error in a kqClient run"
