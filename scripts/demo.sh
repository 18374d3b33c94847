#!/usr/bin/env bash
# Builds the agent and shows its first run: an agent started as rank 0 whose
# task name fails the input check prints the check's message.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
echo "Agent root staged in build/stage:"
ls -l build/stage
echo
echo "Running: build/stage/bin/agent -m cli -a 127.0.0.1 -p 8443 -n '.bad' /bin/true"
OMPI_COMM_WORLD_RANK=0 OMPI_COMM_WORLD_LOCAL_RANK=0 \
  build/stage/bin/agent -m cli -a 127.0.0.1 -p 8443 -n '.bad' /bin/true &
pid=$!
sleep 1
echo "(the agent lingers after a failed check; stopping it now)"
kill -TERM "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
