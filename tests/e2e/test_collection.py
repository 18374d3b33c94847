"""Node-local collection: multi-rank jobs, several nodes, load, and the end
of the process, in mode "cli" (and with a web module that hangs)."""
import json
import os
import shutil
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import MpirunJob, cli_args, connect, rank_entries, wait_until


def test_four_rank_mpirun_job(corvel, agent_root, mpi_programs, tmp_path):
    server = corvel()
    root = agent_root()
    with MpirunJob(root, server.port, mpi_programs["mpi_ring"], tmp_path, linger=2) as job:
        recs = server.wait_for(lambda rs: len({e["rank"] for e in rank_entries(rs)}) == 4, 40)
        entries = rank_entries(recs)
        assert sorted(e["rank"] for e in entries) == [0, 1, 2, 3], entries
        for e in entries:
            assert e["status"] == 1 and e["msg"] == ""
            assert 10000 + 40 * e["rank"] <= e["port"] < 10040 + 40 * e["rank"]
        # Rank 0 reports its own status directly; the others' come in batches.
        first = [r for r in recs if r["func"] == "rank_info"]
        own = [r for r in first if [e["rank"] for e in r["data"]["rank_info_list"]] == [0]]
        assert len(own) == 1
        assert all(r["data"]["task_name"] == "mpi_task" for r in first)
        # A debugger continuing every rank lets the job run to its end.
        for c in job.continue_ranks(entries):
            assert "exited with status = 0" in c.communicate(timeout=60)[0]
        # mpirun ends only when every agent has drained, lingered and exited.
        assert job.proc.wait(60) == 0
        for rank in range(4):
            assert "Success to launch lldbserver" in root.log(rank)
        assert not (root.rank_dir(0) / "server.sock").exists()


def test_two_nodes_share_one_agent_root(corvel, agent_root, run_agent, programs):
    # Two nodes, two ranks each, as a launcher would start them; the task name
    # holds a marker word, which must not turn statuses into records.
    server = corvel()
    root = agent_root()
    args = cli_args(server.port, [str(programs["spin"])], task="mpi_operation_test")
    agents = [run_agent(args, root=root, rank=g, local_rank=l)
              for g, l in ((1, 1), (3, 1), (0, 0), (2, 0))]
    recs = server.wait_for(lambda rs: len(rank_entries(rs)) >= 4, 40)
    entries = rank_entries(recs)
    assert sorted(e["rank"] for e in entries) == [0, 1, 2, 3]
    by_rank = {e["rank"]: e for e in entries}
    assert by_rank[1]["pid"] == agents[0].pid and by_rank[3]["pid"] == agents[1].pid
    # Each node's local master serves its own node: one socket per node.
    assert (root.rank_dir(0) / "server.sock").exists()
    assert (root.rank_dir(2) / "server.sock").exists()
    assert not (root.rank_dir(1) / "server.sock").exists()
    assert not (root.rank_dir(3) / "server.sock").exists()
    assert oct((root.rank_dir(0) / "server.sock").stat().st_mode & 0o777) == "0o600"
    assert all(r["data"]["task_name"] == "mpi_operation_test" for r in recs
               if r["func"] == "rank_info")
    assert not [r for r in recs if r["func"] in ("group_info", "deadlock")]


def mapped_files(pid):
    """Base names of the files mapped into a process."""
    names = set()
    for line in Path(f"/proc/{pid}/maps").read_text().splitlines():
        fields = line.split(maxsplit=5)
        if len(fields) == 6 and fields[5].startswith("/"):
            names.add(os.path.basename(fields[5]))
    return names


# What reaching the corvel server takes: our two modules, and the HTTP, TLS
# and XML libraries behind them.
TRANSPORT_LIBRARIES = ("librpc_transport.so", "libHTTPSClient.so", "libcurl.so", "libssl.so",
                       "libcrypto.so", "libxml2.so")


@pytest.mark.parametrize("mode,module", [("cli", "librpc_transport.so"),
                                         ("web", "libHTTPSClient.so")])
def test_only_the_local_master_loads_the_transport(corvel, agent_root, run_agent, programs,
                                                   mode, module):
    server = corvel()
    root = agent_root()
    args = ["-m", mode, "-a", "127.0.0.1", "-p", str(server.port), "-n", "mpi_task",
            str(programs["spin"])]
    master = run_agent(args, root=root, rank=0, local_rank=0)
    wait_until(lambda: (root.rank_dir(0) / "server.sock").exists(), 30, what="collection socket")
    # A rank that only writes to the collection socket needs no module.
    (root.path / module).unlink()
    other = run_agent(args, root=root, rank=1, local_rank=1)
    server.wait_for(lambda rs: {0, 1} <= {e["rank"] for e in rank_entries(rs)}, 40)

    def loaded(pid):
        return {lib for lib in TRANSPORT_LIBRARIES
                if any(name.startswith(lib) for name in mapped_files(pid))}

    assert module in loaded(master.pid)
    assert "libcurl.so" in loaded(master.pid)
    assert loaded(other.pid) == set()
    assert master.alive() and other.alive()


def status_text(rank, pid):
    return json.dumps({"task_name": "load", "rank_info_list": [
        {"port": 10000 + rank, "rank": rank, "pid": pid, "status": 1, "msg": ""}]},
        separators=(", ", ": "))


def test_load_without_loss(corvel, agent_root, run_agent, programs):
    server = corvel()
    root = agent_root()
    agent = run_agent(cli_args(server.port, [str(programs["spin"])]), root=root, linger=1)
    sock_path = root.rank_dir(0) / "server.sock"
    wait_until(sock_path.exists, 10, what="collection socket")

    peers, statuses_each, deadlocks_each, traces_each = 64, 10, 40, 40
    sent_traces = set()
    errors = []

    def status_peer(i):
        s = connect(sock_path)
        for k in range(statuses_each):
            s.sendall(status_text(1000 + i, i * 1000 + k).encode())
            if k % 3 == 0:
                time.sleep(0.01)
        s.close()

    def deadlock_peer(i):
        s = connect(sock_path)
        for k in range(deadlocks_each):
            s.sendall(f"deadlockrank:{i};call:MPI_Recv;seq:{k}".encode())
        s.close()

    def trace_peer(i):
        s = connect(sock_path)
        for k in range(traces_each):
            s.sendall(f"operation:MPI_Send;rank:{i};seq:{k}".encode())
        s.close()

    def guarded(fn, i):
        try:
            fn(i)
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(fn, i))
               for i in range(peers) for fn in (status_peer, deadlock_peer, trace_peer)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors
    sent_traces = {(str(i), str(k)) for i in range(peers) for k in range(traces_each)}

    def deadlock_objects(rs):
        return [o for r in rs if r["func"] == "deadlock" for o in r["data"]]

    def load_entries(rs):
        return [e for e in rank_entries(rs) if e["rank"] >= 1000]

    recs = server.wait_for(
        lambda rs: len(deadlock_objects(rs)) >= peers * deadlocks_each
        and len(load_entries(rs)) >= peers * statuses_each, 90)
    time.sleep(1.5)  # anything sent twice would show up by now
    recs = server.records()
    dl = [(o["rank"], o["seq"]) for o in deadlock_objects(recs)]
    assert len(dl) == len(set(dl)) == peers * deadlocks_each
    st = [(e["rank"], e["pid"]) for e in load_entries(recs)]
    assert len(st) == len(set(st)) == peers * statuses_each
    # Traces may be dropped (the pool keeps the newest 100), never duplicated
    # or invented.
    tr = [(o["rank"], o["seq"]) for r in recs if r["func"] == "group_info"
          for o in r["data"]["group_info_list"]]
    assert tr and len(tr) == len(set(tr)) and set(tr) <= sent_traces

    # The run ends with the debug server; after a short linger the agent exits
    # as it does in use (in a sanitizer build its leak check runs then).
    agent.signal(signal.SIGTERM)
    assert agent.wait(60) == 0


# A web module whose deadlock posts never return; every other call succeeds.
# It notes each post that it holds in the file named by HELD_POSTS.
HANGING_MODULE = r"""
#include <fcntl.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

bool SetInfo(const char* ip, int port, const char* dir) { return true; }

bool PostToCorvel(const char* url, const char* data) {
  if (!strstr(url, "/deadlock/")) return true;
  int fd = open(getenv("HELD_POSTS"), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ssize_t written = write(fd, "held\n", 5);
    (void)written;
    close(fd);
  }
  for (;;) pause();
}
"""


@pytest.fixture(scope="session")
def hanging_module(tmp_path_factory):
    out = tmp_path_factory.mktemp("hanging_module")
    (out / "module.c").write_text(HANGING_MODULE)
    subprocess.run(["gcc", "-shared", "-fPIC", "-o", str(out / "libHTTPSClient.so"),
                    str(out / "module.c")], check=True)
    return out / "libHTTPSClient.so"


STOP_AFTER_WINDOW = """#!/bin/bash
sleep 6
"""


def test_process_end_waits_for_connected_peers(corvel, agent_root, run_agent):
    server = corvel()
    root = agent_root()
    root.replace_debug_server(STOP_AFTER_WINDOW)
    agent = run_agent(cli_args(server.port, ["/bin/true"]), root=root, linger=1)
    sock_path = root.rank_dir(0) / "server.sock"
    peer = connect(sock_path)
    # Debug server ends at 6 s, the drain returns at once, the linger is 1 s.
    time.sleep(9)
    assert agent.alive(), "a connected peer holds the end of the process back"
    peer.sendall(b"deadlockrank:7;call:MPI_Wait")
    time.sleep(0.2)
    peer.close()
    assert agent.wait(10) == 0
    # What the peer sent just before the end was still delivered.
    assert any(r["func"] == "deadlock" and r["data"] == [{"rank": "7", "call": "MPI_Wait"}]
               for r in server.records())
    assert not sock_path.exists()


def test_exit_is_bounded_when_a_post_never_returns(agent_root, run_agent, hanging_module,
                                                   tmp_path):
    root = agent_root()
    (root.path / "libHTTPSClient.so").unlink()
    shutil.copy(hanging_module, root.path / "libHTTPSClient.so")
    root.replace_debug_server(STOP_AFTER_WINDOW)
    held = tmp_path / "held"
    agent = run_agent(["-m", "web", "-a", "127.0.0.1", "-p", "1", "-n", "mpi_task", "/bin/true"],
                      root=root, linger=1, extra={"HELD_POSTS": str(held)})
    sock_path = root.rank_dir(0) / "server.sock"
    wait_until(sock_path.exists, 10, what="collection socket")
    peer = connect(sock_path)
    peer.sendall(b"deadlockrank:7;call:MPI_Wait")
    peer.close()
    wait_until(lambda: held.exists(), 10, what="the held post")
    # The debug server ends at 6 s and the linger lasts 1 s; then the
    # reporters get 10 s, and the process exits without the one that hangs.
    assert agent.wait(60) == 0
    log = root.log(0)
    assert ("[ERROR] [processID:%d] [MainThread] [agent:shutdown:" % agent.pid) in log
    assert log.rstrip("\n").endswith("] The reporters did not finish their last pass within "
                                      "10 seconds; exiting without them")
    assert held.read_text() == "held\n"
    assert not sock_path.exists()
