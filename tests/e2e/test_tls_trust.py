"""Whom the agent trusts over mutual TLS, in mode "cli" (the agent's own
client) and mode "web" (the web module): every CA of debugger_ca.pem, the
platform's CAs where there are any, a client certificate sent with its
chain, and only a server certificate that names the address among its
subject alternative names."""
import json
import shutil
import subprocess

import pytest

from conftest import STANDINS, cli_args, rank_entries

REST = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/"


@pytest.fixture(scope="session")
def trust(pki):
    """The session's PKI with the trust cases added; the server certificate
    that names the address only in its common name is served as "cn_only"."""
    subprocess.run(["bash", str(STANDINS / "pki" / "add_trust_cases.sh"), str(pki)], check=True)
    for ext in ("pem", "key"):
        shutil.copy(pki / "trust" / f"cn_only.{ext}", pki / "server" / f"cn_only.{ext}")
    return pki / "trust"


# One post through the web module alone.
MODULE_POST = r"""
import ctypes, json, sys
lib = ctypes.CDLL(sys.argv[1])
lib.SetInfo.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p]
lib.SetInfo.restype = ctypes.c_bool
lib.PostToCorvel.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
lib.PostToCorvel.restype = ctypes.c_bool
ready = lib.SetInfo(b"127.0.0.1", int(sys.argv[2]), sys.argv[3].encode())
print(json.dumps([ready, ready and lib.PostToCorvel(b"/trust/", b"{}")]))
"""

CASES = [
    # (velkor file replaced, by what in the trust directory, server
    #  certificate, accepted, what the module says on standard error)
    ("debugger_ca.pem", "rotated_ca.pem", "server", True, ""),
    ("debugger_client.pem", "chain_client.pem", "server", True, ""),
    (None, None, "cn_only", False, "IP address mismatch"),
]
IDS = ["rotated-ca-bundle", "client-chain", "address-only-in-common-name"]


@pytest.mark.parametrize("replaced,by,cert,accepted,said", CASES, ids=IDS)
def test_web_module_trust(trust, corvel, agent_root, replaced, by, cert, accepted, said):
    server = corvel(cert=cert)
    root = agent_root()
    if replaced:
        shutil.copy(trust / by, root.path / "velkor" / replaced)
    out = subprocess.run(["/usr/bin/python3", "-c", MODULE_POST,
                          str(root.path / "libHTTPSClient.so"), str(server.port),
                          str(root.path / "velkor") + "/"],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == [True, accepted], out.stderr
    assert said in out.stderr
    posts = server.records("rest")
    assert len(posts) == (1 if accepted else 0), server.records()
    if accepted:
        assert posts[0]["peer_cert_subject"]["CN"] == "debugger client"


# The agent in a mount namespace of its own, where the platform's CA bundle
# and certificate directory are an empty directory: as on a node image
# without the ca-certificates package.
HIDE_CA_BUNDLE = 'mount -t tmpfs none /etc/ssl/certs && exec "$@"'


@pytest.mark.parametrize("mode", ["cli", "web"])
def test_reports_without_the_platform_ca_bundle(corvel, agent_root, run_agent, programs, mode):
    server = corvel()
    root = agent_root()
    args = cli_args(server.port, [str(programs["spin"])])
    args[1] = mode
    run_agent(["-m", "/bin/sh", "-c", HIDE_CA_BUNDLE, "sh", root.agent, *args],
              agent=shutil.which("unshare"))
    recs = server.wait_for(lambda rs: rank_entries(rs), 30)
    assert [(e["rank"], e["status"]) for e in rank_entries(recs)] == [(0, 1)]
    if mode == "web":
        assert [r["path"] for r in server.records("rest")][0] == REST + "group_info/"
