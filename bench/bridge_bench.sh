#!/usr/bin/env bash
# The bridge's one-byte read against a native pipe round trip, two builds
# side by side in one run (each build in turn, REPEAT times), in two
# placements:
#   one-cpu   both processes on one CPU (taskset): each round trip is two
#             task switches and the system calls, with no cross-CPU wake-up;
#             the placement a loaded or an idle host spoils least
#   two-cpus  the two on two CPUs: each round trip also waits for a wake-up
#             of the other CPU (from idle, on a quiet virtual machine)
#
#   bench/bridge_bench.sh BEFORE/tavrel-bench AFTER/tavrel-bench [REPEAT] [CPU]
set -u
before=${1:?usage: bridge_bench.sh BEFORE AFTER [REPEAT] [CPU]}
after=${2:?usage: bridge_bench.sh BEFORE AFTER [REPEAT] [CPU]}
repeat=${3:-3}
cpu=${4:-3}
run() {  # $1 bench, $2 cpus
  taskset -c "$2" "$1" --benchmark_filter=BM_BridgeOneByteRead 2>/dev/null |
    sed -n 's/.*bridge_ns=\([0-9.k]*\).*native_pipe_rtt_ns=\([0-9.k]*\) ratio=\([0-9.]*\).*/\1 \2 \3/p'
}
printf 'load average: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-9s %-7s %12s %14s %7s\n' placement build bridge_ns native_pipe_ns ratio
for placement in one-cpu two-cpus; do
  cpus=$cpu
  [ "$placement" = two-cpus ] && cpus="$cpu,$((cpu + 1))"
  for ((i = 0; i < repeat; i++)); do
    for b in before after; do
      bin=$before
      [ $b = after ] && bin=$after
      read -r bn pn ratio <<<"$(run "$bin" "$cpus")"
      printf '%-9s %-7s %12s %14s %7s\n' "$placement" "$b" "${bn:-?}" "${pn:-?}" "${ratio:-?}"
    done
  done
done
printf 'load average: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
