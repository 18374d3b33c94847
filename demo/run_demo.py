#!/usr/bin/python3
"""The demo: find a hang in a real MPI job.

Lays out an agent root with a throw-away PKI, starts the corvel test server
on loopback, and runs two 4-rank samples under mpirun with one agent per
rank: one that hangs and one that completes. For each it does what the
corvel server's front end would do: connects lldb to every rank's debug
server and lets the ranks run; once deadlock records arrive it interrupts
the ranks and shows where each one waits. It ends with a summary of what
the corvel server received, and cleans up every process it started."""
import collections
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
STAGE = REPO / "build" / "stage"
WORK = REPO / "build" / "demo"
sys.path.insert(0, str(REPO / "standins" / "corvel_server"))
from corvel_records import read_records  # noqa: E402

LLDB = shutil.which("lldb-16") or "/usr/bin/lldb-16"
DEADLOCK_INTERVAL = 10
started = []  # the processes of the current job, for its clean-up


def say(text=""):
    print(text, flush=True)


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    raise SystemExit(f"demo: timed out waiting for {what} (see {WORK})")


def spawn(cmd, **kw):
    p = subprocess.Popen(cmd, **kw)
    started.append(p)
    return p


def end_job(root):
    """Ends every process of the current job: mpirun, agents (which would
    otherwise linger for minutes), debug servers, ranks and debuggers."""
    for p in started:
        if p.poll() is None:
            try:
                os.killpg(p.pid, signal.SIGKILL) if p.pid == os.getpgid(p.pid) else p.kill()
            except OSError:
                pass
    # Agents, debug servers and ranks all name the agent root somewhere.
    needle = str(root).encode()
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            blob = (entry / "cmdline").read_bytes() + (entry / "environ").read_bytes()
        except OSError:
            continue
        if needle in blob:
            try:
                os.kill(int(entry.name), signal.SIGKILL)
            except OSError:
                pass
    for p in started:
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            pass
    started.clear()


def lay_out_root():
    if WORK.exists():
        shutil.rmtree(WORK)
    (WORK / "bin").mkdir(parents=True)
    subprocess.run(["bash", str(REPO / "standins" / "pki" / "make_pki.sh"), str(WORK / "pki")],
                   check=True)
    root = WORK / "root"
    (root / "bin").mkdir(parents=True)
    shutil.copy2(STAGE / "bin" / "agent", root / "bin" / "agent")
    for name in ("lldb-server", "libstdc++.so", "libqarvo.so", "libnuvark_crypto.so"):
        os.symlink(os.path.realpath(STAGE / name), root / name)
    shutil.copytree(WORK / "pki" / "velkor", root / "velkor")
    for sample in ("hang_ring", "ring"):
        subprocess.run(["mpicc", "-g", "-O0", "-o", str(WORK / "bin" / sample),
                        str(REPO / "samples" / f"{sample}.c")], check=True)
    return root


def start_corvel():
    pki = WORK / "pki"
    port_file = WORK / "corvel.port"
    corvel = subprocess.Popen(["/usr/bin/python3", str(REPO / "standins" / "corvel_server" / "corvel_server.py"),
           "--cert", str(pki / "server" / "server.pem"), "--key", str(pki / "server" / "server.key"),
           "--ca", str(pki / "ca" / "ca.pem"), "--record", str(WORK / "corvel_records.jsonl"),
           "--port", "0", "--port-file", str(port_file)],
          stdout=subprocess.DEVNULL, stderr=open(WORK / "corvel.err", "w"), start_new_session=True)
    port = int(wait_until(lambda: port_file.exists() and port_file.read_text(), 10,
                          "the corvel test server"))
    return corvel, port


def rank_entries(recs):
    return [e for r in recs if r.get("func") == "rank_info"
            for e in r["data"].get("rank_info_list") or []]


def run_sample(root, corvel_port, sample, task, expect_hang):
    say(f"== {sample}: mpirun -np 4 agent -m cli -t {DEADLOCK_INTERVAL} ... {sample}")
    log_dir = WORK / task
    log_dir.mkdir()
    before = len(read_records(str(WORK / "corvel_records.jsonl")))
    job = spawn(["mpirun", "--allow-run-as-root", "--oversubscribe", "-np", "4",
                 str(root / "bin" / "agent"), "-m", "cli", "-a", "127.0.0.1",
                 "-p", str(corvel_port), "-n", task, "-t", str(DEADLOCK_INTERVAL),
                 str(WORK / "bin" / sample)],
                stdout=open(log_dir / "mpirun.out", "w"), stderr=subprocess.STDOUT,
                start_new_session=True)

    def new_records():
        return read_records(str(WORK / "corvel_records.jsonl"))[before:]

    entries = wait_until(
        lambda: len({e["rank"] for e in rank_entries(new_records())}) == 4 and
        rank_entries(new_records()), 60, "four rank reports")
    say(f"   all four ranks reported; a debugger connects to each and lets it run")
    stop = log_dir / "stop"
    clients = {}
    for e in sorted(entries, key=lambda e: e["rank"]):
        env = dict(os.environ, DEMO_PORT=str(e["port"]), DEMO_STOP=str(stop),
                   DEMO_OUT=str(log_dir / f"rank{e['rank']}.where"))
        clients[e["rank"]] = spawn(
            [LLDB, "-b", "-o", f"command script import {Path(__file__).parent / 'rank_debugger.py'}"],
            env=env, stdout=open(log_dir / f"lldb{e['rank']}.out", "w"), stderr=subprocess.STDOUT)

    if expect_hang:
        def deadlocks():
            return [o for r in new_records() if r.get("func") == "deadlock" for o in r["data"]]
        wait_until(lambda: len({d.get("rank") for d in deadlocks()}) == 4,
                   DEADLOCK_INTERVAL + 40, "deadlock records")
        say(f"   deadlock records arrived; interrupting the ranks to see where they wait")
        stop.write_text("stop\n")
    for rank, c in clients.items():
        try:
            c.wait(30)
        except subprocess.TimeoutExpired:
            c.kill()
    time.sleep(1.5)  # the reporters' next passes
    return entries, new_records(), log_dir


def where(log_dir, rank):
    """The waiting thread's frames from the MPI call up to main."""
    p = log_dir / f"rank{rank}.where"
    if not p.exists():
        return "(no answer from the debugger)"
    text = p.read_text()
    if text.startswith("exited"):
        return text.strip()
    frames = []
    for line in text.splitlines():
        if line.startswith("thread #") and frames:
            break
        line = line.strip()
        if line.startswith("#"):
            name = line.split(" ", 1)[1]
            if name.startswith(("MPI_", "pass_token", "main")) or frames:
                frames.append(name)
            if name.startswith("main"):
                break
    return " <- ".join(frames) if frames else text.splitlines()[0]


def summary(title, entries, recs, log_dir):
    host = socket.gethostname()
    say(f"\n--- {title}: what the corvel server received ---")
    say(f"{'rank':>4}  {'node':<20} {'port':>6} {'pid':>8}  status")
    for e in sorted(entries, key=lambda e: e["rank"]):
        status = "1 (debug server up)" if e["status"] == 1 else f"{e['status']} ({e['msg']})"
        say(f"{e['rank']:>4}  {host:<20} {e['port']:>6} {e['pid']:>8}  {status}")
    traces = [o for r in recs if r.get("func") == "group_info"
              for o in (r["data"].get("group_info_list") or [])]
    counts = collections.Counter(o.get("operation", "?") for o in traces)
    ranks_traced = sorted({o.get("rank") for o in traces}, key=lambda r: int(r or -1))
    say(f"\ntraces: {len(traces)} from ranks {', '.join(map(str, ranks_traced))}")
    for call, n in sorted(counts.items()):
        say(f"   {call:<14} {n}")
    deadlocks = [o for r in recs if r.get("func") == "deadlock" for o in r["data"]]
    say(f"\ndeadlock records: {len(deadlocks)}")
    for d in sorted(deadlocks, key=lambda d: int(d.get("rank", -1))):
        say("   " + ", ".join(f"{k}={v}" for k, v in d.items()))
    say("\nwhere each rank is:")
    for e in sorted(entries, key=lambda e: e["rank"]):
        say(f"   rank {e['rank']}: {where(log_dir, e['rank'])}")


def main():
    root = lay_out_root()
    corvel, port = start_corvel()
    try:
        say(f"corvel test server on 127.0.0.1:{port} (mutual TLS); agent root {root}\n")
        try:
            hang = run_sample(root, port, "hang_ring", "demo_hang", expect_hang=True)
        finally:
            end_job(root)
        try:
            ok = run_sample(root, port, "ring", "demo_ring", expect_hang=False)
        finally:
            end_job(root)
        summary("hang_ring (hangs: rank 3 waits under the wrong tag)", *hang)
        summary("ring (completes)", *ok)
        say(f"\nlogs: {root}/rank*/agent.log (of the last job), the corvel server's records "
            f"in {WORK}/corvel_records.jsonl, debugger output in {WORK}/demo_hang and "
            f"{WORK}/demo_ring")
    finally:
        corvel.terminate()
        corvel.wait(10)


if __name__ == "__main__":
    main()
