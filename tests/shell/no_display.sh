#!/bin/bash
# no_display.sh PATHLUME: without a display the program ends with status 101 and says why,
# whatever arguments it is given.
set -u
program=$1
status=0
for args in "" "--help" "index.html --version -x"; do
  err=$(env -u DISPLAY -u WAYLAND_DISPLAY "$program" $args 2>&1 >/dev/null)
  code=$?
  case "$err" in
    "error while building Tracewren: "?*) ;;
    *) echo "FAIL [$args]: stderr was: $err"; status=1 ;;
  esac
  if [ "$code" != 101 ]; then echo "FAIL [$args]: exit status $code, expected 101"; status=1; fi
  if [ "$(printf '%s\n' "$err" | wc -l)" != 1 ]; then echo "FAIL [$args]: not one line: $err"; status=1; fi
done
exit $status
