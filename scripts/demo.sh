#!/usr/bin/env bash
# The probe's main job.
#
#   demo.sh HOST[:PORT] [probe options...]
#       Runs the probe against that node of your cluster (port 6379 unless
#       given; an IPv6 address goes in brackets: [::1]:7000). Further options
#       go to the probe as they are, e.g. -a PASSWORD -m 100000.
#   demo.sh
#       Starts a throw-away 6-node cluster on 127.0.0.1 (installing
#       redis-server if missing, building the probe if needed), runs the probe
#       against it for about 20 s, kills the master that serves the probe's key
#       with SIGKILL midway so that its replica takes over, lets the probe
#       finish, and stops the cluster (also on Ctrl-C).
set -euo pipefail
cd "$(dirname "$0")/.."

readonly BASE_PORT=22100  # the demo's own ports, apart from the tests' clusters
readonly RUN_SECONDS=20
readonly KILL_AFTER=8
readonly BUILD=build-demo

say() { echo "demo: $*" >&2; }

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

# The probe, built with neither tests nor benchmarks in a directory of its own.
build_probe() {
  if ! command -v cmake >/dev/null || ! command -v ninja >/dev/null || ! command -v g++ >/dev/null ||
    [[ ! -e /usr/include/utf8proc.h ]]; then
    install_missing cmake ninja-build g++ libutf8proc-dev
  fi
  if [[ ! -f $BUILD/CMakeCache.txt ]]; then
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DPROBE_TESTS=OFF -DPROBE_BENCH=OFF >/dev/null
  fi
  cmake --build "$BUILD" --target probe -j 4 >/dev/null
}

probe_pid=""
cluster_up=0

cleanup() {
  trap - EXIT INT TERM
  if [[ -n $probe_pid ]] && kill -0 "$probe_pid" 2>/dev/null; then kill -TERM "$probe_pid" || true; fi
  if ((cluster_up)); then
    say "stopping the cluster"
    bash scripts/cluster.sh stop --base-port "$BASE_PORT" || true
  fi
}

# Against the user's own node: the probe alone, its exit status the script's.
if (($#)) && [[ $1 != -* ]]; then
  address=$1
  shift
  host=$address port=6379
  # The port follows the last colon, unless the address is a bare IPv6 one.
  if [[ $address =~ ^(.*[^:]):([0-9]+)$ && ($address != *:*:* || $address == \[*\]:*) ]]; then
    host=${BASH_REMATCH[1]} port=${BASH_REMATCH[2]}
  fi
  build_probe
  exec "$BUILD/probe" -s "$host" -p "$port" "$@"
fi
(($# == 0)) || { sed -n '2,14s/^# \{0,1\}//p' "$0" >&2; exit 2; }

command -v redis-server >/dev/null && command -v redis-cli >/dev/null ||
  install_missing redis-server redis-tools
build_probe

trap cleanup EXIT
trap 'exit 130' INT TERM
# What an interrupted earlier run may have left (only a directory it marked).
bash scripts/cluster.sh stop --base-port "$BASE_PORT" || true
say "starting a 6-node cluster on 127.0.0.1:$BASE_PORT-$((BASE_PORT + 5))"
cluster_up=1
dir=$(bash scripts/cluster.sh start --base-port "$BASE_PORT" | awk '$1 == "dir" { print $2 }')

# How many writes fill about RUN_SECONDS on this machine: time a short run.
start_ns=$(date +%s%N)
"$BUILD/probe" -s 127.0.0.1 -p "$BASE_PORT" -m 5000 >/dev/null 2>&1
took_ms=$((($(date +%s%N) - start_ns) / 1000000))
count=$((5000 * RUN_SECONDS * 1000 / (took_ms > 0 ? took_ms : 1)))

master=$(bash scripts/cluster.sh master-for-key PLW --base-port "$BASE_PORT")
say "running: probe -s 127.0.0.1 -p $BASE_PORT -m $count (about ${RUN_SECONDS} s)"
say "the key PLW is served by the master on port $master; it is killed after ${KILL_AFTER} s"
"$BUILD/probe" -s 127.0.0.1 -p "$BASE_PORT" -m "$count" &
probe_pid=$!

sleep "$KILL_AFTER"
if kill -0 "$probe_pid" 2>/dev/null; then
  pid=$(<"$dir/$master/redis.pid")
  say "killing the master on port $master (pid $pid) with SIGKILL"
  kill -KILL "$pid"
fi

status=0
wait "$probe_pid" || status=$?
probe_pid=""
say "the probe ended with status $status"
exit "$status"
