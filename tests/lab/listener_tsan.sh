#!/usr/bin/env bash
# Builds the listener's concurrency test with ThreadSanitizer in a build folder of its own
# and runs it here (inside the lab).
set -euo pipefail
out="$PATHLUME_BUILD/tsan"
cmake -S "$PATHLUME_SOURCE" -B "$out" -G Ninja -DPATHLUME_TSAN=ON -DPATHLUME_GUI=OFF >/dev/null
cmake --build "$out" -j"$(nproc)" --target listener_concurrency_test iperf3_link
# Address-space randomisation off: ThreadSanitizer needs its fixed memory layout.
TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1" \
  setarch "$(uname -m)" -R "$out/listener_concurrency_test"
