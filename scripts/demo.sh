#!/usr/bin/env bash
# The main job: installs what is needed, builds, and runs the demo that finds
# a hang in a real 4-rank MPI job through corvel (see demo/run_demo.py).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target agent corvel qarvo nuvark_crypto stage >/dev/null
exec /usr/bin/python3 demo/run_demo.py
