#!/bin/sh
# The bridge's one-byte read next to its peers, side by side in one run:
#   bench/umockdev_peer.sh [build/bench/tavrel-bench] [N]
# runs the bridge benchmark (BM_BridgeOneByteRead: the bridge's read and the
# native pipe round trip), then umockdev's mocked read and round trip and
# the native pipe round trip again, measured by umockdev_peer.c. umockdev
# (the Debian package) must be installed by hand for this; nothing in the
# build or the tests uses it. See bench/README.md.
set -e
BENCH=${1:-build/bench/tavrel-bench}
N=${2:-20000}
HERE=$(cd "$(dirname "$0")" && pwd)
command -v umockdev-run >/dev/null || { echo "umockdev-run not found (apt-get install umockdev)" >&2; exit 1; }
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
cc -O2 -o "$TMP/peer" "$HERE/umockdev_peer.c"
cat > "$TMP/dev.umockdev" <<DEV
P: /devices/virtual/tty/ttyMOCK0
N: ttyMOCK0
E: DEVNAME=/dev/ttyMOCK0
E: MAJOR=188
E: MINOR=0
E: SUBSYSTEM=tty
A: dev=188:0
DEV
# read: blocks of 2000 bytes, each asked for by the client with one byte;
# rtt: N times "client writes p, device answers q".
awk -v n="$N" 'BEGIN { for (d = 0; d < n; d += 2000) { printf "w 0 s\nr 0 "; for (i = d; i < n && i < d + 2000; i++) printf "x"; printf "\n" } }' > "$TMP/read.script"
awk -v n="$N" 'BEGIN { for (i = 0; i < n; i++) printf "w 0 p\nr 0 q\n" }' > "$TMP/rtt.script"
if [ -x "$BENCH" ]; then
  "$BENCH" --benchmark_filter=BM_BridgeOneByteRead --benchmark_counters_tabular=true
fi
echo "umockdev $(umockdev-run --version 2>/dev/null || true), N=$N, ns per operation:"
umockdev-run -d "$TMP/dev.umockdev" -s /dev/ttyMOCK0="$TMP/read.script" -- "$TMP/peer" read "$N" | sed 's/^read/umockdev_mocked_read/'
umockdev-run -d "$TMP/dev.umockdev" -s /dev/ttyMOCK0="$TMP/rtt.script" -- "$TMP/peer" rtt "$N" | sed 's/^rtt/umockdev_round_trip/'
"$TMP/peer" pipe "$N" | sed 's/^pipe/native_pipe_rtt/'
