"""Values put into console commands arrive as they were, and never as a
second command."""

import os

import pytest

import tavrel

# The serial settings record: baud (32 bits, little-endian), data bits,
# parity, stop bits, then a byte the driver ignores.
SETTINGS_115200_8N1 = bytes.fromhex("00c2010008000100")

NASTY = [
    "plain",
    "two words",
    'a "quoted" word',
    "back\\slash\\",
    "semi; echo injected",
    "hash # not a comment",
    "it's 'single'; echo injected '",
    '"; echo injected; echo "',
    "\\\"; echo injected #",
    "tab\tcr\rnl\n",
    "ünïcødé ✓",
    "",
]


@pytest.mark.parametrize("value", NASTY)
def test_text_words_arrive_whole(board, value):
    r = board.run("echo " + tavrel.quote(value))
    assert len(r.records) == 1, r.records
    assert r.output == value + "\n"


def test_bytes_arrive_exactly_through_a_serial_port(board):
    data = bytes(range(256))
    f = board.open("/dev/FPGA_Tavrel00")
    f.ioctl(1, SETTINGS_115200_8N1)
    board.serial(0).send(data[:64])
    board.serial(0).send(data[64:])  # the far end queues them back to back
    got = b""
    while len(got) < len(data):
        board.sleep("30ms")
        got += f.read(4096)
    assert got == data


def test_no_value_adds_a_command(board, tmp_path):
    marker = tmp_path / "pwned"
    value = f'"; exec touch {marker}; echo "'
    for line in ("echo " + tavrel.quote(value), "echo " + tavrel.quote(value.encode())):
        assert len(board.run(line).records) == 1
    r = board.exec("echo", value, stdin=value + "\n")
    assert r.program_output == value + "\n"
    board.serial(1).send(value)
    board.run(f"serial 1 expect {tavrel.quote(value[:5])} 1s", check=False)
    with pytest.raises(tavrel.CommandError):
        board.ir.play(file=value)
    assert not marker.exists()


@pytest.mark.parametrize("stdin", ["1\n", "a\\nb\n", "\\\\\n", "tab\there\n", "quote\"d\n"])
def test_program_input_arrives_exactly(board, stdin):
    # cat echoes its terminal's input (echo off): what it prints is what came.
    r = board.exec("cat", stdin=stdin)
    assert r.status == 0
    assert r.program_output == stdin


@pytest.mark.parametrize("seconds, word", [(0.005, "5000000ns"), (7.3, "7300000000ns"), (0, "0ns"),
                                           ("20ms", "20ms"), ("3ticks", "3ticks")])
def test_durations(seconds, word):
    assert tavrel.duration(seconds) == word


@pytest.mark.parametrize("bad", ["5 s", "1s; reboot", "-1", "soon"])
def test_bad_durations(bad):
    with pytest.raises(ValueError):
        tavrel.duration(bad)
