# The leak-check stages' common start and verdict, sourced: valgrind present, the Debug
# build of the targets, kqSim started with --once and a fresh password.
#
#   leak_start WHAT TARGET...   WHAT names the stage in its failure lines;
#                               sets LEAK_DIR (the build) and LEAK_WORK (a
#                               folder removed at exit, holding sim.log)
#   leak_check_status WHAT PROGRAM STATUS KINDS
#                               after the valgrind run: on a status other
#                               than 0 shows valgrind's and kqSim's logs and
#                               fails; KINDS says what 99 means

. "$(dirname "${BASH_SOURCE[0]}")/sim.sh"

LEAK_DIR=build-leak
LEAK_WORK=

leak_start() {
  local what=$1
  shift
  if ! command -v valgrind >/dev/null 2>&1; then
    echo "$what failed: valgrind is not installed (scripts/setup.sh test installs it)" >&2
    exit 1
  fi
  cmake -S . -B "$LEAK_DIR" -DCMAKE_BUILD_TYPE=Debug -DKQ_BUILD_TESTS=OFF -DKQ_BUILD_BENCH=OFF >/dev/null
  cmake --build "$LEAK_DIR" -j"$(nproc)" --target "$@" kqSim

  LEAK_WORK=$(mktemp -d)
  trap 'sim_stop; rm -rf "$LEAK_WORK"' EXIT
  KQ_PASSWORD=$(head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n')
  export KQ_PASSWORD
  if ! sim_start "$LEAK_DIR/bin/kqSim" "$LEAK_WORK/sim.log" "$LEAK_WORK/sim.log" --once; then
    echo "$what failed: kqSim did not start" >&2
    cat "$LEAK_WORK/sim.log" >&2
    exit 1
  fi
}

leak_check_status() {
  local what=$1 program=$2 status=$3 kinds=$4
  [ "$status" -eq 0 ] && return 0
  echo "$what failed: $program under valgrind exited with status $status" >&2
  [ "$status" -eq 99 ] && echo "(99: valgrind found $kinds or a memory error)" >&2
  cat "$LEAK_WORK/valgrind.log" >&2
  echo "--- kqSim:" >&2
  cat "$LEAK_WORK/sim.log" >&2
  exit 1
}
