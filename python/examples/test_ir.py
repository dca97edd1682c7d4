"""IR: learn a code from the remote at the board's receiver, store it in the
send tool's database with ircode, and send it out of one of the eight output
ports with ir_send_test."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest


def ircode(board):
    beside = Path(board.sim).with_name("ircode")
    found = str(beside) if os.access(beside, os.X_OK) else shutil.which("ircode")
    if not found:
        pytest.skip("ircode not found beside tavrel-sim nor on PATH")
    return found


def test_learn_then_replay_from_the_database(board, tmp_path):
    with board.open("/dev/FPGA_Tavrel11") as ir:
        board.ir.play("nec", 0x04, 0x08)
        learned = ir.read(3000)  # learning ends at the code's end
    assert len(learned) % 3 == 0 and len(learned) >= 3 * 60

    code = tmp_path / "learned.bin"
    code.write_bytes(learned)
    subprocess.run([ircode(board), "db", "put", "--create", str(board.root / "irda.db"), str(code)],
                   check=True, stdout=subprocess.DEVNULL)
    decoded = subprocess.run([ircode(board), "decode", str(code)], check=True, stdout=subprocess.PIPE,
                             text=True).stdout
    assert "NEC" in decoded and "0x04" in decoded and "0x08" in decoded

    sent = board.exec("ir_send_test", stdin="6\n")  # port 6
    assert "write irda_data success." in sent.program_output
    board.sleep(0.2)
    seen = board.ir.seen(6)
    assert [text for _, _, text in seen.codes] == ["NEC address 0x04 command 0x08"]
    # The carrier the tool's driver makes, on every burst.
    assert all(29_000 < hz < 47_000 for *_, hz in seen.segments if hz)
    assert not board.ir.seen()  # no other port sent anything


@pytest.mark.parametrize("protocol, fields, shown", [
    ("rc5", (5, 35), "RC5 address 0x05 command 0x23"),
    ("sirc", (12, 1, 21), "SIRC address 0x01 command 0x15"),
])
def test_other_remotes_replay(board, protocol, fields, shown):
    with board.open("/dev/FPGA_Tavrel11") as ir:
        board.ir.play(protocol, *fields)
        learned = ir.read(3000)
        assert ir.ioctl(2) == 0
        ir.write(learned)
    board.sleep(0.2)
    assert [text.split(" toggle")[0] for _, _, text in board.ir.seen(2).codes] == [shown]
