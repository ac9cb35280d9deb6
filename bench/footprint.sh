#!/usr/bin/env bash
# footprint.sh BUILD_DIR [footprint.py options]: the program's CPU and memory in the lab,
# under a private Xvfb. The lab must be up (tests/lab/lab.sh up), and the run holds it:
#   flock /tmp/pathlume-lab.lock bash bench/footprint.sh build
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: footprint.sh BUILD_DIR [options]}" && pwd)
shift
exec ip netns exec desk "$here/../tests/shell/with_xvfb.sh" /usr/bin/python3 -u "$here/footprint.py" \
  --build "$build" "$@"
