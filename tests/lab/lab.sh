#!/usr/bin/env bash
# The network lab: namespaces "desk" (this computer) and "nas" (the unit), joined by a veth
# pair. Every address lives inside the namespaces; nothing is added to the machine's own.
#   lab.sh up     build the lab (tears down a half-built one first)
#   lab.sh down   remove the lab's namespaces and end the processes it started
# Idempotent. Addresses: desk lan0 10.231.7.1/24, nas eth0 10.231.7.2/24; iperf3 -s in nas,
# a fake unit answering discovery on UDP 8097 and a fake web application on TCP 58090.
#
# Further commands for the discovery tests (each leaves the lab otherwise as it was):
#   lab.sh unit [--ns NS] [fake_unit.py options]     restart the fake unit of NS (default nas)
#   lab.sh webapp [--ns NS] [fake_webapp.py options] restart the fake web application of NS
#   lab.sh extra up|down   a second unit namespace nas2 on a second desk link lan1:
#                          desk 10.231.8.1/25, 10.231.9.1/30, 10.231.10.0/31;
#                          nas2 10.231.8.2/25 (unit answering by broadcast, web page without
#                          a marker word), 10.231.8.3 (iperf3 only), 10.231.9.2/30, 10.231.10.1/31
#   lab.sh wide up|down    desk lan1 10.231.12.1/22, nas2 10.231.12.2/22 (needs extra)
set -euo pipefail

STATE=/run/pathlume-lab
DESK=desk
NAS=nas
DESK_IF=lan0
NAS_IF=eth0
DESK_IP=10.231.7.1
NAS_IP=10.231.7.2
PREFIX=24
NAS2=nas2
DESK_IF2=lan1
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3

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
  for ns in "$DESK" "$NAS" "$NAS2"; do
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
  start_in "$NAS" "unit-$NAS" "$PY" "$HERE/fake_unit.py"
  start_in "$NAS" "webapp-$NAS" "$PY" "$HERE/fake_webapp.py"
}

# Ends the process of one pid file and waits until it is gone (or only a zombie).
stop_pid() {
  local f="$STATE/$1.pid" pid
  [ -f "$f" ] || return 0
  pid=$(cat "$f" 2>/dev/null || true)
  rm -f "$f"
  [ -n "$pid" ] || return 0
  kill -KILL "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    [ -e "/proc/$pid" ] || return 0
    [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" = Z ] && return 0
    sleep 0.02
  done
}

# start_in NS NAME COMMAND...: a lab daemon that writes its pid file once it listens.
start_in() {
  local ns=$1 name=$2
  shift 2
  local pidfile="$STATE/$name.pid"
  stop_pid "$name"
  setsid ip netns exec "$ns" "$@" --pidfile "$pidfile" </dev/null >>"$STATE/$name.log" 2>&1 &
  for _ in $(seq 200); do
    [ -s "$pidfile" ] && return 0
    sleep 0.025
  done
  echo "lab.sh: $name did not start" >&2
  cat "$STATE/$name.log" >&2 || true
  return 1
}

have_ns() { ip netns list | awk '{print $1}' | grep -qx "$1"; }

restart() {
  local kind=$1 script=$2
  shift 2
  local ns=$NAS
  if [ "${1:-}" = --ns ]; then ns=$2; shift 2; fi
  have_ns "$ns" || { echo "lab.sh: no namespace $ns" >&2; exit 1; }
  start_in "$ns" "$kind-$ns" "$PY" "$HERE/$script" "$@"
}

extra_down() {
  for name in "unit-$NAS2" "webapp-$NAS2" "iperf3-$NAS2"; do stop_pid "$name"; done
  if have_ns "$NAS2"; then
    for pid in $(ip netns pids "$NAS2" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    # Deleting the namespace deletes its veth end, and with it lan1 in desk.
    ip netns del "$NAS2"
  fi
  if ip -n "$DESK" link show "$DESK_IF2" >/dev/null 2>&1; then
    ip -n "$DESK" link del "$DESK_IF2" 2>/dev/null || true
  fi
}

extra_up() {
  have_ns "$DESK" || { echo "lab.sh: the lab is not up" >&2; exit 1; }
  extra_down
  mkdir -p "$STATE"
  ip netns add "$NAS2"
  ip -n "$NAS2" link set lo up
  ip -n "$DESK" link add "$DESK_IF2" type veth peer name eth0 netns "$NAS2"
  ip -n "$DESK" addr add 10.231.8.1/25 dev "$DESK_IF2"
  ip -n "$DESK" addr add 10.231.9.1/30 dev "$DESK_IF2"
  ip -n "$DESK" addr add 10.231.10.0/31 dev "$DESK_IF2"
  ip -n "$NAS2" addr add 10.231.8.2/25 dev eth0
  ip -n "$NAS2" addr add 10.231.8.3/25 dev eth0
  ip -n "$NAS2" addr add 10.231.9.2/30 dev eth0
  ip -n "$NAS2" addr add 10.231.10.1/31 dev eth0
  ip -n "$DESK" link set "$DESK_IF2" up
  ip -n "$NAS2" link set eth0 up
  ip netns exec "$NAS2" iperf3 -s -B 10.231.8.3 -p 5201 -D -I "$STATE/iperf3-$NAS2.pid"
  start_in "$NAS2" "unit-$NAS2" "$PY" "$HERE/fake_unit.py" --broadcast limited \
    --text 'lab-nas2\0VX-2100'
  start_in "$NAS2" "webapp-$NAS2" "$PY" "$HERE/fake_webapp.py" --title 'Router admin'
  for _ in $(seq 50); do
    ip netns exec "$DESK" bash -c "exec 3<>/dev/tcp/10.231.8.3/5201" 2>/dev/null && break
    sleep 0.1
  done
}

wide() {
  case "${1:-}" in
    up)
      have_ns "$NAS2" || { echo "lab.sh: run lab.sh extra up first" >&2; exit 1; }
      ip -n "$DESK" addr replace 10.231.12.1/22 dev "$DESK_IF2"
      ip -n "$NAS2" addr replace 10.231.12.2/22 dev eth0 ;;
    down)
      ip -n "$DESK" addr del 10.231.12.1/22 dev "$DESK_IF2" 2>/dev/null || true
      ip -n "$NAS2" addr del 10.231.12.2/22 dev eth0 2>/dev/null || true ;;
    *) echo "usage: lab.sh wide up|down" >&2; exit 64 ;;
  esac
}

# lab.sh shape CASE      shapes the desk-nas link (each CASE replaces the last one):
#                        none       no shaping
#                        clean      200 Mbit/s each way
#                        nas-slow   NAS -> desk 40 Mbit/s, desk -> NAS 200 Mbit/s
#                        desk-slow  desk -> NAS 40 Mbit/s, NAS -> desk 200 Mbit/s
#                        loss-in    200 Mbit/s each way, 10 % loss into desk
#                        loss-both  200 Mbit/s each way, 2 % loss into each side
#                        rate N     N Mbit/s each way
#                        A rate is tbf on the sender's egress with a deep queue (TCP slows
#                        without loss); loss drops large packets on the receiver's input,
#                        sparing SYNs, ACKs and iperf3's small UDP hand-shake.
# lab.sh listen2 up|down a second iperf3 listener in nas on port 5202

# rate NS IF MBIT: tbf on the egress of IF in NS; 0 removes it.
shape_rate() {
  local ns=$1 dev=$2 mbit=$3
  ip netns exec "$ns" tc qdisc del dev "$dev" root 2>/dev/null || true
  [ "$mbit" -gt 0 ] || return 0
  ip netns exec "$ns" tc qdisc add dev "$dev" root tbf rate "${mbit}mbit" burst 32kb limit 4mb
}

# loss NS PERCENT: drops that share of the large packets arriving in NS; 0 removes it.
shape_loss() {
  local ns=$1 percent=$2
  ip netns exec "$ns" nft delete table inet pathlume_shape 2>/dev/null || true
  [ "$percent" -gt 0 ] || return 0
  ip netns exec "$ns" nft -f - <<EOF
table inet pathlume_shape {
  chain input {
    type filter hook input priority 0; policy accept;
    meta length > 1000 numgen random mod 100 < $percent drop
  }
}
EOF
}

# shape CASE: desk's egress is this computer -> NAS, nas's egress is NAS -> this computer.
shape() {
  if ! { have_ns "$DESK" && have_ns "$NAS"; }; then
    # Nothing is shaped in a lab that is not up.
    [ "${1:-}" = none ] && return 0
    echo "lab.sh: the lab is not up" >&2
    exit 1
  fi
  local up=0 down=0 loss_in=0 loss_out=0
  case "${1:-}" in
    none) ;;
    clean) up=200 down=200 ;;
    nas-slow) up=200 down=40 ;;
    desk-slow) up=40 down=200 ;;
    loss-in) up=200 down=200 loss_in=10 ;;
    loss-both) up=200 down=200 loss_in=2 loss_out=2 ;;
    rate)
      [[ "${2:-}" =~ ^[1-9][0-9]*$ ]] || { echo "usage: lab.sh shape rate MBIT" >&2; exit 64; }
      up=$2 down=$2 ;;
    *) echo "usage: lab.sh shape none|clean|nas-slow|desk-slow|loss-in|loss-both|rate MBIT" >&2
       exit 64 ;;
  esac
  shape_rate "$DESK" "$DESK_IF" "$up"
  shape_rate "$NAS" "$NAS_IF" "$down"
  shape_loss "$DESK" "$loss_in"
  shape_loss "$NAS" "$loss_out"
}

listen2() {
  case "${1:-}" in
    up)
      have_ns "$NAS" || { echo "lab.sh: the lab is not up" >&2; exit 1; }
      stop_pid "iperf3-$NAS-5202"
      ip netns exec "$NAS" iperf3 -s -p 5202 -D -I "$STATE/iperf3-$NAS-5202.pid"
      for _ in $(seq 50); do
        ip netns exec "$DESK" bash -c "exec 3<>/dev/tcp/$NAS_IP/5202" 2>/dev/null && break
        sleep 0.1
      done ;;
    down) stop_pid "iperf3-$NAS-5202" ;;
    *) echo "usage: lab.sh listen2 up|down" >&2; exit 64 ;;
  esac
}

case "${1:-}" in
  up) trap 'down' ERR; up ;;
  down) down ;;
  unit) shift; restart unit fake_unit.py "$@" ;;
  webapp) shift; restart webapp fake_webapp.py "$@" ;;
  extra)
    case "${2:-}" in
      up) trap 'extra_down' ERR; extra_up ;;
      down) extra_down ;;
      *) echo "usage: lab.sh extra up|down" >&2; exit 64 ;;
    esac ;;
  wide) wide "${2:-}" ;;
  shape) shift; shape "$@" ;;
  listen2) listen2 "${2:-}" ;;
  *) echo "usage: lab.sh up|down|unit|webapp|extra|wide" >&2; exit 64 ;;
esac
