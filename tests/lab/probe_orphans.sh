#!/usr/bin/env bash
# pathlume-call probe_one against a host that accepts and never answers, ended by SIGKILL and
# by SIGTERM while its client waits: no iperf3 (client or listener) is left. Runs as the first
# process of its own PID namespace (unshare --fork --pid --mount-proc), so an orphan would be
# adopted by this shell, visible here, instead of being ended by a container's init.
set -euo pipefail
call="$PATHLUME_BUILD/pathlume-call"
work=$(mktemp -d)
silent_pid=
cleanup() {
  [ -n "$silent_pid" ] && kill -KILL "$silent_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

live_iperf3() { ps -eo stat=,comm= | awk '$2 == "iperf3" && $1 !~ /^Z/' | wc -l; }
clients_of() { ps -eo pid=,ppid=,stat=,args= | awk -v p="$1" '$2 == p && $3 !~ /^Z/ && $4 ~ /iperf3$/ && / -c / {print $1}'; }

ip netns exec nas /usr/bin/python3 "$PATHLUME_SOURCE/tests/lab/probe_silent_server.py" \
  --bind 10.231.7.2 --port 5209 --pidfile "$work/silent.pid" &
silent_pid=$!
for _ in $(seq 200); do [ -s "$work/silent.pid" ] && break; sleep 0.025; done
[ -s "$work/silent.pid" ] || { echo "the silent host did not start"; exit 1; }

for sig in KILL TERM; do
  "$call" probe_one '{"target":"10.231.7.2","port":5209,"method":"forward","seconds":30}' \
    >"$work/$sig.out" 2>&1 &
  pid=$!
  client=
  for _ in $(seq 200); do client=$(clients_of "$pid"); [ -n "$client" ] && break; sleep 0.05; done
  [ -n "$client" ] || { echo "$sig: no client run started"; cat "$work/$sig.out"; ps -ef; exit 1; }
  sleep 1
  kill -"$sig" "$pid"
  wait "$pid" 2>/dev/null || true
  for _ in $(seq 100); do [ "$(live_iperf3)" = 0 ] && break; sleep 0.05; done
  if [ "$(live_iperf3)" != 0 ]; then
    echo "$sig: an iperf3 outlived pathlume-call"
    ps -eo pid,ppid,stat,args
    exit 1
  fi
  echo "$sig: no iperf3 left"
done
