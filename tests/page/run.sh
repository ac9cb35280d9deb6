#!/bin/bash
# run.sh CSP_TOOL TEST.mjs: one file of page tests in Node with Debian's Chromium, inside a
# network namespace of its own that has nothing but loopback.
set -euo pipefail
csp=$("$1")
export PATHLUME_CSP="$csp"
exec unshare --net bash -c 'ip link set lo up && exec node --test --test-reporter=spec "$0"' "$2"
