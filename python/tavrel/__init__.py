"""Board tests on the Tavrel board twin, over `tavrel-sim run --json -`.

    import tavrel
    with tavrel.Board(seed=3) as board:
        board.serial(0).send(b"hi")
        board.run("sleep 5ms")
        print(board.run("serial 0 stats").output)

Every value the package puts into a console command is quoted as one word
(tavrel.quote), so that no value can add a command of its own.
"""

from ._board import (Board, BoardError, Capture, CommandError, Error, ExecResult, File, IrSeen, KernelReport,
                     Program, Relay, Result, Wave, find_sim)
from ._words import duration, quote
from .pcap import read_pcap

__all__ = ["Board", "BoardError", "Capture", "CommandError", "Error", "ExecResult", "File", "IrSeen",
           "KernelReport", "Program", "Relay", "Result", "Wave", "duration", "find_sim", "quote", "read_pcap"]
__version__ = "0.1.0"
