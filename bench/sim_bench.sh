#!/usr/bin/env bash
# What users run, measured: tavrel-sim with the default boot (the reset watch
# daemon attached), two builds side by side in one run (each load runs once
# on each build in turn, REPEAT times; the best wall time of each is kept).
#
#   bench/sim_bench.sh BEFORE/tavrel-sim AFTER/tavrel-sim [REPEAT]
#
# SIM_BENCH_ROWS="eth-rx eth-both" runs only those rows. With SIM_BENCH_KEEP=DIR the output of each row's last run on each build is
# kept there (ROW-before.out, ROW-after.out).
#
# Rows (board seconds per wall second of the load itself, without the boot
# and set-up, unless said otherwise; "cpu" is the same per second of the
# process's own CPU time, which a loaded host spoils less):
#   ir-send          three 9 s IR sends (the software carrier: 76,000 timer
#                    interrupts a board second) from the console
#   ir-send+N-idle   the same with N board programs (cat) blocked in a read
#                    of a serial port (N = 1, 4, 8)
#   serial-8         eight ports at 460800 baud receiving from their peers
#                    for 10 s, each port held open by the console
#   serial-8-progs   the same for one board second, each port read by a board
#                    program (cat): a reader waiting in read takes each byte
#                    as it comes, one round trip to a host process a byte
#   serial-8-readers the same for 10 board seconds, each port read by a
#                    board program (python3) that takes whatever waits, then
#                    sleeps 50 ms
#   eth-rx           the link partner replays 3 s of 60-byte frames at line
#                    rate (148,809 a second) into eth0
#   eth-tx           the kernel's packet generator (`net pktgen`) transmits
#                    60-byte frames at line rate for 3 s
#   eth-both         eth-rx and eth-tx at once: both ways at line rate
#                    (a build without `net pktgen` is said to have none)
#   read-1k/10k      peak resident memory (MB) after 1,000 and 10,000
#                    `read 0 1` commands
#   file-20MB        peak resident memory (MB) of a 20 MB script given as FILE
set -u
before=${1:?usage: sim_bench.sh BEFORE AFTER [REPEAT]}
after=${2:?usage: sim_bench.sh BEFORE AFTER [REPEAT]}
repeat=${3:-3}
before=$(realpath "$before")
after=$(realpath "$after")
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-sim-bench-$$-XXXXXX")
trap 'rm -rf "$work"' EXIT

code=$(python3 -c 'print(" ".join(["fb c5 20 00 80 e8"] * 20))')
line460="ioctl 0 1 bytes 00 08 07 00 08 00 01 00"
{
  echo "open /dev/FPGA_Tavrel11 rw"; echo "ioctl 0 3"; echo "time"
  for _ in 1 2 3; do echo "write 0 $code"; done
  echo "time"
} >"$work/ir"
for n in 1 4 8; do
  {
    for ((p = 0; p < n; p++)); do echo "spawn cat /dev/FPGA_Tavrel0$p"; done
    echo "sleep 10ms"
    cat "$work/ir"
  } >"$work/ir-$n"
done
chunk=$(python3 -c 'print("U" * 46080)')
serial() {  # $1: with programs (each byte a round trip to a host program: one board second)
  for p in 0 1 2 3 4 5 6 7; do
    echo "open /dev/FPGA_Tavrel0$p rw"
    echo "ioctl $p 1 bytes 00 08 07 00 08 00 01 00"
  done
  if [ "$1" = 1 ]; then
    for p in 0 1 2 3 4 5 6 7; do echo "close $p"; done
    for p in 0 1 2 3 4 5 6 7; do echo "spawn sh -c \"exec cat /dev/FPGA_Tavrel0$p >/dev/null\""; done
    echo "sleep 10ms"
  fi
  echo "time"
  for s in $(seq 1 $([ "$1" = 1 ] && echo 1 || echo 10)); do
    for p in 0 1 2 3 4 5 6 7; do echo "serial $p send \"$chunk\""; done
    echo "sleep 1s"
  done
  echo "time"
}
serial 0 >"$work/serial-8"
serial 1 >"$work/serial-8-progs"
{
  for p in 0 1 2 3 4 5 6 7; do
    echo "open /dev/FPGA_Tavrel0$p rw"
    echo "$line460" | sed "s/^ioctl 0/ioctl $p/"
  done
  for p in 0 1 2 3 4 5 6 7; do echo "close $p"; done
  for p in 0 1 2 3 4 5 6 7; do
    echo "spawn python3 -c \"import os, time; fd = os.open('/dev/FPGA_Tavrel0$p', os.O_RDONLY); [(os.read(fd, 65536), time.sleep(0.05)) for _ in iter(int, 1)]\""
  done
  echo "sleep 10ms"
  echo "time"
  for s in $(seq 1 10); do
    for p in 0 1 2 3 4 5 6 7; do echo "serial $p send \"$chunk\""; done
    echo "sleep 1s"
  done
  echo "time"
  echo "ps"
  echo "serial 0 stats"
} >"$work/serial-8-readers"
python3 - "$work/rx.pcap" <<'PY'
import struct, sys
with open(sys.argv[1], "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xa1b23c4d, 2, 4, 0, 0, 65535, 1))
    frame = b"\xff" * 6 + bytes([0, 0x0c, 0x29, 0, 0, 1]) + b"\x08\x00" + bytes(46)
    for i in range(3 * 148809):
        t = 4_000_000_000 + i * 6720
        f.write(struct.pack("<IIII", t // 10**9, t % 10**9, 60, 60) + frame)
PY
printf 'ifconfig eth0 up\nsleep 3s\nnet replay %s\ntime\nsleep 3s\ntime\nnet stats eth0\n' "$work/rx.pcap" >"$work/eth-rx"
printf 'ifconfig eth0 up\nsleep 3s\nnet pktgen eth0 count 0\ntime\nsleep 3s\ntime\nnet pktgen off\nnet stats eth0\n' >"$work/eth-tx"
printf 'ifconfig eth0 up\nsleep 3s\nnet replay %s\nnet pktgen eth0 count 0\ntime\nsleep 3s\ntime\nnet pktgen off\nnet stats eth0\n' "$work/rx.pcap" >"$work/eth-both"
for n in 1000 10000; do
  { echo "open /dev/FPGA_Tavrel00"; for ((i = 0; i < n; i++)); do echo "!read 0 1"; done; } >"$work/read-$n"
done
python3 -c '
import sys
with open(sys.argv[1], "w") as f:
    line = "# " + "x" * 97 + "\n"
    for _ in range(200000): f.write(line)
    f.write("time\n")' "$work/file-20MB"

# board seconds between the script's two `time` lines
board_s() { grep -o '^\[ *[0-9.]*\] [0-9]* ns' "$1" | awk '{t[NR]=$(NF-1)} END {if (NR >= 2) printf "%.3f", (t[NR]-t[1])/1e9; else print 0}'; }

# Wall time, the process's CPU time (with its children's) and its peak
# resident memory, at microsecond resolution (wait4's rusage).
cat >"$work/timed.py" <<'PY'
import os, resource, sys, time
out = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
null = os.open(os.devnull, os.O_WRONLY)
t0 = time.monotonic()
pid = os.fork()
if pid == 0:
    os.dup2(out, 1)
    os.dup2(null, 2)
    os.execv(sys.argv[2], sys.argv[2:])
_, _, ru = os.wait4(pid, 0)
wall = time.monotonic() - t0
kids = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{wall:.4f} {kids.ru_utime + kids.ru_stime:.4f} {ru.ru_maxrss}")
PY
once() {  # $1 binary, $2 script -> "wall cpu rss_kb"
  (cd "$work" && python3 "$work/timed.py" "$work/out" "$1" --seed 1 run "$2")
}
# The load's own time: the run, less a run of the same script without what
# comes between its two `time` lines (the boot, the set-up, the exit).
run() {  # $1 binary, $2 script -> "wall cpu rss_kb board_s"
  awk '/^time$/ { n++; print; next } n != 1' "$2" >"$2.base"
  read -r bw bc _ <<<"$(once "$1" "$2.base")"
  read -r wall cpu rss <<<"$(once "$1" "$2")"
  local bs
  bs=$(board_s "$work/out")
  case $2 in
    *read-*|*file-*) echo "$wall $cpu $rss $bs" ;;
    *) awk -v w="$wall" -v c="$cpu" -v bw="$bw" -v bc="$bc" -v r="$rss" -v b="$bs" \
         'BEGIN{w -= bw; c -= bc; if (w < 0.01) w = 0.01; if (c < 0.01) c = 0.01; print w, c, r, b}' ;;
  esac
}

# Whether a build has the kernel's packet generator (`net pktgen`).
has_pktgen() { "$1" --bare run -e 'help net' 2>/dev/null | grep -q 'net pktgen'; }
declare -A pktgen=()
for side in before after; do
  bin=$([ $side = before ] && echo "$before" || echo "$after")
  has_pktgen "$bin" && pktgen[$side]=1
done

printf 'host: %s CPUs, load average %s\n' "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-16s %28s %28s\n' row "before (board-s/wall-s, cpu)" "after (board-s/wall-s, cpu)"
rows="ir ir-1 ir-4 ir-8 serial-8 serial-8-progs serial-8-readers eth-rx eth-tx eth-both read-1000 read-10000 file-20MB"
for row in ${SIM_BENCH_ROWS:-$rows}; do
  declare -A best=()
  for ((r = 0; r < repeat; r++)); do
    for side in before after; do
      bin=$([ $side = before ] && echo "$before" || echo "$after")
      case $row in eth-tx|eth-both) [ -n "${pktgen[$side]:-}" ] || { best[$side]=none; continue; } ;; esac
      res=$(run "$bin" "$work/$row")
      [ -n "${SIM_BENCH_KEEP:-}" ] && cp "$work/out" "$SIM_BENCH_KEEP/$row-$side.out"
      read -r wall cpu rss bs <<<"$res"
      prev=${best[$side]:-}
      if [ -z "$prev" ] || awk -v a="$wall" -v b="${prev%% *}" 'BEGIN{exit !(a<b)}'; then best[$side]="$wall $cpu $rss $bs"; fi
    done
  done
  fmt() {
    [ "$1" = none ] && { printf 'no net pktgen in this build'; return; }
    read -r wall cpu rss bs <<<"$1"
    case $row in
      read-*|file-*) awk -v r="$rss" -v w="$wall" 'BEGIN{printf "%.1f MB peak (%.2f s)", r/1024, w}' ;;
      *) awk -v b="$bs" -v w="$wall" -v c="$cpu" 'BEGIN{printf "%.1f (%.1f) [%ss in %.2f s]", b/w, (c>0?b/c:0), b, w}' ;;
    esac
  }
  name=$row; [ "$row" = ir ] && name=ir-send; [[ $row == ir-? ]] && name="ir-send+${row#ir-}-idle"
  printf '%-16s %28s %28s\n' "$name" "$(fmt "${best[before]}")" "$(fmt "${best[after]}")"
  unset best
done
