#!/usr/bin/env bash
# Overhead of the interception library on a ping-pong of small messages:
# the same binary, without and with the library (sending to a collection
# socket that a reader drains), in one run, alternating, best of 5 each.
#   bash bench/qarvo_overhead.sh [iterations]
set -euo pipefail
cd "$(dirname "$0")/.."
iterations=${1:-200000}
work=$(mktemp -d)
trap 'kill $sink 2>/dev/null || true; rm -rf "$work"' EXIT
mpicc -O2 -o "$work/pingpong" bench/pingpong.c
/usr/bin/python3 - "$work/server.sock" <<'PY' &
import socket, sys, threading
s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(16)
def drain(c):
    while c.recv(1 << 20): pass
while True:
    c, _ = s.accept(); threading.Thread(target=drain, args=(c,), daemon=True).start()
PY
sink=$!
while [ ! -S "$work/server.sock" ]; do sleep 0.05; done
# Prints the best (lowest) per-call time of 5 runs.
best() {
  local np=$1 best=
  shift
  for i in 1 2 3 4 5; do
    t=$(mpirun --allow-run-as-root --oversubscribe -np "$np" --bind-to none "$@" \
          "$work/pingpong" "$iterations" | awk '{print $NF}')
    best=$(printf '%s\n%s\n' "$t" "${best:-$t}" | sort -g | head -1)
  done
  echo "$best"
}
lib=(-x LD_PRELOAD="$PWD/build/stage/libqarvo.so" -x ROOT_DIR="$work")
for np in 1 2; do
  what=$([ "$np" = 1 ] && echo "MPI_Barrier on one rank" || echo "ping-pong, 2 ranks")
  p=$(best "$np"); l=$(best "$np" "${lib[@]}")
  awk -v w="$what" -v p="$p" -v l="$l" 'BEGIN {
    printf "%-24s per call: %8.1f ns without, %8.1f ns with the library: %+.1f ns\n",
           w, p, l, l - p }'
done
