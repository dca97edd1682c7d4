#!/usr/bin/env bash
# The board on a network, side by side in one run (root; the namespaces are
# the script's own and go at its end; no traffic leaves them):
#  1. ping round trip over a bare veth pair between two namespaces;
#  2. ping round trip from the LAN side to the board through the twin
#     (lan0 -> link partner -> wire -> DM9000 -> dm9000_board -> eth0 and
#     back), in the real-time shell;
#  3. TCP throughput from the LAN side to a board program (iperf3 -s on the
#     board) and back (-R), in the real-time shell;
#  4. the same transfer in a scripted run: board seconds per wall second.
# Usage: bench/net_bench.sh [BUILD_DIR]   (default: build)
set -euo pipefail
build=${1:-build}
sim=$(readlink -f "$build/cli/tavrel-sim")
[ "$(id -u)" -eq 0 ] || { echo "net_bench: needs root (network namespaces)" >&2; exit 2; }
for t in ping iperf3 ip; do command -v $t >/dev/null || { echo "net_bench: needs $t" >&2; exit 2; }; done
tag=tavrel-bench-$$
tmp=$(mktemp -d)
cleanup() {
  ip netns del $tag-a 2>/dev/null || true
  ip netns del $tag-b 2>/dev/null || true
  [ -n "${shell_pid:-}" ] && kill "$shell_pid" 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
avg_rtt() { sed -n 's|.*= [0-9.]*/\([0-9.]*\)/.*|\1|p'; }

# 1. veth
ip netns add $tag-a
ip netns add $tag-b
ip link add va-$$ netns $tag-a type veth peer name vb-$$ netns $tag-b
ip -n $tag-a addr add 10.77.0.1/24 dev va-$$
ip -n $tag-b addr add 10.77.0.2/24 dev vb-$$
ip -n $tag-a link set va-$$ up
ip -n $tag-b link set vb-$$ up
veth=$(ip netns exec $tag-a ping -q -c 200 -i 0.005 10.77.0.2 | avg_rtt)

# 2, 3. the real-time shell, its console fed through a fifo
mkfifo "$tmp/in"
TMPDIR=$tmp XDG_RUNTIME_DIR=$tmp "$sim" --net --name $tag shell <"$tmp/in" >"$tmp/shell.out" 2>&1 &
shell_pid=$!
exec 3>"$tmp/in"
echo 'dmesg expect "link up"' >&3
echo 'spawn iperf3 -s -B 192.168.1.10' >&3
for i in $(seq 100); do grep -q 'link up' "$tmp/shell.out" 2>/dev/null && break; sleep 0.1; done
sleep 1
lan() { TMPDIR=$tmp XDG_RUNTIME_DIR=$tmp "$sim" lan --board $tag -- "$@"; }
twin=$(lan ping -q -c 200 -i 0.005 192.168.1.10 | avg_rtt)
mbps() { python3 -c 'import json,sys; d=json.load(sys.stdin); print("%.1f" % (d["end"]["sum_received"]["bits_per_second"]/1e6))'; }
up=$(lan iperf3 -c 192.168.1.10 -t 5 -J | mbps)
down=$(lan iperf3 -c 192.168.1.10 -t 5 -R -J | mbps)
echo 'exit' >&3
exec 3>&-
wait "$shell_pid" || true
shell_pid=

# 4. scripted: 20 MB from the LAN side to the board program
cat >"$tmp/script" <<'EOF'
dmesg expect "link up"
spawn iperf3 -s -1 -B 192.168.1.10
sleep 1s
time
lan exec iperf3 -c 192.168.1.10 -n 20M -J
time
EOF
start=$(date +%s.%N)
TMPDIR=$tmp "$sim" --net run "$tmp/script" >"$tmp/run.out" 2>&1 || true
end=$(date +%s.%N)
scripted=$(python3 - "$tmp/run.out" "$start" "$end" <<'EOF'
import json, re, sys
text = open(sys.argv[1]).read()
times = [int(t) for t in re.findall(r"\] (\d+) ns", text)]
board_s = (times[-1] - times[-2]) / 1e9 if len(times) >= 2 else float("nan")
js = text[text.find("{"):text.rfind("}") + 1]
try:
    bps = json.loads(js)["end"]["sum_received"]["bits_per_second"] / 1e6
except Exception:
    bps = float("nan")
wall = float(sys.argv[3]) - float(sys.argv[2])
print("%.2f board s in %.2f wall s of the whole run (%.3f board s per wall s), %.1f Mbit/s by iperf3's clock"
      % (board_s, wall, board_s / wall, bps))
EOF
)
printf 'ping round trip, bare veth pair:               %s ms\n' "$veth"
printf 'ping round trip, LAN -> board through the twin: %s ms (real-time shell)\n' "$twin"
printf 'TCP LAN -> board program (iperf3):              %s Mbit/s (real-time shell; goal 90)\n' "$up"
printf 'TCP board program -> LAN (iperf3 -R):           %s Mbit/s (real-time shell; goal 90)\n' "$down"
printf 'TCP LAN -> board, 20 MB, scripted run:          %s\n' "$scripted"
