#!/usr/bin/env bash
# pathlume-call inside the lab: the listener of the setup hook answers on 5201 at the desk
# address, health names the build's bin/iperf3, and no iperf3 is left after each call.
# Runs as the first process of its own PID namespace, so only its own processes show.
set -euo pipefail
call="$PATHLUME_BUILD/pathlume-call"
live_iperf3() { ps -eo stat=,comm= | awk '$2 == "iperf3" && $1 !~ /^Z/' | wc -l; }
fail=0
check() {  # name got expected
  if [ "$2" != "$3" ]; then echo "$1: got      $2"; echo "$1: expected $3"; fail=1; fi
}

# iperf3 may not listen for a moment after each connection, a status probe's included, so a
# probe may be refused: a listening status is asked again (each call a new program), and its
# detail may be one of its start-up lines or its complaint about a probe.
listening_status() {  # program
  local got
  for _ in 1 2 3 4 5; do
    got=$("$1" server_status | sed -E 's/"detail":"(-{59}|Server listening on [^"]*|iperf3: error - [^"]*|WARNING:[^"]*)"/"detail":LISTENER-LINE/')
    case $got in '{"state":"listening"'*) break ;; esac
  done
  printf '%s\n' "$got"
}

check server_status "$(listening_status "$call")" \
  '{"state":"listening","port":5201,"addresses":["10.231.7.1"],"detail":LISTENER-LINE,"last_peer":null}'
check "after server_status" "$(live_iperf3)" 0
bin="$(realpath "$PATHLUME_BUILD")/bin/iperf3"
# The first line of the system iperf3's banner, trimmed, whichever build it is.
banner=$(/usr/bin/iperf3 --version | head -n 1 | sed -E 's/^[[:space:]]+|[[:space:]]+$//g')
case $banner in "iperf 3"*) ;; *) echo "unexpected iperf3 banner: $banner"; fail=1 ;; esac
check health "$("$call" health)" \
  "{\"iperf3\":\"$bin\",\"iperf3_version\":\"$banner\",\"problem\":null}"
check "after health" "$(live_iperf3)" 0

# A copy of the program in a folder of its own (the program's folder is the resolved one).
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
install_call() { rm -rf "$work/app" "$work/share"; mkdir -p "$work/app"; cp "$call" "$work/app/"; }
copy="$work/app/pathlume-call"
missing='"iperf3 was not found next to the application. Reinstall, or place iperf3 in the program folder."'

install_call
check "no iperf3: status" "$("$copy" server_status)" \
  '{"state":"stopped","port":5201,"addresses":["10.231.7.1"],"detail":null,"last_peer":null}'
check "no iperf3: health" "$("$copy" health)" "{\"iperf3\":null,\"iperf3_version\":null,\"problem\":$missing}"
check "no iperf3: start" "$("$copy" server_start || true)" '"no iperf3 server binary is available"'

install_call
ln -s /usr/bin/iperf3 "$work/app/iperf3-server"
check "listener only: status" "$(listening_status "$copy")" \
  '{"state":"listening","port":5201,"addresses":["10.231.7.1"],"detail":LISTENER-LINE,"last_peer":null}'
check "listener only: health" "$("$copy" health)" "{\"iperf3\":null,\"iperf3_version\":null,\"problem\":$missing}"

install_call
printf 'not a program\n' > "$work/app/iperf3"
check "broken iperf3: status" "$("$copy" server_status)" \
  '{"state":"stopped","port":5201,"addresses":["10.231.7.1"],"detail":null,"last_peer":null}'
check "broken iperf3: health" "$("$copy" health)" "{\"iperf3\":\"$work/app/iperf3\",\"iperf3_version\":null,\"problem\":null}"
check "broken iperf3: start" "$("$copy" server_start || true)" \
  '"cannot start iperf3 server: Permission denied (os error 13)"'

install_call
mkdir -p "$work/share/pathlume/bin"
ln -s /usr/bin/iperf3 "$work/share/pathlume/bin/iperf3"
check "resource folder: health" "$("$copy" health)" \
  "{\"iperf3\":\"$work/share/pathlume/bin/iperf3\",\"iperf3_version\":\"$banner\",\"problem\":null}"
check "after the copies" "$(live_iperf3)" 0
exit $fail
