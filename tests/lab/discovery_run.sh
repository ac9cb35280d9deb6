#!/usr/bin/env bash
# discovery_run.sh base|extra BINARY: runs a discovery lab test binary inside desk, and
# afterwards restores the lab as `lab.sh up` left it, so the other lab tests see one link
# and the default fake unit and web page.
set -uo pipefail
LAB="$(dirname "$0")/lab.sh"
mode=$1
shift
if [ "$mode" = extra ]; then bash "$LAB" extra up || exit 1; fi
"$@"
rc=$?
[ "$mode" = extra ] && bash "$LAB" extra down
bash "$LAB" unit >/dev/null && bash "$LAB" webapp >/dev/null || rc=1
exit $rc
