"""corvel with real jobs: 4-rank mpirun jobs whose agents report to it in mode
"cli" and mode "web", are released (or held until released), run to their end
and show their exit statuses; a job keeps running when corvel stops."""
import signal
import subprocess
import time

import pytest

from conftest import MpirunJob, states_of, wait_until


def exited_zero(task):
    return len(task["ranks"]) == 4 and all(
        r["state"] == "exited" and r["exit_status"] == 0 for r in task["ranks"])


@pytest.mark.parametrize("mode", ["cli", "web"])
def test_four_rank_job_is_released_and_runs_to_its_end(corvel_service, agent_root, mpi_programs,
                                                       tmp_path, mode):
    service = corvel_service()
    root = agent_root()
    with MpirunJob(root, service.port, mpi_programs["mpi_ring"], tmp_path, mode=mode,
                   task=f"ring_{mode}") as job:
        task = service.wait_task(f"ring_{mode}", exited_zero, 90, what="four ranks exited")
        assert job.proc.wait(60) == 0, (tmp_path / "mpirun.out").read_text()
    assert sorted(r["rank"] for r in task["ranks"]) == [0, 1, 2, 3]
    for r in task["ranks"]:
        assert r["node"] == "127.0.0.1" and r["status"] == 1
        assert 10000 + 40 * r["rank"] <= r["port"] < 10040 + 40 * r["rank"]
        assert r["first_seen"] <= r["state_since"]
    assert task["task"]["states"] == {"exited": 4}
    # The interception library's traces of the run reached the store.
    calls = {c["call"]: c for c in task["traces"]["calls"]}
    assert calls["MPI_Send"]["count"] >= 4 and calls["MPI_Barrier"]["count"] >= 4, calls
    # The debug server forwarded the program's output to corvel.
    status, out = service.api(f"api/tasks/ring_{mode}/ranks/0/output")
    assert status == 200 and "ring done: token 4" in out["output"]
    # The terminal view shows the same.
    res = service.cli("status", f"ring_{mode}")
    assert res.returncode == 0, res.stderr
    lines = res.stdout.splitlines()
    assert lines[1].split() == ["RANK", "NODE", "PORT", "PID", "STATUS", "STATE", "EXIT",
                                "MESSAGE"]
    assert [line.split()[5:7] for line in lines[2:]] == [["exited", "0"]] * 4


def test_hold_keeps_ranks_at_entry_until_released(corvel_service, agent_root, mpi_programs,
                                                  tmp_path):
    service = corvel_service("--hold")
    root = agent_root()
    with MpirunJob(root, service.port, mpi_programs["mpi_ring"], tmp_path, task="held") as job:
        service.wait_task("held", lambda t: states_of(t) == ["held"] * 4, 60,
                          what="four held ranks")
        time.sleep(2)
        task = service.task("held")
        assert states_of(task) == ["held"] * 4 and job.proc.poll() is None
        assert task["hold"] is True
        res = service.cli("release", "held")
        assert res.returncode == 0, res.stderr
        assert res.stdout.strip() == "released 4 ranks of held"
        service.wait_task("held", exited_zero, 60, what="four ranks exited")
        assert job.proc.wait(60) == 0
        res = service.cli("release", "held")
        assert res.returncode == 0 and res.stdout.strip() == "released 0 ranks of held"


def test_stopping_corvel_detaches_and_the_job_runs_on(corvel_service, agent_root, programs,
                                                      tmp_path):
    service = corvel_service()
    root = agent_root()
    done = tmp_path / "done"
    with MpirunJob(root, service.port, programs["nap"], tmp_path, task="nap",
                   args=[str(done)]) as job:
        service.wait_task("nap", lambda t: states_of(t) == ["running"] * 4, 60,
                          what="four running ranks")
        assert service.stop(signal.SIGTERM) == 0
        assert "detached from 4 ranks" in service.log()
        time.sleep(1)
        assert job.proc.poll() is None  # still running, without a debugger
        done.touch()
        # Without a debugger the ranks finish their work and the job ends well.
        assert job.proc.wait(60) == 0, (tmp_path / "mpirun.out").read_text()
    res = service.cli("status", "nap")
    assert res.returncode == 0, res.stderr
    assert [line.split()[5] for line in res.stdout.splitlines()[2:]] == ["detached"] * 4
    assert not (service.state / "ui").exists()
