#!/usr/bin/env bash
# Runs the discovery benchmarks inside the lab: BUILD_DIR [scan|sweep|all] [ROUNDS].
# Brings the extra link and the /22 up for the run and takes them down again; the lab
# itself must be up (tests/lab/lab.sh up).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: discovery.sh BUILD_DIR [scan|sweep|all] [ROUNDS]}
shift
lab="$here/../tests/lab/lab.sh"
bash "$lab" extra up
trap 'bash "$lab" wide down; bash "$lab" extra down' EXIT
bash "$lab" wide up
ip netns exec desk "$build/bench_discovery" "$@"
