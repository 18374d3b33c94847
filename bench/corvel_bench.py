#!/usr/bin/python3
"""Benchmarks of the corvel service, all on this machine (loopback), bounded
in count and time, ending every process they start.

  ingest   posts/s of `corvel serve` taking rank reports as the agents send
           them (XML-RPC over a fresh mutual-TLS connection per post, the
           agent's own client code in corvel_poster) from 64 concurrent
           posters, and the same against the Python test server in the same
           run; then checks that every post is in the store (nothing lost).
  release  a real `mpirun -np 64` job of agents reporting to corvel: the time
           from each rank's report to its release (its state "running"),
           and corvel's memory while it holds 64 connected ranks; then the
           time of hang reports of the whole job (every rank interrupted,
           every thread's stack read, every rank continued), from request
           to answer, and corvel's peak memory meanwhile.

    corvel_bench.py [--build-dir build] [--posters 64] [--posts 40] [--ranks 64]
                    [--reports 5] [--only ingest|release]
"""
import argparse
import functools
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
print = functools.partial(print, flush=True)  # noqa: A001 - progress as it comes
STANDINS = REPO / "standins"


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise TimeoutError(f"timed out waiting for {what}")


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measured(pid, fn):
    """fn()'s result with the CPU seconds that process pid spent meanwhile."""
    before = cpu_seconds(pid)
    result = fn()
    result["server_cpu"] = cpu_seconds(pid) - before
    return result


def kib(pid, field):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


class Corvel:
    def __init__(self, build, pki, work, *args, prefix=()):
        self.state = work / "state"
        tls = work / "tls"
        tls.mkdir(exist_ok=True)
        shutil.copy(pki / "server" / "server.pem", tls / "server.pem")
        shutil.copy(pki / "server" / "server.key", tls / "server.key")
        shutil.copy(pki / "ca" / "ca.pem", tls / "client_ca.pem")
        self.proc = subprocess.Popen(
            [*prefix, str(build / "stage" / "bin" / "corvel"), "serve", "--state", str(self.state),
             "--tls", str(tls), "--agents", "127.0.0.1:0", "--ui", "127.0.0.1:0", *args],
            stdout=subprocess.DEVNULL, stderr=open(work / "corvel.err", "wb"))
        ui = wait_until(lambda: (self.state / "ui").exists() and
                        json.loads((self.state / "ui").read_text()), 20, "corvel")
        self.port = int(ui["agents"].rsplit(":", 1)[1])
        self.base, self.token = ui["base"], ui["token"]

    def api(self, path, method="GET"):
        req = urllib.request.Request(self.base + path, method=method,
                                     headers={"Authorization": "Bearer " + self.token})
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.loads(r.read())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def post(build, pki, port, posters, posts, task, client, prefix=()):
    out = subprocess.run([*prefix, str(build / "corvel_poster"), "--port", str(port), "--velkor",
                          str(pki / "velkor"), "--posters", str(posters), "--posts", str(posts),
                          "--task", task, "--client", client],
                         capture_output=True, text=True, timeout=900)
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    result = json.loads(out.stdout)
    result["errors"] = sorted({line.split(":", 1)[-1].strip()
                               for line in out.stderr.splitlines()})[:3]
    return result


def python_server(pki, work, prefix=()):
    record = work / "python.jsonl"
    port_file = work / "python.port"
    for f in (record, port_file):
        if f.exists():
            f.unlink()
    py = subprocess.Popen([*prefix, "/usr/bin/python3",
                           str(STANDINS / "corvel_server" / "corvel_server.py"),
                           "--cert", str(pki / "server" / "server.pem"),
                           "--key", str(pki / "server" / "server.key"),
                           "--ca", str(pki / "ca" / "ca.pem"), "--record", str(record),
                           "--port", "0", "--port-file", str(port_file)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(port_file.exists, 20, "the Python server")
    return py, int(port_file.read_text()), record


def handshake_baseline(pki, seconds=5):
    """Fresh mutual-TLS handshakes per second between OpenSSL's own s_server
    and s_time, same certificates: what the TLS library costs here."""
    server = subprocess.Popen(
        ["openssl", "s_server", "-quiet", "-cert", str(pki / "server" / "server.pem"),
         "-key", str(pki / "server" / "server.key"), "-CAfile", str(pki / "ca" / "ca.pem"),
         "-Verify", "1", "-no_ticket", "-www", "-accept", "127.0.0.1:4433"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1)
        before = cpu_seconds(server.pid)
        out = subprocess.run(
            ["openssl", "s_time", "-connect", "127.0.0.1:4433", "-new", "-time", str(seconds),
             "-cert", str(pki / "velkor" / "debugger_client.pem"),
             "-key", str(pki / "velkor" / "client_plain.key"), "-CAfile",
             str(pki / "ca" / "ca.pem")], capture_output=True, text=True, timeout=120)
        cpu = cpu_seconds(server.pid) - before
        n = int(out.stdout.split(" connections in ")[0].split()[-1])
        print(f"OpenSSL {subprocess.run(['openssl', 'version'], capture_output=True, text=True).stdout.split()[1]}"
              f" alone (s_server and s_time, one connection at a time): "
              f"{n / seconds:.0f} mutual-TLS handshakes/s, server CPU {cpu * 1000 / n:.2f} ms each")
    finally:
        server.kill()
        server.wait()


def ingest(build, pki, work, posters, posts, clients, split_cores=False):
    handshake_baseline(pki)
    print(f"{posters} concurrent posters, each post an XML-RPC rank_info call on a fresh "
          f"mutual-TLS connection")
    server_cpus, poster_cpus = (), ()
    if split_cores:
        last = os.cpu_count() - 1
        server_cpus = ("taskset", "-c", "0")
        poster_cpus = ("taskset", "-c", f"1-{last}" if last > 1 else "1")
        print(f"servers on CPU 0 alone, posters on CPU {poster_cpus[-1]}")
    rows = []
    for client in clients:
        n = posts if client.startswith("lean") else max(1, posts // 4)
        run = work / "ingest" / client
        run.mkdir()
        corvel = Corvel(build, pki, run, prefix=server_cpus)
        try:
            post(build, pki, corvel.port, 8, 5, "warmup", client, poster_cpus)
            r = measured(corvel.proc.pid,
                         lambda: post(build, pki, corvel.port, posters, n, "bench", client,
                                      poster_cpus))
            kept = len(corvel.api("api/tasks/bench")["ranks"])
            rows.append(("corvel", client, r, kept, kib(corvel.proc.pid, "VmHWM")))
        finally:
            corvel.stop()
        py, port, record = python_server(pki, run, server_cpus)
        try:
            post(build, pki, port, 8, 5, "warmup", client, poster_cpus)
            r = measured(py.pid, lambda: post(build, pki, port, posters, n, "bench", client,
                                              poster_cpus))
            time.sleep(0.5)
            kept = sum(1 for line in record.read_text().splitlines() if '\\"bench\\"' in line)
            rows.append(("python test server", client, r, kept, kib(py.pid, "VmHWM")))
        finally:
            py.send_signal(signal.SIGTERM)
            py.wait(30)

    print(f"{'server':<20} {'client':<9} {'posts':>6} {'accepted':>9} {'resumed':>8} {'kept':>6} "
          f"{'seconds':>8} {'posts/s':>8} {'server CPU/post':>16} {'peak RSS':>10}")
    for name, client, r, kept, rss in rows:
        resumed = r["resumed"] if client == "lean" else "-"
        print(f"{name:<20} {client:<9} {r['posts']:>6} {r['accepted']:>9} {resumed:>8} {kept:>6} "
              f"{r['seconds']:>8.2f} {r['per_second']:>8.0f} "
              f"{r['server_cpu'] * 1000 / r['posts']:>13.2f} ms {rss / 1024:>7.1f} MiB"
              + (f"  errors: {r['errors']}" if r["errors"] else ""))
    for client in clients:
        ours = [r for n, c, r, _, _ in rows if c == client and n == "corvel"][0]
        theirs = [r for n, c, r, _, _ in rows if c == client and n != "corvel"][0]
        print(f"corvel / python ({client} client): "
              f"{ours['per_second'] / theirs['per_second']:.2f}")


def hang_reports(corvel, ranks, count):
    # Peak RSS from here on: writing 5 to clear_refs resets VmHWM.
    Path(f"/proc/{corvel.proc.pid}/clear_refs").write_text("5")
    walls, inside, read = [], [], []
    for _ in range(count):
        start = time.monotonic()
        r = corvel.api("api/tasks/rel/hang-report", "POST")
        walls.append(time.monotonic() - start)
        inside.append(r["seconds"])
        read.append(r["ranks_read"])
        for f in r["findings"]:
            if f["kind"] in ("not_read", "stopped"):
                print("  ", f["text"])
    hwm = kib(corvel.proc.pid, "VmHWM")
    print(f"hang report of {ranks} ranks ({count} in a row; ranks read: "
          f"{', '.join(map(str, read))}): "
          f"request to answer median {statistics.median(walls) * 1000:.0f} ms, "
          f"max {max(walls) * 1000:.0f} ms (in corvel: median "
          f"{statistics.median(inside) * 1000:.0f} ms); corvel peak memory meanwhile "
          f"{hwm / 1024:.1f} MiB")


def release(build, pki, work, ranks, reports):
    print(f"a real mpirun -np {ranks} job of agents (launch mode) reporting to corvel")
    root = work / "root"
    (root / "bin").mkdir(parents=True)
    shutil.copy2(build / "stage" / "bin" / "agent", root / "bin" / "agent")
    for name in ("lldb-server", "libstdc++.so", "libqarvo.so", "libnuvark_crypto.so"):
        os.symlink(os.path.realpath(build / "stage" / name), root / name)
    shutil.copytree(pki / "velkor", root / "velkor")
    done = work / "done"
    program = work / "nap"  # waits for a file, then exits 0
    subprocess.run(["gcc", "-O1", "-o", str(program), str(REPO / "tests" / "e2e" / "programs" /
                                                          "nap.c")], check=True)
    corvel = Corvel(build, pki, work / "release")
    base_rss = kib(corvel.proc.pid, "VmRSS")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OMPI_", "PMIX_"))}
    env["AGENT_TEST_LINGER_SECONDS"] = "1"
    job = subprocess.Popen(["mpirun", "--allow-run-as-root", "--oversubscribe", "-np", str(ranks),
                            "-x", "AGENT_TEST_LINGER_SECONDS", str(root / "bin" / "agent"),
                            "-m", "cli", "-a", "127.0.0.1", "-p", str(corvel.port), "-n", "rel",
                            str(program), str(done)], env=env, stdout=open(work / "mpirun.out", "wb"),
                           stderr=subprocess.STDOUT, start_new_session=True)
    try:
        def all_running():
            try:
                t = corvel.api("api/tasks/rel")
            except OSError:
                return None
            return len(t["ranks"]) == ranks and all(r["state"] == "running"
                                                    for r in t["ranks"]) and t
        try:
            task = wait_until(all_running, 120, f"{ranks} running ranks")
        except TimeoutError:
            t = corvel.api("api/tasks/rel")
            print("last seen:", json.dumps(t["task"]), [(r["rank"], r["state"], r["reason"])
                                                       for r in t["ranks"]
                                                       if r["state"] != "running"],
                  (work / "mpirun.out").read_text()[-2000:])
            raise
        delays = sorted(r["state_since"] - r["first_seen"] for r in task["ranks"])
        print(f"report -> running: median {statistics.median(delays) * 1000:.0f} ms, "
              f"max {delays[-1] * 1000:.0f} ms over {ranks} ranks "
              f"(reports arrived over {max(r['first_seen'] for r in task['ranks']) - min(r['first_seen'] for r in task['ranks']):.1f} s)")
        time.sleep(2)
        rss, hwm = kib(corvel.proc.pid, "VmRSS"), kib(corvel.proc.pid, "VmHWM")
        threads = len(os.listdir(f"/proc/{corvel.proc.pid}/task"))
        print(f"corvel memory: {base_rss / 1024:.1f} MiB at start, {rss / 1024:.1f} MiB with "
              f"{ranks} connected ranks ({(rss - base_rss) / ranks:.0f} KiB per rank), "
              f"peak {hwm / 1024:.1f} MiB, {threads} threads")
        if reports:
            hang_reports(corvel, ranks, reports)
            wait_until(lambda: all(r["state"] == "running"
                                   for r in corvel.api("api/tasks/rel")["ranks"]),
                       30, "every rank running after the reports")
        done.touch()
        job.wait(300)
        final = corvel.api("api/tasks/rel")
        print(f"job exit status {job.returncode}; ranks exited with 0: "
              f"{sum(1 for r in final['ranks'] if r['state'] == 'exited' and r['exit_status'] == 0)}"
              f"/{ranks}")
    finally:
        if job.poll() is None:
            os.killpg(job.pid, signal.SIGKILL)
            job.wait()
        corvel.stop()
        needle = str(root).encode()
        for entry in Path("/proc").iterdir():
            if entry.name.isdigit():
                try:
                    if needle in (entry / "cmdline").read_bytes() + (entry / "environ").read_bytes():
                        os.kill(int(entry.name), signal.SIGKILL)
                except OSError:
                    pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=str(REPO / "build"))
    ap.add_argument("--posters", type=int, default=64)
    ap.add_argument("--posts", type=int, default=40)
    ap.add_argument("--ranks", type=int, default=64)
    ap.add_argument("--reports", type=int, default=5,
                    help="hang reports of the released job (0: none)")
    ap.add_argument("--only", choices=("ingest", "release"))
    ap.add_argument("--split-cores", action="store_true",
                    help="ingest: each server on CPU 0 alone, the posters on the other CPUs, "
                         "so that the server's rate on one core of its own is measured")
    ap.add_argument("--clients", default="lean-full,lean,agent",
                    help="posting clients: lean (shared OpenSSL context, resuming each poster's session as the agents do), lean-full (the same, full handshakes), agent (its own code)")
    a = ap.parse_args()
    build = Path(a.build_dir).resolve()
    work = Path(tempfile.mkdtemp(prefix="corvel-bench-"))
    try:
        pki = work / "pki"
        subprocess.run(["bash", str(STANDINS / "pki" / "make_pki.sh"), str(pki)], check=True)
        for d in ("ingest", "release"):
            (work / d).mkdir()
        if a.only in (None, "ingest"):
            ingest(build, pki, work, a.posters, a.posts, a.clients.split(","), a.split_cores)
        if a.only in (None, "release"):
            if a.only is None:
                print()
            release(build, pki, work, a.ranks, a.reports)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
