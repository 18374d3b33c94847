"""The agent's command line and input checks, seen from outside."""
import signal
import time

import pytest

from conftest import STAGE

AGENT = str(STAGE / "bin" / "agent")
GOOD = ["-a", "127.0.0.1", "-p", "8443", "-n", "task"]

USAGE_ERRORS = [
    # (arguments, a word the error line must contain)
    (GOOD + ["/bin/true"], "-m/--mode"),
    (["-m", "gui"] + GOOD + ["/bin/true"], "invalid choice"),
    (GOOD + ["-m"], "expected one argument"),
    (["-m", "cli", "-a", "-p", "1", "/bin/true"], "expected one argument"),
    (["-m", "cli", "-h", "/bin/true"], "-h"),
    (["-m", "cli", "--help", "/bin/true"], "--help"),
    (["-m", "cli", "--de", "/bin/true"], "ambiguous"),
    (GOOD + ["/bin/true", "-m", "cli"], "-m/--mode"),  # -m after the workload is a workload word
]


@pytest.mark.parametrize("args,needle", USAGE_ERRORS)
def test_usage_error_exits_2_with_two_lines(run_agent, args, needle):
    p = run_agent(args)
    assert p.wait(5) == 2
    lines = p.stderr().splitlines()
    assert lines[0] == "usage: agent"
    assert lines[1].startswith("agent: error: ")
    assert needle in lines[1]
    assert len(lines) == 2
    assert p.stdout() == ""


def test_failed_check_prints_message_and_lingers_until_signalled(run_agent, agent_root):
    root = agent_root()
    installed = sorted(root.path.iterdir())
    p = run_agent(["-m", "cli", "-a", "127.0.0.1", "-p", "70000", "-n", "t", "-a", "300.1.1.1",
                   "/bin/true"], root=root)
    time.sleep(1)
    assert p.alive(), "the agent must linger after a failed check"
    assert p.stderr() == "Invalid port number. Enter an integer ranging from 1 to 65535.\n"
    assert sorted(root.path.iterdir()) == installed, "no rank directory may be made"
    # No handler is installed yet: SIGTERM ends the process at once.
    p.signal(signal.SIGTERM)
    assert p.wait(2) == -signal.SIGTERM


@pytest.mark.parametrize("args", [
    ["-m", "cli"],
    ["-m", "cli", "-p", "1", "-n", "t", "/bin/true", "-a", "127.0.0.1"],
    ["-m", "cli", "--node-pids=", *GOOD, "/bin/true"],
])
def test_incomplete_command_line_is_silent_and_lingers(run_agent, args):
    p = run_agent(args)
    time.sleep(1)
    assert p.alive()
    assert p.stderr() == "" and p.stdout() == ""


def test_clean_exit_after_the_linger(run_agent):
    p = run_agent(["-m", "cli"], linger=1)
    assert p.wait(10) == 0
