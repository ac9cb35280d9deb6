#!/usr/bin/env bash
# Inside desk: this computer holds a second address on lan0 (lab.sh second), and an iperf3
# listener answers on both of its addresses. The scan lists the unit only, never this
# computer, and each link's progress counts the 252 addresses it actually swept.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lab="$here/lab.sh"
call="$PATHLUME_BUILD/pathlume-call"
pidfile=/run/pathlume-lab/iperf3-desk-own.pid
cleanup() {
  [ -s "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null
  rm -f "$pidfile"
  bash "$lab" second down
}
trap cleanup EXIT

bash "$lab" second up || exit 1
iperf3 -s -p 5201 -D -I "$pidfile" || exit 1
for address in 10.231.7.1 10.231.7.3; do
  ok=0
  for _ in $(seq 50); do
    bash -c "exec 3<>/dev/tcp/$address/5201" 2>/dev/null && { ok=1; break; }
    sleep 0.1
  done
  [ $ok = 1 ] || { echo "no listener answers on $address:5201" >&2; exit 1; }
done

events=$(mktemp)
out=$("$call" scan '{"dwellMs":500}' 2>"$events")
python3 - "$out" "$events" <<'PY'
import json, sys
out, events = sys.argv[1], sys.argv[2]
fail = False
def check(ok, text):
    global fail
    if not ok:
        print(text, file=sys.stderr)
        fail = True
result = json.loads(out)
links = [(i["alias"], i["ipv4"]) for i in result["interfaces"]]
check(links == [("lan0", "10.231.7.1"), ("lan0", "10.231.7.3")], f"links: {links}")
units = [(u["ip"], u["source"], u["via"]) for u in result["units"]]
check(units == [("10.231.7.2", "vexa+iperf3", ["10.231.7.1", "10.231.7.3"])], f"units: {units}")
steps = []
for line in open(events):
    if line.startswith("event scan-step "):
        steps.append(json.loads(line[len("event scan-step "):]))
want = ["Asking each adapter for Vexa units"]
for own in ("10.231.7.1", "10.231.7.3"):
    label = f"Looking for iperf3 on lan0 ({own})"
    want += [label] + [f"{label}: {k} of 252" for k in (64, 128, 192)]
want += ["Identifying instances"]
check(steps == want, f"steps: {steps}")
sys.exit(1 if fail else 0)
PY
rc=$?
rm -f "$events"
exit $rc
