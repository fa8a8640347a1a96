# kqSim for the scripts, sourced: started on a free port, its port read from
# its first line "listening on HOST:PORT".
#
#   sim_start KQSIM OUT ERR [OPTION...]  start kqSim on 127.0.0.1, port 0, with
#                                        stdout to OUT and stderr to ERR (the same
#                                        file for both is fine); sets SIM_PID,
#                                        SIM_PORT and SIM_LOG (= OUT)
#   sim_wait_exit SECONDS                wait for kqSim to end by itself (--once);
#                                        fails, and stops it, when it does not
#   sim_stop                             stop kqSim now if it still runs
#
# SIM_START_SECONDS (default 10) bounds the start. Safe under set -e.

SIM_PID=
SIM_PORT=
SIM_LOG=

sim_start() {
  local binary=$1 out=$2 err=$3
  shift 3
  SIM_PORT=
  SIM_LOG=$out
  if [ "$out" = "$err" ]; then
    "$binary" --host 127.0.0.1 --port 0 "$@" >"$out" 2>&1 &
  else
    "$binary" --host 127.0.0.1 --port 0 "$@" >"$out" 2>"$err" &
  fi
  SIM_PID=$!
  local tries
  for ((tries = 0; tries < ${SIM_START_SECONDS:-10} * 20; tries++)); do
    SIM_PORT=$(sed -n '1s/^listening on [0-9.]*:\([0-9][0-9]*\)$/\1/p' "$out")
    [ -n "$SIM_PORT" ] && return 0
    kill -0 "$SIM_PID" 2>/dev/null || break
    sleep 0.05
  done
  sim_stop
  return 1
}

sim_wait_exit() {
  [ -n "$SIM_PID" ] || return 0
  local seconds=$1 tries
  for ((tries = 0; tries < seconds * 20; tries++)); do
    kill -0 "$SIM_PID" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$SIM_PID" 2>/dev/null; then
    sim_stop
    return 1
  fi
  wait "$SIM_PID" 2>/dev/null || true
  SIM_PID=
  return 0
}

sim_stop() {
  [ -n "$SIM_PID" ] || return 0
  kill "$SIM_PID" 2>/dev/null || true
  wait "$SIM_PID" 2>/dev/null || true
  SIM_PID=
  return 0
}
