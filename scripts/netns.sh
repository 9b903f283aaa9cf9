#!/usr/bin/env bash
# Two throw-away network namespaces for tests: a probe host and a cluster
# host on 10.250.0.1/24 and 10.250.0.2/24, joined by a veth pair, or with
# --delay through a vde hub and a wirefilter that delays both directions.
# Nothing is routed outside them.
#
#   netns.sh up ID [--delay]   makes probe-net-ID-p, probe-net-ID-c (and -s)
#   netns.sh down ID           ends every process in them and removes them
#   netns.sh sweep             downs the namespaces of IDs whose pid is gone
#   netns.sh delay ID MS       added round trip of the link, whole milliseconds
#   netns.sh block ID PORT drop|reject   probe side loses that cluster port
#   netns.sh heal ID           lifts every block
#
# An ID is the owner's pid, optionally followed by -N: sweep reads the pid.
# Needs root, iproute2, nftables, and for --delay vde_switch and wirefilter.
set -euo pipefail
umask 077

readonly PREFIX=probe-net-
readonly PROBE_ADDR=10.250.0.1
readonly CLUSTER_ADDR=10.250.0.2

die() {
  echo "netns.sh: $*" >&2
  exit 1
}

usage() {
  sed -n '2,13s/^# \{0,1\}//p' "$0" >&2
  exit 2
}

check_id() { [[ $1 =~ ^[0-9]+(-[0-9]+)?$ ]] || die "bad id: $1"; }

state_dir() { echo "/run/${PREFIX}$1"; }

in_ns() {  # ns command...
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
}

# Runs the command until it succeeds, at most `tenths` tenths of a second.
wait_for() {  # tenths command...
  local tenths=$1
  shift
  until "$@"; do
    ((tenths-- > 0)) || return 1
    sleep 0.1
  done
}

# Ends every process in the namespace: TERM, then KILL.
end_processes() {  # ns
  local pids tenths=0
  while :; do
    mapfile -t pids < <(ip netns pids "$1" 2>/dev/null)
    ((${#pids[@]})) || return 0
    if ((tenths < 20)); then
      kill -TERM "${pids[@]}" 2>/dev/null || true
      kill -CONT "${pids[@]}" 2>/dev/null || true
    else
      kill -KILL "${pids[@]}" 2>/dev/null || true
    fi
    ((tenths < 50)) || die "processes in $1 would not end: ${pids[*]}"
    sleep 0.1
    ((++tenths))
  done
}

cmd_down() {  # id
  local id=$1 ns
  for ns in "${PREFIX}$id-p" "${PREFIX}$id-c" "${PREFIX}$id-s"; do
    [[ -e /run/netns/$ns ]] || continue
    end_processes "$ns"
    ip netns del "$ns"
  done
  rm -rf -- "$(state_dir "$id")"
}

cmd_sweep() {
  local ns id pid
  while read -r ns _; do
    [[ $ns == "$PREFIX"* ]] || continue
    id=${ns#"$PREFIX"}
    id=${id%-?}
    pid=${id%%-*}
    [[ $id =~ ^[0-9]+(-[0-9]+)?$ ]] || continue
    [[ -d /proc/$pid ]] && continue
    cmd_down "$id"
  done < <(ip netns list)
}

host_ns() {  # ns addr
  ip netns add "$1"
  in_ns "$1" ip link set lo up
  in_ns "$1" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1
}

# The switch namespace: p0 and the hub's tap on one bridge, c0 and the
# wirefilter's tap on the other; the wirefilter joins the hub to its tap.
switch_ns() {  # id
  local id=$1 s="${PREFIX}$1-s" dir
  dir=$(state_dir "$id")
  ip netns add "$s"
  in_ns "$s" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1
  in_ns "$s" ip link set lo up
  local br
  for br in brp brc; do
    in_ns "$s" ip link add "$br" type bridge
    in_ns "$s" ip link set "$br" up
  done
  in_ns "$s" vde_switch --daemon --hub --tap tapa --sock "$dir/hub" \
    --pidfile "$dir/hub.pid" </dev/null >"$dir/hub.log" 2>&1
  wait_for 50 in_ns "$s" ip link show tapa >/dev/null 2>&1 || die "vde_switch made no tap"
  in_ns "$s" ip link set tapa master brp up
  start_wirefilter "$id" 0
}

# (Re)starts the wirefilter with a new delay; its tap goes back on brc.
# It delays by whole milliseconds only, so an odd round trip is split
# unevenly between the two directions.
start_wirefilter() {  # id ms
  local id=$1 ms=$2 s="${PREFIX}$1-s" dir pid comm
  dir=$(state_dir "$id")
  for pid in $(ip netns pids "$s"); do
    comm=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
    # wirefilter crashes on TERM; it holds nothing worth a clean end.
    [[ $comm == wirefilter || $comm == sleep ]] && kill -KILL "$pid" 2>/dev/null || true
  done
  wait_for 50 eval "! in_ns $s ip link show tapb >/dev/null 2>&1" || die "old tap stays"
  # wirefilter ends at the end of its standard input; a sleep holds it open.
  in_ns "$s" setsid -f sh -c "sleep infinity | exec wirefilter -v '$dir/hub:tap://tapb' -d LR$(((ms + 1) / 2)) -d RL$((ms / 2))" \
    </dev/null >"$dir/wirefilter.log" 2>&1
  wait_for 50 in_ns "$s" ip link show tapb >/dev/null 2>&1 || die "wirefilter made no tap"
  in_ns "$s" ip link set tapb master brc up
}

cmd_up() {  # id [--delay]
  local id=$1 delay=${2:-} p="${PREFIX}$1-p" c="${PREFIX}$1-c" s="${PREFIX}$1-s"
  [[ -z $delay || $delay == --delay ]] || usage
  [[ ! -e /run/netns/$p ]] || die "$p exists; run: $0 down $id"
  trap 'rc=$?; ((rc == 0)) || cmd_down "$id"; exit $rc' EXIT
  mkdir -p -m 700 -- "$(state_dir "$id")"
  host_ns "$p"
  host_ns "$c"
  if [[ -z $delay ]]; then
    ip -n "$p" link add v0 type veth peer name v1 netns "$c"
  else
    command -v vde_switch >/dev/null && command -v wirefilter >/dev/null ||
      die "vde_switch and wirefilter are needed for --delay"
    switch_ns "$id"
    ip -n "$p" link add v0 type veth peer name p0 netns "$s"
    ip -n "$c" link add v1 type veth peer name c0 netns "$s"
    in_ns "$s" ip link set p0 master brp up
    in_ns "$s" ip link set c0 master brc up
  fi
  in_ns "$p" ip addr add "$PROBE_ADDR/24" dev v0
  in_ns "$c" ip addr add "$CLUSTER_ADDR/24" dev v1
  in_ns "$p" ip link set v0 up
  in_ns "$c" ip link set v1 up
  in_ns "$p" nft add table inet probe_net
  trap - EXIT
}

cmd_block() {  # id port drop|reject
  local id=$1 port=$2 verdict=$3 p="${PREFIX}$1-p"
  [[ $port =~ ^[0-9]+$ && ($verdict == drop || $verdict == reject) ]] || usage
  local rules="add chain inet probe_net out { type filter hook output priority 0; };
    add chain inet probe_net in { type filter hook input priority 0; };"
  if [[ $verdict == drop ]]; then
    rules+="add rule inet probe_net out ip daddr $CLUSTER_ADDR tcp dport $port drop;
      add rule inet probe_net in ip saddr $CLUSTER_ADDR tcp sport $port drop"
  else
    # The reset comes in as if from the node: an input rule would drop it too.
    rules+="add rule inet probe_net out ip daddr $CLUSTER_ADDR tcp dport $port reject with tcp reset"
  fi
  in_ns "$p" nft "$rules"
}

cmd_heal() {  # id
  in_ns "${PREFIX}$1-p" nft "flush table inet probe_net"
}

main() {
  (($#)) || usage
  local command=$1
  shift
  ((EUID == 0)) || die "needs root"
  case $command in
    up) (($# == 1 || $# == 2)) || usage; check_id "$1"; cmd_up "$@" ;;
    down) (($# == 1)) || usage; check_id "$1"; cmd_down "$1" ;;
    sweep) (($# == 0)) || usage; cmd_sweep ;;
    delay) (($# == 2)) || usage; check_id "$1"
      [[ $2 =~ ^[0-9]{1,4}$ ]] || die "bad delay: $2"
      start_wirefilter "$1" "$2" ;;
    block) (($# == 3)) || usage; check_id "$1"; cmd_block "$@" ;;
    heal) (($# == 1)) || usage; check_id "$1"; cmd_heal "$1" ;;
    *) usage ;;
  esac
}

main "$@"
