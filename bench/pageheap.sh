#!/usr/bin/env bash
# pageheap.sh BUILD_DIR [PASSES] [EVERY]: bench/pageheap.mjs without a network of its own.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: pageheap.sh BUILD_DIR [PASSES] [EVERY]}" && pwd)
shift
PATHLUME_CSP=$("$build/page_csp")
export PATHLUME_CSP
exec unshare --net bash -c 'ip link set lo up && exec node "$0" "$@"' "$here/pageheap.mjs" "$@"
