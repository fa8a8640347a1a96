#!/usr/bin/env bash
# Runs the Windows kqTest.exe and kqApi.dll under wine against the Linux kqSim:
# a good run, a missing library, a refused port and a gateway that goes away;
# then kqClient.dll: its exports, an example, a run across a dropped
# connection, its store (a kill mid-run, a second opener, a damaged file, a
# path that is not ASCII) and TLS (a test CA, a wrong name, the ROOT store);
# then kqSend.exe (send_wine.sh).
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
store_check=$(realpath "$2/bin/kqStoreCheck.exe")
tls_check=$(realpath "$2/bin/kqTlsCheck.exe")
send_exe=$(realpath "$2/bin/kqSend.exe")
linux_send=$(realpath "$1/bin/kqSend")
for file in "$sim" "$exe" "$dll" "$check" "$client_dll" "$client_check" "$example" "$store_check" "$tls_check" \
            "$send_exe" "$linux_send"; do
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
cp "$exe" "$dll" "$check" "$client_dll" "$client_check" "$example" "$store_check" "$tls_check" "$app/"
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

# The Windows name of a Linux path: wine's drive Z: is the root.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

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
    for file in out err drain holder sim.log sim.err; do
      [ -s "$work/$file" ] && { echo "  --- $file"; sed 's/^/  | /' "$work/$file"; }
    done
    failures=$((failures + 1))
  fi
  problems=()
  rm -f "$work/out" "$work/err" "$work/drain" "$work/holder" "$work/sim.log" "$work/sim.err"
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
      # The static OpenSSL's and the ROOT store's.
      advapi32.dll | crypt32.dll | user32.dll) ;;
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

# Ten keyed SMS at max_rate 5, one key given twice: one SMS per key at the
# gateway, at the rate.
if SIM_START_SECONDS=$SimTimeout sim_start "$sim" "$work/sim.log" "$work/sim.err"; then
  (cd "$app" && exec timeout -k 5 "$RunTimeout" "$wine" "$app/kqClientCheck.exe" --port "$SIM_PORT" --flow \
     </dev/null >"$work/out" 2>"$work/err")
  status=$?
  sim_stop
  expect_status 0 "$status"
  grep -q '^PASS' <(text_of "$work/out") || problem "kqClientCheck --flow did not pass"
  sms=$(grep -c '<- sendmessage .*messagedata="keyed from windows"' <(text_of "$work/sim.log") || true)
  [ "$sms" = 10 ] || problem "the gateway got $sms keyed SMS, not 10"
else
  problem "kqSim did not start"
fi
finish_case "kqClientCheck.exe --flow: ten keys, one given twice, ten SMS at max_rate 5"

echo "== kqClient.dll's store under wine"

stores=$work/stores
mkdir -p "$stores"

# Waits until COMMAND... succeeds, or SECONDS have passed.
wait_until() {  # SECONDS COMMAND...
  local tries
  for ((tries = 0; tries < $1 * 20; tries++)); do
    "${@:2}" && return 0
    sleep 0.05
  done
  return 1
}

# Runs kqStoreCheck.exe ARG... with standard input from /dev/null; sets `status`.
run_store_check() {
  (cd "$app" && exec timeout -k 5 "$RunTimeout" "$wine" "$app/kqStoreCheck.exe" "$@" \
     </dev/null >"$work/out" 2>"$work/err")
  status=$?
}

# Killed mid-run and opened again: every message reaches one final outcome
# over the two runs, and none whose acceptance the first run had acknowledged
# a second before the kill is accepted again. A report the gateway had sent
# but the client not yet acknowledged at the kill is the one exception: the
# client passes an outcome on only after the commit that records it, and
# acknowledges after that, so the kill may fall after the commit (none
# passed on, and the next run knows it as final) or after the callback (the
# report comes again).
Count=150
store=$stores/killed.db
all_submitted() { [ "$(grep -c '^SUBMITTED ' <(text_of "$work/out"))" -ge "$Count" ]; }
accepted_at_least() { [ "$(grep -Ec -e '#1 -> sendmessage .*statuscode=0 ' <(text_of "$work/sim.log"))" -ge "$1" ]; }
ids_after() { sed -n "s/.*$1 \\([A-Z]\\{8\\}\\).*/\\1/p" <(text_of "$work/sim.log") | sort; }
if SIM_START_SECONDS=$SimTimeout sim_start "$sim" "$work/sim.log" "$work/sim.err" \
     --keep-reports --report-delay-ms 5 --accept-delay-ms 30; then
  : >"$work/out"
  # exec: the shell's pid is the wine process's, which kill -9 ends at once.
  (cd "$app" && exec "$wine" "$app/kqStoreCheck.exe" submit "$SIM_PORT" "$(windows_path "$store")" "$Count" \
     </dev/null >"$work/out" 2>"$work/err") &
  test_pid=$!
  if wait_until "$AckTimeout" all_submitted && wait_until "$AckTimeout" accepted_at_least 40; then
    ids_after '#1 <- ack of sendmessage' | uniq >"$work/safe"
    sleep 1
    kill -9 "$test_pid"
    wait "$test_pid" 2>/dev/null
    test_pid=
    accepted_at_least "$Count" && problem "the kill came after the last acceptance"
    [ -s "$work/safe" ] || problem "no acceptance acknowledged before the kill"
    (cd "$app" && exec timeout -k 5 "$RunTimeout" "$wine" "$app/kqStoreCheck.exe" drain "$SIM_PORT" \
       "$(windows_path "$store")" </dev/null >"$work/drain" 2>>"$work/err")
    status=$?
    expect_status 0 "$status"
    grep -qx DRAINED <(text_of "$work/drain") || problem "the second run did not drain"

    declare -A finals=() acceptances=() repeatable=()
    while read -r word id; do
      case $word in DELIVERED | FAILED | REJECTED | EXPIRED) finals[$id]=$((${finals[$id]:-0} + 1)) ;; esac
    done < <(text_of "$work/out"; text_of "$work/drain")
    while read -r id; do acceptances[$id]=$((${acceptances[$id]:-0} + 1)); done \
      < <(sed -n 's/.* -> sendmessage .*statuscode=0 .*messageid=\([A-Z]\{8\}\).*/\1/p' <(text_of "$work/sim.log"))
    while read -r id; do repeatable[$id]=1; done \
      < <(comm -23 <(sed -n 's/.*#1 -> deliveryreport .*messageid=\([A-Z]\{8\}\).*/\1/p' <(text_of "$work/sim.log") | sort -u) \
                   <(ids_after '#1 <- ack of deliveryreport' | uniq))
    mapfile -t submitted < <(sed -n 's/^SUBMITTED //p' <(text_of "$work/out") | sort -u)
    [ ${#submitted[@]} -eq "$Count" ] || problem "${#submitted[@]} distinct ids submitted, not $Count"
    no_final=0 repeated=0 twice=0 again=0 unheard=0
    for id in "${submitted[@]}"; do
      got=${finals[$id]:-0}
      if [ "$got" -eq 0 ]; then
        if [ "${repeatable[$id]:-0}" -eq 1 ]; then unheard=$((unheard + 1)); else no_final=$((no_final + 1)); fi
      fi
      [ "$got" -le $((1 + ${repeatable[$id]:-0})) ] || repeated=$((repeated + 1))
      if [ "${acceptances[$id]:-0}" -gt 1 ]; then
        if grep -qx "$id" "$work/safe"; then twice=$((twice + 1)); else again=$((again + 1)); fi
      fi
    done
    [ $no_final -eq 0 ] || problem "$no_final message(s) without a final outcome"
    [ $repeated -eq 0 ] || problem "$repeated message(s) with more final outcomes than a kill explains"
    [ $twice -eq 0 ] || problem "$twice message(s) acknowledged as accepted before the kill were accepted again"
    echo "   $(wc -l <"$work/safe") acceptances acknowledged before the kill," \
      "$(grep -c '^RECOVERED ' <(text_of "$work/drain")) messages recovered;" \
      "$again accepted in the last commit window went again;" \
      "$unheard final outcome(s) committed but not yet passed on at the kill"
  else
    problem "not every message submitted, or fewer than 40 accepted, in time"
  fi
  sim_stop
else
  problem "kqSim did not start"
fi
finish_case "store: killed mid-run, opened again: one final outcome each, no acknowledged acceptance again"

# A second opener, from another process, is refused while the first holds
# the file, and opens it once the first has closed.
store=$stores/held.db
rm -f "$work/enter"
mkfifo "$work/enter"
exec {enter}<>"$work/enter"
: >"$work/holder"
(cd "$app" && exec timeout -k 5 "$RunTimeout" "$wine" "$app/kqStoreCheck.exe" open 9 "$(windows_path "$store")" \
   <"$work/enter" >"$work/holder" 2>>"$work/err") &
test_pid=$!
holder_opened() { grep -qx OPENED <(text_of "$work/holder"); }
if wait_until "$AckTimeout" holder_opened; then
  run_store_check open 9 "$(windows_path "$store")"
  expect_status 3 "$status"
  grep -q "^REFUSED store .*held\.db: in use by another client" <(text_of "$work/out") ||
    problem "the second opener was not refused as in use: $(text_of "$work/out")"
else
  problem "the first opener did not open the store"
fi
press_enter
finish_kqtest
expect_status 0 "$status"
grep -qx CLOSED <(text_of "$work/holder") || problem "the first opener did not close"
run_store_check open 9 "$(windows_path "$store")"
expect_status 0 "$status"
finish_case "store: a second opener refused while the first holds the file"

# A damaged store (a full one cut in half) is refused and left as it was.
store=$stores/damaged.db
run_store_check fill "$(windows_path "$store")" 2000
expect_status 0 "$status"
if [ -s "$store" ] && [ ! -e "$store-wal" ]; then
  truncate -s $(($(stat -c %s "$store") / 2)) "$store"
  before=$(sha256sum <"$store")
  run_store_check open 9 "$(windows_path "$store")"
  expect_status 3 "$status"
  grep -q "^REFUSED store .*damaged\.db: the database is damaged" <(text_of "$work/out") ||
    problem "not refused as damaged: $(text_of "$work/out")"
  [ "$(sha256sum <"$store")" = "$before" ] || problem "the damaged file was changed"
  [ -e "$store-wal" ] && problem "the refusal left a -wal file"
else
  problem "the filled store is not one closed file"
fi
finish_case "store: a damaged file refused and left unchanged"

# A store whose name is not ASCII: the file on disk carries the name in
# UTF-8 (a narrow open would have made another), and the next open finds
# the message in it.
name=$'st\xc3\xb6re-\xe2\x82\xac-\xc3\xbc.db'
(cd "$app" && LC_ALL=C.UTF-8 exec timeout -k 5 "$RunTimeout" "$wine" "$app/kqStoreCheck.exe" unicode \
   "$(windows_path "$stores")" </dev/null >"$work/out" 2>"$work/err")
status=$?
expect_status 0 "$status"
[ -f "$stores/$name" ] || problem "no file $name in the store folder: $(ls "$stores" | tr '\n' ' ')"
[ "$(sed -n 's/^SUBMITTED //p' <(text_of "$work/out"))" = "$(sed -n 's/^RECOVERED //p' <(text_of "$work/out"))" ] ||
  problem "the message submitted is not the one recovered"
finish_case "store: a path that is not ASCII"

# A name that is not UTF-8 (Latin-1, as a program of the ANSI code page
# writes it) is refused at open, before any file is made under a mangled name.
before=$(ls -A "$stores" | sort)
(cd "$app" && exec timeout -k 5 "$RunTimeout" "$wine" "$app/kqStoreCheck.exe" latin1 \
   "$(windows_path "$stores")" </dev/null >"$work/out" 2>"$work/err")
status=$?
expect_status 0 "$status"
grep -q "^INVALID store_path is not UTF-8" <(text_of "$work/out") ||
  problem "not refused as a name that is not UTF-8: $(text_of "$work/out")"
[ "$(ls -A "$stores" | sort)" = "$before" ] || problem "a file was made: $(ls -A "$stores" | tr '\n' ' ')"
finish_case "store: a path that is not UTF-8 refused at open"

echo "== kqClient.dll over TLS under wine"

certs=$(realpath "$1")/tests/certs
bash "$(dirname "$0")/../support/make_certs.sh" "$certs" >"$work/certs.log" 2>&1 ||
  { cat "$work/certs.log"; problem "the test certificates could not be made"; }
ca=$(windows_path "$certs/ca.crt")

# One session of kqTlsCheck.exe ARG... against a kqSim with the test
# server certificate (localhost, 127.0.0.1).
tls_case() {  # NAME STATUS LINE_REGEX ARG...
  local name=$1 want=$2 line=$3
  shift 3
  if start_sim --tls-cert "$certs/server.crt" --tls-key "$certs/server.key"; then
    (cd "$app" && exec timeout -k 5 "$RunTimeout" "$wine" "$app/kqTlsCheck.exe" --port "$port" "$@" \
       </dev/null >"$work/out" 2>"$work/err")
    status=$?
    stop_sim
    expect_status "$want" "$status"
    grep -Eq -- "$line" <(text_of "$work/out") || problem "no line matching [$line]"
    if [ "$want" -ne 0 ]; then
      grep -q ' <- login ' <(text_of "$work/sim.log") && problem "a login reached the gateway"
    fi
  fi
  finish_case "$name"
}
tls_case "TLS: the test CA's certificate, verified by name" 0 '^DELIVERED [A-Z]{8}$' \
  --ca "$ca" --server-name localhost
tls_case "TLS: a server name the certificate does not carry is refused" 1 \
  '^DOWN certificate verify failed: hostname mismatch' --ca "$ca" --server-name not-the-gateway.invalid
# No CA file: the Windows ROOT store, which trusts the test CA only once it
# is added there.
tls_case "TLS: no CA file and the test CA not in the ROOT store: refused" 1 \
  '^DOWN certificate verify failed: unable to get local issuer certificate'
tls_case "TLS: no CA file and the test CA in the ROOT store: verified" 0 '^DELIVERED [A-Z]{8}$' \
  --add-root "$ca"

. "$(dirname "$0")/send_wine.sh"

if [ "$failures" -ne 0 ]; then
  echo "== $failures wine case(s) FAILED"
  exit 1
fi
echo "== all wine cases passed"
