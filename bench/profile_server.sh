#!/usr/bin/env bash
# Where the collection server's time goes.
#   1. callgrind: instructions per received chunk (64 KiB of trace records,
#      and one record), by function; exact and independent of machine load.
#   2. perf (when it can sample): the server's connection threads under
#      collection_bench (8 peers, 64 KiB writes), by function, kernel
#      included.
#
#   bash bench/profile_server.sh            # uses build/, or BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! { [ -f "$BUILD_DIR/CMakeCache.txt" ] ||
       cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release; } >"$work/build.log" 2>&1 ||
   ! cmake --build "$BUILD_DIR" -j"$(nproc)" --target collection_bench micro_bench \
       >>"$work/build.log" 2>&1; then
  tail -40 "$work/build.log" >&2
  echo "profile_server: the build failed" >&2
  exit 1
fi

for bytes in 65536 128; do
  echo "=== callgrind: AgentServer::handle_chunk, one $bytes-byte chunk of trace records"
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.$bytes" \
    --toggle-collect='agent::AgentServer::handle_chunk*' \
    "$BUILD_DIR/micro_bench" --benchmark_filter="BM_HandleChunk/bytes:$bytes\$" \
    --benchmark_min_time=0.05 >/dev/null 2>&1
  calls=$(callgrind_annotate --tree=caller "$work/cg.$bytes" 2>/dev/null |
          grep 'BM_HandleChunk' | grep -o '([0-9,]*x)' | head -1 | tr -dc 0-9 || true)
  callgrind_annotate "$work/cg.$bytes" 2>/dev/null | /usr/bin/python3 -c '
import re, sys
calls = int(sys.argv[1])
rows, total = [], None
for line in sys.stdin:
    m = re.match(r"\s*([\d,]+) \(\s*([\d.]+)%\)\s+(\S.*)", line)
    if not m:
        continue
    ir = int(m.group(1).replace(",", ""))
    name = m.group(3)
    if "PROGRAM TOTALS" in name:
        total = ir
        continue
    name = name.split(" [")[0]
    name = name[4:] if name.startswith("???:") else re.sub(r"^[^:]*:", "", name)
    name = name.replace("(anonymous namespace)", "{anon}")
    while re.search(r"<[^<>]*>", name):
        name = re.sub(r"<[^<>]*>", "", name)
    name = re.sub(r"\(.*", "", name).split(" ")[-1].replace("{anon}", "(anonymous namespace)")
    rows.append((ir, name))
print(f"{total / calls:,.0f} instructions per chunk ({calls} chunks)")
for ir, name in rows[:12]:
    print(f"  {ir / calls:10,.0f}  {100 * ir / total:5.1f}%  {name}")
' "${calls:-1}"
done

echo "=== perf: connection threads of the collection server (collection_bench, 8 peers, 64 KiB writes)"
if ! perf record -e cpu-clock --call-graph dwarf,16384 -o "$work/perf.data" \
       "$BUILD_DIR/collection_bench" --seconds 1 --peers 8 --sizes big --servers agent \
       >/dev/null 2>"$work/perf.err"; then
  echo "skipped: perf cannot sample here ($(tail -1 "$work/perf.err"))"
  exit 0
fi
perf script -i "$work/perf.data" -F tid,ip,sym 2>/dev/null | /usr/bin/python3 -c '
import collections, sys
SERVER = "agent::AgentServer::RequestHandler::handle"
ALLOC = ("malloc", "_int_malloc", "free", "_int_free", "cfree", "operator new", "operator delete",
         "sysmalloc", "malloc_consolidate", "unlink_chunk", "tcache_get", "tcache_put",
         "__GI___libc_malloc", "__GI___libc_free")
def leaf_kind(addr, sym):
    if addr.startswith("ffffffff"):
        return "kernel"
    if sym.split(" ")[0] in ALLOC or sym.startswith(ALLOC):
        return "malloc/free"
    return sym
by_func, parts, total = collections.Counter(), collections.defaultdict(collections.Counter), 0
stack = []
def flush():
    global total
    if not any(sym == SERVER for _, sym in stack):
        return
    total += 1
    owner = next(sym for _, sym in stack if sym.startswith("agent::"))
    by_func[owner] += 1
    addr, sym = stack[0]
    parts[owner]["itself" if sym == owner else leaf_kind(addr, sym)] += 1
for line in sys.stdin:
    if line.startswith("\t"):  # a frame: address, symbol
        fields = line.strip().split(None, 1)
        stack.append((fields[0], fields[1] if len(fields) > 1 else "?"))
    else:  # a sample header, or the blank line after a sample
        flush()
        stack = []
flush()
if not total:
    print("no samples in the connection threads")
    sys.exit()
print(f"{total} samples in the connection threads, by the innermost agent function on the stack")
print("(with what ran below it: the function itself, libc functions, malloc/free, the kernel):")
for func, n in by_func.most_common(8):
    below = ", ".join(f"{k} {100 * c / total:.1f}%" for k, c in parts[func].most_common(4))
    print(f"  {100 * n / total:5.1f}%  {func}: {below}")
'
