#!/usr/bin/env bash
# Sanitizer runs: builds the agent with AddressSanitizer + UndefinedBehavior-
# Sanitizer (build-asan) and with ThreadSanitizer (build-tsan), then runs in
# each the unit tests and the end-to-end tests that put the collection server
# and the reporters under concurrent load, run the web module in mode "web",
# and send signals in every phase of an agent's life. Any sanitizer report
# fails the run.
#
# Only the C++ code (agent, its transport module, corvel, their libraries,
# unit tests, web module stand-in) is instrumented; corvel's LLDB library is
# not. The interception library and the key-password library are C and stay
# plain (shared libraries, not modules, so the module link flags below leave
# them alone): the interception library is preloaded into lldb-server and
# the workload, which carry no sanitizer runtime (an instrumented one stops
# lldb-server at once with "ASan runtime does not come first").
#
# Usage: scripts/sanitizers.sh [asan|tsan]...   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$PWD

TARGETS=(agent rpc_transport agent_test corvel corvel_test https_client qarvo nuvark_crypto stage)
# The web module is loaded only by the agent here: the tests that load it
# into a plain Python process cannot run with an instrumented module.
E2E_TESTS=(
  tests/e2e/test_corvel_service.py::test_bad_input_is_answered_and_keeps_nothing
  tests/e2e/test_corvel_service.py::test_slow_stalled_and_surplus_clients_are_cut_off
  tests/e2e/test_collection.py::test_load_without_loss
  tests/e2e/test_collection.py::test_process_end_waits_for_connected_peers
  tests/e2e/test_faults.py::test_peers_vanishing_mid_write
  tests/e2e/test_faults.py::test_flood_of_connections
  tests/e2e/test_faults.py::test_corvel_server_stops_and_returns_mid_run
  tests/e2e/test_faults.py::test_signals_in_each_phase
  tests/e2e/test_launch.py::test_sigterm_kills_debug_server_and_its_workload
  tests/e2e/test_web.py::test_probe_retries_until_accepted_then_reports
  tests/e2e/test_web.py::test_four_rank_job
)
# Tests in which corvel drives ranks through LLDB: AddressSanitizer only.
# LLDB's library is not instrumented, and under ThreadSanitizer its own
# threads' locking overflows the deadlock detector (a CHECK failure that
# ends corvel) and reports lock-order cycles inside the library.
ASAN_ONLY_TESTS=(
  tests/e2e/test_secure_debug.py::test_strangers_are_refused_and_corvel_then_drives_the_rank
  tests/e2e/test_secure_debug.py::test_four_rank_job_held_then_released
)

# ThreadSanitizer (GCC 12) maps its shadow memory at fixed addresses, which
# kernels with more than 28 bits of mmap randomisation can collide with;
# there the runs go without address randomisation (inherited by children).
run_for() {
  local kind=$1
  shift
  if [[ $kind == tsan && -r /proc/sys/vm/mmap_rnd_bits &&
        $(cat /proc/sys/vm/mmap_rnd_bits) -gt 28 ]]; then
    setarch "$(uname -m)" -R "$@"
  else
    "$@"
  fi
}

# Compiler flags of a kind. GCC's flow analysis gives false -Wmaybe-uninitialized
# warnings in libstdc++'s <regex> once AddressSanitizer instruments it.
flags_for() {
  case $1 in
    asan) echo "-fsanitize=address,undefined -fno-sanitize-recover=all -Wno-maybe-uninitialized" ;;
    tsan) echo "-fsanitize=thread" ;;
  esac
}

# Runtime options of the sanitizers; $1: kind, $2: report file prefix or "".
set_options() {
  local log=${2:+:log_path=$2}
  unset ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS
  case $1 in
    asan)
      export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=0$log"
      export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${2:+:log_path=$2.ubsan}"
      ;;
    tsan)
      export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1$log"
      ;;
  esac
}

check_one() {
  local kind=$1 dir=$REPO/build-$kind
  local flags
  flags="$(flags_for "$kind") -fno-omit-frame-pointer"
  echo "== sanitizers ($kind): build"
  local start=$SECONDS
  # The configuration does not use the AGENT_SANITIZE hook, which would also
  # instrument the C libraries (see above).
  mkdir -p "$dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_SANITIZE= \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DAGENT_STARTUP_OPTIMIZATION= \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_MODULE_LINKER_FLAGS="$flags" >"$dir/configure.log" 2>&1 ||
    { cat "$dir/configure.log"; return 1; }
  cmake --build "$dir" -j"$(nproc)" --target "${TARGETS[@]}"
  echo "== sanitizers ($kind): built in $((SECONDS - start)) s"

  echo "== sanitizers ($kind): unit tests"
  set_options "$kind" ""
  run_for "$kind" "$dir/agent_test" --gtest_brief=1
  run_for "$kind" "$dir/corvel_test" --gtest_brief=1

  echo "== sanitizers ($kind): end-to-end tests under load"
  local reports=$dir/sanitizer-reports
  rm -rf "$reports"
  mkdir -p "$reports"
  set_options "$kind" "$reports/report"
  local status=0 tests=("${E2E_TESTS[@]}")
  [[ $kind == asan ]] && tests+=("${ASAN_ONLY_TESTS[@]}")
  AGENT_STAGE_DIR=$dir/stage AGENT_BUILD_DIR=$dir \
    run_for "$kind" /usr/bin/python3 -m pytest -q -p no:cacheprovider "${tests[@]}" ||
    status=$?
  unset ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS
  # Most agents are killed by the tests, so their exit status says nothing;
  # a report file is the signal. Those that end normally (the load test's,
  # the signal tests', the jobs') also run the leak check at their exit.
  if compgen -G "$reports/*" >/dev/null; then
    echo "sanitizers ($kind): the agent or corvel reported errors:" >&2
    for f in "$reports"/*; do
      echo "---- $f" >&2
      cat "$f" >&2
    done
    return 1
  fi
  if ((status != 0)); then
    echo "sanitizers ($kind): end-to-end tests failed" >&2
    return 1
  fi
  echo "== sanitizers ($kind): clean ($((SECONDS - start)) s)"
}

kinds=("$@")
((${#kinds[@]})) || kinds=(asan tsan)
for kind in "${kinds[@]}"; do
  case $kind in
    asan | tsan) check_one "$kind" ;;
    *) echo "usage: $0 [asan|tsan]..." >&2; exit 2 ;;
  esac
done
