#!/usr/bin/env bash
# The scenario table: console scripts that cover the board loop (the bridge's
# programs, the console's calls, the world's events), run through two builds
# of tavrel-sim with the same seed. Two builds that print the same bytes (and
# write the same waveform) behaved the same; every change of the board loop
# is checked that way against the build before it.
#
#   bench/sim_scenarios.sh BEFORE/tavrel-sim AFTER/tavrel-sim [NAME...]
#
# Prints one line a scenario ("same" or "DIFFERENT", with the diff), exits 1
# if any differs. Standard error (the bridge's random directories) is left out.
set -u
before=${1:?usage: sim_scenarios.sh BEFORE AFTER [NAME...]}
after=${2:?usage: sim_scenarios.sh BEFORE AFTER [NAME...]}
before=$(realpath "$before")
after=$(realpath "$after")
shift 2
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-scenarios-$$-XXXXXX")
trap 'rm -rf "$work"' EXIT

# A capture of 400 broadcast frames of 60 bytes at line rate (6.72 us apart).
python3 - "$work/rx.pcap" <<'PY'
import struct, sys
with open(sys.argv[1], "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xa1b23c4d, 2, 4, 0, 0, 65535, 1))
    for i in range(400):
        t = 3_000_000_000 + i * 6720
        frame = b"\xff" * 6 + bytes([0, 0x0c, 0x29, 0, 0, 1]) + b"\x08\x06" + bytes([i & 0xff]) * 46
        f.write(struct.pack("<IIII", t // 10**9, t % 10**9, len(frame), len(frame)) + frame)
PY

ir_code=$(python3 -c 'print(" ".join(["00 8c a0 00 46 50"] * 12))')
read_many=$(for i in $(seq 1 40); do printf 'read 0 1; '; done)

# NAME|FLAGS|SCRIPT (commands separated by ';')
scenarios=(
  "boot||time; ps; lsmod; ls -l /dev"
  "bare-serial|--bare|insmod FPGA_Tavrel_uart; open /dev/FPGA_Tavrel02; ioctl 0 1 bytes 00 c2 01 00 08 00 01 00; serial 2 send \"hello\"; poll 0 100; read 0 16; !read 0 8; time"
  "serial-readers||open /dev/FPGA_Tavrel00; open /dev/FPGA_Tavrel01; ioctl 0 1 bytes 00 08 07 00 08 00 01 00; ioctl 1 1 bytes 00 08 07 00 08 00 01 00; serial 0 send \"$(printf 'abcdefghij%.0s' $(seq 1 60))\"; serial 1 send \"$(printf '0123456789%.0s' $(seq 1 60))\"; sleep 20ms; read 0 300; read 1 300; sleep 20ms; $read_many serial 0 stats; time"
  "serial-write||open /dev/FPGA_Tavrel03 rw; write 3 \"ping\"; write 0 \"pong pong pong\"; serial 3 expect \"pong\" 1s; serial 3 sent; time"
  "ir-send||open /dev/FPGA_Tavrel11 rw; ioctl 0 3; write 0 $ir_code; ir seen 3; time"
  "ir-learn||open /dev/FPGA_Tavrel11 rw; ir remote nec 4 8; read 0 3000; ir remote rc5 3 12; read 0 3000; time"
  "key-restore||key hold 8s; sleep 10s; ps; logread; time"
  "key-short||key press; sleep 300ms; key release; sleep 1s; ps; time"
  "ethernet||ifconfig eth0 up; sleep 2.5s; net replay $work/rx.pcap; sleep 1s; net stats eth0; net send eth0 ff ff ff ff ff ff 00 0c 29 00 00 01 08 06 01 02; sleep 1ms; net wire 2; time"
  "programs||exec uart_read_test; exec --stdin \"0\\n2\\n\" uart_write_test; spawn --stdin \"1\\n1\\n\" uart_read_test; sleep 50ms; serial 1 send \"xyz\"; sleep 50ms; output; kill; sleep 10ms; ps; time"
  "shell||exec sh -c \"x=\$(/bin/echo a); y=\$(cat /dev/FPGA_Tavrel19 </dev/null | wc -c); echo \$x \$y\"; exec sh -c \"printf '\\\\245' > /dev/FPGA_Tavrel19\"; relay; time"
  "sleepers||spawn sh -c \"while :; do /bin/sleep 0.25; done\"; sleep 1s; exec python3 -c \"import time; print(time.monotonic())\"; time"
  "console-calls||open /dev/FPGA_Tavrel05; read 0 4; poll 0 250; time; close 0; dmesg expect \"nothing\" 100ms; time"
  "wave||wave on $work/WAVE.vcd uart0 GPN9; open /dev/FPGA_Tavrel00 rw; write 0 \"hi\"; sleep 5ms; wave off"
)

status=0
for entry in "${scenarios[@]}"; do
  IFS='|' read -r name flags script <<<"$entry"
  if [ $# -gt 0 ] && [[ " $* " != *" $name "* ]]; then continue; fi
  outs=()
  for bin in "$before" "$after"; do
    tag=$([ "$bin" = "$before" ] && echo before || echo after)
    root="$work/root-$name-$tag"
    mkdir -p "$root/server/backups"
    printf 'backup database\n' >"$root/server/backups/velm-config.db"
    s=${script//WAVE/wave-$tag}
    # shellcheck disable=SC2086
    out=$(cd "$work" && timeout 300 "$bin" --seed 5 $flags --root "$root" run -e "$s" 2>/dev/null; echo "(exit $?)")
    [ -f "$work/wave-$tag.vcd" ] && out+=$'\n'"vcd $(sed 1,2d "$work/wave-$tag.vcd" | sha1sum | cut -c1-16)"
    out=${out//wave-$tag/WAVE}
    outs+=("$out")
  done
  if [ "${outs[0]}" = "${outs[1]}" ]; then
    printf '%-16s same (%d lines)\n' "$name" "$(printf '%s\n' "${outs[0]}" | wc -l)"
  else
    printf '%-16s DIFFERENT\n' "$name"
    diff <(printf '%s\n' "${outs[0]}") <(printf '%s\n' "${outs[1]}") | head -20
    status=1
  fi
done
exit $status
