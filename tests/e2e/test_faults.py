"""Faults around the agent, end to end, in mode "cli": a corvel server that is
down, goes away and comes back, stalls, answers with errors or refuses TLS;
peers of the collection socket that vanish mid-write, send garbage or come by
the thousand; SIGINT and SIGTERM in every phase of the lifecycle; an agent
root that cannot be written; and command lines built to exhaust the stack.

In every case the agent keeps running or ends as its lifecycle says (status
0 after the linger), and whatever could be delivered arrives exactly once."""
import datetime
import json
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest

from conftest import (cli_args, connect, pids_matching, port_listening, rank_entries,
                      wait_until)

LINGER = 2  # seconds, for the tests that wait for the agent's end


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def send(path, data):
    s = connect(path)
    s.sendall(data)
    s.close()


def deadlock_text(tag, ranks):
    """One text with a deadlock record per rank, as the interception library
    writes them back to back."""
    return "".join(f"deadlockrank:{r};call:MPI_Recv;tag:{tag}" for r in ranks).encode()


def deadlocks(records, tag=None):
    """(rank, tag) of every deadlock record posted, in arrival order."""
    return [(o.get("rank"), o.get("tag")) for r in records if r.get("func") == "deadlock"
            for o in r["data"] if tag is None or o.get("tag") == tag]


def traces(records, tag):
    return [o.get("seq") for r in records if r.get("func") == "group_info"
            for o in r["data"]["group_info_list"] if o.get("tag") == tag]


def statuses(records, rank=0):
    return [e for e in rank_entries(records) if e.get("rank") == rank]


def wait_line(root, *parts, timeout=15):
    """The first line of rank 0's log that holds every part, once there is one."""
    def find():
        return next((l for l in root.log(0).splitlines() if all(p in l for p in parts)), None)
    return wait_until(find, timeout, what=" and ".join(map(repr, parts)))


def logged_at(line):
    """The time stamp of a log line, in seconds."""
    stamp = datetime.datetime.strptime(line.split("]", 1)[0], "%Y-%m-%d %H:%M:%S,%f")
    return stamp.timestamp()


def post_failed(agent, thread, func):
    """The parts of the ERROR line of a failed post."""
    return (f"[ERROR] [processID:{agent.pid}] [{thread}] [rpc_client:post_to_corvel:",
            f"Failed to post to corvel; func: {func}. details: ")


def restart(corvel, server, **options):
    """Stops a corvel test server and starts another on the same port."""
    server.stop()
    return corvel(port=server.port, **options)


def start_spin(run_agent, root, port, programs, **env):
    return run_agent(cli_args(port, [str(programs["spin"])]), root=root, **env)


# ---------------------------------------------------------------- corvel server


def test_corvel_server_down_at_start(corvel, agent_root, run_agent, programs):
    port = free_port()
    root = agent_root()
    agent = start_spin(run_agent, root, port, programs)
    launched = wait_line(root, "Success to launch lldbserver")
    wait_line(root, *post_failed(agent, "MainThread", "rank_info"))
    debug_port = int(launched.split("g 0.0.0.0:")[1].split()[0])
    assert port_listening(debug_port), "the debug server runs although the report failed"
    assert agent.alive()

    # A server that turns up later gets what is sent from then on; the failed
    # report is not sent again.
    server = corvel(port=port)
    send(root.rank_dir(0) / "server.sock", deadlock_text("late", [1, 2]))
    server.wait_for(lambda rs: len(deadlocks(rs)) >= 2)
    time.sleep(1.5)
    recs = server.records()
    assert sorted(deadlocks(recs)) == [("1", "late"), ("2", "late")]
    assert rank_entries(recs) == []
    assert agent.alive()


def test_corvel_server_stops_and_returns_mid_run(corvel, agent_root, run_agent, programs):
    first = corvel()
    root = agent_root()
    agent = start_spin(run_agent, root, first.port, programs)
    sock = root.rank_dir(0) / "server.sock"
    first.wait_for(lambda rs: statuses(rs))

    first.stop()
    send(sock, deadlock_text("lost", range(3)))
    wait_line(root, *post_failed(agent, "report", "deadlock"))
    assert agent.alive()

    second = restart(corvel, first)
    send(sock, deadlock_text("kept", range(3)))
    second.wait_for(lambda rs: len(deadlocks(rs)) >= 3)
    time.sleep(1.5)
    # The failed batch is lost, by design; the next one arrives once.
    assert sorted(deadlocks(second.records())) == [(str(r), "kept") for r in range(3)]
    assert len(statuses(first.records())) == 1 and not deadlocks(first.records())
    assert rank_entries(second.records()) == []
    assert agent.alive()


def test_stalled_post_gives_up_after_the_overall_timeout(corvel, agent_root, run_agent,
                                                         programs):
    server = corvel(stall=45)
    root = agent_root()
    agent = start_spin(run_agent, root, server.port, programs)
    server.wait_for(lambda rs: statuses(rs), 20)
    launched = wait_line(root, "Success to launch lldbserver")  # logged just before the post

    # The main thread waits for its report; the collection server and the
    # reporters go on meanwhile.
    send(root.rank_dir(0) / "server.sock", deadlock_text("stalled", [5]))
    server.wait_for(lambda rs: deadlocks(rs) == [("5", "stalled")], 5)

    line = wait_line(root, *post_failed(agent, "MainThread", "rank_info"), timeout=60)
    # It waited its whole limit of 30 s, and gave up before the answer came.
    waited = logged_at(line) - logged_at(launched)
    assert 30 - 0.01 <= waited < 45, waited
    assert "timed out" in line.lower(), line
    assert agent.alive()
    assert len(statuses(server.records())) == 1


@pytest.mark.parametrize("options,kind,detail", [
    ({"answer": "fault"}, "rpc", "details: fault 1: test fault"),
    ({"answer": "http500"}, "rpc", "details: HTTP status 500"),
    ({"refuse_handshake": True}, "refused", "details: "),
], ids=["fault", "http500", "refused-handshake"])
def test_failed_answers_are_logged_and_not_repeated(corvel, agent_root, run_agent, programs,
                                                    options, kind, detail):
    server = corvel(**options)
    root = agent_root()
    agent = start_spin(run_agent, root, server.port, programs)
    wait_line(root, *post_failed(agent, "MainThread", "rank_info"), detail)
    send(root.rank_dir(0) / "server.sock", deadlock_text("refused", [3]))
    wait_line(root, *post_failed(agent, "report", "deadlock"), detail)
    time.sleep(1.5)
    # One call each, never repeated.
    assert len(server.records(kind)) == 2, server.records()
    if kind == "rpc":
        assert [r["func"] for r in server.records()] == ["rank_info", "deadlock"]
    assert root.log(0).count("Failed to post to corvel") == 2
    assert "Success to launch lldbserver" in root.log(0)
    assert agent.alive()


# ---------------------------------------------------------------- peers

PEER = r"""
import os, signal, socket, sys, threading
path, count, mode, payload_file = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
payload = open(payload_file, "rb").read()
held = []
for i in range(count):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    if mode == "kill-mid-write":
        threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGKILL)).start()
    s.sendall(payload.replace(b"{i}", str(i).encode()))
    held.append(s)
if mode == "kill":
    os.kill(os.getpid(), signal.SIGKILL)
for s in held:
    s.close()
"""

NESTED = b'{"rank_info_list": [%s%s]}'

# (what, connections, how the peer ends, what it writes, what the agent logs
# for each connection, or None)
BAD_PEERS = [
    ("half a deadlock record", 10, "kill", b"deadlockrank:h{i};call:MPI_Re", None),
    ("half a status message", 10, "close", b'{"task_name": "t", "rank_info_list": [{"rank": 9{i}',
     None),
    ("a text cut inside a UTF-8 character", 10, "kill", b"deadlockrank:u{i};call:caf\xc3",
     "received data is not valid UTF-8"),
    ("a status nested 1000 deep", 5, "close", NESTED % (b"[" * 1000, b"]" * 1000),
     "Skipped a status message nested deeper than 128 levels"),
    ("a status nested 100000 deep", 1, "close", NESTED % (b"[" * 100000, b"]" * 100000), None),
    ("16 MiB of garbage, killed mid-write", 1, "kill-mid-write", b"x" * (16 << 20), None),
]


def test_peers_vanishing_mid_write(corvel, agent_root, run_agent, programs, tmp_path):
    server = corvel()
    root = agent_root()
    agent = start_spin(run_agent, root, server.port, programs)
    sock = root.rank_dir(0) / "server.sock"
    wait_until(sock.exists, 10, what="collection socket")

    peers = []
    for n, (what, count, mode, payload, _) in enumerate(BAD_PEERS):
        data = tmp_path / f"payload{n}"
        data.write_bytes(payload)
        peers.append(subprocess.Popen([sys.executable, "-c", PEER, str(sock), str(count), mode,
                                       str(data)], stderr=subprocess.PIPE, text=True))
    # Each peer wrote all it meant to, then closed or was killed as planned.
    for p, (what, _, mode, _, _) in zip(peers, BAD_PEERS):
        err = p.communicate(timeout=30)[1]
        assert (p.returncode, err) == ((0, "") if mode == "close" else (-signal.SIGKILL, "")), \
            f"peer writing {what}: {err}"

    for what, count, _, _, logged in BAD_PEERS:
        if logged:
            wait_until(lambda: (root.log(0) + agent.stderr()).count(logged) >= count, 15,
                       what=f"{count} x {logged!r} for {what}")

    # Peers that behave are served as before, each record once.
    send(sock, b"".join(deadlock_text("good", [r]) for r in range(20)))
    send(sock, json.dumps({"task_name": "mpi_task", "rank_info_list": [
        {"port": 10280, "rank": 7, "pid": 77, "status": 1, "msg": ""}]}).encode())
    server.wait_for(lambda rs: len(deadlocks(rs, "good")) >= 20 and statuses(rs, 7), 20)
    time.sleep(1.5)
    recs = server.records()
    assert sorted(deadlocks(recs, "good")) == sorted((str(r), "good") for r in range(20))
    # A half record written in one piece is one record, filed as it came.
    half = [(o["rank"], o["call"]) for r in recs if r["func"] == "deadlock" for o in r["data"]
            if o.get("rank", "").startswith("h")]
    assert sorted(half) == sorted((f"h{i}", "MPI_Re") for i in range(10))
    assert not [o for r in recs if r["func"] == "deadlock" for o in r["data"]
                if o.get("rank", "").startswith("u")]
    entries = rank_entries(recs)
    assert sorted(e["rank"] for e in entries) == [0, 7], entries
    assert agent.alive()


def test_flood_of_connections(corvel, agent_root, run_agent, programs):
    server = corvel()
    root = agent_root()
    agent = start_spin(run_agent, root, server.port, programs)
    sock = root.rank_dir(0) / "server.sock"
    wait_until(sock.exists, 10, what="collection socket")

    waves, per_wave = 10, 100
    started = time.monotonic()
    for wave in range(waves):
        held = [connect(sock) for _ in range(per_wave)]
        for i, s in enumerate(held):
            s.sendall(deadlock_text("flood", [wave * per_wave + i]))
        for s in held:
            s.close()
    assert time.monotonic() - started < 60

    total = waves * per_wave
    server.wait_for(lambda rs: len(deadlocks(rs, "flood")) >= total, 60)
    # Still responsive: a new peer's record is posted within a pass or two.
    send(sock, deadlock_text("after", [0]))
    server.wait_for(lambda rs: deadlocks(rs, "after"), 5)
    time.sleep(1.5)
    recs = server.records()
    got = deadlocks(recs, "flood")
    assert len(got) == len(set(got)) == total
    assert {int(r) for r, _ in got} == set(range(total))
    assert len(statuses(recs)) == 1
    assert agent.alive()


# ---------------------------------------------------------------- signals

WAIT_FOR_TRIGGER = """#!/bin/bash
while [ ! -e "{trigger}" ]; do sleep 0.1; done
"""


def signal_both(agent, root=None):
    """SIGINT then SIGTERM; both are logged and neither ends the agent."""
    for sig in (signal.SIGINT, signal.SIGTERM):
        agent.signal(sig)
        line = f"Recieved signal[{int(sig)}]"
        if root is None:
            wait_until(lambda: line in agent.stderr(), 5, what=line)
        else:
            wait_line(root, f"[WARNING] [processID:{agent.pid}] [SignalHandler] [agent:quit:",
                      line, timeout=5)
    time.sleep(0.5)
    assert agent.alive()


def test_signals_while_waiting_for_the_local_master(corvel, agent_root, run_agent, programs):
    server = corvel()
    root = agent_root()
    waiting = run_agent(cli_args(server.port, [str(programs["spin"])]), root=root,
                        rank=1, local_rank=1)
    time.sleep(1)
    signal_both(waiting)
    assert waiting.stderr() == "Recieved signal[2]\nRecieved signal[15]\n"
    assert not root.rank_dir(1).exists(), "it is still waiting for the socket"

    # Once the local master is up, the waiting rank goes on as usual.
    master = start_spin(run_agent, root, server.port, programs)
    server.wait_for(lambda rs: statuses(rs, 0) and statuses(rs, 1), 30)
    time.sleep(1.5)
    recs = server.records()
    assert [e["pid"] for e in statuses(recs, 1)] == [waiting.pid]
    assert [e["pid"] for e in statuses(recs, 0)] == [master.pid]
    assert waiting.alive() and master.alive()


def blocked_signals(pid):
    """The signal mask of a process's main thread, as a set of numbers."""
    with open(f"/proc/{pid}/status") as status:
        mask = next(int(l.split()[1], 16) for l in status if l.startswith("SigBlk:"))
    return {n for n in range(1, 65) if mask >> (n - 1) & 1}


def test_sigusr2_keeps_its_default_action(agent_root, run_agent):
    # A rank waiting for its local master has its signal thread running.
    root = agent_root()
    agent = run_agent(cli_args(1, ["/bin/true"]), root=root, rank=1, local_rank=1)
    wait_until(lambda: {signal.SIGINT, signal.SIGTERM} <= blocked_signals(agent.pid), 10,
               what="signal handling set up")
    assert signal.SIGUSR2 not in blocked_signals(agent.pid)
    signal_both(agent)
    agent.signal(signal.SIGUSR2)
    assert agent.wait(10) == -signal.SIGUSR2


def debug_server_running(root):
    return bool(pids_matching(str(root.path / "lldb-server")))


@pytest.mark.parametrize("phase", ["run", "drain", "linger"])
def test_signals_in_each_phase(corvel, agent_root, run_agent, tmp_path, phase):
    """The run waits for the debug server (a stand-in that ends when told);
    the drain waits while the trace pool holds records (kept there by a
    stalled post); the linger follows. Signals end none of them early: the
    agent exits with status 0 a full linger after its run."""
    server = corvel()
    root = agent_root()
    trigger = tmp_path / "end-of-run"
    root.replace_debug_server(WAIT_FOR_TRIGGER.format(trigger=trigger))
    agent = run_agent(cli_args(server.port, ["/bin/true"]), root=root, linger=LINGER)
    sock = root.rank_dir(0) / "server.sock"
    server.wait_for(lambda rs: statuses(rs), 20)

    if phase == "run":
        run_end = time.monotonic()  # the run ends with the first signal
        signal_both(agent, root)
        # The signal ended the debug server, and with it the run.
        wait_until(lambda: not debug_server_running(root), 5, what="debug server end")
    elif phase == "drain":
        stalled = restart(corvel, server, stall=5)
        send(sock, b"".join(f"operation:MPI_Send;tag:first;seq:{i}".encode() for i in range(5)))
        stalled.wait_for(lambda rs: traces(rs, "first"), 5)
        # The reporter waits for its post; these stay in the pool.
        send(sock, b"".join(f"operation:MPI_Send;tag:second;seq:{i}".encode() for i in range(5)))
        time.sleep(0.2)
        trigger.touch()
        wait_until(lambda: not debug_server_running(root), 5, what="debug server end")
        time.sleep(0.3)
        run_end = time.monotonic()  # the drain ends after the reporter's next post
        signal_both(agent, root)
    else:
        run_end = time.monotonic()
        trigger.touch()
        wait_until(lambda: not debug_server_running(root), 5, what="debug server end")
        time.sleep(0.3)
        signal_both(agent, root)

    assert agent.wait(30) == 0
    assert time.monotonic() - run_end >= LINGER - 0.1, "the linger was cut short"
    assert len(statuses(server.records())) == 1
    if phase == "drain":
        recs = stalled.records()
        assert sorted(traces(recs, "first")) == sorted(traces(recs, "second")) == \
            [str(i) for i in range(5)]
    assert not sock.exists()


# ---------------------------------------------------------------- agent root


@pytest.mark.parametrize("stale,error", [
    (False, "Failed to create the rank directory {root}/rank0: Read-only file system"),
    (True, "Failed to set the permissions of {root}/rank0: Read-only file system"),
], ids=["no-rank-dir", "stale-rank-dir"])
def test_agent_root_not_writable(corvel, agent_root, run_agent, stale, error):
    server = corvel()
    root = agent_root()
    if stale:
        root.rank_dir(0).mkdir()
        (root.rank_dir(0) / "agent.log").write_text("an earlier run\n")
    # The agent root read-only for the agent alone, in a mount namespace of
    # its own.
    mount_ro = 'mount --bind -o ro "$1" "$1" && shift && exec "$@"'
    agent = run_agent(["-m", "/bin/sh", "-c", mount_ro, "sh", str(root.path), root.agent,
                       *cli_args(server.port, ["/bin/true"])],
                      agent=shutil.which("unshare"), linger=LINGER)
    assert agent.wait(LINGER + 15) == 0
    assert error.format(root=root.path) in agent.stderr()
    entries = rank_entries(server.records())
    assert [(e["status"], e["msg"]) for e in entries] == [
        (2, f"failed to create rank directory {root.path}/rank0")]
    if stale:
        assert root.log(0) == "an earlier run\n"
    else:
        assert not root.rank_dir(0).exists()


# The agent started in a mount namespace of its own: with an empty /proc, or
# from its file after that file was removed (run through a descriptor).
NO_PROC = 'mount -t tmpfs none /proc && exec "$@"'
REMOVED = 'exec 3<"$1" && rm "$1" && shift && exec /proc/self/fd/3 "$@"'


@pytest.mark.parametrize("how,error", [
    (NO_PROC, "Failed to find the agent root: cannot resolve /proc/self/exe: "
              "No such file or directory"),
    (REMOVED, "Failed to find the agent root: the agent's executable {root}/bin/agent "
              "was removed or replaced"),
], ids=["no-proc", "executable-removed"])
def test_agent_root_that_cannot_be_found(corvel, agent_root, run_agent, how, error):
    server = corvel()
    root = agent_root()
    agent = run_agent(["-m", "/bin/bash", "-c", how, "sh", root.agent,
                       *cli_args(server.port, ["/bin/true"])],
                      agent=shutil.which("unshare"), linger=LINGER)
    assert agent.wait(LINGER + 15) == 0
    assert agent.stderr() == error.format(root=root.path) + "\n"
    assert not list(root.path.glob("rank*"))
    assert server.records() == []


# ---------------------------------------------------------------- command line

DEEP_PIDS = "[" * 60000 + "]" * 60000


@pytest.mark.parametrize("extra,where,text", [
    (["-a", "-" + "1" * 100000], "stderr", "Invalid IPv4 address format"),
    (["--node-pids", DEEP_PIDS], "report", "node_pids is nested too deeply"),
    (["--node-pids", '{"h": ["1", 1e400]}'], "report",
     "[json.exception.out_of_range.406] number overflow parsing '1e400'"),
], ids=["100000-digit-negative-value", "node-pids-nested-60000-deep", "node-pids-number-overflow"])
def test_command_line_values_that_would_exhaust_the_stack(corvel, agent_root, run_agent, extra,
                                                          where, text):
    server = corvel()
    root = agent_root()
    args = cli_args(server.port, ["/bin/true"])
    agent = run_agent(args[:-1] + extra + args[-1:], root=root, linger=LINGER)
    if where == "stderr":
        wait_until(lambda: text in agent.stderr(), 10, what=text)
    else:
        recs = server.wait_for(lambda rs: rank_entries(rs), 15)
        assert [(e["status"], e["msg"]) for e in rank_entries(recs)] == [(2, text)]
    assert agent.wait(LINGER + 15) == 0
