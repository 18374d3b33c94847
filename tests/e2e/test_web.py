"""Mode "web": the local master reports through the web module (HTTPS with
mutual TLS against the corvel test server), after probing the server at
start-up; other ranks report through the local master's collection socket.
Real agents, real lldb-server, real Open MPI, certificates made per session."""
import json
import os
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from conftest import LLDB_CLIENT, kill_all_matching, wait_until

REST = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/"
GROUP_INFO = REST + "group_info/"
RANK_INFO = REST + "rank_info/"
DEADLOCK = REST + "deadlock/"
PROBE_TEXT = '{"task_name": "mpi_task", "group_info_list": ""}'
FAILURE_LINES = ["-" * 74, "Failed to access the corvel server."]


def web_args(corvel_port, workload, *extra, task="mpi_task"):
    return ["-m", "web", "-a", "127.0.0.1", "-p", str(corvel_port), "-n", task, *extra,
            *workload]


def rest(server, path=None):
    return [r for r in server.records("rest") if path is None or r["path"] == path]


def port_block(local_rank):
    first = 10000 + 40 * local_rank
    return range(first, first + 40)


def assert_failure_lines(stderr):
    lines = stderr.splitlines()
    assert FAILURE_LINES[0] in lines, stderr
    at = lines.index(FAILURE_LINES[0])
    assert lines[at:at + 2] == FAILURE_LINES, stderr


def wait_for_failure_lines(agent):
    wait_until(lambda: FAILURE_LINES[1] in agent.stderr(), 15, what="start-up failure lines")
    time.sleep(1)  # anything that would wrongly follow has time to show


def test_probe_retries_until_accepted_then_reports(corvel, agent_root, run_agent, programs):
    server = corvel(reject_first=2)
    root = agent_root()
    agent = run_agent(web_args(server.port, [str(programs["spin"])]), root=root)
    recs = server.wait_for(lambda rs: any(r.get("path") == RANK_INFO for r in rs), 30)
    posts = [r for r in recs if r["kind"] == "rest"]
    assert [r["path"] for r in posts] == [GROUP_INFO] * 3 + [RANK_INFO]
    assert [r["raw"] for r in posts[:3]] == [PROBE_TEXT] * 3
    port = posts[3]["data"]["rank_info_list"][0]["port"]
    assert port in port_block(0)
    assert posts[3]["raw"] == ('{"task_name": "mpi_task", "rank_info_list": [{"port": %d, '
                               '"rank": 0, "pid": %d, "status": 1, "msg": ""}]}'
                               % (port, agent.pid))
    for r in posts:
        assert r["content_type"] == "application/json"
        assert r["peer_cert_subject"]["CN"] == "debugger client"  # mutual TLS
    # Each post on a connection of its own.
    assert len({r["conn_id"] for r in posts}) == len(posts)
    assert (root.rank_dir(0) / "server.sock").exists()
    assert agent.alive()


@pytest.mark.parametrize("options,rest_posts,reason", [
    (dict(reject_all=True), 3, "HTTP status 503"),
    (dict(answer="http500"), 3, "HTTP status 500"),
    # The server's certificate names another address: refused in the
    # handshake, before any post.
    (dict(cert="wrongip"), 0, "IP address mismatch"),
], ids=["503", "500", "certificate-for-another-address"])
def test_server_that_never_accepts_stops_start_up(corvel, agent_root, run_agent, programs,
                                                  options, rest_posts, reason):
    server = corvel(**options)
    root = agent_root()
    agent = run_agent(web_args(server.port, [str(programs["spin"])]), root=root)
    wait_for_failure_lines(agent)
    stderr = agent.stderr()
    assert_failure_lines(stderr)
    assert [r["raw"] for r in rest(server)] == [PROBE_TEXT] * rest_posts
    # The web module names each failed probe and its reason; the agent logs
    # each failed post too.
    lines = stderr.splitlines()
    failed = [l for l in lines if l.startswith("web module:") and GROUP_INFO in l]
    assert len(failed) == 3 and all(reason in l for l in failed), stderr
    assert lines.count(f"Post to corvel failed; url: {GROUP_INFO}") == 3
    assert rest(server, RANK_INFO) == []
    assert not root.rank_dir(0).exists()
    assert agent.alive()


def _remove(name):
    return lambda root: (root.path / name).unlink()


def _wrong_password(root):
    pw = root.path / "velkor" / "client_passwd" / "key_password"
    pw.write_text("x" * 64)
    pw.chmod(0o600)


def _readable_password(root):
    # The key-password library refuses a file that others may read.
    (root.path / "velkor" / "client_passwd" / "key_password").chmod(0o644)


@pytest.mark.parametrize("damage,named", [
    (_remove("velkor/client.key"), "client.key"),
    (_remove("velkor/debugger_client.pem"), "debugger_client.pem"),
    (_remove("velkor/debugger_ca.pem"), "debugger_ca.pem"),
    (_wrong_password, "client.key"),
    (_readable_password, "client_passwd"),
    (_remove("libnuvark_crypto.so"), "libnuvark_crypto.so"),
], ids=["no-key", "no-certificate", "no-ca", "wrong-password", "password-file-readable",
        "no-password-library"])
def test_tls_material_that_cannot_load_stops_start_up(corvel, agent_root, run_agent, programs,
                                                      damage, named):
    server = corvel()
    root = agent_root()
    damage(root)
    agent = run_agent(web_args(server.port, [str(programs["spin"])]), root=root)
    wait_for_failure_lines(agent)
    stderr = agent.stderr()
    assert_failure_lines(stderr)
    assert named in stderr.split(FAILURE_LINES[0])[0]  # the reason precedes the lines
    assert server.records() == []  # not even a connection
    assert not root.rank_dir(0).exists()
    assert agent.alive()


def test_missing_web_module_is_a_clear_error(corvel, agent_root, run_agent, programs):
    server = corvel()
    root = agent_root()
    (root.path / "libHTTPSClient.so").unlink()
    agent = run_agent(web_args(server.port, [str(programs["spin"])]), root=root)
    wait_until(lambda: "libHTTPSClient.so" in agent.stderr(), 10, what="error line")
    time.sleep(1)
    assert str(root.path / "libHTTPSClient.so") in agent.stderr()
    assert agent.alive()
    assert server.records() == []
    assert not root.rank_dir(0).exists()


# Drives the module directly: before SetInfo, after a failed SetInfo, from
# many threads at once, and after SetInfo replaced good settings with bad.
MODULE_DRIVER = r"""
import ctypes, json, sys, threading
lib = ctypes.CDLL(sys.argv[1])
lib.SetInfo.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p]
lib.SetInfo.restype = ctypes.c_bool
lib.PostToCorvel.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
lib.PostToCorvel.restype = ctypes.c_bool
port, velkor = int(sys.argv[2]), sys.argv[3].encode()
out = {"early": lib.PostToCorvel(b"/early/", b"{}"),
       "set_missing": lib.SetInfo(b"127.0.0.1", port, b"/nonexistent/velkor/"),
       "after_missing": lib.PostToCorvel(b"/missing/", b"{}"),
       "set_good": lib.SetInfo(b"127.0.0.1", port, velkor)}
results = [None] * 16
def post(i):
    results[i] = lib.PostToCorvel(b"/concurrent/", json.dumps({"n": i}).encode())
threads = [threading.Thread(target=post, args=(i,)) for i in range(16)]
for t in threads: t.start()
for t in threads: t.join()
out["concurrent"] = results
out["set_bad_again"] = lib.SetInfo(b"127.0.0.1", port, b"/nonexistent/velkor/")
out["after_replace"] = lib.PostToCorvel(b"/replaced/", b"{}")
print(json.dumps(out))
"""


def test_module_alone_concurrent_posts_and_replaced_settings(corvel, agent_root):
    server = corvel(stall=0.3)  # keeps the concurrent posts overlapping
    root = agent_root()
    out = subprocess.run(["/usr/bin/python3", "-c", MODULE_DRIVER,
                          str(root.path / "libHTTPSClient.so"), str(server.port),
                          str(root.path / "velkor") + "/"],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout)
    assert result == {"early": False, "set_missing": False, "after_missing": False,
                      "set_good": True, "concurrent": [True] * 16, "set_bad_again": False,
                      "after_replace": False}
    recs = rest(server)
    assert sorted(r["data"]["n"] for r in recs) == list(range(16))
    assert {r["path"] for r in recs} == {"/concurrent/"}
    assert {r["content_type"] for r in recs} == {"application/json"}


# ------------------------------------------------------------ Open MPI job

@pytest.fixture
def spawned():
    """Popen objects killed (with their process groups) at teardown."""
    procs = []
    yield procs
    for p in procs:
        if p.poll() is None:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except OSError:
                pass
            p.wait()


def agent_pid_of_rank(root, rank):
    """The agent process of `rank` under mpirun."""
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            cmd = (entry / "cmdline").read_bytes().split(b"\0")
            env = (entry / "environ").read_bytes().split(b"\0")
        except OSError:
            continue
        if cmd[0] == root.agent.encode() and f"OMPI_COMM_WORLD_RANK={rank}".encode() in env:
            return int(entry.name)
    return None


def write_to_collection_socket(path, text):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect(str(path))
        s.sendall(text.encode())


def entries_of(records, path):
    return [e for r in records if r["kind"] == "rest" and r["path"] == path
            for e in (r["data"] or {}).get("rank_info_list", [])]


def test_four_rank_job(corvel, agent_root, mpi_programs, spawned, tmp_path):
    server = corvel()
    root = agent_root()
    env = dict(os.environ, AGENT_TEST_LINGER_SECONDS="2")
    for var in [v for v in env if v.startswith(("OMPI_", "PMIX_"))]:
        del env[var]
    mpirun_out = tmp_path / "mpirun.out"
    with open(mpirun_out, "wb") as out:
        mpirun = subprocess.Popen(
            ["mpirun", "--allow-run-as-root", "--oversubscribe", "-np", "4",
             "-x", "AGENT_TEST_LINGER_SECONDS", root.agent, *web_args(
                 server.port, [str(mpi_programs["mpi_ring"])])],
            env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
            start_new_session=True)
    spawned.append(mpirun)
    try:
        # Rank 0 posts its own report; the others' arrive in the local
        # master's status batches.
        recs = server.wait_for(lambda rs: {e["rank"] for e in entries_of(rs, RANK_INFO)}
                               >= {0, 1, 2, 3}, 40)
        posts = [r for r in recs if r["kind"] == "rest"]
        assert posts[0]["raw"] == PROBE_TEXT
        reports = [r for r in posts if r["path"] == RANK_INFO]
        own = [r for r in reports if [e["rank"] for e in r["data"]["rank_info_list"]] == [0]]
        assert len(own) == 1
        port0 = own[0]["data"]["rank_info_list"][0]["port"]
        assert own[0]["raw"] == ('{"task_name": "mpi_task", "rank_info_list": [{"port": %d, '
                                 '"rank": 0, "pid": %d, "status": 1, "msg": ""}]}'
                                 % (port0, agent_pid_of_rank(root, 0)))
        batches = [r for r in reports if r is not own[0]]
        assert sorted(e["rank"] for r in batches for e in r["data"]["rank_info_list"]) == [1, 2, 3]
        assert {r["data"]["task_name"] for r in batches} == {"mpi_task"}
        ports = {}
        for entry in entries_of(recs, RANK_INFO):
            rank = entry["rank"]
            assert entry["status"] == 1 and entry["msg"] == "", entry
            assert entry["port"] in port_block(rank), entry
            assert entry["pid"] == agent_pid_of_rank(root, rank), entry
            ports[rank] = entry["port"]

        # Records written to the collection socket reach the server. The
        # workloads are still held at their first instruction, so nothing
        # else is being traced.
        sock = root.rank_dir(0) / "server.sock"
        write_to_collection_socket(sock, "operation:MPI_Send;rank:0;peer:1")
        write_to_collection_socket(sock, "deadlockrank:1;call:MPI_Recv")
        recs = server.wait_for(lambda rs: any(r.get("path") == DEADLOCK for r in rs) and any(
            r.get("path") == GROUP_INFO and r.get("raw") != PROBE_TEXT for r in rs), 15)
        assert [r["raw"] for r in recs if r.get("path") == GROUP_INFO][1:] == [
            '{"task_name": "mpi_task", "group_info_list": '
            '[{"operation": "MPI_Send", "rank": "0", "peer": "1"}]}']
        assert [r["raw"] for r in recs if r.get("path") == DEADLOCK] == [
            '[{"rank": "1", "call": "MPI_Recv"}]']

        # Let every rank run; the job ends normally.
        clients = []
        for rank in range(4):
            client_out = tmp_path / f"lldb{rank}.out"
            with open(client_out, "wb") as out:
                clients.append(subprocess.Popen(
                    [LLDB_CLIENT, "-b", "-o", f"gdb-remote 127.0.0.1:{ports[rank]}", "-o",
                     "continue"], stdin=subprocess.DEVNULL, stdout=out,
                    stderr=subprocess.STDOUT, start_new_session=True))
            spawned.append(clients[-1])
        assert mpirun.wait(60) == 0, mpirun_out.read_text(errors="replace")
        outputs = []
        for rank in range(4):
            clients[rank].wait(10)
            outputs.append((tmp_path / f"lldb{rank}.out").read_text(errors="replace"))
            assert "exited with status = 0" in outputs[rank], outputs[rank]
        # The debug server hands the workload's output to the debugger.
        assert "ring done: token 4" in outputs[0], outputs[0]
        # The interception library's records of the run went out as group info.
        traced = [e for r in server.records("rest") if r["path"] == GROUP_INFO
                  and isinstance(r["data"]["group_info_list"], list)
                  for e in r["data"]["group_info_list"]]
        assert any(e.get("operation") == "MPI_Send" and e.get("rank") == "0"
                   and e.get("peer") == "1" and e.get("tag") == "7" for e in traced), traced
    finally:
        kill_all_matching(str(root.path))
