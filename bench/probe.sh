#!/usr/bin/env bash
# Runs the probe benchmark inside the lab for links shaped to 100, 200 and 500 Mbit/s each
# way: BUILD_DIR [SECONDS]. The lab itself must be up (tests/lab/lab.sh up); the shaping is
# taken away again on the way out.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: probe.sh BUILD_DIR [SECONDS]}
seconds=${2:-2}
lab="$here/../tests/lab/lab.sh"
trap 'bash "$lab" shape none' EXIT
for rate in 100 200 500; do
  bash "$lab" shape rate "$rate"
  ip netns exec desk "$build/bench_probe" "$rate" "$seconds"
done
