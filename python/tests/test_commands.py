"""The board's outside world and programs through the package's calls."""

import pytest

import tavrel

SETTINGS_115200_8N1 = bytes.fromhex("00c2010008000100")


def test_serial_send_expect_received(board):
    port = board.serial(3)
    f = board.open("/dev/FPGA_Tavrel03")
    assert f.ioctl(1, SETTINGS_115200_8N1)[0] == 0
    assert f.write(b"ping\x00\xff") == 6
    r = port.expect("ping", timeout=0.1)
    assert r.ok and "at [" in r.output
    board.sleep("1ms")
    assert port.received() == b"ping\x00\xff"
    times = [t for t, _ in port.received_bytes()]
    assert times == sorted(times) and times[0] > 0
    # What came before an expect counts; what it matched does not again.
    with pytest.raises(tavrel.CommandError, match='no "ping"'):
        port.expect("ping", timeout=0.05)
    port.send("pong")
    board.sleep("2ms")
    assert f.read(16) == b"pong"


def test_serial_port_numbers(board):
    with pytest.raises(ValueError):
        board.serial(8)
    with pytest.raises(TypeError):
        board.serial("0; reboot")


def test_exec_status_and_output(board):
    r = board.exec("sh", "-c", "echo out; exit 0")
    assert (r.status, r.program_output, r.ok) == (0, "out\n", True)
    with pytest.raises(tavrel.CommandError) as e:
        board.exec("sh", "-c", "echo no; exit 3")
    assert "exit status 3" in str(e.value)
    r = board.exec("sh", "-c", "exit 3", check=False)
    assert (r.status, r.ok) == (3, False)
    r = board.exec("sh", "-c", "kill -9 $$", check=False)
    assert r.status == 128 + 9
    with pytest.raises(tavrel.CommandError, match="program not found"):
        board.exec("no-such-program-here")


def test_spawn_expect_kill_wait(board):
    p = board.spawn("sh", "-c", "echo ready; sleep 2; echo done; exit 4")
    assert p.pid >= 100
    t0 = board.time_ns
    p.expect("ready")
    assert p.wait(timeout=5) == 4
    assert board.time_ns - t0 >= 2_000_000_000  # its sleep is board time
    assert "done" in p.output

    q = board.spawn("sleep", "100")
    t0 = board.time_ns
    with pytest.raises(tavrel.CommandError, match="still running after 500 ms"):
        q.wait(timeout=0.5)
    assert board.time_ns - t0 == 500_000_000  # a wait that times out takes its whole time
    q.kill()
    assert q.wait() == 128 + 15
    r = board.spawn("sleep", "100")
    r.kill("KILL")
    assert r.wait() == 128 + 9
    with pytest.raises(tavrel.CommandError, match='no "never"'):
        p.expect("never", timeout=0.01)


def test_relay_and_leds(board):
    assert board.relay == 0 and board.relay.outputs == (False,) * 8
    with board.open("/dev/FPGA_Tavrel19", "wo") as f:
        f.write(b"\xa5")
    relay = board.relay
    assert relay.value == 0xA5
    assert relay.outputs == (True, False, True, False, False, True, False, True)
    assert set(board.leds) == {"GPN9", "GPN10", "GPN11"}


def test_key_press_release_hold(board):
    assert not board.key.pressed
    board.key.press()
    assert board.key.pressed
    board.key.release()
    t0 = board.time_ns
    board.key.hold(0.1)
    board.sleep(0.2)
    assert not board.key.pressed and board.time_ns - t0 >= 200_000_000


def test_ir_play_and_seen(board):
    # Learn a code from the remote, then send it out of port 3.
    f = board.open("/dev/FPGA_Tavrel11")
    board.ir.play("nec", 4, 8)
    code = f.read(3000)
    assert len(code) % 3 == 0 and len(code) > 60
    assert f.ioctl(3) == 0
    f.write(code)
    board.sleep(0.2)
    seen = board.ir.seen(3)
    assert [c[2] for c in seen.codes] == ["NEC address 0x04 command 0x08"]
    assert seen.segments and all(s[1] == 3 for s in seen.segments)
    bursts = [s for s in seen.segments if s[2] == "burst"]
    assert bursts and all(hz and 30000 < hz < 45000 for *_, hz in bursts)
    assert not board.ir.seen(3)  # seen since the last look
    with pytest.raises(ValueError):
        board.ir.play("nec", 4)
    with pytest.raises(ValueError):
        board.ir.play("rc5", 1, 2, repeats=1)
    with pytest.raises(tavrel.CommandError):
        board.ir.play("nec", 0x1000000, 1)  # above NEC's address range


def test_ir_raw_and_repeats(board):
    r = board.ir.play([9000, 4500, 560])
    assert r.output.startswith("ir remote: ") and "3 durations" in r.output
    r = board.ir.play("nec", 1, 2, repeats=2)
    assert "repeats 2" in r.output


def test_wave_recording(board, tmp_path):
    # A relative path is the twin's working directory's (the test's tmp_path).
    with board.wave("relay.vcd", "relay", "GPN9") as w:
        with board.open("/dev/FPGA_Tavrel19", "wo") as f:
            f.write(b"\x01")
        board.sleep("1ms")
    assert w.closed and w.path == tmp_path / "relay.vcd"
    text = w.path.read_text()
    assert text.startswith("$date") or text.startswith("$timescale")
    assert "relay0" in text


def test_net_inject_send_capture(board, tmp_path):
    board.run("ifconfig eth0 up")
    board.sleep(3)  # the link comes up
    frame = bytes.fromhex("ffffffffffff" "020000000001" "88b5") + b"hello board"
    with board.net.capture(tmp_path / "eth.pcap") as cap:
        r = board.net.inject(frame)
        assert "partner sends 60 bytes" in r.output
        board.sleep("1ms")
        out = bytes.fromhex("020000000001" "000c29000001" "88b5") + b"hello partner".ljust(46, b"\0")
        board.net.send(out)
        board.sleep("1ms")
    frames = cap.frames()
    assert [f for _, f in frames] == [frame.ljust(60, b"\0"), out]
    assert frames[0][0] < frames[1][0]
    rx = board.run("net rx 1").output
    assert "proto 0x88b5 60 bytes" in rx


def test_net_inject_a_scapy_packet(board):
    scapy = pytest.importorskip("scapy.all")
    board.run("ifconfig eth0 up")
    board.sleep(3)
    pkt = scapy.Ether(dst="ff:ff:ff:ff:ff:ff", src="02:00:00:00:00:01") / scapy.ARP(pdst="192.168.7.1")
    board.net.inject(pkt)
    board.sleep("1ms")
    assert "proto 0x0806" in board.run("net rx 1").output
    with pytest.raises(TypeError):
        board.net.inject(12)


def test_files_and_registers(board):
    assert board.reg("SROM_BW") is not None
    with pytest.raises(tavrel.CommandError, match="ENOENT"):
        board.open("/dev/no-such-node")
    with pytest.raises(ValueError):
        board.open("/dev/FPGA_Tavrel00", "rwx")
