#!/usr/bin/env bash
# Runs every benchmark once and prints its figures (about 2.5 minutes on two
# cores):
#   1. micro_bench        per-record, per-chunk and per-payload costs
#   2. collection_bench   collection server throughput, with its ratios to a
#                         plain socket reader and to a Python server
#   3. memory_idle.py     peak RSS and idle CPU of running agents
#   4. qarvo_overhead.sh  per-call cost of the interception library
#
#   bash bench/run_all.sh                   # uses build/
#   BUILD_DIR=build-bench bash bench/run_all.sh
#
# Builds what it needs (Release when it configures a new build directory).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
SECONDS_PER_CASE=${SECONDS_PER_CASE:-1.5}

build_log=$(mktemp)
trap 'rm -f "$build_log"' EXIT
if ! { [ -f "$BUILD_DIR/CMakeCache.txt" ] ||
       cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release; } >"$build_log" 2>&1 ||
   ! cmake --build "$BUILD_DIR" -j"$(nproc)" --target agent stage qarvo nuvark_crypto \
       collection_bench micro_bench >>"$build_log" 2>&1; then
  tail -40 "$build_log" >&2
  echo "run_all: the build failed" >&2
  exit 1
fi

section() { printf '\n=== %s\n' "$*"; }

section "machine"
echo "$(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')," \
     "$(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo) memory," \
     "load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "build: $BUILD_DIR ($(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$BUILD_DIR/CMakeCache.txt"))"

section "micro-benchmarks (micro_bench)"
"$BUILD_DIR/micro_bench" --benchmark_min_time=0.2 2>&1 | grep -v '^\*\*\*WARNING'

section "collection server throughput (collection_bench)"
"$BUILD_DIR/collection_bench" --seconds "$SECONDS_PER_CASE"

section "memory and idle CPU (memory_idle.py)"
/usr/bin/python3 bench/memory_idle.py --build-dir "$BUILD_DIR"

section "interception library overhead (qarvo_overhead.sh)"
if [ "$(realpath "$BUILD_DIR")" != "$(realpath build)" ]; then
  echo "(qarvo_overhead.sh uses build/stage/libqarvo.so)"
fi
if [ -f build/stage/libqarvo.so ] && command -v mpicc >/dev/null; then
  bash bench/qarvo_overhead.sh
else
  echo "skipped: needs build/stage/libqarvo.so and mpicc"
fi
