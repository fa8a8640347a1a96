#!/usr/bin/env bash
# A benchmark asked for --help (or -h) prints its usage on standard output and
# ends with 0 at once, instead of running: the usage names the program, and
# each option of its synopsis has a line of its own saying what it does.
# Usage: help.sh PROGRAM...
set -uo pipefail
# A benchmark that runs instead takes far longer than this.
HelpSeconds=10
err_file=$(mktemp)
trap 'rm -f "$err_file"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
for program in "$@"; do
  name=$(basename "$program")
  before=$failures
  for flag in --help -h; do
    out=$(timeout "$HelpSeconds" "$program" "$flag" </dev/null 2>"$err_file")
    status=$?
    err=$(cat "$err_file")
    [ "$status" -eq 0 ] || { fail "$name $flag ended with status $status"; continue; }
    [ -z "$err" ] || fail "$name $flag wrote to stderr: $err"
    [[ $out == "usage: $name "* ]] || { fail "$name $flag does not begin with 'usage: $name': ${out%%$'\n'*}"; continue; }
    # The options of the synopsis (up to the first line that does not continue it).
    synopsis=$(printf '%s\n' "$out" | awk 'NR == 1 || /^ +\[/ { print; next } { exit }')
    for option in $(printf '%s\n' "$synopsis" | grep -o '\[--[a-z-]*' | tr -d '[' | sort -u); do
      [ "$option" = --help ] && continue
      printf '%s\n' "$out" | grep -q "^  $option\b" || fail "$name $flag does not describe $option"
    done
  done
  [ "$failures" -eq "$before" ] && echo "PASS: $name"
done
[ "$failures" -eq 0 ]
