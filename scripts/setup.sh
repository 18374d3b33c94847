#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need.
# Calls apt only when something is missing, so a second run costs nothing.
set -euo pipefail

PACKAGES=(
  g++ cmake make pkg-config
  libgtest-dev
  nlohmann-json3-dev
  libcurl4-openssl-dev libssl-dev openssl
  libxml2-dev
  openmpi-bin libopenmpi-dev
  lldb-16
  python3 python3-pytest
  procps util-linux mount iproute2  # ps, setarch, unshare, mount, ss (tests)
  slurmctld slurmd slurm-client munge mpich libmpich-dev  # launcher tests: loopback Slurm, MPICH hydra
  clang-14 libclang-rt-14-dev  # fuzzing: clang with libFuzzer and the sanitizer runtimes
  libbenchmark-dev valgrind linux-perf  # benchmarks: Google Benchmark; callgrind and perf profiles
  libcpp-httplib-dev libsqlite3-dev liblldb-16-dev  # corvel: HTTP(S) listeners, store, debugger
  chromium chromium-driver python3-selenium  # corvel's page in a headless browser (tests)
  dpkg-dev  # the Debian package: dpkg-shlibdeps finds its dependencies (cpack -G DEB)
)

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
