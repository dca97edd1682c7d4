"""Reads the pcap files that `net capture` writes (and other classic pcap
files): [(time_ns, frame bytes)]."""

import struct

_MAGICS = {
    b"\xd4\xc3\xb2\xa1": ("<", 1000), b"\xa1\xb2\xc3\xd4": (">", 1000),        # microsecond stamps
    b"\x4d\x3c\xb2\xa1": ("<", 1), b"\xa1\xb2\x3c\x4d": (">", 1),              # nanosecond stamps
}


def read_pcap(path):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24 or data[:4] not in _MAGICS:
        raise ValueError(f"{path}: not a pcap file")
    order, scale = _MAGICS[data[:4]]
    frames, at = [], 24
    while at + 16 <= len(data):
        sec, frac, incl, _orig = struct.unpack_from(order + "IIII", data, at)
        at += 16
        if at + incl > len(data):
            raise ValueError(f"{path}: a frame runs past the end of the file")
        frames.append((sec * 1_000_000_000 + frac * scale, data[at:at + incl]))
        at += incl
    return frames
