"""Installing: `cmake --install` lays out a complete agent root under a
temporary prefix, from which a real mpirun job runs and reports to the
installed corvel; `cpack -G DEB` packs the same root under /opt with the
dependencies its binaries need, checked with dpkg-deb."""
import os
import re
import shutil
import stat
import subprocess
import urllib.request
from pathlib import Path
from types import SimpleNamespace

import pytest

from conftest import REPO, STAGE, MpirunJob

BUILD = Path(os.environ.get("AGENT_BUILD_DIR", REPO / "build"))
PACKAGE = "mpi-debug-agent"
PACKAGE_ROOT = "opt/" + PACKAGE
LLDB_SERVER = "/usr/lib/llvm-16/bin/lldb-server"
# Where the build and its sources live: nothing installed may name them.
CHECKOUT = str(REPO).encode()
BUILD_TREE = str(BUILD.resolve()).encode()


def project_version():
    cache = (BUILD / "CMakeCache.txt").read_text()
    return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.+)$", cache, re.M).group(1)


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def tree_faults(root):
    """What in an installed tree points into the checkout or the build: links,
    RPATH/RUNPATH, and file contents outside debug information (which only
    says where the sources were compiled); also libraries that do not load."""
    faults = []
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = Path(dirpath) / name
            if path.is_symlink():
                target = os.readlink(path)
                if target.encode().startswith((CHECKOUT, BUILD_TREE)) or not path.exists():
                    faults.append(f"{path} -> {target}")
                continue
            if not path.is_file():
                continue
            data = path.read_bytes()
            if is_elf(path):
                dyn = subprocess.run(["readelf", "-d", str(path)], capture_output=True,
                                     text=True, check=True).stdout
                faults += [f"{path}: {line.strip()}" for line in dyn.splitlines()
                           if "RPATH" in line or "RUNPATH" in line]
                ldd = subprocess.run(["ldd", str(path)], capture_output=True, text=True).stdout
                faults += [f"{path}: {line.strip()}" for line in ldd.splitlines()
                           if "not found" in line]
                bare = path.with_name(path.name + ".nodebug")
                subprocess.run(["objcopy", "--strip-debug", str(path), str(bare)], check=True)
                data = bare.read_bytes()
                bare.unlink()
            if CHECKOUT in data or BUILD_TREE in data:
                faults.append(f"{path} names {CHECKOUT.decode()}")
    return faults


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    prefix = tmp_path_factory.mktemp("install") / "dbg"
    res = subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)],
                         capture_output=True, text=True)
    assert res.returncode == 0, res.stdout + res.stderr
    return prefix


def test_install_lays_out_a_complete_root_that_points_nowhere_into_the_build(installed):
    # Everything staged beside bin/ is installed, the system links as links to
    # the same files, our libraries as files of their own.
    staged = [p for p in STAGE.iterdir() if not p.is_dir()]
    assert {"lldb-server", "libstdc++.so", "libqarvo.so", "libnuvark_crypto.so",
            "libHTTPSClient.so", "librpc_transport.so", "libdebug_channel.so"} <= \
        {p.name for p in staged}
    for src in staged:
        dst = installed / src.name
        if src.is_symlink():
            assert dst.is_symlink() and os.path.samefile(dst, src), src.name
        else:
            assert dst.is_file() and not dst.is_symlink(), src.name
    assert os.readlink(installed / "lldb-server") == LLDB_SERVER
    for name in ("agent", "corvel"):
        exe = installed / "bin" / name
        assert exe.is_file() and not exe.is_symlink() and os.access(exe, os.X_OK), name
    velkor = installed / "velkor"
    assert stat.S_IMODE(velkor.stat().st_mode) == 0o700
    assert [p.name for p in velkor.iterdir()] == ["README"]
    readme = (velkor / "README").read_text()
    for name in ("debugger_client.pem", "client.key", "debugger_ca.pem", "client_passwd"):
        assert name in readme, name
    assert tree_faults(installed) == []


def test_mpirun_job_runs_from_the_installed_root_and_reports_to_the_installed_corvel(
        installed, pki, mpi_programs, corvel_service, tmp_path):
    # What an administrator adds: the agents' TLS material.
    shutil.copytree(pki / "velkor", installed / "velkor", symlinks=True, dirs_exist_ok=True)
    os.chmod(installed / "velkor" / "client_passwd" / "key_password", 0o600)
    service = corvel_service(binary=installed / "bin" / "corvel")
    # The installed corvel serves its own page.
    for name in ("index.html", "app.js", "style.css"):
        req = urllib.request.Request(service.base_url + ("" if name == "index.html" else name),
                                     headers={"Authorization": "Bearer " + service.token})
        with urllib.request.urlopen(req, timeout=30) as r:
            assert r.read() == (REPO / "corvel" / "web" / name).read_bytes(), name
    root = SimpleNamespace(path=installed, agent=str(installed / "bin" / "agent"))

    def both_exited_zero(task):
        return len(task["ranks"]) == 2 and all(
            r["state"] == "exited" and r["exit_status"] == 0 for r in task["ranks"])

    # (Ending the job ends every process under the root, corvel too.)
    with MpirunJob(root, service.port, mpi_programs["mpi_ring"], tmp_path, np=2,
                   task="installed") as job:
        task = service.wait_task("installed", both_exited_zero, 90, what="two ranks exited")
        assert job.proc.wait(60) == 0, (tmp_path / "mpirun.out").read_text()
    assert sorted(r["rank"] for r in task["ranks"]) == [0, 1]
    # The installed interception library traced the run.
    calls = {c["call"]: c["count"] for c in task["traces"]["calls"]}
    assert calls.get("MPI_Send", 0) >= 2, calls
    for rank in (0, 1):
        log = (installed / f"rank{rank}" / "agent.log").read_text()
        assert f"cmd: {installed}/lldb-server g 0.0.0.0:" in log, log


def test_debian_package_holds_the_root_under_opt_with_its_dependencies(tmp_path):
    out = tmp_path / "package"
    res = subprocess.run(["cpack", "-G", "DEB", "-B", str(out)], cwd=BUILD,
                         capture_output=True, text=True)
    assert res.returncode == 0, res.stdout + res.stderr
    debs = list(out.glob("*.deb"))
    assert len(debs) == 1, res.stdout
    deb = str(debs[0])

    def field(name):
        return subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True, text=True,
                              check=True).stdout.strip()
    assert field("Package") == PACKAGE
    assert field("Version") == project_version()
    assert field("Architecture") == "amd64"
    depends = {re.sub(r"\s*\(.*\)", "", alt).strip()
               for dep in field("Depends").split(",") for alt in dep.split("|")}
    # The debug server the root links to, and what the binaries link: libcurl,
    # OpenSSL, libxml2 (agent, web module), SQLite, cpp-httplib, LLDB (corvel).
    assert {"lldb-16", "libcurl4", "libssl3", "libxml2", "libsqlite3-0", "libcpp-httplib0.11",
            "liblldb-16", "libstdc++6", "libc6"} <= depends, depends

    listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True,
                             check=True).stdout
    entries = {}
    for line in listing.splitlines():
        mode, owner, _size, _date, _time, rest = line.split(None, 5)
        name, _, target = rest.partition(" -> ")
        entries[name.rstrip("/")] = (mode, owner, target)
    root = "./" + PACKAGE_ROOT
    assert all(n == "." or n.startswith(root) or root.startswith(n) for n in entries), entries
    assert all(owner == "root/root" for _, owner, _ in entries.values())
    expected = {
        "bin/agent": "-rwxr-xr-x", "bin/corvel": "-rwxr-xr-x",
        "libqarvo.so": "-", "libnuvark_crypto.so": "-", "libHTTPSClient.so": "-",
        "librpc_transport.so": "-", "libdebug_channel.so": "-",
        "velkor": "drwx------", "velkor/README": "-rw-r--r--",
        "lldb-server": "lrwxrwxrwx", "libstdc++.so": "lrwxrwxrwx",
    }
    for name, mode in expected.items():
        assert f"{root}/{name}" in entries, name
        assert entries[f"{root}/{name}"][0].startswith(mode), (name, entries[f"{root}/{name}"])
    assert entries[f"{root}/lldb-server"][2] == LLDB_SERVER
    staged = {p.name for p in STAGE.iterdir() if not p.is_dir()}
    assert {f"{root}/{name}" for name in staged} <= entries.keys()

    # Stripped, and nothing in it names the checkout or the build.
    unpacked = tmp_path / "unpacked"
    subprocess.run(["dpkg-deb", "-x", deb, str(unpacked)], check=True)
    assert tree_faults(unpacked) == []
    agent = unpacked / PACKAGE_ROOT / "bin" / "agent"
    sections = subprocess.run(["readelf", "-S", str(agent)], capture_output=True, text=True,
                              check=True).stdout
    assert ".debug_info" not in sections and ".symtab" not in sections
