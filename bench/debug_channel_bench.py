#!/usr/bin/python3
"""The authenticated debug channel's cost, plain against TLS.

Lays out an agent root with a throw-away PKI, starts the corvel test server
(it only records the agents' reports), and runs a real agent in launch mode
on bench/deep_stack.c, first without --secure-debug, then with it, --runs
times each, alternating. For each, debug_channel_bench drives the rank's
lldb-server: straight over TCP, or through corvel's end of the channel (the
same code `corvel serve --secure-debug` uses) and the agent's relay; then
the agent's peak RSS is read. Ends every process it started. Run it in a network namespace:

    unshare -n sh -c 'ip link set lo up && /usr/bin/python3 bench/debug_channel_bench.py'
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "standins" / "corvel_server"))
from corvel_records import read_records  # noqa: E402


def kill_all_naming(needle):
    """Kills every process whose command line or environment names `needle`."""
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            blob = (entry / "cmdline").read_bytes() + (entry / "environ").read_bytes()
        except OSError:
            continue
        if needle.encode() in blob:
            try:
                os.kill(int(entry.name), signal.SIGKILL)
            except OSError:
                pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=str(REPO / "build"))
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    build = Path(args.build_dir).resolve()
    stage = build / "stage"
    bench = build / "debug_channel_bench"

    work = Path(tempfile.mkdtemp(prefix="dcb-"))
    try:
        pki = work / "pki"
        subprocess.run(["bash", str(REPO / "standins/pki/make_pki.sh"), str(pki)], check=True,
                       stdout=subprocess.DEVNULL)
        root = work / "root"
        (root / "bin").mkdir(parents=True)
        shutil.copy2(stage / "bin/agent", root / "bin/agent")
        for name in ("lldb-server", "libstdc++.so", "libqarvo.so", "libnuvark_crypto.so",
                     "libdebug_channel.so"):
            os.symlink(os.path.realpath(stage / name), root / name)
        shutil.copytree(pki / "velkor", root / "velkor", symlinks=True)
        deep = work / "deep_stack"
        subprocess.run(["gcc", "-O0", "-fno-omit-frame-pointer", "-o", str(deep),
                        str(REPO / "bench/deep_stack.c")], check=True)

        record = work / "records.jsonl"
        port_file = work / "port"
        server = subprocess.Popen(
            ["/usr/bin/python3", str(REPO / "standins/corvel_server/corvel_server.py"),
             "--cert", str(pki / "server/server.pem"), "--key", str(pki / "server/server.key"),
             "--ca", str(pki / "ca/ca.pem"), "--record", str(record), "--port", "0",
             "--port-file", str(port_file)], stdout=subprocess.DEVNULL)
        try:
            while not port_file.exists():
                time.sleep(0.05)
            results = {"plain": [], "tls": []}
            for run in range(args.runs):
                for mode in ("plain", "tls"):
                    results[mode].append(one(mode, run, root, deep, port_file, record, pki,
                                             work, bench))
                    print(json.dumps(results[mode][-1]), flush=True)
        finally:
            server.terminate()
            server.wait()
        print("\nmedians over the runs:")
        keys = [k for k in results["plain"][0] if k not in ("mode", "bt_frames", "read_chunk")]
        print(f"{'':24}{'plain':>10}{'tls':>10}")
        for k in keys:
            p = statistics.median(r[k] for r in results["plain"])
            t = statistics.median(r[k] for r in results["tls"])
            print(f"{k:24}{p:>10.2f}{t:>10.2f}")
    finally:
        kill_all_naming(str(work))
        shutil.rmtree(work, ignore_errors=True)


def peak_rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def one(mode, run, root, deep, port_file, record, pki, work, bench):
    task = f"bench_{mode}_{run}"
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OMPI_", "PMI", "SLURM_"))}
    env.update(OMPI_COMM_WORLD_RANK="0", OMPI_COMM_WORLD_LOCAL_RANK="0",
               AGENT_TEST_LINGER_SECONDS="0")
    cmd = [str(root / "bin/agent"), "-m", "cli", "-a", "127.0.0.1", "-p",
           port_file.read_text().strip(), "-n", task]
    if mode == "tls":
        cmd.append("--secure-debug")
    agent = subprocess.Popen(cmd + [str(deep)], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        port = None
        deadline = time.monotonic() + 30
        while port is None and time.monotonic() < deadline:
            for r in read_records(str(record)):
                if r.get("func") == "rank_info" and r["data"].get("task_name") == task:
                    port = r["data"]["rank_info_list"][0]["port"]
            time.sleep(0.05)
        if port is None:
            raise SystemExit(f"no report of {task}; see {root}/rank0/agent.log")
        cmd = [str(bench), mode, f"127.0.0.1:{port}"]
        if mode == "tls":
            cmd += [str(pki / "server/server.pem"), str(pki / "server/server.key"),
                    str(pki / "ca/ca.pem"), str(work / "relay")]
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
        if out.returncode != 0:
            raise SystemExit(f"{task}: {out.stderr}")
        result = json.loads(out.stdout)
        result["agent_peak_rss_mib"] = peak_rss_kib(agent.pid) / 1024
        return result
    finally:
        agent.kill()
        agent.wait()
        kill_all_naming(str(root))


if __name__ == "__main__":
    main()
