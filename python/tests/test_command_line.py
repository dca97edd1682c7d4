"""tavrel-sim as scripts use it: --quiet, errors on standard error, and the
end-of-answer mark of run - for a plain pipe client."""

import json
import select
import subprocess
import time

import pytest


def sim_run(sim, tmp_path, *args, stdin=""):
    return subprocess.run([sim, *args], input=stdin, cwd=tmp_path, env={"TMPDIR": str(tmp_path), "PATH": "/usr/bin:/bin"},
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)


@pytest.mark.parametrize("args, stdout, stderr", [
    # The answers alone: no seed line, no boot script or its log, no echo.
    (["--quiet", "run", "-e", "echo a; frob; echo b"], "a\nb\n",
     "error: unknown command 'frob' (try help)\ntavrel-sim: failed (0 kernel reports); reproduce with --seed 1\n"),
    (["--quiet", "--bare", "run", "-e", "echo only"], "only\n", ""),
    # Without --quiet the echo and the boot stay; errors still go to stderr.
    (["--bare", "run", "-e", "echo a; frob"], "tavrel-sim: seed 1\n> echo a\na\n> frob\n",
     "error: unknown command 'frob' (try help)\ntavrel-sim: failed (0 kernel reports); reproduce with --seed 1\n"),
])
def test_quiet_and_errors_on_stderr(sim, tmp_path, args, stdout, stderr):
    r = sim_run(sim, tmp_path, *args)
    assert r.stdout == stdout
    # Besides them, only the bridge's notes ("board root:", "bridge:", a
    # board root that stays after a failure).
    notes = ("board root:", "bridge:", "tavrel-sim: the board root stays:")
    assert "".join(l for l in r.stderr.splitlines(True) if not l.startswith(notes)) == stderr


def test_quiet_still_boots(sim, tmp_path):
    r = sim_run(sim, tmp_path, "--quiet", "run", "-e", "lsmod")
    assert r.returncode == 0 and "FPGA_Tavrel_uart" in r.stdout and "insmod" not in r.stdout


def test_quiet_json_has_no_boot_records(sim, tmp_path):
    r = sim_run(sim, tmp_path, "--quiet", "run", "--json", "-e", "echo x")
    objs = [json.loads(l) for l in r.stdout.splitlines()]
    assert [o["type"] for o in objs] == ["start", "command", "end"]
    assert objs[1]["command"] == "echo x" and objs[1]["output"] == "x\n"


def test_end_mark_in_text_mode_over_a_pipe(sim, tmp_path):
    p = subprocess.Popen([sim, "--quiet", "run", "--end-mark", "--done--", "-"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=tmp_path, env={"TMPDIR": str(tmp_path)})
    buf = b""

    def until_mark():
        nonlocal buf
        deadline = time.monotonic() + 60
        while b"--done--\n" not in buf:
            r, _, _ = select.select([p.stdout], [], [], max(0.0, deadline - time.monotonic()))
            assert r, f"no mark; got {buf!r}"
            chunk = p.stdout.read1(65536)
            assert chunk, f"end of output; got {buf!r}"
            buf += chunk
        answer, _, buf = buf.partition(b"--done--\n")
        return answer

    try:
        assert until_mark() == b""  # the boot: nothing, it is quiet
        # Each line is answered, then marked, while the pipe stays open: the
        # client knows when to stop reading. A line of two commands, a blank
        # line and a failing one are marked once each.
        for line, answer in [(b"echo one; echo two", b"one\ntwo\n"), (b"", b""), (b"time", None),
                             (b"frob", b"")]:
            p.stdin.write(line + b"\n")
            p.stdin.flush()
            got = until_mark()
            if answer is not None:
                assert got == answer
            else:
                assert got.endswith(b" ns\n")
    finally:
        out, err = p.communicate(timeout=60)
    assert b"--done--" not in out
    assert b"error: unknown command 'frob' (try help)" in err


def test_end_mark_json(sim, tmp_path):
    r = sim_run(sim, tmp_path, "--bare", "run", "--json", "--end-mark", "m", "-", stdin="echo a; echo b\n\nexit\n")
    types = [(o["type"], o.get("line")) for o in map(json.loads, r.stdout.splitlines())]
    assert types == [("start", None), ("mark", 0), ("command", None), ("command", None), ("mark", 1),
                     ("mark", 2), ("command", None), ("end", None)]


@pytest.mark.parametrize("args, error", [
    (["run", "--end-mark", "x", "-e", "time"], "--end-mark is for run -"),
    (["run", "--end-mark", "", "-"], "--end-mark needs a text of one line"),
])
def test_end_mark_usage(sim, tmp_path, args, error):
    r = sim_run(sim, tmp_path, *args)
    assert r.returncode == 2 and error in r.stderr
