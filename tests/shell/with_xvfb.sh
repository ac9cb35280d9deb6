#!/bin/bash
# with_xvfb.sh COMMAND...: runs COMMAND against a private Xvfb on a display number that
# Xvfb chooses itself, so parallel tests never race for one.
set -u
fd_file=$(mktemp)
trap 'rm -f "$fd_file"' EXIT
Xvfb -displayfd 3 -screen 0 1400x1000x24 -nolisten tcp -noreset 3>"$fd_file" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -s "$fd_file" ] && break
  sleep 0.05
done
display=$(tr -d '[:space:]' <"$fd_file")
if [ -z "$display" ]; then
  echo "with_xvfb: Xvfb did not start" >&2
  kill "$xvfb_pid" 2>/dev/null
  exit 1
fi
export DISPLAY=":$display"
unset WAYLAND_DISPLAY
export NO_AT_BRIDGE=1 GTK_A11Y=none
"$@"
status=$?
kill "$xvfb_pid" 2>/dev/null
wait "$xvfb_pid" 2>/dev/null
exit $status
