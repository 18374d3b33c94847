"""Real job launchers for end-to-end tests: a throw-away single-node Slurm
cluster on loopback (munged, slurmctld and slurmd with all their state in one
temporary directory, nothing under /etc) and MPICH's hydra."""
import os
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

SLURM_DAEMONS = ("munged", "slurmctld", "slurmd")
SLURM_CLIENTS = ("srun", "salloc", "sinfo", "scancel", "squeue")
HYDRA = "mpiexec.hydra"
MPICH_CC = "mpicc.mpich"


def free_ports(count):
    """Ports free on loopback right now (held together, so all distinct)."""
    socks = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def find_program(name):
    return shutil.which(name) or next(
        (str(p) for p in (Path("/usr/sbin") / name, Path("/usr/bin") / name) if p.exists()), None)


def launcher_env(extra=None):
    """The environment for a launcher: no rank or job variables inherited
    from whatever runs the tests, so the agents see only the launcher's."""
    dropped = ("SLURM_", "OMPI_", "PMI_", "PMIX_", "MPI_", "HYDRA_")
    env = {k: v for k, v in os.environ.items() if not k.startswith(dropped)}
    env.update(extra or {})
    return env


class SlurmCluster:
    """One node (this host, at 127.0.0.1) with two CPUs in one partition."""

    def __init__(self, base: Path):
        self.base = base
        self.node = socket.gethostname().split(".")[0]
        self.procs = {}
        self.conf = base / "slurm.conf"
        self.munge_socket = base / "munge" / "munge.socket"

    def _daemon(self, name, args):
        with open(self.base / f"{name}.out", "wb") as log:
            self.procs[name] = subprocess.Popen(args, env=self.env(), stdin=subprocess.DEVNULL,
                                                stdout=log, stderr=subprocess.STDOUT,
                                                start_new_session=True)

    def daemon_output(self):
        text = []
        for name in SLURM_DAEMONS:
            p = self.base / f"{name}.out"
            if p.exists():
                text.append(f"--- {name}\n" + p.read_text(errors="replace")[-3000:])
        return "\n".join(text)

    def env(self, extra=None):
        return launcher_env({"SLURM_CONF": str(self.conf), **(extra or {})})

    def start(self, timeout=20):
        """Starts the daemons; returns None, or why the cluster cannot run."""
        missing = [n for n in SLURM_DAEMONS + SLURM_CLIENTS if not find_program(n)]
        if missing:
            return "not installed: " + " ".join(missing) + " (scripts/setup.sh installs them)"
        base = self.base
        for d in ("munge", "state", "spool"):
            (base / d).mkdir(mode=0o700, exist_ok=True)
        key = base / "munge" / "munge.key"
        key.write_bytes(os.urandom(1024))
        key.chmod(0o600)
        self._daemon("munged", [
            find_program("munged"), "-F", "-f", f"--socket={self.munge_socket}",
            f"--key-file={key}", f"--pid-file={base / 'munge' / 'munged.pid'}",
            f"--log-file={base / 'munge' / 'munged.log'}",
            f"--seed-file={base / 'munge' / 'munged.seed'}"])
        ctld_port, slurmd_port = free_ports(2)
        self.conf.write_text(f"""\
ClusterName=agenttest
SlurmctldHost={self.node}(127.0.0.1)
SlurmctldPort={ctld_port}
SlurmdPort={slurmd_port}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket={self.munge_socket}
CredType=cred/munge
StateSaveLocation={base / 'state'}
SlurmdSpoolDir={base / 'spool'}
SlurmctldPidFile={base / 'slurmctld.pid'}
SlurmdPidFile={base / 'slurmd.pid'}
SlurmctldLogFile={base / 'slurmctld.log'}
SlurmdLogFile={base / 'slurmd.log'}
MailProg=/bin/true
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/builtin
MpiDefault=none
ReturnToService=2
JobCompType=jobcomp/none
AccountingStorageType=accounting_storage/none
NodeName={self.node} NodeAddr=127.0.0.1 CPUs=2 State=UNKNOWN
PartitionName=agenttest Nodes={self.node} Default=YES OverSubscribe=YES State=UP MaxTime=INFINITE
""")
        deadline = time.monotonic() + timeout
        while not self.munge_socket.exists():
            if self.procs["munged"].poll() is not None or time.monotonic() > deadline:
                return "munged did not start:\n" + self.daemon_output()
            time.sleep(0.02)
        self._daemon("slurmctld", [find_program("slurmctld"), "-D", "-i", "-f", str(self.conf)])
        self._daemon("slurmd", [find_program("slurmd"), "-D", "-f", str(self.conf),
                                "-N", self.node])
        env = self.env()
        while True:
            dead = [n for n, p in self.procs.items() if p.poll() is not None]
            if dead:
                return f"{' '.join(dead)} exited at start:\n" + self.daemon_output()
            out = subprocess.run([find_program("sinfo"), "-h", "-o", "%T"], env=env,
                                 capture_output=True, text=True, timeout=10).stdout.split()
            if out == ["idle"]:
                return None
            if time.monotonic() > deadline:
                return f"node not idle after {timeout} s (sinfo: {out}):\n" + self.daemon_output()
            time.sleep(0.05)

    def cancel_all(self):
        if self.procs.get("slurmctld") and self.procs["slurmctld"].poll() is None:
            subprocess.run([find_program("scancel"), "--full", "--partition", "agenttest"],
                           env=self.env(), capture_output=True, timeout=10)

    def stop(self):
        try:
            self.cancel_all()
        except (OSError, subprocess.TimeoutExpired):
            pass
        for name in ("slurmd", "slurmctld", "munged"):
            p = self.procs.get(name)
            if p is None or p.poll() is not None:
                continue
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        # Step daemons (slurmstepd) of jobs that outlived the cancel.
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit() or int(entry.name) == os.getpid():
                continue
            try:
                if str(self.conf).encode() in (entry / "environ").read_bytes():
                    os.kill(int(entry.name), signal.SIGKILL)
            except OSError:
                pass
