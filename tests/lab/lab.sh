#!/usr/bin/env bash
# The network lab: namespaces "desk" (this computer) and "nas" (the unit), joined by a veth
# pair. Every address lives inside the namespaces; nothing is added to the machine's own.
#   lab.sh up     build the lab (tears down a half-built one first)
#   lab.sh down   remove the lab's namespaces and end the processes it started
# Idempotent. Addresses: desk lan0 10.231.7.1/24, nas eth0 10.231.7.2/24; iperf3 -s in nas.
set -euo pipefail

STATE=/run/pathlume-lab
DESK=desk
NAS=nas
DESK_IF=lan0
NAS_IF=eth0
DESK_IP=10.231.7.1
NAS_IP=10.231.7.2
PREFIX=24

kill_pidfiles() {
  [ -d "$STATE" ] || return 0
  for f in "$STATE"/*.pid; do
    [ -e "$f" ] || continue
    pid=$(cat "$f" 2>/dev/null || true)
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
    rm -f "$f"
  done
}

down() {
  kill_pidfiles
  for ns in "$DESK" "$NAS"; do
    if ip netns list | awk '{print $1}' | grep -qx "$ns"; then
      # Whatever still runs inside the lab's namespaces was started for the lab.
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
      ip netns del "$ns"
    fi
  done
  rm -rf "/etc/netns/$DESK" "$STATE"
}

up() {
  down
  mkdir -p "$STATE"
  ip netns add "$DESK"
  ip netns add "$NAS"
  ip -n "$DESK" link set lo up
  ip -n "$NAS" link set lo up
  # Both ends are created inside the namespaces, so a failed run leaves nothing behind
  # in the machine's own namespace.
  ip -n "$DESK" link add "$DESK_IF" type veth peer name "$NAS_IF" netns "$NAS"
  ip -n "$DESK" addr add "$DESK_IP/$PREFIX" dev "$DESK_IF"
  ip -n "$NAS" addr add "$NAS_IP/$PREFIX" dev "$NAS_IF"
  ip -n "$DESK" link set "$DESK_IF" up
  ip -n "$NAS" link set "$NAS_IF" up

  # No name look-up leaves the lab.
  mkdir -p "/etc/netns/$DESK"
  printf 'hosts: files\n' > "/etc/netns/$DESK/nsswitch.conf"
  printf '127.0.0.1 localhost\n%s nas.lab\n' "$NAS_IP" > "/etc/netns/$DESK/hosts"
  printf 'nameserver 127.0.0.1\n' > "/etc/netns/$DESK/resolv.conf"

  ip netns exec "$NAS" iperf3 -s -p 5201 -D -I "$STATE/iperf3-nas.pid"
  for _ in $(seq 50); do
    ip netns exec "$DESK" bash -c "exec 3<>/dev/tcp/$NAS_IP/5201" 2>/dev/null && break
    sleep 0.1
  done
}

case "${1:-}" in
  up) trap 'down' ERR; up ;;
  down) down ;;
  *) echo "usage: lab.sh up|down" >&2; exit 64 ;;
esac
