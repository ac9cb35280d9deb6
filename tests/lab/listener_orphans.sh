#!/usr/bin/env bash
# Kills listener-hold with SIGKILL once after the setup hook's listener and once after a
# restart from a worker, and expects no iperf3 left. Runs as the first process of its own
# PID namespace (unshare --fork --pid --mount-proc), so an orphan would be adopted by this
# shell, visible here, instead of being ended by a container's init.
set -euo pipefail
hold=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

live_iperf3() { ps -eo stat=,comm= | awk '$2 == "iperf3" && $1 !~ /^Z/' | wc -l; }

for mode in setup start; do
  "$hold" "$mode" >"$work/$mode.out" 2>&1 &
  pid=$!
  for _ in $(seq 200); do grep -qx ready "$work/$mode.out" && break; sleep 0.05; done
  grep -qx ready "$work/$mode.out" || { echo "$mode: not ready"; cat "$work/$mode.out"; exit 1; }
  listener=$(ps -eo pid=,ppid=,stat=,comm= | awk -v p="$pid" '$2 == p && $4 == "iperf3" && $3 !~ /^Z/ {print $1}')
  [ "$(echo "$listener" | wc -w)" = 1 ] || { echo "$mode: expected one listener, got '$listener'"; ps -ef; exit 1; }
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null || true
  for _ in $(seq 100); do [ "$(live_iperf3)" = 0 ] && break; sleep 0.05; done
  if [ "$(live_iperf3)" != 0 ]; then
    echo "$mode: an iperf3 listener outlived the killed program"
    ps -eo pid,ppid,stat,args
    exit 1
  fi
  echo "$mode: no listener left"
done
