"""Jobs under the real launchers other than Open MPI's mpirun: Slurm's srun,
MPICH's hydra, and hydra inside a Slurm allocation. The agents must find
their ranks from each launcher's environment, serve every rank on its own port
block, hand the statuses of ranks 1-3 to the local master, and let the job end
once a debugger has continued every rank."""
import json
import os
import signal
import subprocess
import time

import pytest

from conftest import LLDB_CLIENT, REPO, cli_args, kill_all_matching, rank_entries
from launchers import HYDRA, MPICH_CC, SlurmCluster, find_program, launcher_env

LINGER = "2"  # seconds each agent lingers after its workload ends


def unavailable(why):
    """A launcher that cannot run: a skip on a developer's machine, a failure
    in CI (CI=true), where scripts/setup.sh has installed every launcher."""
    if os.environ.get("CI") == "true":
        pytest.fail(f"{why} (in CI the launcher tests must run)", pytrace=False)
    pytest.skip(why)


@pytest.fixture(scope="session")
def slurm(tmp_path_factory):
    cluster = SlurmCluster(tmp_path_factory.mktemp("slurm"))
    try:
        why = cluster.start()
        if why:
            unavailable("the Slurm daemons cannot be started: " + why)
        yield cluster
    finally:
        cluster.stop()


@pytest.fixture(scope="session")
def hydra():
    if not find_program(HYDRA) or not find_program(MPICH_CC):
        unavailable(f"MPICH is not installed ({HYDRA}, {MPICH_CC}; scripts/setup.sh installs it)")
    return find_program(HYDRA)


@pytest.fixture(scope="session")
def mpich_ring(tmp_path_factory, hydra):
    """samples/ring.c built against MPICH."""
    exe = tmp_path_factory.mktemp("mpich") / "mpich_ring"
    subprocess.run([MPICH_CC, "-g", "-O0", "-o", str(exe), str(REPO / "samples" / "ring.c")],
                   check=True)
    return exe


class Job:
    """A launcher process with its output in a file; killed if still running."""

    def __init__(self, cmd, env, out_path):
        self.out_path = out_path
        with open(out_path, "wb") as out:
            self.proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT, start_new_session=True)

    def output(self):
        return self.out_path.read_text(errors="replace")

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the job did not end in {timeout} s:\n{self.output()}")

    def kill(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except OSError:
                pass
            self.proc.wait()


def wait_for_ranks(server, job, count, timeout=40):
    """Waits for `count` status entries; fails early and with the launcher's
    output when the job ends first."""
    def ready(records):
        return len(rank_entries(records)) >= count or job.proc.poll() is not None
    try:
        records = server.wait_for(ready, timeout)
    except TimeoutError:
        raise AssertionError(f"no status of {count} ranks in {timeout} s:\n{job.output()}")
    entries = rank_entries(records)
    assert len(entries) >= count, \
        f"job ended early ({job.proc.returncode}):\n{job.output()}\n{entries}"
    return records, entries


def check_ranks(root, records, entries, count=4):
    """One status per rank, all started, each on its rank's port block (one
    node: local rank == global rank), each rank with its own directory; rank
    0 reports its own status directly and the local master forwards the
    others', which it received on its collection socket."""
    assert sorted(e["rank"] for e in entries) == list(range(count)), entries
    for e in entries:
        assert e["status"] == 1 and e["msg"] == "", e
        assert 10000 + 40 * e["rank"] <= e["port"] < 10040 + 40 * e["rank"], e
    assert len({e["pid"] for e in entries}) == count
    assert sorted(p.name for p in root.path.glob("rank*")) == [f"rank{r}" for r in range(count)]
    own = [r for r in records if r.get("func") == "rank_info"
           and [e["rank"] for e in r["data"]["rank_info_list"]] == [0]]
    assert len(own) == 1, records
    forwarded = set()
    for line in root.log(0).splitlines():
        if "body_str is " in line:
            body = json.loads(line.split("body_str is ", 1)[1])
            forwarded |= {e["rank"] for e in body["rank_info_list"]}
    assert forwarded == set(range(1, count)), root.log(0)


def environ_of(pid):
    raw = open(f"/proc/{pid}/environ", "rb").read().split(b"\0")
    return dict(kv.decode(errors="replace").split("=", 1) for kv in raw if b"=" in kv)


def continue_every_rank(entries, timeout=60):
    """A debugger connects to every rank's server and continues the rank; each
    must run to a clean end. Returns each rank's debugger output (the rank's
    own output is forwarded there)."""
    clients = [subprocess.Popen(
        [LLDB_CLIENT, "-b", "-o", f"gdb-remote 127.0.0.1:{e['port']}", "-o", "continue"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True) for e in entries]
    deadline = time.monotonic() + timeout
    outputs = {}
    try:
        for e, c in zip(entries, clients):
            outputs[e["rank"]] = out = c.communicate(
                timeout=max(1.0, deadline - time.monotonic()))[0]
            assert "exited with status = 0" in out, f"rank {e['rank']}:\n{out}"
        return outputs
    finally:
        for c in clients:
            if c.poll() is None:
                c.kill()
                c.wait()


def run_job(cmd, env, root, server, out_path, check_environ, cleanup=None):
    """Runs a four-rank job of agents to its end: every rank reports, the
    agents' environments pass check_environ(rank, environ), a debugger
    continues every rank, and the launcher exits 0 once the agents' lingers
    end. Returns each rank's debugger output."""
    job = Job(cmd, {**env, "AGENT_TEST_LINGER_SECONDS": LINGER}, out_path)
    try:
        records, entries = wait_for_ranks(server, job, 4)
        check_ranks(root, records, entries)
        for e in entries:
            check_environ(e["rank"], environ_of(e["pid"]))
        outputs = continue_every_rank(entries)
        assert job.wait(60) == 0, job.output()
        return outputs
    finally:
        job.kill()
        if cleanup:
            cleanup()
        kill_all_matching(str(root.path))


def test_srun_open_mpi_job(slurm, corvel, agent_root, mpi_programs, tmp_path):
    server = corvel()
    root = agent_root()

    def slurm_ranks_only(rank, env):
        assert env["SLURM_PROCID"] == str(rank) == env["SLURM_LOCALID"]
        assert not [k for k in env if k.startswith("OMPI_COMM_WORLD")]

    cmd = [find_program("srun"), "-n", "4", "--overcommit", "--mpi=pmix", root.agent,
           "-d", *cli_args(server.port, [str(mpi_programs["mpi_ring"])])]
    outputs = run_job(cmd, slurm.env(), root, server, tmp_path / "srun.out", slurm_ranks_only,
                      slurm.cancel_all)
    assert "ring done: token 4" in outputs[0]


# MPICH programs need hydra's -pmi-port: the debug server does not hand the
# inherited descriptor of the default PMI_FD mode on to the program it launches.
# In that mode hydra gives the rank as PMI_ID only.

def test_hydra_mpich_job(hydra, mpich_ring, corvel, agent_root, tmp_path):
    server = corvel()
    root = agent_root()

    def hydra_ranks(rank, env):
        assert env["PMI_ID"] == str(rank) == env["MPI_LOCALRANKID"]
        assert "SLURM_PROCID" not in env

    cmd = [hydra, "-pmi-port", "-n", "4", root.agent, "-d",
           *cli_args(server.port, [str(mpich_ring)])]
    outputs = run_job(cmd, launcher_env(), root, server, tmp_path / "hydra.out", hydra_ranks)
    assert "ring done: token 4" in outputs[0]


@pytest.mark.parametrize("pmi_port", [True, False], ids=["pmi_port", "pmi_fd"])
def test_hydra_inside_slurm_allocation(pmi_port, slurm, hydra, mpich_ring, corvel, agent_root,
                                       tmp_path):
    # Hydra starts its proxy through srun, so every rank inherits
    # SLURM_PROCID=0: the rank must come from hydra's own variables. In the
    # default PMI_FD mode (fine for the agent, not for an MPICH program under
    # the debug server) that is PMI_RANK; the workload is then /bin/true.
    server = corvel()
    root = agent_root()
    rank_var = "PMI_ID" if pmi_port else "PMI_RANK"

    def proxy_under_slurm(rank, env):
        assert env["SLURM_PROCID"] == "0" and env["SLURM_JOB_ID"]
        assert env[rank_var] == str(rank) == env["MPI_LOCALRANKID"]

    workload = str(mpich_ring) if pmi_port else "/bin/true"
    cmd = [find_program("salloc"), "-n", "4", "--overcommit", hydra,
           *(["-pmi-port"] if pmi_port else []), "-n", "4",
           root.agent, "-d", *cli_args(server.port, [workload])]
    outputs = run_job(cmd, slurm.env(), root, server, tmp_path / "salloc.out",
                      proxy_under_slurm, slurm.cancel_all)
    if pmi_port:
        assert "ring done: token 4" in outputs[0]
