#!/usr/bin/env bash
# Builds the probe's concurrency test with ThreadSanitizer in a build folder of its own and
# runs it here (inside the lab). Client runs use the program's own fork and exec, so no
# suppression is needed.
set -euo pipefail
out="$PATHLUME_BUILD/tsan"
cmake -S "$PATHLUME_SOURCE" -B "$out" -G Ninja -DPATHLUME_TSAN=ON -DPATHLUME_GUI=OFF >/dev/null
jobs=$(nproc); [ "$jobs" -le 4 ] || jobs=4
cmake --build "$out" -j"$jobs" --target probe_concurrency_test iperf3_link
# Address-space randomisation off: ThreadSanitizer needs its fixed memory layout.
TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1" \
  setarch "$(uname -m)" -R "$out/probe_concurrency_test"
