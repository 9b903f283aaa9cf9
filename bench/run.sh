#!/usr/bin/env bash
# The benchmarks, in one command: builds the probe and the driver (build-bench/),
# starts a throw-away 6-node cluster on 127.0.0.1 ports 19000-19005 (buses
# 29000-29005), runs bench/probe_vs_plain_bench.cc against the master of the
# key PLW, then the read-deadline check and the statistics read (each says met
# or MISSED against its goal), and stops the cluster at the end, also on
# failure or Ctrl-C.
#
# It installs nothing: it needs cmake, ninja-build, g++, libbenchmark-dev,
# libutf8proc-dev, redis-server and redis-tools (redis-benchmark), and strace
# for --syscalls (bash scripts/test.sh installs all but strace).
#
#   bash bench/run.sh [--writes N] [--rounds R] [--long-writes N] [--syscalls] [--micro]
#   bash bench/run.sh -h | --help
#
#   --writes N       writes per timed run (default 20000)
#   --rounds R       rounds of probe, plain loop and redis-benchmark (default 5)
#   --long-writes N  writes of the run whose peak RSS is reported (default 300000)
#   --syscalls       also count the system calls of 5000 probe writes (strace -c)
#   --micro          also run the exchange micro-benchmarks (exchange_bench, and
#                    cluster_client_bench's SET through the client and on a socket)
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {  # exit status
  local out=1
  (($1)) && out=2
  sed -n '2,22s/^# \{0,1\}//p' "$0" >&"$out"
  exit "$1"
}

readonly base_port=19000
readonly build=build-bench
driver_args=()
syscalls=0
micro=0
while (($#)); do
  case $1 in
    --writes | --rounds | --long-writes) (($# > 1)) || usage 2; driver_args+=("$1" "$2"); shift 2 ;;
    --syscalls) syscalls=1; shift ;;
    --micro) micro=1; shift ;;
    -h | --help) usage 0 ;;
    *) usage 2 ;;
  esac
done

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPROBE_TESTS=OFF \
  -DPROBE_BENCH=ON >/dev/null
targets=(probe probe_vs_plain_bench read_deadline_bench cluster_client_bench)
((micro)) && targets+=(exchange_bench)
cmake --build "$build" -j 4 --target "${targets[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/probe-bench-XXXXXX")
cleanup() {
  # A closed output (bench/run.sh | head) must not cut the clean-up short.
  trap '' PIPE
  scripts/cluster.sh stop --base-port "$base_port" --dir "$work/cluster" >/dev/null 2>&1 || true
  rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
trap 'exit 141' PIPE

echo "starting the cluster on $base_port-$((base_port + 5)) ..."
scripts/cluster.sh start --base-port "$base_port" --dir "$work/cluster" >/dev/null
master=$(scripts/cluster.sh master-for-key PLW --base-port "$base_port")

"$build/probe_vs_plain_bench" --probe "$build/probe" --seed "$base_port" --master "$master" \
  "${driver_args[@]}"

echo
echo "read deadline of 4 ms, $((2 * 200)) replies sent 3.5 ms or 4.5 ms after their request:"
"$build/read_deadline_bench" || true  # it gives its own verdicts

# Median of 5 repetitions each; linear when a node costs at 600 nodes at most
# twice what it costs at 60.
echo
echo "statistics read over a loaded slot map (no network):"
"$build/cluster_client_bench" --benchmark_filter='^BM_StatsRead/' --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
  awk -F, '$1 ~ /_median"?$/ || $1 ~ /_stddev"?$/ {
      gsub(/"/, "", $1); split($1, part, "[/_]")
      nodes = part[3]; unit = $5; gsub(/"/, "", unit)
      scale = unit == "us" ? 1000 : unit == "ms" ? 1e6 : 1
      if ($1 ~ /_median$/) ns[nodes] = $3 * scale; else sd[nodes] = $3 * scale
    }
    END {
      if (!(6 in ns) || !(60 in ns) || !(600 in ns)) { print "  (no figures)"; exit }
      for (i = 1; i <= 3; i++) {
        n = i == 1 ? 6 : i == 2 ? 60 : 600
        printf "  %3d nodes %9.0f ns (stddev %.0f), %5.1f ns per node\n", n, ns[n], sd[n], ns[n] / n
      }
      printf "  6 nodes: goal at most 200 ns: %s\n", ns[6] <= 200 ? "met" : "MISSED"
      printf "  linear (per node at 600 at most twice that at 60): %s\n",
        ns[600] / 600 <= 2 * ns[60] / 60 ? "met" : "MISSED"
    }'

if ((syscalls)); then
  command -v strace >/dev/null || { echo "strace not found" >&2; exit 1; }
  echo
  echo "system calls of 5000 probe writes (all threads):"
  strace -f -c -o "$work/strace.txt" \
    "$build/probe" -s 127.0.0.1 -p "$base_port" -m 5000 -i 1 -x 2
  head -n 20 "$work/strace.txt"
fi

if ((micro)); then
  echo
  "$build/exchange_bench"
  "$build/cluster_client_bench" --benchmark_filter=Set
fi
