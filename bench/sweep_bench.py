#!/usr/bin/python3
"""Seed sweeps: seeds per wall second of a short chaos scenario.

  bench/sweep_bench.py [--sim PATH] [--count-per-job N] [--repeat N] [--cores 1,2,4,N]

For 1, 2, 4 and every core: `tavrel-sim --chaos sweep -j J` (each seed a
tavrel-sim run of its own, the default boot with the reset watch daemon, then
a byte from the serial line's far end read), and the same seeds through
tavrel-sweep on a local Dask cluster of J worker processes (one run at a time
each). Per configuration the median of --repeat runs: seeds per wall second,
the scaling efficiency (rate / (J x the rate on one core)), and the cluster's
overhead per seed against the local sweep on as many cores. The wall time is
the sweep's own (from its summary: the cluster's start is left out, and
printed apart).

The machine is shared: for each configuration the script prints how busy the
host's CPUs were meanwhile besides the sweep itself (from /proc/stat, less the
CPU time of the sweep's processes).
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.dirname(HERE)

SCENARIO = """open /dev/FPGA_Tavrel00 rw nonblock
ioctl 0 1 bytes 00 c2 01 00 08 00 01 00
serial 0 send "x"
sleep 1ms
read 0 1
"""


def cpu_jiffies():
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    idle = v[3] + v[4]
    return sum(v[:8]) - idle, sum(v[:8])


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def measure(args, env):
    """Runs a sweep; returns its summary, the wall time outside, and the
    cores the rest of the machine kept busy meanwhile."""
    tick = os.sysconf("SC_CLK_TCK")
    busy0, _ = cpu_jiffies()
    own0 = children_cpu()
    t0 = time.monotonic()
    p = subprocess.run(args, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, check=False)
    wall = time.monotonic() - t0
    busy1, _ = cpu_jiffies()
    own = children_cpu() - own0
    if p.returncode not in (0, 1):
        sys.exit("%s failed (%d): %s" % (" ".join(args), p.returncode, p.stderr[-2000:]))
    summary = json.loads(p.stdout.splitlines()[-1])
    if summary["failed"]:
        sys.exit("%s: %d seeds failed" % (" ".join(args), summary["failed"]))
    others = max(0.0, ((busy1 - busy0) / tick - own) / wall)
    return summary, wall, others, own


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sim", default=os.environ.get("TAVREL_SIM") or os.path.join(TREE, "build/cli/tavrel-sim"))
    ap.add_argument("--count-per-job", type=int, default=40, help="seeds a configuration runs per job")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--cores", help="comma-separated job counts (default 1,2,4 and every core)")
    ap.add_argument("--no-cluster", action="store_true")
    o = ap.parse_args()
    ncores = len(os.sched_getaffinity(0))
    cores = [int(c) for c in o.cores.split(",")] if o.cores else sorted({1, 2, 4, ncores})
    tool = os.path.join(TREE, "tools/sweep/tavrel-sweep")
    with tempfile.TemporaryDirectory(prefix="tavrel-sweep-bench-") as d:
        script = os.path.join(d, "race.tsim")
        with open(script, "w") as f:
            f.write(SCENARIO)
        env = dict(os.environ, TAVREL_SIM=o.sim, TMPDIR=d)
        with open("/proc/loadavg") as f:
            load = f.read().split()[:3]
        print("host: %d cores usable, load average %s at start" % (ncores, " ".join(load)))
        print("%-5s %5s | %10s %6s %8s %6s | %11s %9s %8s %6s" % (
            "jobs", "seeds", "local s/s", "eff", "cpu ms/s", "others", "cluster s/s", "ovh ms/s", "start s", "others"))
        base = None
        for j in cores:
            count = o.count_per_job * j
            local, lcpu, lothers = [], [], []
            clus, cstart, cothers = [], [], []
            for _ in range(o.repeat):
                s, wall, others, own = measure([o.sim, "--chaos", "sweep", "--count", str(count), "-j", str(j),
                                                "--json", script], env)
                local.append(count / s["wall_s"])
                lcpu.append(own / count * 1000)
                lothers.append(others)
                if not o.no_cluster:
                    s, wall, others, _ = measure([sys.executable, tool, "--local", str(j), "-j", "1", "--chaos",
                                               "--count", str(count), "--json", script], env)
                    clus.append(count / s["wall_s"])
                    cstart.append(wall - s["wall_s"])
                    cothers.append(others)
            rate = statistics.median(local)
            base = base or (rate if j == 1 else None)
            eff = rate / (j * base) if base else float("nan")
            line = "%-5d %5d | %10.1f %5.0f%% %8.1f %6.1f |" % (j, count, rate, eff * 100, statistics.median(lcpu),
                                                              statistics.median(lothers))
            if clus:
                crate = statistics.median(clus)
                overhead_ms = (1 / crate - 1 / rate) * j * 1000  # per seed, per worker
                line += " %11.1f %9.1f %8.2f %6.1f" % (crate, overhead_ms, statistics.median(cstart),
                                                      statistics.median(cothers))
            print(line, flush=True)
        with open("/proc/loadavg") as f:
            print("load average %s at the end" % " ".join(f.read().split()[:3]))
    print("s/s: seeds per wall second (median of %d); eff: rate / (jobs x the rate on 1 job); cpu: CPU time (ms) of "
          "the sweep and its runs per seed; others: cores the "
          "rest of the host kept busy meanwhile; ovh: the cluster's extra worker time per seed (ms); start: the "
          "local cluster's start and stop" % o.repeat)


if __name__ == "__main__":
    main()
