#!/usr/bin/python3
"""The demo: watch a hung MPI job and a healthy one through corvel.

Lays out an agent root with a throw-away PKI, starts `corvel serve` on
loopback (the agents' listener with mutual TLS, and the page) and runs two
4-rank samples under mpirun with one agent per rank. corvel receives the
agents' reports, connects to every rank's debug server and lets it run.
Both run with --secure-debug: no debug server listens on the network, each
agent accepts only corvel's certificate on its rank's port and relays that
one connection to its debug server.

  - samples/hang_ring.c hangs (rank 3 waits for the token under the wrong
    tag); the interception library's deadlock records arrive at corvel, and
    `corvel hang-report` prints the merged stacks of every rank and who
    waits for whom; a copy of the task page (HTML, and a screenshot where
    Chromium is present) is kept in build/demo/;
  - samples/ring.c runs to its end; every rank exits with status 0, and its
    hang report says so.

It prints the page's URL while the jobs run, then what corvel knows of each
task (as `corvel status` shows it), and cleans up every process it started.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
STAGE = REPO / "build" / "stage"
WORK = REPO / "build" / "demo"
CORVEL = STAGE / "bin" / "corvel"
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


def end_job(root):
    """Ends every process of the current job: mpirun, agents (which would
    otherwise linger for minutes), debug servers and ranks."""
    for p in started:
        if p.poll() is None:
            try:
                os.killpg(p.pid, signal.SIGKILL)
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
    pki = WORK / "pki"
    subprocess.run(["bash", str(REPO / "standins" / "pki" / "make_pki.sh"), str(pki)], check=True)
    root = WORK / "root"
    (root / "bin").mkdir(parents=True)
    shutil.copy2(STAGE / "bin" / "agent", root / "bin" / "agent")
    for name in ("lldb-server", "libstdc++.so", "libqarvo.so", "libnuvark_crypto.so",
                 "libdebug_channel.so", "librpc_transport.so"):
        os.symlink(os.path.realpath(STAGE / name), root / name)
    shutil.copytree(pki / "velkor", root / "velkor")
    # corvel's TLS directory: its certificate and key, and the CA of the
    # agents' client certificates.
    tls = WORK / "tls"
    tls.mkdir()
    shutil.copy(pki / "server" / "server.pem", tls / "server.pem")
    shutil.copy(pki / "server" / "server.key", tls / "server.key")
    shutil.copy(pki / "ca" / "ca.pem", tls / "client_ca.pem")
    for sample in ("hang_ring", "ring"):
        subprocess.run(["mpicc", "-g", "-O0", "-o", str(WORK / "bin" / sample),
                        str(REPO / "samples" / f"{sample}.c")], check=True)
    return root


class Corvel:
    def __init__(self):
        self.state = WORK / "state"
        self.proc = subprocess.Popen(
            [str(CORVEL), "serve", "--state", str(self.state), "--tls", str(WORK / "tls"),
             "--agents", "127.0.0.1:0", "--ui", "127.0.0.1:0", "--secure-debug"],
            stdout=subprocess.DEVNULL, stderr=open(WORK / "corvel.log", "w"),
            start_new_session=True)
        ui = self.state / "ui"
        wait_until(lambda: ui.exists() or self.proc.poll() is not None, 20, "corvel")
        if self.proc.poll() is not None:
            raise SystemExit("demo: corvel did not start:\n" + (WORK / "corvel.log").read_text())
        self.ui = json.loads(ui.read_text())
        self.port = int(self.ui["agents"].rsplit(":", 1)[1])

    def task(self, name):
        req = urllib.request.Request(self.ui["base"] + f"api/tasks/{name}",
                                     headers={"Authorization": "Bearer " + self.ui["token"]})
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return json.loads(r.read())
        except OSError:
            return None

    def status(self, name):
        return subprocess.run([str(CORVEL), "status", "--state", str(self.state), name],
                              capture_output=True, text=True).stdout

    def hang_report(self, name):
        res = subprocess.run([str(CORVEL), "hang-report", "--state", str(self.state), name],
                             capture_output=True, text=True, timeout=120)
        if res.returncode != 0:
            raise SystemExit("demo: corvel hang-report failed: " + res.stderr)
        return res.stdout

    def save_page(self, name):
        """The task page as Chromium draws it (with its last hang report):
        its HTML and a screenshot, when Chromium is installed."""
        chromium = shutil.which("chromium")
        if not chromium:
            say("   (no Chromium here: no copy of the page)")
            return
        url = self.ui["url"] + f"#/task/{name}"
        flags = [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--disable-dev-shm-usage", f"--user-data-dir={WORK / 'chromium'}",
                 "--window-size=1280,1400", "--virtual-time-budget=8000"]
        html = subprocess.run(flags + ["--dump-dom", url], capture_output=True, text=True,
                              timeout=120)
        (WORK / f"{name}.page.html").write_text(html.stdout)
        subprocess.run(flags + [f"--screenshot={WORK / f'{name}.page.png'}", url],
                       capture_output=True, timeout=120)
        say(f"   the task page with its hang report: {WORK / f'{name}.page.html'}, "
            f"{WORK / f'{name}.page.png'}")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(60)


def run_sample(root, corvel, sample, task, expect_hang):
    say(f"== {sample}: mpirun -np 4 agent -m cli --secure-debug -t {DEADLOCK_INTERVAL} ... {sample}")
    started.append(subprocess.Popen(
        ["mpirun", "--allow-run-as-root", "--oversubscribe", "-np", "4",
         str(root / "bin" / "agent"), "-m", "cli", "-a", "127.0.0.1", "-p", str(corvel.port),
         "-n", task, "--secure-debug", "-t", str(DEADLOCK_INTERVAL), str(WORK / "bin" / sample)],
        stdout=open(WORK / f"{task}.mpirun.out", "w"), stderr=subprocess.STDOUT,
        start_new_session=True))

    def ranks_in(*states):
        t = corvel.task(task)
        return t and len(t["ranks"]) == 4 and all(r["state"] in states for r in t["ranks"]) and t

    if expect_hang:
        wait_until(lambda: ranks_in("running"), 60, "four running ranks")
        say("   all four ranks reported; corvel connected to each debug server over its rank's")
        say("   mutual-TLS channel and let it run")
        say(f"   the job on the page: {corvel.ui['url']}#/task/{task}")
        t = wait_until(lambda: (lambda t: t and len(t["deadlocks"]) >= 4 and t)(corvel.task(task)),
                       DEADLOCK_INTERVAL + 60, "deadlock records")
        say(f"   deadlock records arrived after {DEADLOCK_INTERVAL} s; the ranks still run (hung):")
        for d in sorted(t["deadlocks"], key=lambda d: d["rank"] if d["rank"] is not None else -1):
            f = d["fields"]
            say(f"     rank {d['rank']}: waits in {f.get('call')}"
                + (f" for rank {f['peer']}" if "peer" in f else "")
                + (f" with tag {f['tag']}" if "tag" in f else "")
                + f" (for {f.get('waited_s')} s)")
        say(f"\n   corvel hang-report --state {corvel.state} {task}\n")
        report = corvel.hang_report(task)
        (WORK / f"{task}.hang_report.txt").write_text(report)
        say("   " + report.rstrip().replace("\n", "\n   ") + "\n")
        corvel.save_page(task)
    else:
        t = wait_until(lambda: ranks_in("exited"), 90, "four exited ranks")
        say("   corvel released the four ranks; the job ran to its end")
        report = corvel.hang_report(task)
        say("   its hang report: " + report.split("\n\n")[1].split("\n")[0])
    say("\n" + corvel.status(task))
    calls = t["traces"]["calls"]
    if calls:
        say("   MPI calls traced: " + ", ".join(f"{c['call']} x{c['count']}" for c in calls) + "\n")


def main():
    root = lay_out_root()
    corvel = Corvel()
    try:
        say(f"corvel: agents' listener on 127.0.0.1:{corvel.port} (mutual TLS), "
            f"debug channels over mutual TLS, "
            f"state in {corvel.state}")
        say(f"corvel: page at {corvel.ui['url']}\n")
        try:
            run_sample(root, corvel, "hang_ring", "demo_hang", expect_hang=True)
        finally:
            end_job(root)
        try:
            run_sample(root, corvel, "ring", "demo_ring", expect_hang=False)
        finally:
            end_job(root)
        say(f"logs: {root}/rank*/agent.log (of the last job), corvel's in {WORK}/corvel.log; "
            f"`{CORVEL} status --state {corvel.state}` reads the store at any time")
    finally:
        corvel.stop()


if __name__ == "__main__":
    sys.exit(main())
