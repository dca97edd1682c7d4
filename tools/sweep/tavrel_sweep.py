"""tavrel-sweep: a tavrel-sim seed sweep over a Dask cluster.

The seed range is cut into batches; each batch is one task, run on a worker
as `tavrel-sim sweep --json --seeds A-B ...`, whose records come back to the
client. The client merges them by seed (a seed is counted once, whichever
run of its batch brought it) and prints the summary `tavrel-sim sweep`
prints. A worker that dies takes its running batch with it: the scheduler
gives the batch to another worker and it runs again from its first seed.
"""

import argparse
import io
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import tempfile
import time
import uuid

MAX_SEED = 0x7FFFFFFFFFFFFFFF
# What one batch brings back of its failing seeds' kept outputs, at most.
KEPT_BYTES_MAX = 64 << 20


class UsageError(Exception):
    pass


def parse_int(text):
    """A number as tavrel-sim reads one: decimal or 0x hex."""
    t = text.strip()
    try:
        if t.lower().startswith(("0x", "-0x")):
            return int(t, 16)
        if not t or not t.lstrip("-").isdigit():
            return None
        return int(t, 10)
    except ValueError:
        return None


def shell_quote(word):
    """As tavrel-sim quotes the words of a reproduce line."""
    safe = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./=:,+@%")
    if word and all(c in safe for c in word):
        return word
    return "'" + word.replace("'", "'\\''") + "'"


def board_args(opts):
    """The board options every run of the sweep gets."""
    a = []
    if opts.chaos:
        a.append("--chaos")
    if opts.bare:
        a.append("--bare")
    if opts.bus_cost:
        a.append("--bus-cost")
    if opts.unconfined:
        a.append("--unconfined")
    if opts.grace is not None:
        a += ["--grace", str(opts.grace)]
    return a


def reproduce_command(opts, seed):
    words = ["tavrel-sim", "--seed", str(seed)] + board_args(opts)
    c = " ".join(words)
    if opts.inline is not None:
        return c + " run -e " + shell_quote(opts.inline)
    return c + " run " + shell_quote(opts.script)


# ---- the worker's side ----

def _die_with_parent():
    # Between fork and exec, only where setpriv is missing.
    import ctypes

    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def run_batch(batch):
    """Runs one batch on this host; returns its seed records, its summary
    and the kept outputs of its failing seeds (a .tar.gz, or None).

    Raises when the sweep did not end normally or did not bring back one
    record for every seed of the batch: the scheduler then counts the task
    as failed (and the client runs it again).
    """
    first, last = batch["first"], batch["last"]
    # Short: the runs' bridge sockets are made under it, and a socket's path
    # has room for 107 bytes.
    with tempfile.TemporaryDirectory(prefix="tb-") as work:
        args = [batch["sim"]] + batch["board_args"] + ["sweep", "--json", "--seeds", "%d-%d" % (first, last)]
        if batch["jobs"]:
            args += ["--jobs", str(batch["jobs"])]
        if batch["twice"]:
            args.append("--twice")
        args += ["--timeout", repr(batch["timeout"])]
        keep = os.path.join(work, "kept") if batch["keep"] else None
        if keep:
            args += ["--keep", keep]
        if batch["inline"] is not None:
            args += ["-e", batch["inline"]]
        else:
            script = os.path.join(work, "script")
            with open(script, "w", encoding="utf-8", newline="") as f:
                f.write(batch["script_text"])
            args.append(script)
        # The sweep (and through it every run) ends with this worker: a
        # worker killed mid-batch leaves nothing running.
        preexec = None
        if shutil.which("setpriv"):
            args = ["setpriv", "--pdeathsig", "KILL", "--"] + args
        else:
            preexec = _die_with_parent
        cwd = batch["cwd"] if batch["cwd"] and os.path.isdir(batch["cwd"]) else work
        env = dict(os.environ, TMPDIR=work)
        p = subprocess.run(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, preexec_fn=preexec, check=False)
        err = p.stderr.decode("utf-8", "replace").strip()
        if p.returncode not in (0, 1):
            raise RuntimeError("tavrel-sim sweep of seeds %d-%d on %s ended with status %d: %s"
                               % (first, last, socket.gethostname(), p.returncode, err[-2000:]))
        seeds, summary = [], None
        for line in p.stdout.decode("utf-8", "replace").splitlines():
            rec = json.loads(line)
            if rec.get("type") == "seed":
                seeds.append(rec)
            elif rec.get("type") == "summary":
                summary = rec
        got = [r["seed"] for r in seeds]
        if summary is None or got != list(range(first, last + 1)):
            raise RuntimeError("tavrel-sim sweep of seeds %d-%d on %s brought back %d records: %s"
                               % (first, last, socket.gethostname(), len(got), err[-2000:]))
        kept = None
        if keep and os.path.isdir(keep) and os.listdir(keep):
            buf = io.BytesIO()
            with tarfile.open(fileobj=buf, mode="w:gz") as t:
                for name in sorted(os.listdir(keep)):
                    t.add(os.path.join(keep, name), arcname=name)
            kept = buf.getvalue() if buf.tell() <= KEPT_BYTES_MAX else None
        return {"seeds": seeds, "summary": summary, "kept": kept, "host": socket.gethostname()}


# ---- the client's side ----

def parse_command_line(argv):
    ap = argparse.ArgumentParser(
        prog="tavrel-sweep",
        description="Runs a tavrel-sim seed sweep on a Dask cluster: the seeds in batches, each batch a "
                    "'tavrel-sim sweep --json' on a worker; prints the summary tavrel-sim sweep prints.",
        epilog="Exit status 0 when every seed passed, 1 when one failed (or could not be run), 2 for a bad "
               "command line, 128+N when ended by signal N.")
    where = ap.add_mutually_exclusive_group(required=True)
    where.add_argument("--scheduler", metavar="ADDRESS", help="the Dask scheduler, e.g. tcp://HOST:8786")
    where.add_argument("--local", type=int, metavar="N", help="start a local cluster of N worker processes")
    ap.add_argument("script", nargs="?", metavar="SCRIPT", help="a file of console commands")
    ap.add_argument("-e", dest="inline", metavar="CMDS", help="the commands given inline ('CMD; CMD')")
    ap.add_argument("--seeds", metavar="A-B", help="the seeds A to B, both included (default 1-100)")
    ap.add_argument("--count", metavar="N", help="N seeds, from --seed (default 1) on")
    ap.add_argument("--seed", metavar="N", help="the first seed of --count")
    ap.add_argument("-j", "--jobs", metavar="N", help="runs at once in each batch (default: all the worker's "
                                                       "cores; with --local N, the cores divided among N)")
    ap.add_argument("--twice", action="store_true", help="run every seed twice; a seed whose outputs differ fails")
    ap.add_argument("--json", action="store_true", help="one JSON object a seed (in seed order), then a summary")
    ap.add_argument("--keep", metavar="DIR", help="keep each failing seed's outputs in DIR/seed-N")
    ap.add_argument("--timeout", type=float, default=300.0, metavar="S",
                    help="wall-clock seconds one run may take (default 300; 0: no limit)")
    ap.add_argument("--chaos", action="store_true", help="vary device event times within their tolerances")
    ap.add_argument("--bare", action="store_true", help="load no module, start no program")
    ap.add_argument("--bus-cost", action="store_true", help="charge the SROM bank access times")
    ap.add_argument("--unconfined", action="store_true", help="board programs without the board's sandbox")
    ap.add_argument("--grace", type=int, metavar="MS", help="tavrel-sim's --grace")
    ap.add_argument("--batch", type=int, metavar="N", help="seeds a batch (default: about four batches a worker)")
    ap.add_argument("--sim", metavar="PATH",
                    help="tavrel-sim on the workers (default: $TAVREL_SIM, else tavrel-sim on their PATH; "
                         "with --local, the one of this tree's build)")
    opts = ap.parse_args(argv)

    if (opts.inline is None) == (opts.script is None):
        raise UsageError("needs one of SCRIPT or -e 'CMD; CMD'")
    if opts.script is not None:
        if opts.script == "-":
            raise UsageError("SCRIPT cannot be standard input: every seed reads it")
        if os.path.isdir(opts.script):
            raise UsageError(opts.script + " is a directory")
        try:
            with open(opts.script, encoding="utf-8", newline="") as f:
                opts.script_text = f.read()
        except (OSError, UnicodeDecodeError) as e:
            raise UsageError("cannot read %s: %s" % (opts.script, getattr(e, "strerror", None) or e))
    else:
        opts.script_text = None
    if opts.local is not None and not 1 <= opts.local <= 1024:
        raise UsageError("--local %d: not a number of workers from 1 to 1024" % opts.local)
    if opts.seeds is not None and opts.count is not None:
        raise UsageError("--seeds and --count cannot both be given")
    if opts.seeds is not None:
        if opts.seed is not None:
            raise UsageError("--seed and --seeds cannot both be given (--count N starts at --seed)")
        a, dash, b = opts.seeds.partition("-") if not opts.seeds.startswith("-") else ("", "", "")
        first, last = parse_int(a), parse_int(b if dash else a)
        if first is None or last is None or first < 0 or last > MAX_SEED or last < first:
            raise UsageError("--seeds %s: not a range A-B of seeds (0 <= A <= B)" % opts.seeds)
    else:
        first = 1
        if opts.seed is not None:
            first = parse_int(opts.seed)
            if first is None or not 0 <= first <= MAX_SEED:
                raise UsageError("--seed %s: not a seed" % opts.seed)
        count = 100
        if opts.count is not None:
            count = parse_int(opts.count)
            if count is None or count < 1:
                raise UsageError("--count %s: not a number of seeds (1 or more)" % opts.count)
        if count - 1 > MAX_SEED - first:
            raise UsageError("--count %s: runs past the last seed" % opts.count)
        last = first + count - 1
    opts.first, opts.last = first, last
    if opts.jobs is not None:
        j = parse_int(opts.jobs)
        if j is None or not 1 <= j <= 4096:
            raise UsageError("-j %s: not a number of jobs from 1 to 4096" % opts.jobs)
        opts.jobs = j
    if not 0 <= opts.timeout <= 1e7:
        raise UsageError("--timeout %g: not from 0 to 1e7 seconds" % opts.timeout)
    if opts.batch is not None and opts.batch < 1:
        raise UsageError("--batch %d: not a number of seeds (1 or more)" % opts.batch)
    if opts.grace is not None and not 0 <= opts.grace <= 3600000:
        raise UsageError("--grace %d: not from 0 to 3600000 ms" % opts.grace)
    if opts.keep is not None:
        if os.path.exists(opts.keep) and not os.path.isdir(opts.keep):
            raise UsageError("--keep %s: not a directory" % opts.keep)
        parent = os.path.dirname(os.path.abspath(opts.keep))
        if not os.path.isdir(parent):
            raise UsageError("--keep %s: no such directory (its parent %s does not exist)" % (opts.keep, parent))
    return opts


def local_sim():
    """tavrel-sim for a local cluster: $TAVREL_SIM, PATH, this tree's build, or
    the one installed beside this module (PREFIX/bin for PREFIX/lib/tavrel-sweep)."""
    env = os.environ.get("TAVREL_SIM")
    if env:
        return os.path.abspath(env)
    found = shutil.which("tavrel-sim")
    if found:
        return os.path.abspath(found)
    tree = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    for rel in ("build/bin/tavrel-sim", "build/cli/tavrel-sim", "bin/tavrel-sim"):
        p = os.path.join(tree, rel)
        if os.access(p, os.X_OK):
            return p
    return None


def clock_text(s):
    t = int(round(s))
    if t >= 3600:
        return "%d:%02d:%02d" % (t // 3600, t // 60 % 60, t % 60)
    return "%d:%02d" % (t // 60, t % 60)


class Tally:
    """The seeds' records, each seed once, and the totals of the summary."""

    def __init__(self, opts):
        self.opts = opts
        self.records = {}
        self.kernel_reports = 0

    def add(self, rec):
        if rec["seed"] in self.records:  # a batch that ran twice: its first result counts
            return False
        self.records[rec["seed"]] = rec
        self.kernel_reports += rec.get("kernel_reports", 0)
        return True

    def failed(self):
        return [r for _, r in sorted(self.records.items()) if not r["passed"]]

    def summary(self, wall_s, workers, interrupted):
        failed = self.failed()
        slowest = max(self.records.values(), key=lambda r: r["wall_s"], default=None)
        return {
            "type": "summary", "first": self.opts.first, "last": self.opts.last, "seeds": len(self.records),
            "passed": len(self.records) - len(failed), "failed": len(failed),
            "kernel_reports": self.kernel_reports,
            # A seed that never ran has no output.
            "distinct_outputs": len({r["output_hash"] for r in self.records.values() if r["output_hash"]}),
            "slowest": {"seed": slowest["seed"], "wall_s": slowest["wall_s"]} if slowest else None,
            "failed_seeds": [r["seed"] for r in failed], "twice": self.opts.twice, "workers": workers,
            "wall_s": wall_s, "interrupted": interrupted,
        }


def print_summary(out, tally, s, total):
    o = tally.opts
    if s["interrupted"]:
        out.write("interrupted: %d of %d seeds run\n" % (s["seeds"], total))
    out.write("seeds run: %d%s\n" % (s["seeds"], " (each twice)" if o.twice else ""))
    out.write("passed: %d\nfailed: %d\nkernel reports: %d\ndistinct outputs: %d\n"
              % (s["passed"], s["failed"], s["kernel_reports"], s["distinct_outputs"]))
    if s["slowest"]:
        out.write("slowest seed: %d (%.2f s)\n" % (s["slowest"]["seed"], s["slowest"]["wall_s"]))
    rate = s["seeds"] / s["wall_s"] if s["wall_s"] > 0 else 0.0
    out.write("wall time: %.2f s, %.1f seeds/s on %d workers\n" % (s["wall_s"], rate, s["workers"]))
    for r in tally.failed():
        out.write("seed %d failed: %s\n  reproduce with: %s\n" % (r["seed"], r["error"], r["reproduce"]))
        if r.get("kept"):
            out.write("  kept in: %s\n" % r["kept"])
    out.flush()


def batches(first, last, size):
    a = first
    while a <= last:
        b = min(last, a + size - 1)
        yield a, b
        a = b + 1


def unpack_kept(data, keep_dir):
    """A batch's kept outputs into DIR; an earlier sweep's seed-N is replaced."""
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as t:
        names = {m.name.split("/", 1)[0] for m in t.getmembers()}
        for n in names:
            if not n.startswith("seed-") or "/" in n or n in (".", ".."):
                raise RuntimeError("unexpected entry %r in kept outputs" % n)
            shutil.rmtree(os.path.join(keep_dir, n), ignore_errors=True)
        members = [m for m in t.getmembers() if m.isdir() or m.isfile() or m.issym()]
        t.extractall(keep_dir, members=members)


def sweep(opts, out, err):
    import cloudpickle
    import distributed

    # The workers need not have this file: the batch function travels by value.
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    progress = err.isatty()
    cluster = None
    if opts.local is not None:
        sim = opts.sim or local_sim()
        if not sim:
            raise UsageError("--local: no tavrel-sim found (give --sim PATH or $TAVREL_SIM)")
        import logging

        # On the loopback interface only: a scheduler runs whatever task it
        # is sent, from anyone who reaches its port.
        cluster = distributed.LocalCluster(n_workers=opts.local, threads_per_worker=1, processes=True,
                                           host="127.0.0.1", dashboard_address=None, scheduler_port=0,
                                           silence_logs=logging.ERROR)
        client = distributed.Client(cluster)
        jobs = opts.jobs or max(1, (len(os.sched_getaffinity(0)) // opts.local))
        where = "a local cluster"
    else:
        sim = opts.sim or os.environ.get("TAVREL_SIM") or "tavrel-sim"
        client = distributed.Client(opts.scheduler, timeout=30)
        client.wait_for_workers(1, timeout=120)
        jobs = opts.jobs
        where = opts.scheduler
    token = uuid.uuid4().hex[:12]
    futures = {}
    t0 = time.monotonic()
    tally = Tally(opts)
    total = opts.last - opts.first + 1
    interrupted = False
    workers = 0
    next_emit = opts.first
    try:
        workers = len(client.scheduler_info()["workers"])
        size = opts.batch or max(1, min(500, -(-total // (4 * max(1, workers)))))
        if not opts.json:
            out.write("tavrel-sweep: sweep of seeds %d-%d%s in batches of %d on %d workers (%s): %s\n"
                      % (opts.first, opts.last, ", each twice," if opts.twice else "", size, workers, where,
                         reproduce_command(opts, opts.first)))
            out.flush()
        if opts.keep:
            os.makedirs(opts.keep, exist_ok=True)
        base = {"sim": sim, "board_args": board_args(opts), "jobs": jobs, "twice": opts.twice,
                "timeout": opts.timeout, "keep": bool(opts.keep), "inline": opts.inline,
                "script_text": opts.script_text, "cwd": os.getcwd()}
        for a, b in batches(opts.first, opts.last, size):
            batch = dict(base, first=a, last=b)
            # retries: a batch that raised (its sweep ended badly) runs again;
            # one whose worker died is given to another by the scheduler.
            f = client.submit(run_batch, batch, key="tavrel-sweep-%s-%d-%d" % (token, a, b), pure=False, retries=2)
            futures[f] = (a, b)
        last_shown = 0.0
        for f in distributed.as_completed(list(futures)):
            a, b = futures[f]
            try:
                res = f.result()
                recs = res["seeds"]
                if res["kept"] and opts.keep:
                    unpack_kept(res["kept"], opts.keep)
            except Exception as e:  # the batch could not be run: its seeds fail with why
                msg = str(e).strip().splitlines()[0] if str(e).strip() else type(e).__name__
                recs = [{"type": "seed", "seed": s, "passed": False, "kernel_reports": 0, "wall_s": 0.0,
                         "output_hash": "", "error": "batch %d-%d not run: %s" % (a, b, msg)}
                        for s in range(a, b + 1)]
            for r in recs:
                if not r["passed"]:
                    r["reproduce"] = reproduce_command(opts, r["seed"])
                    if opts.keep:
                        k = os.path.join(os.path.abspath(opts.keep), "seed-%d" % r["seed"])
                        if os.path.isdir(k):
                            r["kept"] = k
                        else:
                            r.pop("kept", None)
                    else:
                        r.pop("kept", None)
                if tally.add(r) and progress and not r["passed"]:
                    err.write("\r\033[Kseed %d failed: %s\n" % (r["seed"], r["error"]))
            if opts.json:
                while next_emit in tally.records:
                    out.write(json.dumps(tally.records[next_emit]) + "\n")
                    next_emit += 1
                out.flush()
            if progress and time.monotonic() - last_shown > 0.2:
                last_shown = time.monotonic()
                done = len(tally.records)
                t = time.monotonic() - t0
                rate = done / t if t > 0 else 0
                left = clock_text((total - done) / rate) + " left" if rate > 0 else "time left unknown"
                err.write("\r\033[Ktavrel-sweep: %d/%d done, %d failed, %.1f seeds/s, %s"
                          % (done, total, len(tally.failed()), rate, left))
                err.flush()
    except KeyboardInterrupt:
        interrupted = True
    finally:
        if progress:
            err.write("\r\033[K")
            err.flush()
        try:
            client.cancel(list(futures))
            client.close()
            if cluster is not None:
                cluster.close()
        except Exception:
            pass
    wall = time.monotonic() - t0
    s = tally.summary(wall, workers, interrupted)
    if opts.json:
        if interrupted:
            for seed in sorted(tally.records):
                if seed >= next_emit:
                    out.write(json.dumps(tally.records[seed]) + "\n")
        out.write(json.dumps(s) + "\n")
        out.flush()
    else:
        print_summary(out, tally, s, total)
    if interrupted:
        return 128 + (_ended_by[0] or signal.SIGINT)
    return 1 if s["failed"] else 0


_ended_by = [0]


def _interrupt(sig, frame):
    _ended_by[0] = sig
    raise KeyboardInterrupt


def main(argv=None):
    try:
        opts = parse_command_line(sys.argv[1:] if argv is None else argv)
        # SIGTERM and SIGHUP end the sweep as ^C does: the summary of what ran.
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, _interrupt)
        return sweep(opts, sys.stdout, sys.stderr)
    except KeyboardInterrupt:  # before the first batch went out
        return 128 + (_ended_by[0] or signal.SIGINT)
    except UsageError as e:
        sys.stderr.write("tavrel-sweep: %s\nRun 'tavrel-sweep --help' for the options.\n" % e)
        return 2
    except (OSError, TimeoutError) as e:
        sys.stderr.write("tavrel-sweep: %s\n" % e)
        return 1
