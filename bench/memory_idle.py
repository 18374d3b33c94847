#!/usr/bin/python3
"""Memory and idle CPU of running agents.

Starts, in a throw-away agent root with a test PKI and the corvel test
server, a local master (rank 0) and a non-master agent (rank 1) of the same
node, each launching a workload that sleeps under the real lldb-server. Then:

  - peak RSS (VmHWM) and private dirty memory (Private_Dirty of
    /proc/PID/smaps_rollup: what the process alone holds and the system
    could not drop) of the non-master, and of the local master before and
    after 64 peers connect to its collection socket and send one 64 KiB trace
    chunk each (the connections stay open);
  - CPU time (utime+stime from /proc/PID/stat, and the nanosecond on-CPU time
    of all threads from /proc/PID/task/*/schedstat) and wake-ups (voluntary
    context switches) of both agents over 10 s of idling, 64 peers connected.

Everything it started is killed at the end, by process id.

    memory_idle.py [--build-dir DIR] [--idle-seconds 10] [--peers 64]
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
STANDINS = REPO / "standins"
sys.path.insert(0, str(STANDINS / "corvel_server"))
from corvel_records import read_records  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024
RANK_VARS = ("OMPI_COMM_WORLD_LOCAL_RANK", "MPI_LOCALRANKID", "SLURM_LOCALID",
             "OMPI_COMM_WORLD_RANK", "MPI_RANKID", "SLURM_PROCID", "PMI_RANK", "PMIX_RANK")


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise TimeoutError(f"timed out waiting for {what}")


def status_kib(pid, field):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise KeyError(field)


def private_dirty_kib(pid):
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        if line.startswith("Private_Dirty:"):
            return int(line.split()[1])
    raise KeyError("Private_Dirty")


def copy_settled(src, dst):
    """Copies a file and writes it out: pages of a file just written stay
    dirty in the page cache for a while, and a process mapping them alone
    would count them as its own private dirty memory."""
    shutil.copy2(src, dst)
    with open(dst, "rb") as f:
        os.fsync(f.fileno())


def make_agent_root(stage, work):
    """A test PKI in work/pki, an agent root in work/root laid out from the
    staged files, and a workload that spins: (root, workload)."""
    subprocess.run(["bash", str(STANDINS / "pki" / "make_pki.sh"), str(work / "pki")],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    root = work / "root"
    (root / "bin").mkdir(parents=True)
    copy_settled(stage / "bin" / "agent", root / "bin" / "agent")
    for name in ("lldb-server", "libstdc++.so", "libqarvo.so", "libnuvark_crypto.so",
                 "librpc_transport.so"):
        if (stage / name).exists():
            os.symlink(os.path.realpath(stage / name), root / name)
    shutil.copytree(work / "pki" / "velkor", root / "velkor", symlinks=True)
    os.chmod(root / "velkor" / "client_passwd" / "key_password", 0o600)
    sleeper = work / "sleeper"
    subprocess.run(["gcc", "-O2", "-o", str(sleeper),
                    str(REPO / "tests" / "e2e" / "programs" / "spin.c")], check=True)
    return root, sleeper


def start_test_server(work):
    """The corvel test server with make_agent_root's PKI, recording to
    work/records.jsonl; it writes its port to work/port once listening."""
    pki = work / "pki"
    return subprocess.Popen(
        ["/usr/bin/python3", str(STANDINS / "corvel_server" / "corvel_server.py"),
         "--cert", str(pki / "server" / "server.pem"), "--key", str(pki / "server" / "server.key"),
         "--ca", str(pki / "ca" / "ca.pem"), "--record", str(work / "records.jsonl"),
         "--port", "0", "--port-file", str(work / "port")],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def cpu_sample(pid):
    """(utime+stime in seconds, on-CPU ns of all threads, voluntary switches)."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])  # utime, stime
    ns = switches = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            ns += int((task / "schedstat").read_text().split()[0])
            for line in (task / "status").read_text().splitlines():
                if line.startswith("voluntary_ctxt_switches:"):
                    switches += int(line.split()[1])
        except (OSError, ValueError):
            pass  # a thread that just ended
    return ticks / CLK_TCK, ns, switches


def descendants(roots):
    """The given pids and every live process below them."""
    children = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            ppid = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry.name))
    out, todo = [], list(roots)
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def trace_chunk(peer, limit=64 * 1024):
    out, i = [], 0
    size = 0
    while True:
        rec = (f"operation:MPI_Send;rank:{peer};peer:{(peer + 1) % 64};tag:{i % 100};"
               f"count:1024;datatype:MPI_DOUBLE;comm:0;start_us:{1797356359544239 + i * 37};"
               f"duration_us:{i % 2000}\n")
        if size + len(rec) > limit:
            return "".join(out).encode()
        out.append(rec)
        size += len(rec)
        i += 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.environ.get("BUILD_DIR", str(REPO / "build")))
    ap.add_argument("--idle-seconds", type=float, default=10.0)
    ap.add_argument("--peers", type=int, default=64)
    args = ap.parse_args()
    stage = Path(args.build_dir).resolve() / "stage"
    if not (stage / "bin" / "agent").exists():
        sys.exit(f"memory_idle: no agent in {stage}; build first")

    work = Path(tempfile.mkdtemp(prefix="agent_memory_idle."))
    started = []  # Popen objects, killed with their descendants at the end
    peers = []
    try:
        root, sleeper = make_agent_root(stage, work)
        record, port_file = work / "records.jsonl", work / "port"
        corvel = start_test_server(work)
        started.append(corvel)
        wait_until(port_file.exists, 10, "the corvel server")
        port = port_file.read_text().strip()

        def start_agent(rank, local_rank):
            env = {k: v for k, v in os.environ.items() if k not in RANK_VARS}
            env.update(OMPI_COMM_WORLD_RANK=str(rank), OMPI_COMM_WORLD_LOCAL_RANK=str(local_rank),
                       AGENT_TEST_LINGER_SECONDS="600")
            p = subprocess.Popen([str(root / "bin" / "agent"), "-m", "cli", "-a", "127.0.0.1",
                                  "-p", port, "-n", "bench", str(sleeper)],
                                 env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            started.append(p)
            return p

        master = start_agent(0, 0)
        other = start_agent(1, 1)

        def launched(rank):
            log = root / f"rank{rank}" / "agent.log"
            return log.exists() and "Success to launch lldbserver" in log.read_text(errors="replace")

        wait_until(lambda: launched(0) and launched(1), 60, "both debug servers")
        for p in (master, other):
            if p.poll() is not None:
                sys.exit(f"memory_idle: agent {p.pid} ended early")
        time.sleep(1.0)
        master_hwm_alone = status_kib(master.pid, "VmHWM")
        master_dirty_alone = private_dirty_kib(master.pid)

        # Peers of the collection socket: each sends one 64 KiB trace chunk.
        sock_path = str(root / "rank0" / "server.sock")
        for i in range(args.peers):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(sock_path)
            s.sendall(trace_chunk(i))
            peers.append(s)
        wait_until(lambda: status_kib(master.pid, "Threads") >= args.peers, 10,
                   "the connection threads")

        # Settled: both start statuses and the traces forwarded.
        def forwarded(records):
            funcs = [r.get("func", "") for r in records if r.get("kind") == "rpc"]
            ranks = {e.get("rank") for r in records if r.get("kind") == "rpc"
                     and isinstance(r.get("data"), dict)
                     for e in (r["data"].get("rank_info_list") or [])}
            return {0, 1} <= ranks and any(f.startswith("group_info") for f in funcs)

        wait_until(lambda: forwarded(read_records(str(record))), 30, "the reports")
        time.sleep(1.0)

        rows = []
        for name, p in (("local master", master), ("non-master", other)):
            rows.append((name, p.pid, status_kib(p.pid, "VmHWM"), status_kib(p.pid, "VmRSS"),
                         private_dirty_kib(p.pid), status_kib(p.pid, "Threads")))

        # Idle: nothing arrives; the peers stay connected.
        before = {p.pid: cpu_sample(p.pid) for p in (master, other)}
        time.sleep(args.idle_seconds)
        after = {p.pid: cpu_sample(p.pid) for p in (master, other)}

        posts = [r for r in read_records(str(record)) if r.get("kind") == "rpc"]
        print(f"agents with the debug server running; local master with {args.peers} "
              f"connected peers ({args.peers} x 64 KiB of traces received)")
        print(f"{'agent':<13} {'VmHWM MiB':>10} {'VmRSS MiB':>10} {'Private_Dirty MiB':>18} "
              f"{'threads':>8}")
        for name, _, hwm, rss, dirty, threads in rows:
            print(f"{name:<13} {hwm / 1024:10.2f} {rss / 1024:10.2f} {dirty / 1024:18.2f} "
                  f"{threads:8d}")
        print(f"local master before the peers: VmHWM {master_hwm_alone / 1024:.2f} MiB, "
              f"Private_Dirty {master_dirty_alone / 1024:.2f} MiB; "
              f"per connected peer: {(rows[0][2] - master_hwm_alone) / args.peers:.0f} KiB")
        print(f"idle {args.idle_seconds:.0f} s ({args.peers} peers connected, nothing sent):")
        print(f"{'agent':<13} {'utime+stime':>12} {'on-CPU (all threads)':>21} {'wake-ups/s':>11}")
        for name, p in (("local master", master), ("non-master", other)):
            b, a = before[p.pid], after[p.pid]
            print(f"{name:<13} {(a[0] - b[0]) * 1000:9.0f} ms {(a[1] - b[1]) / 1e6:18.2f} ms "
                  f"{(a[2] - b[2]) / args.idle_seconds:11.1f}")
        print(f"(utime+stime counts in {1000 // CLK_TCK} ms ticks; corvel server received "
              f"{len(posts)} calls)")
    finally:
        for s in peers:
            s.close()
        pids = descendants([p.pid for p in started])
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        for p in started:
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
