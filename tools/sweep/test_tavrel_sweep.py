"""tavrel-sweep on local Dask clusters, against tavrel-sim sweep on this host.

TAVREL_SIM names the tavrel-sim to use (CTest sets it to the build's).
"""

import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import tavrel_sweep  # noqa: E402

TOOL = os.path.join(HERE, "tavrel-sweep")
SIM = tavrel_sweep.local_sim()

# A read that races one byte's arrival: on some seeds chaos makes it late
# (the read fails with EAGAIN), on others not.
RACE = """open /dev/FPGA_Tavrel00 rw nonblock
ioctl 0 1 bytes 00 c2 01 00 08 00 01 00
serial 0 send "x"
sleep 82.7us
read 0 1
"""

pytestmark = pytest.mark.skipif(SIM is None, reason="no tavrel-sim built (set TAVREL_SIM)")


@pytest.fixture
def tmp_path():
    """A directory of the test's own, short (the runs' bridge sockets are made
    under it), removed afterwards with what a killed batch left in it."""
    d = tempfile.mkdtemp(prefix="tsw-%d-" % os.getpid(), dir="/tmp")
    yield pathlib.Path(d)
    shutil.rmtree(d, ignore_errors=True)


def run(args, tmp_path, timeout=180):
    env = dict(os.environ, TAVREL_SIM=SIM, TMPDIR=str(tmp_path))
    return subprocess.run(args, cwd=tmp_path, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout)


def sweep_json(out):
    recs = [json.loads(line) for line in out.splitlines()]
    return [r for r in recs if r["type"] == "seed"], recs[-1]


@pytest.fixture(scope="module")
def scheduler():
    """A local cluster of two worker processes, for --scheduler."""
    import logging

    import distributed

    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                       scheduler_port=0, dashboard_address=None, silence_logs=logging.ERROR)
    yield cluster.scheduler_address
    cluster.close()


@pytest.fixture
def race(tmp_path):
    p = tmp_path / "race.tsim"
    p.write_text(RACE)
    return str(p)


def test_cluster_sweep_gives_what_the_local_sweep_gives(scheduler, race, tmp_path):
    local = run([SIM, "--chaos", "sweep", "--seeds", "1-30", "--json", "--keep", str(tmp_path / "lk"), race], tmp_path)
    assert local.returncode == 1, local.stderr
    remote = run([TOOL, "--scheduler", scheduler, "--chaos", "--seeds", "1-30", "--batch", "7", "-j", "2", "--json",
                  "--keep", str(tmp_path / "rk"), race], tmp_path)
    assert remote.returncode == 1, remote.stderr
    lseeds, lsum = sweep_json(local.stdout)
    rseeds, rsum = sweep_json(remote.stdout)
    assert [r["seed"] for r in rseeds] == list(range(1, 31))
    fields = ("seed", "passed", "kernel_reports", "output_hash", "error", "reproduce")
    assert [{k: r.get(k) for k in fields} for r in rseeds] == [{k: r.get(k) for k in fields} for r in lseeds]
    for k in ("seeds", "passed", "failed", "kernel_reports", "distinct_outputs", "failed_seeds"):
        assert rsum[k] == lsum[k], k
    assert 0 < lsum["failed"] < 30, "the race no longer depends on the seed"
    assert sorted(os.listdir(tmp_path / "rk")) == sorted(os.listdir(tmp_path / "lk"))
    for name in os.listdir(tmp_path / "lk"):
        assert (tmp_path / "rk" / name / "output.jsonl").read_text() == (tmp_path / "lk" / name / "output.jsonl").read_text()
        assert (tmp_path / "rk" / name / "root").is_dir()

    # The text summary: the same counts and the same failure lines.
    ltext = run([SIM, "--chaos", "sweep", "--seeds", "1-30", race], tmp_path).stdout.splitlines()
    rtext = run([TOOL, "--scheduler", scheduler, "--chaos", "--seeds", "1-30", race], tmp_path).stdout.splitlines()

    def kept_lines(lines):
        return [l for l in lines if not l.startswith(("tavrel-", "wall time:", "slowest seed:"))]

    assert kept_lines(rtext) == kept_lines(ltext)
    assert any(l.startswith("slowest seed: ") for l in rtext)


def test_twice_through_the_cluster(scheduler, tmp_path):
    r = run([TOOL, "--scheduler", scheduler, "--bare", "--count", "6", "--twice", "--json",
             "-e", "exec cat /proc/sys/kernel/random/uuid"], tmp_path)
    assert r.returncode == 1, r.stderr
    seeds, summary = sweep_json(r.stdout)
    assert summary["failed_seeds"] == list(range(1, 7))
    assert {s["error"] for s in seeds} == {
        "the two runs' outputs differ in the output of 'exec cat /proc/sys/kernel/random/uuid' (line 2)"}
    ok = run([TOOL, "--scheduler", scheduler, "--bare", "--count", "6", "--twice", "-e", "time"], tmp_path)
    assert ok.returncode == 0, ok.stdout + ok.stderr
    assert "passed: 6\nfailed: 0\n" in ok.stdout


def proc_stat(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            s = f.read()
    except OSError:
        return None
    rest = s[s.rindex(")") + 2:].split()
    return rest[0], int(rest[1])  # state, parent


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode("utf-8", "replace")
    except OSError:
        return ""


def batch_sweeps(marker):
    """The running `tavrel-sim sweep` of batches whose work directory holds marker."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        pid = int(name)
        c = cmdline(pid)
        st = proc_stat(pid)
        if st and st[0] != "Z" and " sweep --json --seeds " in c and marker in c:
            found.append((pid, st[1], c))
    return found


def test_a_worker_killed_mid_batch_has_its_batch_rerun(tmp_path):
    # Every seed spends some wall time in a board program, so that a batch
    # of four is still running when its worker is killed.
    script = tmp_path / "slow.tsim"
    script.write_text(RACE + 'exec sh -c "i=0; while [ $i -lt 150000 ]; do i=$((i+1)); done"\n')
    env = dict(os.environ, TAVREL_SIM=SIM, TMPDIR=str(tmp_path))
    tool = subprocess.Popen([TOOL, "--local", "2", "--chaos", "--seeds", "1-16", "--batch", "4", "-j", "1", "--json",
                             str(script)], cwd=tmp_path, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        victim = None
        while victim is None and time.monotonic() < deadline and tool.poll() is None:
            for pid, worker, c in batch_sweeps(str(tmp_path)):
                victim = (pid, worker, c)
                break
            time.sleep(0.01)
        assert victim is not None, "no batch ever ran"
        pid, worker, c = victim
        assert "python" in cmdline(worker), "the batch's parent is no worker: " + cmdline(worker)
        os.kill(worker, signal.SIGKILL)
        seeds_arg = c.split(" --seeds ")[1].split()[0]
        out, err = tool.communicate(timeout=120)
    finally:
        if tool.poll() is None:
            tool.kill()
            tool.wait()
    # The killed batch's sweep went with its worker.
    for _ in range(100):
        if proc_stat(pid) is None or proc_stat(pid)[0] == "Z" or cmdline(pid) != c:
            break
        time.sleep(0.05)
    else:
        pytest.fail("the killed worker's batch sweep outlived it")
    assert tool.returncode in (0, 1), err
    seeds, summary = sweep_json(out)
    # Every seed once, the killed batch's included (so it ran again), with
    # the verdicts of a sweep on this host.
    assert [s["seed"] for s in seeds] == list(range(1, 17))
    a, b = (int(x) for x in seeds_arg.split("-"))
    assert all(s["error"].find("not run") < 0 for s in seeds if a <= s["seed"] <= b and not s["passed"])
    local = run([SIM, "--chaos", "sweep", "--seeds", "1-16", "-j", "4", "--json", str(script)], tmp_path)
    lseeds, lsum = sweep_json(local.stdout)
    assert [(s["seed"], s["passed"], s["output_hash"]) for s in seeds] == \
        [(s["seed"], s["passed"], s["output_hash"]) for s in lseeds]
    assert summary["seeds"] == 16 and summary["failed_seeds"] == lsum["failed_seeds"]


def test_a_batch_that_cannot_run_fails_its_seeds(tmp_path):
    r = run([TOOL, "--local", "1", "--sim", str(tmp_path / "no-such-tavrel-sim"), "--seeds", "3-5", "--batch", "3", "--json",
             "-e", "time"], tmp_path)
    assert r.returncode == 1, r.stderr
    seeds, summary = sweep_json(r.stdout)
    assert [s["seed"] for s in seeds] == [3, 4, 5]
    assert all(not s["passed"] and s["error"].startswith("batch 3-5 not run: ") for s in seeds), seeds
    assert seeds[0]["reproduce"] == "tavrel-sim --seed 3 run -e time"
    assert (summary["seeds"], summary["failed"], summary["distinct_outputs"]) == (3, 3, 0)


@pytest.mark.parametrize("args,says", [
    ([], "one of the arguments --scheduler --local is required"),
    (["--local", "2", "--scheduler", "tcp://127.0.0.1:1", "-e", "time"], "not allowed with argument"),
    (["--local", "0", "-e", "time"], "--local 0: not a number of workers"),
    (["--local", "1"], "needs one of SCRIPT or -e"),
    (["--local", "1", "-e", "time", "x.tsim"], "needs one of SCRIPT or -e"),
    (["--local", "1", "/nonexistent/x"], "cannot read /nonexistent/x"),
    (["--local", "1", "--seeds", "5-3", "-e", "time"], "--seeds 5-3: not a range"),
    (["--local", "1", "--seeds", "1-2", "--count", "2", "-e", "time"], "--seeds and --count cannot both"),
    (["--local", "1", "--count", "0", "-e", "time"], "--count 0: not a number of seeds"),
    (["--local", "1", "--seed", "0x7fffffffffffffff", "--count", "2", "-e", "time"], "runs past the last seed"),
    (["--local", "1", "-j", "0", "-e", "time"], "-j 0: not a number of jobs"),
    (["--local", "1", "--keep", "/etc/passwd", "-e", "time"], "--keep /etc/passwd: not a directory"),
])
def test_command_line(args, says, tmp_path):
    r = run([TOOL] + args, tmp_path, timeout=60)
    assert r.returncode == 2, r.stdout + r.stderr
    assert says in r.stderr
