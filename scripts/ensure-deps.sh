#!/usr/bin/env bash
# Installs the Debian packages the build needs. As root it runs apt-get itself;
# otherwise it prints the one apt-get line that is missing and fails.
set -euo pipefail
pkgs=(g++ cmake make ninja-build libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev sqlite3 python3
      libboost-context-dev libpcap-dev libseccomp-dev libedit-dev libcli11-dev nlohmann-json3-dev tshark
      sigrok-cli libisal-dev zlib1g-dev
      python3-distributed python3-pytest)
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
