"""Fixtures for end-to-end tests: agent roots, test PKI, the corvel test
server and agent processes, all real and all cleaned up."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
STAGE = Path(os.environ.get("AGENT_STAGE_DIR", REPO / "build" / "stage"))
STANDINS = REPO / "standins"
sys.path.insert(0, str(STANDINS / "corvel_server"))

from corvel_records import read_records, wait_for  # noqa: E402

LLDB_CLIENT = shutil.which("lldb-16") or "/usr/bin/lldb-16"


def wait_until(predicate, timeout=10.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise TimeoutError(f"timed out waiting for {what}")


def pids_matching(text):
    """Processes whose command line or environment mentions `text`."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            blob = (entry / "cmdline").read_bytes() + b"\0" + (entry / "environ").read_bytes()
        except OSError:
            continue
        if text.encode() in blob:
            found.append(int(entry.name))
    return found


def kill_all_matching(text):
    for pid in pids_matching(text):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


@pytest.fixture(scope="session")
def programs(tmp_path_factory):
    """Small C workloads compiled once per session."""
    out = tmp_path_factory.mktemp("programs")
    built = {}
    for src in (Path(__file__).parent / "programs").glob("*.c"):
        if src.stem.startswith("mpi_"):
            continue  # built by mpi_programs
        exe = out / src.stem
        subprocess.run(["gcc", "-g", "-O0", "-o", str(exe), str(src)], check=True)
        built[src.stem] = exe
    return built


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    out = tmp_path_factory.mktemp("pki")
    subprocess.run(["bash", str(STANDINS / "pki" / "make_pki.sh"), str(out)], check=True)
    return out


@pytest.fixture(scope="session")
def other_pki(tmp_path_factory):
    """A second PKI of the same layout, with a CA of its own."""
    out = tmp_path_factory.mktemp("other_pki")
    subprocess.run(["bash", str(STANDINS / "pki" / "make_pki.sh"), str(out)], check=True)
    return out


class AgentRoot:
    """A throw-away agent root laid out like an installation."""

    def __init__(self, path: Path, pki: Path):
        self.path = path
        (path / "bin").mkdir(parents=True)
        shutil.copy2(STAGE / "bin" / "agent", path / "bin" / "agent")
        # The debug server, the libraries and the modules: whatever the build
        # staged beside bin/ and velkor/.
        for src in STAGE.iterdir():
            if not src.is_dir():
                os.symlink(os.path.realpath(src), path / src.name)
        if pki is not None:
            shutil.copytree(pki / "velkor", path / "velkor", symlinks=True)
            os.chmod(path / "velkor" / "client_passwd" / "key_password", 0o600)

    @property
    def agent(self):
        return str(self.path / "bin" / "agent")

    def rank_dir(self, rank):
        return self.path / f"rank{rank}"

    def log(self, rank):
        p = self.rank_dir(rank) / "agent.log"
        return p.read_text(errors="replace") if p.exists() else ""

    def replace_debug_server(self, script_text):
        """Puts an executable script in place of lldb-server."""
        target = self.path / "lldb-server"
        if target.exists() or target.is_symlink():
            target.unlink()
        target.write_text(script_text)
        target.chmod(0o755)


@pytest.fixture
def agent_root(tmp_path, pki):
    roots = []

    def make(name="root", with_pki=True):
        root = AgentRoot(tmp_path / name, pki if with_pki else None)
        roots.append(root)
        return root

    yield make
    for root in roots:
        kill_all_matching(str(root.path))


class Corvel:
    def __init__(self, pki, tmp, options):
        self.record = tmp / "records.jsonl"
        port_file = tmp / "port"
        cert = options.pop("cert", "server")
        args = [sys.executable if sys.executable.startswith("/usr/bin") else "/usr/bin/python3",
                str(STANDINS / "corvel_server" / "corvel_server.py"),
                "--cert", str(pki / "server" / f"{cert}.pem"),
                "--key", str(pki / "server" / f"{cert}.key"),
                "--ca", str(pki / "ca" / "ca.pem"),
                "--record", str(self.record), "--port", "0", "--port-file", str(port_file)]
        for key, value in options.items():
            flag = "--" + key.replace("_", "-")
            if value is True:
                args.append(flag)
            else:
                args += [flag, str(value)]
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_until(lambda: port_file.exists() or self.proc.poll() is not None, 10,
                   what="corvel server start")
        if self.proc.poll() is not None:
            raise RuntimeError("corvel server failed: " + self.proc.stderr.read().decode())
        self.port = int(port_file.read_text())

    def records(self, kind=None):
        recs = read_records(str(self.record))
        return [r for r in recs if kind is None or r.get("kind") == kind]

    def wait_for(self, predicate, timeout=20):
        return wait_for(str(self.record), predicate, timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def corvel(pki, tmp_path):
    servers = []

    def start(**options):
        d = tmp_path / f"corvel{len(servers)}"
        d.mkdir()
        s = Corvel(pki, d, options)
        servers.append(s)
        return s

    yield start
    for s in servers:
        s.stop()


RANK_VARS = ("OMPI_COMM_WORLD_LOCAL_RANK", "MPI_LOCALRANKID", "SLURM_LOCALID",
             "OMPI_COMM_WORLD_RANK", "MPI_RANKID", "SLURM_PROCID", "PMI_RANK", "PMIX_RANK", "PMI_ID")


def agent_env(rank=0, local_rank=0, linger=600, extra=None):
    env = {k: v for k, v in os.environ.items() if k not in RANK_VARS}
    if rank is not None:
        env["OMPI_COMM_WORLD_RANK"] = str(rank)
    if local_rank is not None:
        env["OMPI_COMM_WORLD_LOCAL_RANK"] = str(local_rank)
    env["AGENT_TEST_LINGER_SECONDS"] = str(linger)
    env.update(extra or {})
    return env


class AgentProc:
    def __init__(self, cmd, env, tmp):
        self.out_path = tmp / f"agent-{time.monotonic_ns()}.out"
        self.err_path = tmp / f"agent-{time.monotonic_ns()}.err"
        self.proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=open(self.out_path, "wb"),
                                     stderr=open(self.err_path, "wb"))

    @property
    def pid(self):
        return self.proc.pid

    def stdout(self):
        return self.out_path.read_text(errors="replace")

    def stderr(self):
        return self.err_path.read_text(errors="replace")

    def alive(self):
        return self.proc.poll() is None

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout):
        return self.proc.wait(timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def run_agent(tmp_path):
    procs = []

    def start(args, root=None, agent=None, **env_options):
        exe = agent or (root.agent if root else str(STAGE / "bin" / "agent"))
        p = AgentProc([exe] + list(args), agent_env(**env_options), tmp_path)
        procs.append(p)
        return p

    yield start
    for p in procs:
        p.kill()


def cli_args(corvel_port, workload, *extra, task="mpi_task", mode="cli"):
    return ["-m", mode, "-a", "127.0.0.1", "-p", str(corvel_port), "-n", task, *extra, *workload]


def connect(path, timeout=10):
    """A Unix stream connection to path, once something listens there."""
    def attempt():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(str(path))
            return s
        except OSError:
            s.close()
            return None
    return wait_until(attempt, timeout, what=f"connect {path}")


def port_listening(port):
    out = subprocess.run(["ss", "-Hltn", f"sport = :{port}"], capture_output=True, text=True)
    return bool(out.stdout.strip())


@pytest.fixture(scope="session")
def mpi_programs(tmp_path_factory):
    """MPI workloads compiled once per session with Open MPI's mpicc."""
    out = tmp_path_factory.mktemp("mpi_programs")
    built = {}
    sources = [("mpi_ring", REPO / "samples" / "ring.c"),
               ("hang_ring", REPO / "samples" / "hang_ring.c")]
    sources += [(src.stem, src) for src in (Path(__file__).parent / "programs").glob("mpi_*.c")]
    for name, source in sources:
        exe = out / name
        subprocess.run(["mpicc", "-g", "-O0", "-o", str(exe), str(source)], check=True)
        built[name] = exe
    return built


def rank_entries(records):
    """Every rank entry of every rank_info report, in arrival order."""
    out = []
    for r in records:
        payload = r.get("data")
        if r.get("func", "").startswith("rank_info") or "/rank_info/" in r.get("path", ""):
            if isinstance(payload, dict):
                out.extend(payload.get("rank_info_list") or [])
    return out


def continue_every_rank(entries):
    """What a front end does to let a job run: one lldb client per rank's
    debug server, continuing it. Returns the client processes."""
    return [subprocess.Popen([LLDB_CLIENT, "-b", "-o", f"gdb-remote 127.0.0.1:{e['port']}",
                              "-o", "continue"], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
            for e in entries]


class MpirunJob:
    """`mpirun -np N agent ... program` with every process it leads to cleaned
    up on exit: the launcher, the agents, debug servers, ranks and clients."""

    def __init__(self, root, server_port, program, tmp_path, *extra, np=4, linger=1,
                 mode="cli", task="mpi_task", args=()):
        self.root = root
        self.clients = []
        env = agent_env(rank=None, local_rank=None, linger=linger)
        cmd = ["mpirun", "--allow-run-as-root", "--oversubscribe", "-np", str(np),
               "-x", "AGENT_TEST_LINGER_SECONDS", root.agent,
               *cli_args(server_port, [str(program), *args], *extra, mode=mode, task=task)]
        self.proc = subprocess.Popen(cmd, env=env, stdout=open(tmp_path / "mpirun.out", "w"),
                                     stderr=subprocess.STDOUT)

    def continue_ranks(self, entries):
        self.clients += continue_every_rank(entries)
        return self.clients

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for c in self.clients:
            c.kill()
        self.proc.kill()
        self.proc.wait()
        kill_all_matching(str(self.root.path))


# ---------------------------------------------------------------- corvel

CORVEL = STAGE / "bin" / "corvel"
ARTIFACTS = Path(os.environ.get("AGENT_BUILD_DIR", REPO / "build")) / "e2e-artifacts"


class CorvelService:
    """A real `corvel serve` on loopback ports picked by the system, with its
    state directory and TLS directory (made from the session's test PKI)."""

    def __init__(self, pki, base, *args, state=None, binary=CORVEL):
        self.binary = Path(binary)
        self.base = base
        self.state = state or base / "state"
        self.tls = base / "tls"
        if not self.tls.exists():
            self.tls.mkdir()
            shutil.copy(pki / "server" / "server.pem", self.tls / "server.pem")
            shutil.copy(pki / "server" / "server.key", self.tls / "server.key")
            shutil.copy(pki / "ca" / "ca.pem", self.tls / "client_ca.pem")
        self.args = list(args)
        self.start()

    def start(self):
        ui = self.state / "ui"
        if ui.exists():
            ui.unlink()
        n = len(list(self.base.glob("serve*.err")))
        self.out_path = self.base / f"serve{n}.out"
        self.err_path = self.base / f"serve{n}.err"
        self.proc = subprocess.Popen(
            [str(self.binary), "serve", "--state", str(self.state), "--tls", str(self.tls),
             "--agents", "127.0.0.1:0", "--ui", "127.0.0.1:0", *self.args],
            stdin=subprocess.DEVNULL, stdout=open(self.out_path, "wb"),
            stderr=open(self.err_path, "wb"))
        wait_until(lambda: ui.exists() or self.proc.poll() is not None, 20,
                   what="corvel start")
        if self.proc.poll() is not None:
            raise RuntimeError("corvel serve failed: " + self.log())
        self.ui = json.loads(ui.read_text())
        self.port = int(self.ui["agents"].rsplit(":", 1)[1])
        self.base_url = self.ui["base"]
        self.token = self.ui["token"]

    def log(self):
        return self.err_path.read_text(errors="replace")

    def api(self, path, method="GET", token=True, headers=None, data=None):
        """(status, parsed JSON or None) of one API request."""
        req = urllib.request.Request(self.base_url + path.lstrip("/"), method=method,
                                     headers=dict(headers or {}), data=data)
        if token:
            req.add_header("Authorization", "Bearer " + self.token)
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                body = r.read()
                return r.status, json.loads(body) if body else None
        except urllib.error.HTTPError as e:
            body = e.read()
            try:
                return e.code, json.loads(body)
            except ValueError:
                return e.code, None

    def task(self, name):
        status, body = self.api(f"api/tasks/{name}")
        return body if status == 200 else None

    def wait_task(self, name, predicate, timeout=60, what="task state"):
        last = {}

        def check():
            last["task"] = self.task(name)
            return last["task"] is not None and predicate(last["task"])
        try:
            wait_until(check, timeout, interval=0.2, what=what)
        except TimeoutError as e:
            raise TimeoutError(f"{e}; last seen: {json.dumps(last.get('task'))[:3000]}") from None
        return last["task"]

    def cli(self, *args, timeout=60):
        return subprocess.run([str(self.binary), *args, "--state", str(self.state)],
                              capture_output=True, text=True, timeout=timeout)

    def stop(self, sig=signal.SIGTERM, timeout=60):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


def states_of(task):
    return [r["state"] for r in task["ranks"]]


@pytest.fixture
def corvel_service(pki, tmp_path):
    services = []

    def start(*args, name="corvel", binary=CORVEL):
        base = tmp_path / name
        base.mkdir(exist_ok=True)
        s = CorvelService(pki, base, *args, binary=binary)
        services.append(s)
        return s

    yield start
    for s in services:
        if s.proc.poll() is None:
            s.proc.kill()
            s.proc.wait()
