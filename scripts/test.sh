#!/usr/bin/env bash
# Installs what the build needs (Debian packages, when missing), builds, and
# runs the whole suite: unit and fake-node tests, the real-cluster tests, the
# suite again under AddressSanitizer+UBSan and under ThreadSanitizer, and the
# fuzzers for 60 s each. Every build treats warnings as errors, and a Release
# build (optimiser warnings differ) runs the unit tests once more.
#   --quick   the plain build and its tests only
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
[[ "${1:-}" == "--quick" ]] && quick=1

# iproute2, nftables and vde-switch/vde-wirefilter: the failover tests over
# network namespaces (a link dropped or delayed between probe and nodes).
packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev
          libbenchmark-dev libutf8proc-dev redis-server redis-tools tzdata procps
          iproute2 nftables vde-switch vde-wirefilter)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  ((EUID == 0)) || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc)

run_suite() {  # build dir, test jobs, extra cmake args... (ctest's after a lone --)
  local dir=$1 test_jobs=$2
  shift 2
  local cmake_args=() ctest_args=()
  while (($#)) && [[ $1 != -- ]]; do cmake_args+=("$1"); shift; done
  (($#)) && shift && ctest_args=("$@")
  cmake -S . -B "$dir" -G Ninja -DPROBE_WERROR=ON "${cmake_args[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" --timeout 900 "${ctest_args[@]}"
}

run_suite build "$jobs" -DCMAKE_BUILD_TYPE=RelWithDebInfo
((quick)) && exit 0

run_suite build-release "$jobs" -DCMAKE_BUILD_TYPE=Release -- -L unit

# Sanitized code runs several times slower; fewer tests at once keep the
# real 4 ms deadlines of the probe's exchanges within reach.
slow_jobs=$(( (jobs + 1) / 2 ))
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan "$slow_jobs" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPROBE_SANITIZE=address -DPROBE_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite build-tsan "$slow_jobs" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPROBE_SANITIZE=thread -DPROBE_BENCH=OFF

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DPROBE_FUZZ=ON -DPROBE_WERROR=ON >/dev/null
cmake --build build-fuzz -j "$jobs"
for target in build-fuzz/*_fuzz; do
  [[ -x "$target" ]] || continue
  name=$(basename "$target")
  corpus="build-fuzz/corpus-$name"
  mkdir -p "$corpus"
  seeds="fuzz/seeds/${name%_fuzz}"
  [[ -d "$seeds" ]] && cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
  echo "fuzzing $name for 60 s"
  "$target" -max_total_time=60 -timeout=5 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/$name-" "$corpus" 2>"build-fuzz/$name.log" ||
    { tail -50 "build-fuzz/$name.log"; exit 1; }
  grep -E '^(stat::number_of_executed_units|Done)' "build-fuzz/$name.log" || true
done
echo "all suites passed"
