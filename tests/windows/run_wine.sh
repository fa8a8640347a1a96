#!/usr/bin/env bash
# Runs the Windows kqTest.exe and kqApi.dll under wine against the Linux kqSim:
# a good run, a missing library, a refused port and a gateway that goes away;
# then kqClient.dll: its exports, an example and a run across a dropped
# connection; then kqSend.exe (send_wine.sh).
# Usage: tests/windows/run_wine.sh LINUX_BUILD_DIR WINDOWS_BUILD_DIR
set -uo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 LINUX_BUILD_DIR WINDOWS_BUILD_DIR" >&2
  exit 2
fi
sim=$(realpath "$1/bin/kqSim")
exe=$(realpath "$2/bin/kqTest.exe")
dll=$(realpath "$2/bin/kqApi.dll")
check=$(realpath "$2/bin/kqPlatformCheck.exe")
client_dll=$(realpath "$2/bin/kqClient.dll")
client_check=$(realpath "$2/bin/kqClientCheck.exe")
example=$(realpath "$2/bin/send_and_wait.exe")
send_exe=$(realpath "$2/bin/kqSend.exe")
linux_send=$(realpath "$1/bin/kqSend")
for file in "$sim" "$exe" "$dll" "$check" "$client_dll" "$client_check" "$example" "$send_exe" "$linux_send"; do
  [ -f "$file" ] || { echo "missing: $file" >&2; exit 2; }
done

# Seconds: one kqTest run under wine, kqSim's start and end, wine's boot.
RunTimeout=60
SimTimeout=10
BootTimeout=180
# A good run waits this long for the gateway to log its acknowledgements
# before "pressing" Enter.
AckTimeout=20

work=$(mktemp -d "${TMPDIR:-/tmp}/kq-wine.XXXXXX")
export WINEPREFIX=$work/prefix
export WINEDEBUG=-all
# No Mono or Gecko installer dialogs during the boot, and no windows at all.
export WINEDLLOVERRIDES='mscoree,mshtml='
unset DISPLAY WAYLAND_DISPLAY
KQ_PASSWORD=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
export KQ_PASSWORD

. "$(dirname "$0")/../../scripts/lib/sim.sh"

test_pid=
cleanup() {
  [ -n "$test_pid" ] && kill "$test_pid" 2>/dev/null
  sim_stop
  # Ends what still runs in this run's own prefix, nothing else.
  timeout 20 wineserver -k 2>/dev/null
  timeout 20 wineserver -w 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The folder kqTest runs from: the two Windows files side by side. A second
# folder holds kqTest.exe alone.
app=$work/app
alone=$work/alone
mkdir -p "$app" "$alone"
cp "$exe" "$dll" "$check" "$client_dll" "$client_check" "$example" "$app/"
cp "$exe" "$alone/"

echo "== booting a fresh wine prefix"
if ! timeout "$BootTimeout" wineboot -u >"$work/boot.log" 2>&1 ||
   ! timeout "$BootTimeout" wineserver -w; then
  cat "$work/boot.log"
  echo "FAIL: wine prefix did not boot"
  exit 1
fi

# wine64 where it is a command of its own, else the wine wrapper: the first
# that runs kqTest.exe at all.
wine=
for candidate in wine64 /usr/lib/wine/wine64 wine; do
  command -v "$candidate" >/dev/null 2>&1 || continue
  version=$(cd "$app" && timeout "$RunTimeout" "$candidate" "$app/kqTest.exe" --version \
              </dev/null 2>/dev/null | tr -d '\r')
  if [[ $version == "kqTest "* ]]; then
    wine=$candidate
    break
  fi
done
if [ -z "$wine" ]; then
  echo "FAIL: no wine runs kqTest.exe"
  exit 1
fi
echo "== $version under $wine ($(wine --version 2>/dev/null))"

# ---- helpers -----------------------------------------------------------------

failures=0
problems=()
problem() { problems+=("$*"); }

# Text of a file without the carriage returns of wine's console.
text_of() { tr -d '\r' <"$1"; }

expect_lines() {  # what FILE LINE...
  local what=$1 file=$2; shift 2
  local want got
  want=$(printf '%s\n' "$@")
  got=$(text_of "$file")
  [ "$got" = "$want" ] || problem "$what: expected [${want//$'\n'/|}], got [${got//$'\n'/|}]"
}

expect_status() {  # WANT GOT
  [ "$2" -eq "$1" ] || problem "exit status $2, expected $1"
}

expect_logged() {  # DESCRIPTION REGEX: a line of kqSim's log
  grep -Eq -- "$2" <(text_of "$work/sim.log") || problem "kqSim did not log $1"
}

finish_case() {  # NAME
  if [ ${#problems[@]} -eq 0 ]; then
    echo "PASS: $1"
  else
    echo "FAIL: $1"
    printf '  - %s\n' "${problems[@]}"
    local file
    for file in out err sim.log sim.err; do
      [ -s "$work/$file" ] && { echo "  --- $file"; sed 's/^/  | /' "$work/$file"; }
    done
    failures=$((failures + 1))
  fi
  problems=()
  rm -f "$work/out" "$work/err" "$work/sim.log" "$work/sim.err"
}

# Starts kqSim on a free port for one client; sets `port`.
start_sim() {
  port=
  if SIM_START_SECONDS=$SimTimeout sim_start "$sim" "$work/sim.log" "$work/sim.err" --once "$@"; then
    port=$SIM_PORT
    return 0
  fi
  problem "kqSim did not start"
  return 1
}

# kqSim ends by itself once its client has gone; a stuck one is stopped.
stop_sim() {
  sim_wait_exit "$SimTimeout" || problem "kqSim did not end after its client left"
}

# Runs FOLDER/kqTest.exe from the current directory CWD with standard input
# from /dev/null; sets `status`.
run_kqtest() {  # FOLDER CWD ARG...
  local folder=$1 cwd=$2; shift 2
  (cd "$cwd" && exec timeout -k 5 "$RunTimeout" "$wine" "$folder/kqTest.exe" "$@" \
     </dev/null >"$work/out" 2>"$work/err")
  status=$?
}

# Starts kqTest.exe in the background with standard input on a FIFO that
# this script holds open, so it waits for Enter like on a console.
start_kqtest() {  # ARG...
  rm -f "$work/enter"
  mkfifo "$work/enter"
  exec {enter}<>"$work/enter"
  (cd "$app" && exec timeout -k 5 "$RunTimeout" "$wine" "$app/kqTest.exe" "$@" \
     <"$work/enter" >"$work/out" 2>"$work/err") &
  test_pid=$!
}

press_enter() { printf '\n' >&"$enter"; }

finish_kqtest() {
  wait "$test_pid"
  status=$?
  test_pid=
  exec {enter}>&-
}

# Waits until kqSim's log matches REGEX, kqTest has ended or time is up.
wait_for_log() {  # REGEX SECONDS
  local tries
  for ((tries = 0; tries < $2 * 20; tries++)); do
    grep -Eq -- "$1" <(text_of "$work/sim.log") && return 0
    kill -0 "$test_pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# What kqSim logs of a good run ("<-" is what it received).
VersionLogged='#1 <- getversion transactionid=1 '
LoginLogged='#1 <- login transactionid=3 username=admin password=\*\*\* '
SmsLogged='#1 <- sendmessage transactionid=5 .*recipient=0011111 .*messagedata=Helloooo '
ReportAckLogged='#1 <- ack of deliveryreport .*acceptreport\.statuscode=0 '

# ---- cases -------------------------------------------------------------------

echo "== the Windows files"
objdump=x86_64-w64-mingw32-objdump
exports=$($objdump -p "$dll" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *[0-9]*\] //p')
[ "$exports" = "CreateSmsConnection" ] || problem "kqApi.dll exports [${exports//$'\n'/ }]"
# Only system DLLs: the runtime is linked in, and kqTest binds kqApi at run time.
for file in "$dll" "$exe"; do
  for import in $($objdump -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p'); do
    case ${import,,} in
      kernel32.dll | msvcrt.dll | ws2_32.dll) ;;
      *) problem "$(basename "$file") imports $import" ;;
    esac
  done
done
finish_case "kqApi.dll exports CreateSmsConnection alone; both files import only system DLLs"

echo "== the platform layer's checks under wine"
(cd "$work" && exec timeout -k 5 "$RunTimeout" "$wine" "$app/kqPlatformCheck.exe" \
   </dev/null >"$work/out" 2>"$work/err")
status=$?
expect_status 0 "$status"
grep -q '^FAIL' <(text_of "$work/out") && problem "$(text_of "$work/out" | grep '^FAIL')"
finish_case "platform layer (kqPlatformCheck.exe)"

echo "== kqTest.exe under wine against kqSim"

# A good run: Enter comes once the gateway has logged the acknowledgement of
# its delivery report, as an operator would press it.
if start_sim; then
  start_kqtest --port "$port"
  wait_for_log "$ReportAckLogged" "$AckTimeout" || problem "no acknowledged delivery report before Enter"
  press_enter
  finish_kqtest
  stop_sim
  expect_status 0 "$status"
  expect_lines stdout "$work/out" "Loaded" "OK" "Closing connection..." "Done"
  expect_lines stderr "$work/err"
  expect_logged "the version request" "$VersionLogged"
  expect_logged "the login" "$LoginLogged"
  expect_logged "the SMS Helloooo to 0011111" "$SmsLogged"
  expect_logged "the acknowledgement of its delivery report" "$ReportAckLogged"
fi
finish_case "good run (Enter after the delivery report)"

# End of input at once: kqTest goes straight to close, which still lets the
# queued SMS leave first.
if start_sim; then
  run_kqtest "$app" "$app" --port "$port"
  stop_sim
  expect_status 0 "$status"
  expect_lines stdout "$work/out" "Loaded" "OK" "Closing connection..." "Done"
  expect_logged "the login" "$LoginLogged"
  expect_logged "the SMS Helloooo to 0011111" "$SmsLogged"
fi
finish_case "good run (standard input at its end)"

# kqTest.exe without kqApi.dll beside it. The current directory holds one,
# and must not be searched.
run_kqtest "$alone" "$app"
expect_status 3 "$status"
expect_lines stdout "$work/out" "Unable to load kqApi.dll" "Press Enter to continue . . ."
finish_case "no kqApi.dll beside kqTest.exe (one in the current directory)"

# A library that loads but has no factory.
run_kqtest "$app" "$app" --library 'C:\windows\system32\kernel32.dll'
expect_status 3 "$status"
expect_lines stdout "$work/out" 'Unable to load C:\windows\system32\kernel32.dll' \
  "Press Enter to continue . . ."
finish_case "library without CreateSmsConnection"

# No password and standard input on NUL, which _isatty takes for a console:
# a usage error, without a password prompt.
(cd "$app" && exec env -u KQ_PASSWORD timeout -k 5 "$RunTimeout" "$wine" cmd /c 'kqTest.exe < NUL' \
   </dev/null >"$work/out" 2>"$work/err")
status=$?
expect_status 2 "$status"
expect_lines stdout "$work/out"
expect_lines stderr "$work/err" "kqTest: no password: set KQ_PASSWORD or run on a terminal" \
  "Try 'kqTest --help'."
finish_case "no password, standard input on NUL"

# A port where nothing listens: kqSim's, once it has ended.
if start_sim; then
  sim_stop
  run_kqtest "$app" "$app" --port "$port"
  expect_status 255 "$status"
  expect_lines stdout "$work/out" "Loaded"
  expect_lines stderr "$work/err" "Failed to connect." "send() failed."
fi
finish_case "refused port"

# The gateway closes the connection right after the login, while kqTest
# waits for Enter: the library ends the process.
if start_sim --close-after-login; then
  start_kqtest --port "$port"
  finish_kqtest
  stop_sim
  expect_status 1 "$status"
  expect_lines stderr "$work/err" "Connection lost."
  [ "$(text_of "$work/out" | head -n 1)" = "Loaded" ] || problem "stdout does not begin with Loaded"
  grep -q "Closing connection" "$work/out" && problem "kqTest closed instead of being ended by the library"
  expect_logged "the login" "$LoginLogged"
fi
finish_case "gateway gone after login"

echo "== kqClient.dll under wine against kqSim"

exports=$($objdump -p "$client_dll" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *[0-9]*\] //p')
[ -n "$exports" ] || problem "kqClient.dll exports nothing"
for name in $exports; do
  [[ $name == kqc_* ]] || problem "kqClient.dll exports $name"
done
for file in "$client_dll" "$client_check" "$example"; do
  for import in $($objdump -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p'); do
    case ${import,,} in
      kernel32.dll | msvcrt.dll | ws2_32.dll | mswsock.dll | kqclient.dll) ;;
      *) problem "$(basename "$file") imports $import" ;;
    esac
  done
done
finish_case "kqClient.dll exports kqc_* alone and imports only system DLLs"

# The C example: one SMS, accepted and delivered.
if start_sim; then
  run_example() { (cd "$app" && exec timeout -k 5 "$RunTimeout" "$wine" "$app/send_and_wait.exe" "$port" 0011111 "Hello from wine" \
     </dev/null >"$work/out" 2>"$work/err"); }
  run_example
  status=$?
  stop_sim
  expect_status 0 "$status"
  grep -q ' DELIVERED ' <(text_of "$work/out") || problem "the example saw no DELIVERED"
  expect_logged "the example's SMS" '#1 <- sendmessage .*messagedata="Hello from wine"'
fi
finish_case "send_and_wait.exe: accepted and delivered"

# Across a dropped connection: the gateway closes each session after its
# first acceptance, so the client has to come back for the reports and the
# second message.
if SIM_START_SECONDS=$SimTimeout sim_start "$sim" "$work/sim.log" "$work/sim.err" --drop-after 1; then
  (cd "$app" && exec timeout -k 5 "$RunTimeout" "$wine" "$app/kqClientCheck.exe" --port "$SIM_PORT" \
     </dev/null >"$work/out" 2>"$work/err")
  status=$?
  sim_stop
  expect_status 0 "$status"
  grep -q '^PASS' <(text_of "$work/out") || problem "kqClientCheck did not pass"
  expect_logged "a second session" '#2 -- connected'
else
  problem "kqSim did not start"
fi
finish_case "kqClientCheck.exe: delivered, reconnected after a drop, delivered, closed"

. "$(dirname "$0")/send_wine.sh"

if [ "$failures" -ne 0 ]; then
  echo "== $failures wine case(s) FAILED"
  exit 1
fi
echo "== all wine cases passed"
