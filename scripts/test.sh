#!/usr/bin/env bash
# Builds everything and runs every test (unit and end-to-end) through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# setup.sh has installed every launcher: a launcher test that cannot run is a
# failure here, not a skip.
export CI=true
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
# Further checks (sanitizer builds, short fuzz runs) come here, before the
# main test run, whose summary is the last thing printed.
bash scripts/sanitizers.sh
bash scripts/fuzz.sh
cd build
ctest --output-on-failure
