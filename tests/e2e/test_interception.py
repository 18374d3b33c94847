"""The interception library in real MPI jobs."""
import json
import os
import socket
import subprocess
import threading
import time

from conftest import STAGE, MpirunJob, rank_entries

QARVO = str(STAGE / "libqarvo.so")
TRACE_FIELDS = ["operation", "rank", "peer", "tag", "count", "datatype", "comm", "start_us",
                "duration_us"]


def mpirun(np, *args, env=None, timeout=60):
    return subprocess.run(["mpirun", "--allow-run-as-root", "--oversubscribe", "-np", str(np),
                           *args], env=env, capture_output=True, text=True, timeout=timeout)


def continue_when_all_reported(job, server):
    """Continues every rank once all four have reported; returns the time
    just before, which no rank can have begun to run earlier than."""
    recs = server.wait_for(lambda rs: len({e["rank"] for e in rank_entries(rs)}) == 4, 40)
    before = time.monotonic()
    job.continue_ranks(rank_entries(recs))
    return before


def test_traces_of_a_real_job_reach_the_corvel_server(corvel, agent_root, mpi_programs,
                                                     tmp_path):
    server = corvel()
    root = agent_root()
    with MpirunJob(root, server.port, mpi_programs["mpi_ring"], tmp_path) as job:
        continue_when_all_reported(job, server)
        recs = server.wait_for(lambda rs: len([o for r in rs if r["func"] == "group_info"
                                               for o in r["data"]["group_info_list"]]) >= 12, 40)
        traces = [o for r in recs if r["func"] == "group_info"
                  for o in r["data"]["group_info_list"]]
        # Every rank sends, receives and meets at the barrier once.
        seen = {(t["rank"], t["operation"]) for t in traces}
        for rank in "0123":
            for call in ("MPI_Send", "MPI_Recv", "MPI_Barrier"):
                assert (rank, call) in seen
        send = next(t for t in traces if t["operation"] == "MPI_Send" and t["rank"] == "0")
        # Field order as sent (the record keeps the raw JSON text).
        raw = next(r["raw"] for r in recs if r["func"] == "group_info"
                   and '"operation": "MPI_Send", "rank": "0"' in r["raw"])
        start = raw.index('{"operation": "MPI_Send", "rank": "0"')
        fields = json.JSONDecoder(object_pairs_hook=lambda kv: [k for k, _ in kv]).raw_decode(
            raw, start)[0]
        assert fields == TRACE_FIELDS
        assert (send["peer"], send["tag"], send["count"], send["datatype"]) == \
               ("1", "7", "1", "MPI_INT")
        assert int(send["duration_us"]) >= 0 and int(send["start_us"]) > 1.7e15
        assert job.proc.wait(60) == 0


def test_hang_gives_deadlock_info_in_time(corvel, agent_root, mpi_programs, tmp_path):
    server = corvel()
    root = agent_root()
    with MpirunJob(root, server.port, mpi_programs["hang_ring"], tmp_path, "-t", "10") as job:
        continued = continue_when_all_reported(job, server)
        recs = server.wait_for(
            lambda rs: len({o["rank"] for r in rs if r["func"] == "deadlock"
                            for o in r["data"]}) == 4, 90)
        # Not before the ranks can have waited 10 s, and within a generous
        # bound after that (the debuggers that continue the ranks take some
        # seconds to start on a loaded machine).
        waited = time.monotonic() - continued
        assert 10 <= waited < 10 + 40, waited
        stuck = {o["rank"]: o for r in recs if r["func"] == "deadlock" for o in r["data"]}
        assert stuck["3"]["call"] == "MPI_Recv" and stuck["3"]["tag"] == "8"
        assert stuck["3"]["peer"] == "2"
        assert stuck["0"]["call"] == "MPI_Recv" and stuck["0"]["peer"] == "3"
        assert stuck["1"]["call"] == stuck["2"]["call"] == "MPI_Barrier"
        # Each call was reported once it had waited the 10 s asked for (the
        # library checks twice a second), not after a longer interval.
        assert all(10 <= int(o["waited_s"]) < 15 for o in stuck.values()), stuck
        # Each stuck call is reported once.
        time.sleep(2)
        all_dl = [o for r in server.records() if r["func"] == "deadlock" for o in r["data"]]
        assert len(all_dl) == 4


def test_without_an_agent_the_job_runs_as_without_the_library(mpi_programs, tmp_path):
    plain = mpirun(4, str(mpi_programs["mpi_ring"]))
    assert plain.returncode == 0
    for extra in ([f"LD_PRELOAD={QARVO}"],
                  [f"LD_PRELOAD={QARVO}", f"ROOT_DIR={tmp_path}", "DEADLOCK_INTERVAL=10"],
                  [f"LD_PRELOAD={QARVO}", "ROOT_DIR=/nonexistent/dir"]):
        args = [a for kv in extra for a in ("-x", kv)]
        run = mpirun(4, *args, str(mpi_programs["mpi_ring"]))
        assert run.returncode == 0, run.stderr
        assert run.stdout == plain.stdout
        assert run.stderr == ""


def test_a_vanishing_collection_server_does_not_harm_the_job(mpi_programs, tmp_path):
    # A server that accepts, reads a little, then closes every connection.
    path = tmp_path / "server.sock"
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(str(path))
    listener.listen(64)
    stop = threading.Event()

    def serve():
        listener.settimeout(0.2)
        while not stop.is_set():
            try:
                c, _ = listener.accept()
            except OSError:
                continue
            c.recv(16)
            c.close()

    t = threading.Thread(target=serve)
    t.start()
    try:
        run = mpirun(4, "-x", f"LD_PRELOAD={QARVO}", "-x", f"ROOT_DIR={tmp_path}",
                     str(mpi_programs["mpi_ring"]))
        assert run.returncode == 0, run.stderr
        assert "ring done: token 4" in run.stdout
    finally:
        stop.set()
        t.join()
        listener.close()


def test_library_is_inert_outside_mpi_processes(tmp_path):
    env = dict(os.environ, LD_PRELOAD=QARVO, ROOT_DIR=str(tmp_path))
    out = subprocess.run(["/bin/echo", "fine"], env=env, capture_output=True, text=True)
    assert (out.returncode, out.stdout, out.stderr) == (0, "fine\n", "")
    assert list(tmp_path.iterdir()) == []
