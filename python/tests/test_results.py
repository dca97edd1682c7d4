"""Results, errors and kernel reports of console lines over the JSON pipe."""

import re
import sys

import pytest

import tavrel


def test_result_fields_and_board_time(board):
    r = board.run("echo hello world")
    assert (r.ok, r.output, r.errors, r.command) == (True, "hello world\n", [], "echo hello world")
    t0 = board.time_ns
    assert r.end_ns == t0 and t0 > 0  # the boot took board time (the Ethernet probe)
    r = board.sleep(0.005)
    assert (r.start_ns, r.end_ns) == (t0, t0 + 5_000_000)
    assert board.time_ns == t0 + 5_000_000
    # A line of several commands: one record each, one result.
    r = board.run("echo a; sleep 2ms; echo b")
    assert [rec["command"] for rec in r.records] == ["echo a", "sleep 2ms", "echo b"]
    assert r.output == "a\nb\n" and r.end_ns - r.start_ns == 2_000_000
    # A comment or a blank line is answered too (with nothing).
    assert board.run("# nothing").records == []
    assert board.run("").ok


def test_the_boot_is_kept(board):
    commands = [rec["command"] for rec in board.boot.records]
    assert "insmod FPGA_Tavrel_uart" in commands and "insmod dm9000_board" in commands
    assert any("dm9000 Ethernet Driver" in line for line in board.log)
    assert board.boot.ok


def test_kernel_log_lines_of_a_command():
    with tavrel.Board(bare=True) as b:
        r = b.run("insmod Tavrel_Led")
        assert r.log and all(line.startswith("[") for line in r.log)
        assert r.log == b.log[-len(r.log):]


@pytest.mark.parametrize("line, error", [
    ("frob", "unknown command 'frob' (try help)"),
    ("sleep soon", "sleep: bad duration 'soon' (like 20ms, 7.3s, 150us, 3ticks)"),
    ('echo "open', "unterminated quote"),
    ("!echo fine", "echo: expected a failure, but the command succeeded"),
    ("serial 0 expect \"never\" 20ms", 'serial: no "never"; timed out after 0.020000 s; seen: ""'),
])
def test_failed_commands_raise_with_the_console_error(board, line, error):
    with pytest.raises(tavrel.CommandError) as e:
        board.run(line)
    assert e.value.errors == [error]
    assert e.value.result.ok is False
    assert error in str(e.value)
    # check=False hands the result back, and the board goes on.
    r = board.run(line, check=False)
    assert (r.ok, r.errors) == (False, [error])
    assert board.run("echo still here").output == "still here\n"


def test_an_expected_failure_is_ok(board):
    r = board.run("!frob")
    assert r.ok and r.errors == ["unknown command 'frob' (try help)"]


def test_a_line_too_long_is_a_failed_command(board):
    with pytest.raises(tavrel.CommandError, match="line too long"):
        board.run("echo " + "x" * 70000)
    assert board.run("echo next").output == "next\n"


def test_lines_and_values_that_are_not_one_line(board):
    with pytest.raises(ValueError):
        board.run("echo a\necho b")
    with pytest.raises(TypeError):
        board.run(b"echo")


# A kernel oops from the console: a serial device declared at an address
# nothing decodes, then a write to its node.
OOPS = ["device add FPGA_Tavrel_uart id=20 mem=0x3f000000,0x10 mem=0x3f000080,0x10 irq=120",
        "insmod FPGA_Tavrel_uart", "open /dev/FPGA_Tavrel08"]


def test_a_kernel_report_raises_at_the_command_that_caused_it():
    with tavrel.Board(bare=True) as b:
        for line in OOPS:
            b.run(line)
        with pytest.raises(tavrel.KernelReport) as e:
            b.run('write 0 "ab"', check=False)
        assert e.value.command == 'write 0 "ab"'
        assert e.value.count >= 1  # one per byte the driver writes
        assert any("Internal error: Oops" in line for line in e.value.lines)
        # The next command is not blamed for it.
        assert b.run("echo after").output == "after\n"


def test_the_end_of_the_twin():
    b = tavrel.Board(bare=True)
    b.run("exit")
    with pytest.raises(tavrel.BoardError, match="ended"):
        b.run("echo")
    b.close()
    assert b.end["status"] == 0 and b.end["seed"] == 1


def test_a_twin_that_cannot_start(tmp_path):
    with pytest.raises(tavrel.BoardError):
        tavrel.Board(sim=tmp_path / "no-such-sim")
    with pytest.raises(tavrel.BoardError, match="did not start|ended"):
        tavrel.Board(args=["--grace", "not-a-number"])


@pytest.mark.parametrize("ending, error", [
    ('print(json.dumps({"type": "end", "status": 0, "kernel_reports": 0, "seed": 1}), flush=True); sys.exit(3)',
     "exited with status 3 (its end record says 0)"),
    ("sys.exit(0)", "exited with status 0 (no end record)"),
    ("os.kill(os.getpid(), 9)", "exited with status -9"),
])
def test_a_twin_that_ends_otherwise_than_it_says(tmp_path, ending, error):
    # A stand-in twin that answers the boot, then ends as given once its
    # input closes (as a crash on the way out, or a sanitizer's report, would).
    fake = tmp_path / "fake-sim"
    fake.write_text(f"""#!{sys.executable}
import json, os, sys
print(json.dumps({{"type": "start", "seed": 1, "version": "0"}}), flush=True)
print(json.dumps({{"type": "mark", "mark": "m", "line": 0}}), flush=True)
sys.stdin.read()
{ending}
""")
    fake.chmod(0o755)
    b = tavrel.Board(sim=fake)
    with pytest.raises(tavrel.BoardError, match=re.escape(error)):
        b.close()
