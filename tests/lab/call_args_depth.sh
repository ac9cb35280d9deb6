#!/usr/bin/env bash
# Inside desk: pathlume-call reads its arguments as the window reads a call's, so arguments
# nested deeper than the window takes are refused before anything runs, and those at the
# limit reach the router.
set -uo pipefail
call="$PATHLUME_BUILD/pathlume-call"
nested() { printf '%*s' "$1" '' | tr ' ' '['; printf '%*s' "$1" '' | tr ' ' ']'; }
fail=0
check() { # what got want
  if [ "$2" != "$3" ]; then echo "$1: got $2, want $3" >&2; fail=1; fi
}
for depth in 129 15000; do
  out=$("$call" no_such_command "$(nested $depth)" 2>&1); rc=$?
  check "nested $depth exit" $rc 64
  check "nested $depth says" "$out" "pathlume-call: the arguments are not JSON, or nest deeper than 128"
done
out=$("$call" no_such_command "$(nested 128)" 2>/dev/null); rc=$?
check "nested 128 exit" $rc 1
check "nested 128 answer" "$out" '"Command no_such_command not found"'
exit $fail
