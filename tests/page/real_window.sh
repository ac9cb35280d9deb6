#!/bin/bash
# real_window.sh PATHLUME SCREENSHOT.png: the real program under a private Xvfb inside the
# lab. Passes once its window shows the lab unit in the roster (an open unit's LED), the lab
# link in Links (its speed in the NAS colour) and the listener's state in the caption; the
# last picture is kept. The program's page scans at boot, so this runs only in the lab.
set -u
if [ "$(ip netns identify 2>/dev/null)" != desk ]; then
  echo "real_window: not inside the lab's desk namespace" >&2
  exit 1
fi
here=$(cd "$(dirname "$0")" && pwd)
# The page tests may not have made the artefacts folder yet.
mkdir -p "$(dirname "$2")"
# One attempt under a private Xvfb: 0 once the window shows all three, 1 when the program ended,
# 2 when the window never showed them (with what was seen, for the log).
attempt() {
  "$here/../shell/with_xvfb.sh" bash -c '
  program=$1 shot=$2
  "$program" >/dev/null 2>"$shot.log" &
  pid=$!
  # A program that does not answer its TERM must not hold the test past its time-out.
  trap "kill $pid 2>/dev/null; for _ in \$(seq 50); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done; kill -KILL $pid 2>/dev/null; wait $pid 2>/dev/null" EXIT
  # has COLOUR X Y W H: some pixel of the region is near that colour.
  has() {
    local mean
    mean=$(timeout 10 convert "$shot" -crop "$4x$5+$2+$3" +repage -fuzz 8% -fill "#ffffff" -opaque "$1" -fuzz 0 \
             -fill "#000000" +opaque "#ffffff" -format "%[fx:mean]" info: 2>/dev/null) || return 1
    [ -n "$mean" ] && awk -v m="$mean" "BEGIN { exit !(m > 0) }"
  }
  unit=0 link=0 listener=0 id=
  while [ $SECONDS -lt 60 ]; do
    sleep 0.5
    kill -0 $pid 2>/dev/null || { echo "real_window: the program ended:" >&2; cat "$shot.log" >&2; exit 1; }
    id=$(timeout 10 xwininfo -root -tree 2>/dev/null | awk "/\"Pathlume\"/ { print \$1; exit }")
    [ -n "$id" ] || continue
    timeout 10 import -window "$id" "$shot" 2>/dev/null || continue
    unit=0 link=0 listener=0
    # The first roster row: an open unit shows a green LED.
    has "rgb(39,174,96)" 4 62 24 50 && unit=1
    # Links under it: the link speed in teal.
    has "rgb(53,214,198)" 150 112 150 80 && link=1
    # The caption LED of the listener: answered (up, blocked or failed), not "starting".
    { has "rgb(39,174,96)" 100 6 70 22 || has "rgb(230,160,32)" 100 6 70 22 || has "rgb(231,76,60)" 100 6 70 22; } && listener=1
    if [ $unit = 1 ] && [ $link = 1 ] && [ $listener = 1 ]; then
      sleep 1
      timeout 10 import -window "$id" "$shot" 2>/dev/null
      exit 0
    fi
  done
  echo "real_window: the window never showed unit=$unit link=$link listener=$listener (window ${id:-not found})" >&2
  ps -o pid,stat,etime,pcpu,args -p $pid >&2
  cat "$shot.log" >&2
  exit 2
' real_window "$1" "$2"
}
# Under a loaded machine the window has, rarely, not shown within the minute (no picture
# taken); a second attempt tells such a start from a page that never shows the lab.
attempt "$1" "$2"
status=$?
if [ $status = 2 ]; then
  echo "real_window: trying once more" >&2
  attempt "$1" "$2"
  status=$?
fi
exit $status
