#!/usr/bin/env bash
# Installs the Debian packages a task needs: `ensure-deps.sh run` what
# building and running the twin needs, `ensure-deps.sh test` (the default)
# that and what the test suite uses besides. As root it runs apt-get itself;
# otherwise it prints the one apt-get line that is missing and fails.
set -euo pipefail
what=${1:-test}

# Building the tree (CMake configures every target, tests included, so the
# test frameworks are build dependencies) and running tavrel-sim.
run_pkgs=(g++ cmake make ninja-build libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev sqlite3 python3
          libboost-context-dev libpcap-dev libseccomp-dev libedit-dev libcli11-dev nlohmann-json3-dev
          libisal-dev zlib1g-dev libcivetweb-dev libjs-xterm node-xterm iproute2)
# Only the tests: the capture and waveform readers they check the twin's
# files with; clang-format for the check that the tree follows .clang-format; clang with libFuzzer and LLVM's coverage tools for the fuzz
# targets (make fuzz); Chromium, its driver and Selenium for the front
# panel's browser tests; setpriv (util-linux) to run a board as an ordinary
# user, and coreutils' and findutils' tools the sandbox tests run as board
# programs; ping, curl and iperf3 the board-network tests and benchmark run
# on the LAN side; pytest for the Python package's tests and examples, scapy for the
# packets they build, and what `pip install ./python` needs offline (the
# package's install test); Dask's distributed scheduler for tavrel-sweep
# (tools/sweep), whose tests run local clusters.
test_pkgs=(tshark sigrok-cli clang-format clang libfuzzer-14-dev llvm chromium chromium-driver python3-selenium util-linux coreutils
           findutils python3-pytest python3-scapy python3-venv python3-pip python3-setuptools python3-wheel
           iputils-ping curl iperf3
           python3-distributed)

case "$what" in
  run) pkgs=("${run_pkgs[@]}") ;;
  test) pkgs=("${run_pkgs[@]}" "${test_pkgs[@]}") ;;
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
else
  echo "missing packages; run as root:" >&2
  echo "  apt-get install -y ${missing[*]}" >&2
  exit 1
fi
