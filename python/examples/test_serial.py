"""The serial test tools on a port, against the far end of its line.

Both tools prompt for a port and a setting: the answers go to their
terminal with `stdin`, as a user would type them.
"""


def test_uart_read_test_prints_what_the_line_brings(board):
    reader = board.spawn("uart_read_test", stdin="2\n1\n")  # port 2, setting 1: 9600,8,0,1
    reader.expect("9600,8,0,1\n")
    board.dmesg_expect("FPGA_init_uart done")  # the port has its settings
    board.serial(2).send("hi!")
    # One line per byte, as the tool prints them.
    reader.expect("h\ni\n!\n", timeout=1)
    reader.kill()
    assert reader.wait() == 128 + 15


def test_uart_write_test_sends_once_a_second(board):
    writer = board.spawn("uart_write_test", stdin="5\n2\n")  # port 5, setting 2: 115200,8,1,1 (odd parity)
    port = board.serial(5)
    port.expect("123123123", timeout=3.5)
    stamps = [t for t, _ in port.received_bytes()]
    # Three writes, a second apart on the board's clock.
    starts = stamps[0::3]
    assert [round((b - a) / 1e9, 1) for a, b in zip(starts, starts[1:])] == [1.0, 1.0]
    assert "framing-error" not in board.run("serial 5 sent").output
    writer.expect("write success.\nwrite success.\n")
