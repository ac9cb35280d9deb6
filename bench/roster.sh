#!/usr/bin/env bash
# roster.sh BUILD_DIR [roster.py options]: the page with thousands of units in the real
# window, in the lab under a private Xvfb. The lab must be up (tests/lab/lab.sh up, as
# root); from the repository's folder:
#   sudo bash -c 'tests/lab/lab.sh up && bash bench/roster.sh build; tests/lab/lab.sh down'
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: roster.sh BUILD_DIR [options]}" && pwd)
shift
exec ip netns exec desk "$here/../tests/shell/with_xvfb.sh" /usr/bin/python3 -u "$here/roster.py" \
  --build "$build" "$@"
