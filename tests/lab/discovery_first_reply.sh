#!/usr/bin/env bash
# Inside desk: a unit answers every query by broadcast and at once by unicast with another
# text. Ten scans in a row, each in a fresh process, for a limited and then a directed
# broadcast: the broadcast datagram arrives first, so it is the unit's reply every time,
# whatever the kernel stamps or does not stamp.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lab="$here/lab.sh"
call="$PATHLUME_BUILD/pathlume-call"
trap 'bash "$lab" unit >/dev/null' EXIT

fail=0
for broadcast in limited 10.231.7.255; do
  bash "$lab" unit --broadcast "$broadcast" --text 'bc-first\0VX-1' \
    --unicast-text 'uni-second\0VX-2' >/dev/null || exit 1
  for run in $(seq 10); do
    out=$("$call" scan '{"dwellMs":500,"sweepSubnets":false}' 2>/dev/null)
    python3 - "$broadcast #$run" "$out" <<'PY' || fail=1
import json, sys
name, out = sys.argv[1], sys.argv[2]
units = json.loads(out)["units"]
got = [(u["ip"], u["hostname"], u["model"]) for u in units]
if got != [("10.231.7.2", "bc-first", "VX-1")]:
    print(f"{name}: the roster holds {got}, not the broadcast reply alone", file=sys.stderr)
    sys.exit(1)
PY
  done
done
exit $fail
