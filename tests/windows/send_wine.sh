# kqSend.exe under wine against the Linux kqSim, sourced by run_wine.sh with
# its helpers, its prefix and $send_exe, $linux_send, $certs, $ca: the sample
# file with the results the Linux kqSend gets, from a file and through
# standard input and output; a run with --journal stopped by Ctrl+C or killed
# and run again; non-ASCII file names and password; a journal held by another
# run; the input named as results; the password prompt and the progress line
# on a console; --tls.

echo "== kqSend.exe under wine against kqSim"

cp "$send_exe" "$app/"
sample=$(dirname "${BASH_SOURCE[0]}")/../../examples/sample.csv
send_dir=$work/send
mkdir -p "$send_dir"
# The sample with Windows line ends, its two-line text included: read as
# bytes, it sends what the Linux kqSend sends.
sed 's/$/\r/' "$sample" >"$send_dir/sample-crlf.csv"
cp "$sample" "$send_dir/sample.csv"

# The columns of a results file that say what became of each line: line,
# recipient, outcome, status code and message, attempts (not the ids and times).
outcome_columns() { cut -d, -f1,2,4-7 "$1"; }

# The messages a kqSim log shows received, in the order sent.
sent_texts() { sed -n 's/.* <- sendmessage .*\(recipient=[^ ]*\) .*\(messagedata=.*\) messageid=.*/\1 \2/p' "$1"; }

# What wine's console showed on a pseudo-terminal, without the escape
# sequences it draws the screen with.
screen_text() { sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$1" | tr -d '\r'; }

# Runs kqSend.exe in CWD with ARG...; standard input from /dev/null unless
# SEND_STDIN names a file; sets `status`.
run_send() {  # CWD ARG...
  local cwd=$1; shift
  (cd "$cwd" && exec timeout -k 5 "$RunTimeout" "$wine" "$app/kqSend.exe" "$@" \
     <"${SEND_STDIN:-/dev/null}" >"$work/out" 2>"$work/err")
  status=$?
}

# The Linux kqSend on FILE: its results columns into OUTCOMES, what kqSim
# received into TEXTS.
linux_reference() {  # FILE OUTCOMES TEXTS
  start_sim --fail-prefix +49115 || return 1
  (cd "$send_dir" && exec timeout -k 5 "$RunTimeout" "$linux_send" --port "$port" --input "$1" \
     --results "$work/linux.csv" --wait-reports 10 </dev/null >/dev/null 2>&1)
  stop_sim
  outcome_columns "$work/linux.csv" >"$2"
  sent_texts "$work/sim.log" >"$3"
  rm -f "$work/linux.csv" "$work/sim.log" "$work/sim.err"
  [ -s "$2" ] && [ -s "$3" ]
}

# A results file as the Linux kqSend wrote it for the same input: rows ending
# in "\n" alone, the same outcomes; the messages sent byte for byte the same.
expect_linux_results() {  # RESULTS REFERENCE-OUTCOMES REFERENCE-TEXTS
  [ -s "$1" ] || { problem "no results"; return; }
  grep -q $'\r' "$1" && problem "results rows end in \\r\\n"
  diff <(outcome_columns "$1") "$2" >"$work/diff" || problem "results differ from Linux: $(tr '\n' '|' <"$work/diff")"
  diff <(sent_texts "$work/sim.log") "$3" >"$work/diff" ||
    problem "sent other texts than Linux: $(tr '\n' '|' <"$work/diff")"
}

reference_ok=1
linux_reference sample.csv "$send_dir/sample.outcomes" "$send_dir/sample.texts" &&
  linux_reference sample-crlf.csv "$send_dir/crlf.outcomes" "$send_dir/crlf.texts" || reference_ok=0
[ $reference_ok -eq 1 ] || problem "the Linux kqSend gave no reference results"
# Its five numbers delivered and one failed, the status the demo expects.
[ "$(cut -d, -f1,3 "$send_dir/sample.outcomes" | tr '\n' ' ')" = \
  "line,outcome 2,delivered 3,delivered 4,failed 5,delivered 6,delivered 8,delivered " ] ||
  problem "the Linux reference is not the sample's: $(tr '\n' '|' <"$send_dir/sample.outcomes")"
finish_case "the Linux kqSend's results for examples/sample.csv"

# From a file into a file; from standard input (Windows line ends) to
# standard output, where text mode would add "\r" to every row.
for how in files standard-streams; do
  if [ $reference_ok -eq 1 ] && start_sim --fail-prefix +49115; then
    case $how in
      files)
        run_send "$send_dir" --port "$port" --input sample.csv --results results.csv --wait-reports 10
        results=$send_dir/results.csv reference=sample ;;
      standard-streams)
        SEND_STDIN=$send_dir/sample-crlf.csv run_send "$send_dir" --port "$port" --input - --results - \
          --wait-reports 10
        results=$work/out reference=crlf ;;
    esac
    stop_sim
    expect_status 5 "$status"
    expect_linux_results "$results" "$send_dir/$reference.outcomes" "$send_dir/$reference.texts"
    grep -Eq '^delivered +5$' <(text_of "$work/err") && grep -Eq '^failed +1$' <(text_of "$work/err") ||
      problem "no summary of 5 delivered and 1 failed"
    # A file gets a plain line every ten seconds, never one redrawn after a
    # "\r" (text mode ends each of its lines in "\r\n").
    grep -q $'\r.' "$work/err" && problem "a redrawn progress line went to a file"
    rm -f "$send_dir/results.csv"
  fi
  finish_case "kqSend.exe examples/sample.csv ($how): Linux's results, rows ending in \\n, status 5"
done

# A run with --journal stopped once part of the file is accepted, then run
# again: every line accepted in the end and sent to the gateway in one of the
# runs, none accepted before the stop written again, as the same sender.
# Stopped by Ctrl+C (SIGINT to wine, which hands the console's handler a
# CTRL_C_EVENT): status 130, every line listed, the rest sent once, and the
# command it says resumes the run, typed into cmd.exe (a batch file), reads
# its quoted words back as given (a file name with a space, a sender with
# quotes and backslashes). Killed (kill -9 of the wine process): run again
# with the same arguments. One kqSim for both runs; the second one's lines
# of its log come after the first's.
Rows=300
Sender='Ann "the \ shop"\'
{
  echo recipient,text
  for ((i = 1; i <= Rows; i++)); do echo "+49$((100000 + i)),message $i"; done
} >"$send_dir/many lines.csv"
recipients_sent() { sent_texts "$1" | sed 's/^recipient=\([^ ]*\) .*/\1/' | sort; }
stopped_run() {  # ctrl-c|kill
  local how=$1
  local args=(--port "$SIM_PORT" --input "many lines.csv" --journal "$how.journal" --results "$how.csv"
              --wait-reports 0 --from "$Sender")
  # Killed: exec, so the pid is the wine process's, which kill -9 ends at once.
  local guard=(timeout -k 5 "$RunTimeout")
  [ "$how" = kill ] && guard=()
  (cd "$send_dir" && exec "${guard[@]}" "$wine" "$app/kqSend.exe" "${args[@]}" \
     </dev/null >"$work/out" 2>"$work/err") &
  test_pid=$!
  wait_for_log '#1 -> sendmessage .*statuscode=0' 30 || problem "nothing accepted before the stop"
  # Some more, so the stop falls in the middle of the file.
  sleep 1
  if [ "$how" = kill ]; then kill -9 "$test_pid"; else kill -INT "$test_pid"; fi
  wait "$test_pid"
  status=$?
  test_pid=
  accepted=$(awk -F, '$4 == "accepted" { print $2 }' "$send_dir/$how.csv" | sort)
  [ -n "$accepted" ] || problem "nothing accepted in the stopped run"
  [ "$(wc -l <<<"$accepted")" -lt $Rows ] || problem "the stop came too late to test"
  text_of "$work/sim.log" >"$work/first-sim.log"

  local mode=$how hint=
  if [ "$how" = ctrl-c ]; then
    expect_status 130 "$status"
    hint=$(text_of "$work/err" | sed -n 's/^kqSend: to send what did not get through, run the same command again: //p')
    # Now and then wine ends the process on the signal before the console
    # handler has run (status 130, nothing written): that run is checked
    # as a killed one.
    if [ -z "$hint" ] && [ ! -s "$work/err" ]; then
      echo "  note: wine ended kqSend.exe before its Ctrl+C handler ran; checked as a kill"
      mode=kill
    fi
  fi
  if [ "$mode" = ctrl-c ]; then
    [ -n "$hint" ] || { problem "no hint on how to resume: $(text_of "$work/err" | tail -5)"; return 1; }
    [ "$(tail -n +2 "$send_dir/$how.csv" | wc -l)" -eq $Rows ] || problem "the stopped run did not list every line"
    printf '@%s\r\n' "$hint" >"$send_dir/resume.bat"
    (cd "$send_dir" && exec timeout -k 5 "$RunTimeout" "$wine" cmd /c resume.bat </dev/null >"$work/out" 2>"$work/err")
    status=$?
  else
    run_send "$send_dir" "${args[@]}"
  fi
  sim_stop
  text_of "$work/sim.log" | tail -n +"$(($(wc -l <"$work/first-sim.log") + 1))" >"$work/second-sim.log"
  expect_status 0 "$status"
  [ "$(awk -F, 'NR > 1 && $4 == "accepted"' "$send_dir/$how.csv" | wc -l)" -eq $Rows ] ||
    problem "the resumed run did not end with every line accepted"
  local lost
  lost=$(comm -23 <(tail -n +2 "$send_dir/many lines.csv" | cut -d, -f1 | sort) \
           <(cat "$work/first-sim.log" "$work/second-sim.log" | sent_texts /dev/stdin | sed 's/^recipient=\([^ ]*\) .*/\1/' | sort -u))
  [ -z "$lost" ] || problem "never sent: ${lost//$'\n'/ }"
  local again rest
  again=$(comm -12 <(echo "$accepted") <(recipients_sent "$work/second-sim.log"))
  [ -z "$again" ] || problem "sent again after its acceptance: ${again//$'\n'/ }"
  rest=$(comm -13 <(echo "$accepted") <(tail -n +2 "$send_dir/many lines.csv" | cut -d, -f1 | sort))
  if [ "$mode" = ctrl-c ]; then
    diff <(echo "$rest") <(recipients_sent "$work/second-sim.log") >"$work/diff" ||
      problem "the lines not accepted before were not each sent once: $(head -5 "$work/diff" | tr '\n' '|')"
  else
    # A kill may fall after the store took an acceptance and before its
    # results row: such a line is not sent again either. None twice.
    again=$(recipients_sent "$work/second-sim.log" | uniq -d)
    [ -z "$again" ] || problem "sent twice in the second run: ${again//$'\n'/ }"
  fi
  local senders
  senders=$(sed -n 's/.* <- sendmessage .* originator=\(.*\) recipient=.*/\1/p' "$work/first-sim.log" \
              "$work/second-sim.log" | sort -u)
  [ -n "$senders" ] && [ "$(wc -l <<<"$senders")" -eq 1 ] || problem "the resumed run sent as another sender: ${senders//$'\n'/ | }"
}
for how in ctrl-c kill; do
  if SIM_START_SECONDS=$SimTimeout sim_start "$sim" "$work/sim.log" "$work/sim.err" --accept-delay-ms 300; then
    stopped_run "$how"
  else
    problem "kqSim did not start"
  fi
  sim_stop
  rm -f "$work/first-sim.log" "$work/second-sim.log"
  case $how in
    ctrl-c) finish_case "Ctrl+C: status 130, every line listed; the command it gives resumes it, nothing accepted sent again" ;;
    kill) finish_case "killed (kill -9) and run again: every line accepted, nothing accepted sent again or twice" ;;
  esac
done

# Non-ASCII names for the input, the results and the journal: each file has
# the name given, as wine's UTF-8 file names show it, and no other is made.
if [ $reference_ok -eq 1 ] && start_sim --fail-prefix +49115; then
  names=$send_dir/names
  mkdir -p "$names"
  cp "$sample" "$names/Grüße an alle.csv"
  (cd "$names" && exec env LC_ALL=C.UTF-8 timeout -k 5 "$RunTimeout" "$wine" "$app/kqSend.exe" --port "$port" \
     --input "Grüße an alle.csv" --results "résultats Ω.csv" --journal "journal 日本.db" --wait-reports 10 \
     </dev/null >"$work/out" 2>"$work/err")
  status=$?
  stop_sim
  expect_status 5 "$status"
  expect_linux_results "$names/résultats Ω.csv" "$send_dir/sample.outcomes" "$send_dir/sample.texts"
  [ -s "$names/journal 日本.db" ] || problem "no journal named \"journal 日本.db\""
  [ -s "$names/journal 日本.db.outbox" ] || problem "no store named \"journal 日本.db.outbox\""
  for file in "$names"/*; do
    case ${file##*/} in
      "Grüße an alle.csv" | "résultats Ω.csv" | "journal 日本.db"*) ;;
      *) problem "made a file named \"${file##*/}\"" ;;
    esac
  done
fi
finish_case "non-ASCII --input, --results and --journal name the files they should"

# A journal that another kqSend.exe holds: the second run is refused before
# it sends anything, whatever it locks the file with on Windows.
if start_sim --silent; then
  (cd "$send_dir" && exec timeout -k 5 "$RunTimeout" "$wine" "$app/kqSend.exe" --port "$port" \
     --input sample.csv --journal held.journal --give-up-after 60 </dev/null >/dev/null 2>&1) &
  test_pid=$!
  wait_for_log '#1 <- getversion ' 30 || problem "the first run did not connect"
  run_send "$send_dir" --port 1 --give-up-after 1 --input sample.csv --journal held.journal
  kill -INT "$test_pid"
  wait "$test_pid"
  test_pid=
  stop_sim
  expect_status 2 "$status"
  expect_lines stderr "$work/err" "kqSend: journal held.journal is in use by another kqSend"
fi
finish_case "a journal in use by another kqSend.exe is refused"

# The input under another name, as Windows takes file names whatever their
# case, is no file for the results: refused before anything is sent or
# written.
run_send "$send_dir" --port 1 --input sample.csv --results SAMPLE.CSV
expect_status 2 "$status"
expect_lines stderr "$work/err" "kqSend: --results SAMPLE.CSV is the input file; give another file for the results"
cmp -s "$sample" "$send_dir/sample.csv" || problem "the input was written"
finish_case "--results naming the input in other letters is refused"

# A password that is not ASCII from KQ_PASSWORD: the account's, as on Linux,
# whatever the ANSI code page can show.
ascii_password=$KQ_PASSWORD
KQ_PASSWORD="$ascii_password-Grüße-日本"
if start_sim; then
  LC_ALL=C.UTF-8 run_send "$send_dir" --port "$port" --wait-reports 5 +4912 hi
  stop_sim
  expect_status 0 "$status"
  expect_logged "the login" '#1 -> login .*statuscode=0 '
fi
KQ_PASSWORD=$ascii_password
finish_case "a password that is not ASCII from KQ_PASSWORD"

# On a console (a pseudo-terminal wine makes one of): the password asked for
# without echo, and the progress line drawn, which a file never gets within
# ten seconds. Enter comes once the prompt is there, as a user would type.
if start_sim; then
  rm -f "$work/keys"
  mkfifo "$work/keys"
  exec {keys}<>"$work/keys"
  (cd "$send_dir" && exec env -u KQ_PASSWORD timeout -k 5 "$RunTimeout" script -qfec \
     "'$wine' '$app/kqSend.exe' --port $port --wait-reports 5 +4912 hi" /dev/null \
     <"$work/keys" >"$work/out" 2>&1) &
  test_pid=$!
  for ((tries = 0; tries < RunTimeout * 10; tries++)); do
    grep -q 'Password:' <(screen_text "$work/out") && break
    kill -0 "$test_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q 'Password:' <(screen_text "$work/out") || problem "no password prompt on the console"
  sleep 0.5
  printf '%s\r' "$KQ_PASSWORD" >&"$keys"
  wait "$test_pid"
  status=$?
  test_pid=
  exec {keys}>&-
  stop_sim
  expect_status 0 "$status"
  expect_logged "the login with the typed password" '#1 -> login .*statuscode=0 '
  grep -qF -- "$KQ_PASSWORD" <(screen_text "$work/out") && problem "the password was echoed"
  grep -q '1/1 done' <(screen_text "$work/out") || problem "no progress line on the console"
fi
finish_case "on a console: the password without echo, the progress line"

# --tls and its options go through to kqClient.dll as they are: one message
# over TLS with the test CA, and none past a gateway whose certificate does
# not carry the name asked for.
for name in localhost not-the-gateway.invalid; do
  if start_sim --tls-cert "$certs/server.crt" --tls-key "$certs/server.key"; then
    run_send "$send_dir" --port "$port" --tls --ca-file "$ca" --server-name "$name" --give-up-after 5 \
      --wait-reports 5 +4912 hi
    stop_sim
    if [ "$name" = localhost ]; then
      expect_status 0 "$status"
      grep -Eq '^delivered +1$' <(text_of "$work/err") || problem "not delivered over TLS"
    else
      expect_status 6 "$status"
      grep -q 'hostname mismatch' <(text_of "$work/err") || problem "no word of the name that did not match"
      grep -q ' <- login ' <(text_of "$work/sim.log") && problem "a login reached the gateway"
    fi
  fi
  finish_case "kqSend.exe --tls --ca-file --server-name $name"
done
