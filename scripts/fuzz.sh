#!/usr/bin/env bash
# Short fuzz runs: builds the libFuzzer targets of fuzz/ with clang-14,
# AddressSanitizer and UndefinedBehaviorSanitizer in build-fz, then runs each
# for FUZZ_SECONDS (default 20) seconds, starting from its seeds in
# fuzz/corpus/<name>/. A crash, a leak, a time-out or a failed property check
# fails the run; the offending input is kept in build-fz/fuzz-artifacts/.
#
# Usage: scripts/fuzz.sh [name]...   (default: every target that
# fuzz/CMakeLists.txt lists)
set -euo pipefail
cd "$(dirname "$0")/.."

DIR=build-fz
SECONDS_EACH=${FUZZ_SECONDS:-20}

start=$SECONDS
mkdir -p "$DIR"
CC=clang-14 CXX=clang++-14 cmake -S . -B "$DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DAGENT_FUZZ=ON -DAGENT_SANITIZE=address,undefined >"$DIR/configure.log" 2>&1 ||
  { cat "$DIR/configure.log"; exit 1; }
mapfile -t NAMES <"$DIR/fuzz/targets.txt"
((${#@})) && NAMES=("$@")
cmake --build "$DIR" -j"$(nproc)" --target fuzzers
echo "== fuzz: built in $((SECONDS - start)) s"

export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
mkdir -p "$DIR/fuzz-artifacts"
failed=()
for name in "${NAMES[@]}"; do
  seeds=fuzz/corpus/$name
  work=$DIR/fuzz-work/$name  # inputs found in this run; the seeds stay as they are
  log=$DIR/fuzz-work/$name.log
  rm -rf "$work"
  mkdir -p "$work"
  if "$DIR/fuzz/fuzz_$name" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$DIR/fuzz-artifacts/$name-" \
      "$work" "$seeds" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz $name: ok, ${runs:-?} inputs in ${SECONDS_EACH} s"
  else
    echo "fuzz $name: FAILED (log: $log)" >&2
    tail -n 60 "$log" >&2
    failed+=("$name")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "== fuzz: all ${#NAMES[@]} targets clean ($((SECONDS - start)) s)"
