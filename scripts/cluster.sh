#!/usr/bin/env bash
# A throw-away 6-node Redis Cluster (3 masters, 1 replica each) on 127.0.0.1
# (or the address of --bind), for tests and demos.
#
#   cluster.sh start [--base-port P] [--password-file F] [--dir D] [--bind A]
#   cluster.sh stop [--base-port P] [--dir D]
#   cluster.sh master-for-key KEY [--base-port P] [--password-file F] [--bind A]
#   cluster.sh failover PORT [--password-file F] [--bind A]
#   cluster.sh -h | --help
#
# Nodes listen on P..P+5 (default 21000) and their cluster buses on P+10000..
# P+10005; start keeps all of them below 32768, out of the kernel's ephemeral
# range. The other commands start nothing and only ask nodes P..P+5.
# The password (first line of F) goes only into mode-600 config files and to
# redis-cli through REDISCLI_AUTH; it never appears on a command line. Without
# --password-file, a REDISCLI_AUTH already set is passed on to redis-cli.
set -euo pipefail
umask 077

readonly NODES=6
readonly MARKER=.made-by-cluster-sh
readonly READY_SECONDS=60
readonly STOP_SECONDS=10

base_port=21000
password_file=""
dir=""
bind=127.0.0.1
operand=""

die() {
  echo "cluster.sh: $*" >&2
  exit 1
}

usage() {  # exit status
  local out=1
  (($1)) && out=2
  sed -n '2,16s/^# \{0,1\}//p' "$0" >&"$out"
  exit "$1"
}

parse_args() {
  while (($#)); do
    case $1 in
      --base-port) base_port=${2:?--base-port needs a value}; shift 2 ;;
      --password-file) password_file=${2:?--password-file needs a value}; shift 2 ;;
      --dir) dir=${2:?--dir needs a value}; shift 2 ;;
      -h | --help) usage 0 ;;
      --bind) bind=${2:?--bind needs a value}; shift 2 ;;
      -*) die "unknown option $1" ;;
      *) [[ -z $operand ]] || die "unexpected argument $1"; operand=$1; shift ;;
    esac
  done
  [[ $base_port =~ ^[0-9]{1,5}$ ]] && ((10#$base_port >= 1 && 10#$base_port + NODES - 1 <= 65535)) ||
    die "bad base port: $base_port"
  base_port=$((10#$base_port))
  [[ $bind =~ ^[0-9]{1,3}(\.[0-9]{1,3}){3}$ ]] || die "bad bind address: $bind"
  [[ -n $dir ]] || dir="${TMPDIR:-/tmp}/redis-cluster-$(id -u)-$base_port"
  if [[ -n $password_file ]]; then
    [[ -r $password_file ]] || die "cannot read $password_file"
    local password
    IFS= read -r password <"$password_file" || [[ -n $password ]] || die "empty password file"
    [[ -n $password ]] || die "empty password file"
    export REDISCLI_AUTH=$password
  fi
}

ports() { seq "$base_port" $((base_port + NODES - 1)); }

# redis-cli that cannot hang on a stopped node.
cli() {
  local port=$1
  shift
  timeout 3 redis-cli -h "$bind" -p "$port" "$@" 2>/dev/null
}

# A value for a Redis config file: quoted, with \ and " escaped.
config_quote() {
  local s=${1//\\/\\\\}
  s=${s//\"/\\\"}
  printf '"%s"' "$s"
}

write_config() {  # port
  local port=$1 node_dir="$dir/$1"
  mkdir -m 700 "$node_dir"
  {
    echo "port $port"
    echo "bind $bind"
    # Off loopback a node without a password would otherwise refuse clients.
    [[ $bind == 127.* ]] || echo "protected-mode no"
    echo "daemonize yes"
    echo "pidfile $(config_quote "$node_dir/redis.pid")"
    echo "logfile $(config_quote "$node_dir/redis.log")"
    echo "dir $(config_quote "$node_dir")"
    echo "cluster-enabled yes"
    echo "cluster-config-file nodes.conf"
    echo "cluster-node-timeout 2000"
    echo 'save ""'
    echo "appendonly no"
    if [[ -n $password_file ]]; then
      echo "requirepass $(config_quote "$REDISCLI_AUTH")"
      echo "masterauth $(config_quote "$REDISCLI_AUTH")"
    fi
  } >"$node_dir/redis.conf"
  chmod 600 "$node_dir/redis.conf"
}

# Whether pid is the redis-server of that port (pids get reused).
is_our_server() {  # pid port
  local cmdline
  # The redirection's own error (a node that just ended) goes quiet too.
  cmdline=$( { tr '\0' ' ' <"/proc/$1/cmdline"; } 2>/dev/null) || return 1
  [[ $cmdline == *redis-server* && $cmdline == *":$2"* ]]
}

node_pid() {  # port; prints the pid of a live node of ours
  local pidfile="$dir/$1/redis.pid" pid
  [[ -f $pidfile ]] || return 1
  pid=$(<"$pidfile")
  [[ $pid =~ ^[0-9]+$ ]] && is_our_server "$pid" "$1" && echo "$pid"
}

# Ends every node found under $dir (TERM, then KILL) and removes $dir.
stop_nodes() {
  [[ -e $dir ]] || return 0
  [[ -d $dir && ! -L $dir && -f $dir/$MARKER ]] || die "$dir was not made by this script; left alone"
  local node_dir port pid pids=() ports_of=()
  for node_dir in "$dir"/*/; do
    port=$(basename "$node_dir")
    [[ $port =~ ^[0-9]+$ ]] || continue
    if pid=$(node_pid "$port"); then
      kill -TERM "$pid" 2>/dev/null || true
      kill -CONT "$pid" 2>/dev/null || true  # a stopped node only acts on TERM once running
      pids+=("$pid")
      ports_of+=("$port")
    fi
  done
  local i tenths=0 alive
  while :; do
    alive=()
    for i in "${!pids[@]}"; do
      if is_our_server "${pids[i]}" "${ports_of[i]}"; then alive+=("${pids[i]}"); fi
    done
    ((${#alive[@]})) || break
    if ((tenths >= STOP_SECONDS * 10)); then kill -KILL "${alive[@]}" 2>/dev/null || true; fi
    ((tenths < (STOP_SECONDS + 5) * 10)) || die "processes would not end: ${alive[*]}"
    sleep 0.1
    ((++tenths))
  done
  rm -rf -- "$dir"
}

# Every node up, all slots served, each master with a replica in sync.
cluster_ready() {
  local port info repl
  for port in $(ports); do
    info=$(cli "$port" cluster info) || return 1
    [[ $info == *cluster_state:ok* && $info == *cluster_slots_assigned:16384* &&
       $info == *cluster_known_nodes:$NODES* ]] || return 1
    repl=$(cli "$port" info replication) || return 1
    [[ $repl == *role:master*connected_slaves:1* || $repl == *master_link_status:up* ]] ||
      return 1
  done
}

# Runs the command until it succeeds or `seconds` of wall time have passed.
wait_for() {  # seconds command...
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.1
  done
}

# A node is up once it wrote its pidfile (after binding its port) and answers.
node_up() {
  if grep -q 'aborting' "$dir/$1/redis.log" 2>/dev/null; then
    die "node $1 did not start: $(grep '#' "$dir/$1/redis.log" | tail -n 2)"
  fi
  node_pid "$1" >/dev/null && [[ $(cli "$1" ping) == PONG ]]
}

# On any exit before the cluster is ready: say why, undo, fail.
on_start_exit() {
  local rc=$?
  ((rc)) || return 0
  echo "cluster.sh: start failed; stopping what it started" >&2
  stop_nodes || true
  exit "$rc"
}

cmd_start() {
  # The highest bus port, P+5+10000, must stay below 32768.
  ((base_port >= 1024 && base_port + NODES - 1 + 10000 < 32768)) ||
    die "start needs a base port in 1024..$((32768 - 10000 - NODES))"
  command -v redis-server >/dev/null || die "redis-server not found"
  [[ -n $password_file ]] || unset REDISCLI_AUTH
  [[ ! -e $dir ]] || die "$dir exists; run: $0 stop --base-port $base_port --dir $dir"
  mkdir -m 700 -- "$dir"
  trap on_start_exit EXIT
  trap 'exit 130' INT TERM
  : >"$dir/$MARKER"
  local port addrs=()
  for port in $(ports); do
    write_config "$port"
    redis-server "$dir/$port/redis.conf" >/dev/null || die "redis-server on $port"
    addrs+=("$bind:$port")
  done
  for port in $(ports); do
    wait_for 10 node_up "$port" || die "node $port does not answer"
  done
  if ! timeout 60 redis-cli --cluster create "${addrs[@]}" --cluster-replicas 1 --cluster-yes \
    >"$dir/create.log" 2>&1; then
    die "cluster create: $(tail -n 3 "$dir/create.log")"
  fi
  wait_for "$READY_SECONDS" cluster_ready || die "not ready after ${READY_SECONDS}s"
  trap - EXIT INT TERM
  echo "base-port $base_port"
  echo "dir $dir"
}

# The CLUSTER NODES table from the first node that answers.
cluster_nodes() {
  local port out
  for port in "$@"; do
    out=$(cli "$port" cluster nodes) && [[ -n $out ]] && { echo "$out"; return 0; }
  done
  return 1
}

cmd_master_for_key() {
  [[ -n $operand ]] || usage 2
  local all slot="" table port
  mapfile -t all < <(ports)
  for port in "${all[@]}"; do
    slot=$(cli "$port" cluster keyslot "$operand") && break
  done
  [[ $slot =~ ^[0-9]+$ ]] || die "cluster keyslot: ${slot:-no node answers}"
  table=$(cluster_nodes "${all[@]}") || die "no node answers"
  # Fields: id addr flags master ping pong epoch link slot...; addr is ip:port@bus.
  port=$(awk -v slot="$slot" '
    $3 ~ /(^|,)master(,|$)/ && $3 !~ /(^|,)fail(,|$)/ {
      for (i = 9; i <= NF; i++) {
        if ($i ~ /^\[/) continue
        n = split($i, r, "-"); lo = r[1]; hi = (n == 2 ? r[2] : r[1])
        if (slot + 0 >= lo + 0 && slot + 0 <= hi + 0) {
          split($2, a, "@"); sub(/.*:/, "", a[1]); print a[1]; exit
        }
      }
    }' <<<"$table")
  [[ -n $port ]] || die "no master serves slot $slot"
  echo "$port"
}

# Whether every node that answers sees `new_id` as a master and `old_id` as a replica.
views_agree() {  # old_id new_id port...
  local old_id=$1 new_id=$2 port table
  shift 2
  for port in "$@"; do
    table=$(cli "$port" cluster nodes) || continue
    awk -v o="$old_id" -v n="$new_id" '
      $1 == o && $3 ~ /slave/ { old_ok = 1 }
      $1 == n && $3 ~ /master/ { new_ok = 1 }
      END { exit !(old_ok && new_ok) }' <<<"$table" || return 1
  done
}

# The port of every node in a CLUSTER NODES table.
ports_in() { awk '{ split($2, a, "@"); sub(/.*:/, "", a[1]); print a[1] }' <<<"$1"; }

# Waits until the whole cluster has seen the replica take over, so that
# master-for-key agrees at once, and prints the replica's port.
cmd_failover() {
  [[ $operand =~ ^[0-9]+$ ]] || usage 2
  local table master_id replica="" replica_id="" all
  table=$(cluster_nodes "$operand") || die "node $operand does not answer"
  master_id=$(awk -v p="$operand" '$2 ~ ":" p "@" { print $1 }' <<<"$table")
  [[ -n $master_id ]] || die "node $operand not found"
  read -r replica_id replica < <(awk -v m="$master_id" '$4 == m && $3 !~ /fail/ {
      split($2, a, "@"); sub(/.*:/, "", a[1]); print $1, a[1]; exit }' <<<"$table") || true
  [[ -n $replica ]] || die "node $operand has no healthy replica"
  [[ $(cli "$replica" cluster failover) == OK ]] || die "CLUSTER FAILOVER refused by $replica"
  mapfile -t all < <(ports_in "$table")
  wait_for 30 views_agree "$master_id" "$replica_id" "${all[@]}" ||
    die "the cluster did not see $replica take over"
  echo "$replica"
}

main() {
  (($#)) || usage 2
  local command=$1
  shift
  case $command in -h | --help) usage 0 ;; esac
  parse_args "$@"
  case $command in
    start) [[ -z $operand ]] || usage 2; cmd_start ;;
    stop) [[ -z $operand ]] || usage 2; stop_nodes ;;
    master-for-key) cmd_master_for_key ;;
    failover) cmd_failover ;;
    *) usage 2 ;;
  esac
}

main "$@"
