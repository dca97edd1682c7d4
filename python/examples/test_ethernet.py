"""Ethernet frames between the link partner and the board's stack, seen in
a pcap capture of the cable."""

import pytest

import tavrel

def link_up(board):
    board.run("ifconfig eth0 up")
    board.dmesg_expect("eth0: link up", timeout=5)
    mac = [line for line in board.log if "MAC: " in line][-1].split("MAC: ")[1]
    return bytes.fromhex(mac.replace(":", ""))


def test_frame_exchange_on_the_cable(board, tmp_path):
    mac = link_up(board)
    partner = bytes.fromhex("020000000001")
    request = mac + partner + b"\x88\xb5" + b"ping from the partner"
    reply = partner + mac + b"\x88\xb5" + b"pong from the board".ljust(46, b"\0")
    with board.net.capture(tmp_path / "exchange.pcap") as cap:
        board.net.inject(request)
        board.sleep("1ms")
        assert "host proto 0x88b5 60 bytes" in board.run("net rx 1").output
        assert "queued" in board.net.send(reply).output
        board.sleep("1ms")
    frames = [frame for _, frame in tavrel.read_pcap(cap.path)]
    assert frames == [request.ljust(60, b"\0"), reply]


def test_a_broken_frame_is_dropped(board):
    mac = link_up(board)
    board.net.inject(mac + bytes(6) + b"\x88\xb5" + bytes(46), badfcs=True)
    board.sleep("1ms")
    stats = board.net.stats("eth0")
    # The chip drops it (its receiver does not pass bad frames): the stack
    # never sees it.
    assert "eth0: rx_packets 0 " in stats and ", crc 1," in stats
    assert board.run("net rx").output == ""


def test_an_arp_request_built_with_scapy(board):
    scapy = pytest.importorskip("scapy.all", reason="python3-scapy is not installed")
    link_up(board)
    board.net.inject(scapy.Ether(dst="ff:ff:ff:ff:ff:ff", src="02:00:00:00:00:01") /
                     scapy.ARP(psrc="10.0.0.1", pdst="10.0.0.2"))
    board.sleep("1ms")
    assert "broadcast proto 0x0806" in board.run("net rx 1").output
