#!/usr/bin/env bash
# The probe's main job.
#
#   demo.sh
#       Starts a throw-away 6-node cluster on 127.0.0.1 (installing
#       redis-server if missing, building the probe if needed), runs the probe
#       against it, kills the master that serves the probe's key PLW with
#       SIGKILL midway so that its replica takes over, prints a timeline of the
#       failover, and stops the cluster at the end (also on Ctrl-C, or when its
#       output is closed). One demo runs at a time on a set of ports.
#   demo.sh HOST[:PORT] [probe options...]
#       Checks that the node answers PING, then runs the probe against it
#       (port 6379 unless given; IPv6: ::1 or [::1]:7000). Further options go
#       to the probe, e.g. -m 100000. The password is taken from REDISCLI_AUTH;
#       a -a PASSWORD given here is moved there before anything else runs.
#   demo.sh -h | --help
#       This text.
#
# Environment (the defaults make the job above):
#   DEMO_BASE_PORT   first node port of the local cluster (22100; nodes
#                    P..P+5, cluster buses P+10000..P+10005)
#   DEMO_SECONDS     how long the probe's writes would take without the kill (20)
#   DEMO_KILL_AFTER  seconds from the probe's start to the kill (8)
#   DEMO_PROBE       a built probe to use instead of building build-demo/probe
set -euo pipefail

say() { echo "demo: $*" >&2 2>/dev/null || true; }
die() {
  say "$*"
  exit 1
}
usage() {  # exit status
  local out=1
  (($1)) && out=2
  sed -n '2,24s/^# \{0,1\}//p' "${BASH_SOURCE[0]}" >&"$out" 2>/dev/null || true
  exit "$1"
}

# The password leaves this process's arguments (ps shows them) at once: the
# script starts again with it in REDISCLI_AUTH. Scans the probe's options as
# the probe does, up to their end.
if (($#)) && [[ $1 != -* ]]; then
  args=("$1")
  found=0
  set -- "${@:2}"
  while (($#)); do
    arg=$1
    shift
    case $arg in
      -- | - | '' | [!-]*) args+=("$arg" "$@"); break ;;
      --password=* | --a=*) REDISCLI_AUTH=${arg#*=} found=1 ;;
      --password | --a) REDISCLI_AUTH=${1-} found=1; shift $(($# > 0)) ;;
      --*=*) args+=("$arg") ;;
      --host | --port | --message-count | --min-backoff | --max-backoff | --[spmix])
        args+=("$arg" "${@:1:1}"); shift $(($# > 0)) ;;
      --*) args+=("$arg") ;;
      *)
        group=${arg#-} kept=-
        while [[ -n $group ]]; do
          letter=${group:0:1} group=${group:1}
          case $letter in
            a)
              if [[ -n $group ]]; then REDISCLI_AUTH=$group; else REDISCLI_AUTH=${1-}; shift $(($# > 0)); fi
              found=1 group="" ;;
            [spmix])
              kept+=$letter$group
              if [[ -z $group ]]; then
                args+=("$kept" "${@:1:1}")
                shift $(($# > 0))
                kept=-
              fi
              group="" ;;
            *) kept+=$letter ;;
          esac
        done
        [[ $kept == - ]] || args+=("$kept") ;;
    esac
  done
  if ((found)); then
    export REDISCLI_AUTH
    exec bash "${BASH_SOURCE[0]}" "${args[@]}"
  fi
  set -- "${args[@]}"
fi

cd "$(dirname "${BASH_SOURCE[0]}")/.."

readonly BASE_PORT=${DEMO_BASE_PORT:-22100}
readonly RUN_SECONDS=${DEMO_SECONDS:-20}
readonly KILL_AFTER=${DEMO_KILL_AFTER:-8}
readonly BUILD=build-demo
readonly PING_SECONDS=5

install_missing() {  # package...
  local p missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  say "installing: ${missing[*]}"
  local sudo=""
  ((EUID == 0)) || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
}

# Sets `probe`: DEMO_PROBE, or the probe built with neither tests nor
# benchmarks in a directory of its own.
find_probe() {
  if [[ -n ${DEMO_PROBE:-} ]]; then
    [[ -x $DEMO_PROBE ]] || die "DEMO_PROBE=$DEMO_PROBE is not an executable"
    probe=$DEMO_PROBE
    return
  fi
  if ! command -v cmake >/dev/null || ! command -v ninja >/dev/null || ! command -v g++ >/dev/null ||
    [[ ! -e /usr/include/utf8proc.h ]]; then
    install_missing cmake ninja-build g++ libutf8proc-dev
  fi
  if [[ ! -f $BUILD/CMakeCache.txt ]]; then
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DPROBE_TESTS=OFF -DPROBE_BENCH=OFF >/dev/null
  fi
  cmake --build "$BUILD" --target probe -j 4 >/dev/null
  probe=$BUILD/probe
}

need_redis_cli() {
  command -v redis-cli >/dev/null || install_missing redis-tools
}

# Milliseconds on the kernel's boot-time clock, which wall-clock changes do not
# move, in the 10 ms steps of /proc/uptime; in REPLY, without a fork.
now_ms() {
  local up rest
  read -r up rest </proc/uptime
  REPLY=$((10#${up/./} * 10))
}

# ---- Against the user's own node: the probe alone, its exit status the script's.

is_ipv6() {
  local a=${1%%\%*}
  [[ $a == *:*:* && $a =~ ^[0-9A-Fa-f:.]+$ && $a != *:::* && $a != *::*::* ]] || return 1
  [[ $a != :* || $a == ::* ]] && [[ $a != *: || $a == *:: ]] || return 1
  # An IPv4 tail only after the last colon; at most 4 hex digits a group.
  [[ ${a%:*} != *.* && ! $a =~ [0-9A-Fa-f]{5} ]] || return 1
  [[ $1 != *%* || ${1#*%} =~ ^[A-Za-z0-9._-]+$ ]]
}

# Sets host (bare, as redis-cli takes it) and port, or ends the script.
parse_address() {
  local a=$1 given=""
  host=""
  if [[ $a =~ ^\[([^]]+)\](:([0-9]+))?$ ]]; then
    given=${BASH_REMATCH[3]} host=${BASH_REMATCH[1]}
    is_ipv6 "$host" || host=""
  elif is_ipv6 "$a"; then
    host=$a
  elif [[ $a =~ ^([A-Za-z0-9_]([A-Za-z0-9._-]*[A-Za-z0-9_])?)(:([0-9]+))?$ ]]; then
    host=${BASH_REMATCH[1]} given=${BASH_REMATCH[4]}
  fi
  if [[ -z $host ]]; then
    say "bad address: $a (give HOST, HOST:PORT, an IPv6 address, or [IPV6]:PORT)"
    exit 2
  fi
  port=${given:-6379}
  ((${#port} <= 5 && 10#$port >= 1 && 10#$port <= 65535)) || {
    say "bad port in $a: $port"
    exit 2
  }
  port=$((10#$port))
}

# One PING, the password (if any) going to redis-cli in REDISCLI_AUTH.
check_node() {  # address as shown
  local shown=$1 reply rc=0
  reply=$(timeout "$PING_SECONDS" redis-cli -h "$host" -p "$port" ping 2>&1) || rc=$?
  ((rc != 124)) || die "$shown did not answer PING within $PING_SECONDS s"
  case $reply in
    PONG) return 0 ;;
    *"AUTH failed"*) die "$shown refuses the password: ${reply%%$'\n'*}" ;;
    NOAUTH*) die "$shown needs a password: set REDISCLI_AUTH or give -a PASSWORD" ;;
    "Could not connect"*) die "$shown does not answer: $reply" ;;
    *) die "$shown answers PING with: ${reply:-nothing}" ;;
  esac
}

run_against() {  # address, probe options...
  local host port shown password=${REDISCLI_AUTH:-}
  parse_address "$1"
  shift
  shown="$host:$port"
  [[ $host != *:* ]] || shown="[$host]:$port"
  need_redis_cli
  if [[ -n $password ]]; then export REDISCLI_AUTH=$password; else unset REDISCLI_AUTH; fi
  check_node "$shown"
  unset REDISCLI_AUTH
  find_probe
  [[ $host != *:* ]] || host="[$host]"
  if [[ -n $password ]]; then
    exec "$probe" -s "$host" -p "$port" -a "$password" "$@"
  fi
  exec "$probe" -s "$host" -p "$port" "$@"
}

case ${1-} in
  -h | --help) usage 0 ;;
  -*) usage 2 ;;
  ?*) run_against "$@" ;;
esac

# ---- The local cluster.

probe_pid=""
cluster_up=0
work=""

# The nodes must not inherit the lock, or a node left behind would hold it.
cluster() {  # cluster.sh's command and arguments
  bash scripts/cluster.sh "$@" --base-port "$BASE_PORT" {lock_fd}<&-
}

cleanup() {
  local rc=$?
  # From here on a closed output must not cut the clean-up short.
  trap '' PIPE
  trap - EXIT INT TERM HUP
  if [[ -n $probe_pid ]] && kill -0 "$probe_pid" 2>/dev/null; then
    kill -TERM "$probe_pid" 2>/dev/null || true
    wait "$probe_pid" 2>/dev/null || true
  fi
  local stopped=1
  if ((cluster_up)); then cluster stop >/dev/null 2>&1 || stopped=0; fi
  [[ -z $work ]] || rm -rf -- "$work"
  if ((cluster_up)); then
    if ((stopped)); then say "stopped the cluster"; else say "could not stop the cluster; run: bash scripts/cluster.sh stop --base-port $BASE_PORT"; fi
  fi
  exit "$rc"
}

ports_text="127.0.0.1:$BASE_PORT-$((BASE_PORT + 5))"
[[ $BASE_PORT =~ ^[0-9]+$ && $RUN_SECONDS =~ ^[0-9]+$ && $KILL_AFTER =~ ^[0-9]+(\.[0-9]+)?$ ]] ||
  die "DEMO_BASE_PORT and DEMO_SECONDS take whole numbers, DEMO_KILL_AFTER seconds"
((RUN_SECONDS > 0)) || die "DEMO_SECONDS must be above 0"

command -v redis-server >/dev/null && command -v redis-cli >/dev/null ||
  install_missing redis-server redis-tools
find_probe
unset REDISCLI_AUTH

# One demo at a time on these ports: a second one would stop the first one's
# cluster and start its own on the same ports. Read access is enough for a
# lock, so one user's file serves another's demo too.
lock_file="${TMPDIR:-/tmp}/probe-demo-$BASE_PORT.lock"
[[ -e $lock_file ]] || : >>"$lock_file" 2>/dev/null || true
exec {lock_fd}<"$lock_file" || die "cannot open $lock_file"
flock -n "$lock_fd" ||
  die "another demo is running on $ports_text (it holds $lock_file); wait for it to end"

trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
trap 'exit 141' PIPE
# What an interrupted earlier run may have left (only a directory it marked).
cluster stop >/dev/null || die "could not stop an earlier demo's cluster"
for port in $(seq "$BASE_PORT" $((BASE_PORT + 5))); do
  if timeout 2 redis-cli -h 127.0.0.1 -p "$port" ping >/dev/null 2>&1; then
    die "something already answers on 127.0.0.1:$port; set DEMO_BASE_PORT to use other ports"
  fi
done

say "starting a 6-node cluster on $ports_text"
cluster_up=1
dir=$(cluster start | awk '$1 == "dir" { print $2 }')
work=$(mktemp -d "${TMPDIR:-/tmp}/probe-demo-XXXXXX")

# How many writes fill about RUN_SECONDS on this machine: time a short run.
now_ms
start_ms=$REPLY
"$probe" -s 127.0.0.1 -p "$BASE_PORT" -m 5000 >/dev/null 2>&1
now_ms
took_ms=$((REPLY - start_ms))
count=$((5000 * RUN_SECONDS * 1000 / (took_ms > 0 ? took_ms : 1)))

master=$(cluster master-for-key PLW)
nodes=$(redis-cli -h 127.0.0.1 -p "$master" cluster nodes)
master_id=$(awk '$3 ~ /myself/ { print $1 }' <<<"$nodes")
replica=$(awk -v m="$master_id" '$4 == m { split($2, a, "@"); sub(/.*:/, "", a[1]); print a[1]; exit }' <<<"$nodes")
[[ -n $replica ]] || die "the master on port $master has no replica"

# The probe's lines, passed on as they come, with the times of the error lines
# (standard output) and the sum of the failover lines (standard error).
watch_errors() {
  local line first="" last="" n=0
  while IFS= read -r line; do
    now_ms
    printf '%s\n' "$line"
    ((n++)) || first="$REPLY $line"
    last="$REPLY $line"
  done
  printf '%s\n%s\n%s\n' "$n" "$first" "$last" >"$work/errors"
}
watch_failovers() {
  local line n=0 sum=0
  while IFS= read -r line; do
    printf '%s\n' "$line" >&2
    if [[ $line =~ \ Failover:\ Client\ took\ (-?[0-9]+)\ ms\  ]]; then
      ((sum += BASH_REMATCH[1], ++n))
    fi
  done
  printf '%s %s\n' "$n" "$sum" >"$work/failovers"
}

set_calls() {  # port; the SETs the node has carried out, in REPLY
  REPLY=$(redis-cli -h 127.0.0.1 -p "$1" info commandstats 2>/dev/null |
    awk -F'[=,]' '/^cmdstat_set:/ { print $2 }') || true
  [[ $REPLY =~ ^[0-9]+$ ]] || REPLY=0
}
is_master() {  # port
  redis-cli -h 127.0.0.1 -p "$1" cluster nodes 2>/dev/null | grep -q 'myself,master'
}
probe_runs() { kill -0 "$probe_pid" 2>/dev/null; }

say "running: probe -s 127.0.0.1 -p $BASE_PORT -m $count (about $RUN_SECONDS s of writes)"
say "the key PLW is served by the master on port $master; it is killed after $KILL_AFTER s"
mkfifo "$work/out" "$work/err"
watch_errors <"$work/out" &
out_pid=$!
watch_failovers <"$work/err" &
err_pid=$!
"$probe" -s 127.0.0.1 -p "$BASE_PORT" -m "$count" >"$work/out" 2>"$work/err" {lock_fd}<&- &
probe_pid=$!

sleep "$KILL_AFTER"
events=()
if probe_runs; then
  pid=$(<"$dir/$master/redis.pid")
  say "killing the master on port $master (pid $pid) with SIGKILL"
  now_ms
  kill_ms=$REPLY
  kill -KILL "$pid"
  events+=("0 SIGKILL to the master on port $master")
  promoted=0
  while probe_runs; do
    if is_master "$replica"; then
      now_ms
      promoted=1
      break
    fi
    sleep 0.02
  done
  if ((promoted)); then
    events+=("$((REPLY - kill_ms)) port $replica calls itself master in CLUSTER NODES")
    set_calls "$replica"
    before=$REPLY
    while probe_runs; do
      set_calls "$replica"
      if ((REPLY > before)); then
        now_ms
        events+=("$((REPLY - kill_ms)) first SET on the new master (INFO commandstats)")
        break
      fi
      sleep 0.02
    done
  fi
fi

status=0
wait "$probe_pid" || status=$?
probe_pid=""
wait "$out_pid" "$err_pid" || true

if [[ -n ${kill_ms:-} ]]; then
  failed=0 lines=0 sum=0
  {
    read -r failed
    read -r first_ms first_line
    read -r last_ms last_line
  } <"$work/errors" || true
  if ((failed)); then
    events+=("$((first_ms - kill_ms)) first error line: $first_line")
    ((failed == 1)) || events+=("$((last_ms - kill_ms)) last error line: $last_line")
  fi
  read -r lines sum <"$work/failovers" || true
  say "timeline, ms after the kill (kernel boot-time clock, 10 ms steps):"
  while IFS= read -r event; do
    say "$(printf '%7d  %s' "${event%% *}" "${event#* }")"
  done < <(printf '%s\n' "${events[@]}" | sort -n -s -k1,1)
  say "error lines: $failed; failover lines: $lines, together $sum ms"
fi
say "the probe ended with status $status"
exit "$status"
