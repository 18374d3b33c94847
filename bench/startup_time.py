#!/usr/bin/python3
"""Wall time from exec to the first report, of a local master and of a
non-master, each started alone in a throw-away agent root with a test PKI,
mode "cli", a workload that sleeps, the real lldb-server:

  local master (rank 0), against the corvel test server:
    start-up  exec -> its collection socket exists: the end of its start-up
              (transport module loaded, TLS material read, rank directory and
              log made, collection socket bound)
    report    exec -> the corvel server has recorded its first call, the
              rank's status, sent when the debug server has lasted its
              5-second start window
  non-master (rank 1, local rank 1), a listening socket in the place of its
  local master's collection socket:
    start-up  exec -> its connection to the collection socket is accepted
    report    exec -> the first bytes of its status arrive (after the same
              start window)

The two kinds alternate, ROUNDS times after one warm-up round of each; the
best and the median of each figure are printed. Times are taken by polling
every millisecond (the socket file, the corvel server's record file) or at
the listening socket itself. Everything started is killed by process id.

    startup_time.py [--build-dir DIR] [--rounds 5]
"""
import argparse
import os
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from memory_idle import (REPO, RANK_VARS, descendants, make_agent_root, read_records,
                         start_test_server, wait_until)


def poll(predicate, timeout, what, interval=0.001):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return time.monotonic()
        time.sleep(interval)
    raise TimeoutError(f"timed out waiting for {what}")


def kill_tree(procs):
    for pid in descendants([p.pid for p in procs]):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    for p in procs:
        p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.environ.get("BUILD_DIR", str(REPO / "build")))
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    stage = Path(args.build_dir).resolve() / "stage"
    if not (stage / "bin" / "agent").exists():
        sys.exit(f"startup_time: no agent in {stage}; build first")

    work = Path(tempfile.mkdtemp(prefix="agent_startup_time."))
    corvel = None
    try:
        root, sleeper = make_agent_root(stage, work)
        record, port_file = work / "records.jsonl", work / "port"
        corvel = start_test_server(work)
        wait_until(port_file.exists, 10, "the corvel server")
        port = port_file.read_text().strip()
        cmd = [str(root / "bin" / "agent"), "-m", "cli", "-a", "127.0.0.1", "-p", port,
               "-n", "bench", str(sleeper)]

        def start_agent(rank, local_rank):
            env = {k: v for k, v in os.environ.items() if k not in RANK_VARS}
            env.update(OMPI_COMM_WORLD_RANK=str(rank), OMPI_COMM_WORLD_LOCAL_RANK=str(local_rank),
                       AGENT_TEST_LINGER_SECONDS="600")
            t0 = time.monotonic()
            p = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            return t0, p

        def rpc_calls():
            return [r for r in read_records(str(record)) if r.get("kind") == "rpc"]

        def local_master_round():
            shutil.rmtree(root / "rank0", ignore_errors=True)
            calls_before = len(rpc_calls())
            t0, p = start_agent(0, 0)
            try:
                ready = poll((root / "rank0" / "server.sock").exists, 30, "the collection socket")
                reported = poll(lambda: len(rpc_calls()) > calls_before, 30, "the first call",
                                interval=0.002)
            finally:
                kill_tree([p])
            return ready - t0, reported - t0

        def non_master_round():
            shutil.rmtree(root / "rank0", ignore_errors=True)
            (root / "rank0").mkdir()
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            listener.bind(str(root / "rank0" / "server.sock"))
            listener.listen(5)
            t0, p = start_agent(1, 1)
            try:
                if not select.select([listener], [], [], 30)[0]:
                    raise TimeoutError("the non-master did not connect")
                conn, _ = listener.accept()
                connected = time.monotonic()
                if not select.select([conn], [], [], 30)[0] or not conn.recv(65536):
                    raise TimeoutError("the non-master sent nothing")
                reported = time.monotonic()
                conn.close()
            finally:
                kill_tree([p])
                listener.close()
            return connected - t0, reported - t0

        kinds = (("local master", local_master_round), ("non-master", non_master_round))
        for _, run in kinds:
            run()  # warm-up: libraries and files in the page cache
        results = {name: [] for name, _ in kinds}
        for _ in range(args.rounds):
            for name, run in kinds:
                results[name].append(run())

        print(f"exec to first report, mode cli, {args.rounds} rounds after a warm-up "
              f"(best / median, ms)")
        print(f"{'agent':<13} {'start-up':>17} {'first report':>19}")
        for name, rounds in results.items():
            ups = [r[0] * 1000 for r in rounds]
            reports = [r[1] * 1000 for r in rounds]
            print(f"{name:<13} {min(ups):7.1f} / {statistics.median(ups):7.1f} "
                  f"{min(reports):8.1f} / {statistics.median(reports):8.1f}")
    finally:
        if corvel:
            kill_tree([corvel])
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
