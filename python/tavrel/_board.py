"""A board twin driven over `tavrel-sim run --json --end-mark MARK -`.

Each call sends one console line and reads the JSON records it brings up to
the end-of-answer mark, so a line may hold any number of commands (and a
command that restarts the board brings the boot script's records too).
"""

import json
import os
import queue
import re
import shutil
import subprocess
import threading
from pathlib import Path

from ._words import duration, integer, quote

_MARK = "tavrel-answered"
_TAIL = 4000  # standard error lines kept


class Error(Exception):
    """Base of the errors of this package."""


class BoardError(Error):
    """The twin could not be started, ended unexpectedly or did not answer."""


class CommandError(Error):
    """A console command failed; `result` is its Result, `errors` the
    console's error texts."""

    def __init__(self, result):
        self.result = result
        self.errors = list(result.errors)
        why = "; ".join(result.errors) if result.errors else _last_line(result.output) or "failed"
        super().__init__(f"{result.command}: {why}")


class KernelReport(Error):
    """The kernel reported a BUG, an oops or a panic during a command (or
    while the board ended); `result` is that command's Result (None at the
    end), `lines` the report's kernel log lines."""

    def __init__(self, command, count, lines, result=None):
        self.command = command
        self.count = count
        self.lines = list(lines)
        self.result = result
        shown = "\n  ".join(self.lines[-12:])
        super().__init__(f"{command}: {count} kernel report{'s' if count != 1 else ''}" +
                         (f"\n  {shown}" if shown else ""))


_REPORT_LINE = re.compile(r"BUG|Oops|Internal error|Kernel panic|kernel panic|Unable to handle|WARNING")


def _last_line(text):
    lines = text.rstrip("\n").split("\n")
    return lines[-1] if lines and lines[-1] else ""


class Result:
    """What one console line answered: `ok` (every command of it), its
    `output` text, the console's `errors`, the kernel `log` lines it brought,
    and its board times `start_ns`, `end_ns`. `records` holds each console
    command's own record (a line may run several)."""

    __slots__ = ("command", "ok", "output", "errors", "log", "start_ns", "end_ns", "records", "kernel_reports")

    def __init__(self, command, records):
        self.command = command
        self.records = records
        self.ok = all(r["ok"] for r in records)
        self.output = "".join(r["output"] for r in records)
        self.errors = [e for r in records for e in r["errors"]]
        self.log = [l for r in records for l in r["log"]]
        self.start_ns = min((r["start_ns"] for r in records), default=None)
        self.end_ns = max((r["end_ns"] for r in records), default=None)
        self.kernel_reports = max((r.get("kernel_reports", 0) for r in records), default=None)

    @property
    def lines(self):
        return self.output.splitlines()

    def __str__(self):
        return self.output

    def __repr__(self):
        return f"Result({self.command!r}, ok={self.ok}, output={self.output!r}, errors={self.errors!r})"


def find_sim(sim=None):
    """The tavrel-sim to run: `sim`, else $TAVREL_SIM, else the one this
    package's tree built (build/bin), else tavrel-sim on $PATH."""
    for candidate in (sim, os.environ.get("TAVREL_SIM")):
        if candidate:
            candidate = os.fspath(candidate)
            # A path holds wherever the twin runs (its working directory is
            # the caller's choice); a bare name is looked up on $PATH.
            return os.path.abspath(candidate) if os.sep in candidate else (shutil.which(candidate) or candidate)
    tree = Path(__file__).resolve().parent.parent.parent / "build" / "bin" / "tavrel-sim"
    if os.access(tree, os.X_OK):
        return str(tree)
    found = shutil.which("tavrel-sim")
    if found:
        return found
    raise BoardError("tavrel-sim not found: build the tree (make), install it, or name it (TAVREL_SIM, sim=)")


class Board:
    """One board twin. Use it as a context manager (or call close()).

    seed, bare, chaos and root are tavrel-sim's --seed, --bare, --chaos and
    --root; args are further tavrel-sim options (["--bus-cost"]). sim names
    the tavrel-sim to run (find_sim), cwd its working directory (where
    relative paths of wave and capture files go), timeout the wall-clock
    seconds one line may take before the twin is taken as hung.
    """

    def __init__(self, seed=1, bare=False, chaos=False, root=None, args=(), *, sim=None, cwd=None,
                 timeout=600.0, env=None):
        self.seed = integer(seed, 0, 2**63 - 1, "seed")
        self.bare, self.chaos = bool(bare), bool(chaos)
        self.sim = find_sim(sim)
        self.timeout = timeout
        self.cwd = Path(os.path.abspath(cwd if cwd is not None else os.getcwd()))  # relative paths start here
        self.argv = [self.sim, "--seed", str(self.seed)]
        if bare:
            self.argv.append("--bare")
        if chaos:
            self.argv.append("--chaos")
        if root is not None:
            root = os.path.abspath(root)  # the caller's, whatever the twin's working directory
            self.argv += ["--root", root]
        self.argv += [str(a) for a in args]
        self._root = Path(root) if root is not None else None
        self.transcript = []   # the console lines sent, in order
        self.log = []          # every kernel log line seen, boot included
        self.stderr = []       # the twin's standard error lines
        self.end = None        # the end record, once the twin has ended
        self.version = None
        self._now = 0
        self._reports = 0
        self._lines = queue.Queue()
        self._closed = False
        self._eof = False  # the twin's standard output has ended
        self._answered = -1  # the number of the last input line answered (0: the boot)
        self._done = False  # close() has run
        try:
            self._proc = subprocess.Popen(self.argv + ["run", "--json", "--end-mark", _MARK, "-"],
                                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                          cwd=self.cwd, env=env)
        except OSError as e:
            raise BoardError(f"cannot start {self.sim}: {e}") from e
        self._out_thread = threading.Thread(target=self._read_stdout, daemon=True)
        self._err_thread = threading.Thread(target=self._read_stderr, daemon=True)
        self._out_thread.start()
        self._err_thread.start()
        try:
            start = self._next()
            if start is None or start.get("type") != "start":
                raise BoardError(f"{self.sim} did not start a JSON session: {start!r}{self._stderr_tail()}")
            self.version = start.get("version")
            self.boot = Result("(boot)", self._collect("(boot)"))
            self._take(self.boot)
        except BaseException:
            self._kill()
            raise
        self.serial_ports = [Serial(self, n) for n in range(8)]
        self.key = Key(self)
        self.ir = Ir(self)
        self.net = Net(self)

    # ---------------------------------------------------------------- plumbing

    def _read_stdout(self):
        for raw in self._proc.stdout:
            try:
                self._lines.put(json.loads(raw))
            except ValueError:
                self._lines.put({"type": "text", "text": raw.decode("utf-8", "replace")})
        self._lines.put(None)

    def _read_stderr(self):
        for raw in self._proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.stderr.append(line)
            if len(self.stderr) > _TAIL:
                del self.stderr[: len(self.stderr) - _TAIL]
            if self._root is None and line.startswith("board root: "):
                self._root = Path(line[len("board root: "):])

    def _stderr_tail(self, n=20):
        if self._proc.poll() is not None:
            self._err_thread.join(0.5)
        tail = self.stderr[-n:]
        return ("\nstandard error:\n  " + "\n  ".join(tail)) if tail else ""

    def _next(self):
        if self._eof:
            return None
        try:
            obj = self._lines.get(timeout=self.timeout)
        except queue.Empty:
            self._kill()
            raise BoardError(f"tavrel-sim gave no answer within {self.timeout} s (killed){self._stderr_tail()}")
        if obj is None:
            self._eof = True
        return obj

    def _collect(self, line):
        """The records of one line, up to its mark."""
        records = []
        while True:
            obj = self._next()
            if obj is None:
                self._closed = True
                if self.end is not None:
                    return records
                code = self._proc.wait()
                raise BoardError(f"tavrel-sim ended (status {code}) while answering {line!r}{self._stderr_tail()}")
            kind = obj.get("type")
            if kind == "mark":
                # The marks count the lines: a mark out of turn means the
                # answers no longer match the lines sent.
                self._answered += 1
                if obj.get("line", self._answered) != self._answered:
                    self._kill()
                    raise BoardError(f"answer of line {obj.get('line')} where line {self._answered} was due")
                return records
            if kind == "command":
                records.append(obj)
            elif kind == "end":
                self.end = obj
                if obj.get("output"):
                    records.append({"type": "command", "command": "(end)", "ok": True, "output": obj["output"],
                                    "errors": [], "log": [], "start_ns": self._now, "end_ns": self._now,
                                    "kernel_reports": obj.get("kernel_reports", 0)})
            else:
                records.append({"type": "command", "command": "(text)", "ok": True, "output": obj.get("text", ""),
                                "errors": [], "log": [], "start_ns": self._now, "end_ns": self._now})

    def _take(self, result):
        self.log.extend(result.log)
        if result.end_ns is not None:
            self._now = result.end_ns
        reports = result.kernel_reports
        if self.end is not None:
            reports = max(reports or 0, self.end.get("kernel_reports", 0))
        if reports is not None and reports > self._reports:
            count = reports - self._reports
            self._reports = reports
            lines = [l for l in result.log if _REPORT_LINE.search(l)] or result.log[-12:]
            raise KernelReport(result.command, count, lines, result)

    def _kill(self):
        self._closed = self._done = True
        if self._proc.poll() is None:
            self._proc.kill()
        self._proc.wait()

    # ---------------------------------------------------------------- the console

    def run(self, cmd, check=True):
        """Runs one console line; returns its Result. Raises CommandError
        when a command of it failed (unless check=False) and KernelReport
        when the kernel reported a BUG, an oops or a panic meanwhile."""
        if not isinstance(cmd, str):
            raise TypeError("a console line is a str")
        if "\n" in cmd:
            raise ValueError("a console line has no newline (quote values with tavrel.quote)")
        if self._closed:
            raise BoardError("the board has ended")
        self.transcript.append(cmd)
        try:
            self._proc.stdin.write(cmd.encode("utf-8") + b"\n")
            self._proc.stdin.flush()
        except (BrokenPipeError, OSError) as e:
            self._closed = True
            raise BoardError(f"tavrel-sim is gone ({e}){self._stderr_tail()}") from e
        result = Result(cmd, self._collect(cmd))
        self._take(result)
        if check and not result.ok:
            raise CommandError(result)
        return result

    @property
    def time_ns(self):
        """The board's virtual time (it moves only while a command runs)."""
        return self._now

    @property
    def root(self):
        """The board root on the host (/server, /var), once known."""
        return self._root

    @property
    def reproduce(self):
        """The tavrel-sim command line that boots this board again."""
        import shlex
        return " ".join(shlex.quote(a) for a in self.argv)

    def close(self):
        """Ends the board's programs and the twin; raises KernelReport when
        the kernel reported something while they ended."""
        if self._done:
            return
        self._done = True
        try:
            self._proc.stdin.close()
        except OSError:
            pass
        tail = []
        while True:
            obj = self._next()
            if obj is None:
                break
            if obj.get("type") == "end":
                self.end = obj
            elif obj.get("type") == "command":
                tail.append(obj)
        self._closed = True
        code = self._proc.wait()
        self._err_thread.join(5)
        if self.end is None or code != self.end.get("status"):
            # It ended without its end record, or otherwise than that record
            # says (a crash on the way out, a sanitizer's report).
            said = "no end record" if self.end is None else f"its end record says {self.end.get('status')}"
            raise BoardError(f"tavrel-sim exited with status {code} ({said}){self._stderr_tail()}")
        if self.end is not None:
            ending = Result("(end)", tail + [{"ok": True, "output": self.end.get("output", ""), "errors": [],
                                              "log": [], "start_ns": self._now, "end_ns": self._now}])
            self._take(ending)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        if kind is None:
            self.close()
        else:
            try:
                self.close()
            except Error:
                pass
        return False

    def __del__(self):
        proc = getattr(self, "_proc", None)
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()

    # ---------------------------------------------------------------- commands

    def sleep(self, seconds):
        """Runs the board for `seconds` of board time (or a duration text)."""
        return self.run(f"sleep {quote(duration(seconds))}")

    def dmesg(self):
        return self.run("dmesg").output

    def dmesg_expect(self, text, timeout=10.0):
        """Runs the board until the kernel log has a line with `text` (after
        what the last such wait matched); CommandError after `timeout`."""
        if not text:
            raise ValueError("nothing to expect")
        return self.run(f"dmesg expect {quote(text)} {quote(duration(timeout))}")

    def serial(self, n):
        return self.serial_ports[integer(n, 0, 7, "serial port")]

    @property
    def relay(self):
        """The relay register and its eight outputs."""
        m = re.search(r"relay 0x([0-9a-f]+):((?: out\d=[01])+)", self.run("relay").output)
        if not m:
            raise BoardError("relay: unexpected answer")
        return Relay(int(m.group(1), 16), tuple(o.endswith("1") for o in m.group(2).split()))

    @property
    def leds(self):
        """The LED pads' levels: {"GPN9": 0 or 1, "GPN10": ..., "GPN11": ...}."""
        out = self.run("leds").output
        return {k: int(v) for k, v in re.findall(r"(GPN\d+)=([01])", out)}

    def exec(self, program, *args, stdin=None, check=True):
        """Runs a board program and waits for it; the result's `status` is
        its exit status (128 + N when a signal N ended it) and `program_output`
        what it printed. check: a status other than 0 raises CommandError."""
        r = self.run(_program_command("exec", program, args, stdin), check=False)
        status, text = _split_state(r.output)
        r_ = ExecResult(r, status, text)
        if check and not r.ok:
            raise CommandError(r)
        return r_

    def spawn(self, program, *args, stdin=None):
        """Starts a board program in the background; returns its Program."""
        r = self.run(_program_command("spawn", program, args, stdin))
        m = re.search(r"^pid (\d+)$", r.output, re.M)
        if not m:
            raise BoardError(f"spawn: no pid in {r.output!r}")
        return Program(self, int(m.group(1)), program)

    def open(self, path, mode="rw", nonblock=False):
        """Opens a board path as the console process; returns a File."""
        if mode not in ("ro", "wo", "rw"):
            raise ValueError("mode is ro, wo or rw")
        r = self.run(f"open {quote(path)} {mode}" + (" nonblock" if nonblock else ""))
        m = re.search(r"^fd (\d+)$", r.output, re.M)
        if not m:
            raise BoardError(f"open: no fd in {r.output!r}")
        return File(self, int(m.group(1)), path)

    def wave(self, path, *signals):
        """Starts a waveform recording (VCD) of `signals` (all when none);
        returns a Wave whose off() (or the end of a with block) writes it."""
        self.run(" ".join(["wave on", quote(path)] + [quote(s) for s in signals]))
        return Wave(self, self.cwd / path)

    def reg(self, name, value=None):
        """A register's value (reg NAME), or writes it (reg NAME=VALUE)."""
        if value is None:
            out = self.run(f"reg {quote(name)}").output
        else:
            word = f"{name}={integer(value, 0, 2**32 - 1, 'register value'):#x}"
            out = self.run(f"reg {quote(word)}").output
        m = re.search(r"= (0x[0-9a-fA-F]+)", out)
        return int(m.group(1), 16) if m else None


def _program_command(verb, program, args, stdin):
    words = [verb]
    if stdin is not None:
        data = stdin.encode("utf-8") if isinstance(stdin, str) else bytes(stdin)
        # The console unescapes the word; the program's input takes C escapes
        # once more, so a backslash is written twice.
        words += ["--stdin", quote(data.replace(b"\\", b"\\\\"))]
    words += [quote(os.fspath(program))] + [quote(a if isinstance(a, (str, bytes)) else str(a)) for a in args]
    return " ".join(words)


_STATE = re.compile(r"^(exit status (\d+)|killed by signal (\d+) \(SIG\w+\))$")


def _split_state(output):
    """(status, the program's own output) from an exec answer."""
    lines = output.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if lines:
        m = _STATE.match(lines[-1])
        if m:
            status = int(m.group(2)) if m.group(2) is not None else 128 + int(m.group(3))
            return status, "\n".join(lines[:-1]) + ("\n" if len(lines) > 1 else "")
    return None, output


class ExecResult(Result):
    __slots__ = ("status", "program_output")

    def __init__(self, result, status, program_output):
        Result.__init__(self, result.command, result.records)
        self.status = status
        self.program_output = program_output


class Relay:
    __slots__ = ("value", "outputs")

    def __init__(self, value, outputs):
        self.value, self.outputs = value, outputs

    def __getitem__(self, n):
        return self.outputs[n]

    def __eq__(self, other):
        return self.value == (other.value if isinstance(other, Relay) else other)

    def __repr__(self):
        return f"Relay(0x{self.value:02x})"


_SENT = re.compile(r"^\[\s*(\d+)\.(\d{6})\] ([0-9a-f]{2}) ")


def _stamp_ns(sec, usec):
    return int(sec) * 1_000_000_000 + int(usec) * 1000


class Serial:
    """Serial port N's far end (the peer on the line)."""

    CHUNK = 8192  # bytes a command: its quoted word stays well inside a console line

    def __init__(self, board, n):
        self.board, self.n = board, n

    def send(self, data):
        """The far end sends `data` (bytes, or a str as UTF-8)."""
        if isinstance(data, str):
            data = data.encode("utf-8")
        data = bytes(data)
        if not data:
            raise ValueError("nothing to send")
        result = None
        for i in range(0, len(data), self.CHUNK):
            result = self.board.run(f"serial {self.n} send {quote(data[i:i + self.CHUNK])}")
        return result

    def expect(self, text, timeout=10.0):
        """Runs the board until the far end has received `text` (after what
        the last expect matched); CommandError when `timeout` passes."""
        if not text:
            raise ValueError("nothing to expect")
        return self.board.run(f"serial {self.n} expect {quote(text)} {quote(duration(timeout))}")

    def received_bytes(self):
        """[(board time ns, byte)] of everything the far end received."""
        out = self.board.run(f"serial {self.n} sent").output
        return [(_stamp_ns(m.group(1), m.group(2)), int(m.group(3), 16))
                for m in map(_SENT.match, out.splitlines()) if m]

    def received(self):
        """Everything the far end has received, as bytes."""
        return bytes(b for _, b in self.received_bytes())

    def peer(self, settings):
        """The far end's settings ("9600,8,0,1"), or "follow" the port."""
        return self.board.run(f"serial {self.n} peer {quote(settings)}")

    def stats(self):
        return self.board.run(f"serial {self.n} stats").output


class Key:
    """The reset key on GPN2."""

    def __init__(self, board):
        self.board = board

    def press(self):
        return self.board.run("key press")

    def release(self):
        return self.board.run("key release")

    def hold(self, seconds):
        """Presses the key and releases it after `seconds` of board time."""
        return self.board.run(f"key hold {quote(duration(seconds))}")

    @property
    def pressed(self):
        return self.board.run("key").output.startswith("key pressed")


class IrSeen:
    """What the IR output ports sent (ir seen): `codes` [(time_ns, port,
    text)] decoded, `segments` [(time_ns, port, "burst"|"pause", us, Hz or
    None)], and the answer's `text`."""

    _LINE = re.compile(r"^\[\s*(\d+)\.(\d{6})\] port (\d) (.*)$")
    _SEG = re.compile(r"^(burst|pause) (\d+) us(?: ([\d.]+) Hz)?")

    def __init__(self, text):
        self.text = text
        self.codes, self.segments = [], []
        for line in text.splitlines():
            m = self._LINE.match(line)
            if not m:
                continue
            t, port, rest = _stamp_ns(m.group(1), m.group(2)), int(m.group(3)), m.group(4)
            s = self._SEG.match(rest)
            if s:
                hz = float(s.group(3)) if s.group(3) else None
                self.segments.append((t, port, s.group(1), int(s.group(2)), hz))
            else:
                self.codes.append((t, port, rest))

    def __bool__(self):
        return bool(self.codes or self.segments)

    def __repr__(self):
        return f"IrSeen(codes={self.codes!r}, {len(self.segments)} segments)"


class Ir:
    """The IR remote pointed at the board's receiver, and the observers of
    its output ports."""

    PROTOCOLS = {"nec": 2, "rc5": 2, "sirc": 3}

    def __init__(self, board):
        self.board = board

    def play(self, *code, repeats=None, file=None, name=None):
        """The remote plays a code; returns at once (it plays in board time).

        play([9000, 4500, 560, ...])   marks and spaces in microseconds
        play("nec", ADDR, CMD, repeats=N), play("rc5", ADDR, CMD),
        play("sirc", BITS, ADDR, CMD)
        play(file=PATH, name=None)      a code file of the IR code tool
        """
        if file is not None:
            if code:
                raise ValueError("a file or a code, not both")
            words = ["ir remote file", quote(file)] + ([quote(name)] if name is not None else [])
            return self.board.run(" ".join(words))
        if len(code) == 1 and not isinstance(code[0], str):
            us = [str(integer(d, 1, None, "duration")) for d in code[0]]
            if not us:
                raise ValueError("no durations")
            return self.board.run("ir remote raw " + " ".join(us))
        if not code or not isinstance(code[0], str) or code[0] not in self.PROTOCOLS:
            raise ValueError("play(durations), play('nec'|'rc5', ADDR, CMD) or play('sirc', BITS, ADDR, CMD)")
        proto, fields = code[0], code[1:]
        if len(fields) != self.PROTOCOLS[proto]:
            raise ValueError(f"{proto} takes {self.PROTOCOLS[proto]} numbers")
        words = ["ir remote", proto] + [str(integer(f, 0, None, "field")) for f in fields]
        if repeats is not None:
            if proto != "nec":
                raise ValueError("repeats are NEC's")
            words += ["repeats", str(integer(repeats, 0, None, "repeats"))]
        return self.board.run(" ".join(words))

    def seen(self, port=None):
        """What the output ports (or one, 1 to 8) sent since the last look."""
        cmd = "ir seen" if port is None else f"ir seen {integer(port, 1, 8, 'IR port')}"
        return IrSeen(self.board.run(cmd).output)


def _frame_bytes(frame):
    if isinstance(frame, (bytes, bytearray, memoryview)):
        return bytes(frame)
    if hasattr(frame, "__bytes__"):  # a scapy packet
        return bytes(frame)
    raise TypeError(f"a frame is bytes or a packet, not {type(frame).__name__}")


class Net:
    """The Ethernet cable and its link partner."""

    def __init__(self, board):
        self.board = board

    def inject(self, frame, runt=False, badfcs=False):
        """The link partner sends `frame` (bytes or a scapy packet; padded
        to 60 bytes unless runt, the FCS added, a wrong one with badfcs)."""
        words = ["net inject"] + (["runt"] if runt else []) + (["badfcs"] if badfcs else [])
        return self.board.run(" ".join(words + [quote(_frame_bytes(frame))]))

    def send(self, frame, iface="eth0"):
        """The board's stack transmits `frame` on `iface`."""
        return self.board.run(f"net send {quote(iface)} {quote(_frame_bytes(frame))}")

    def link(self, up=True, mbps=None, duplex=None):
        words = ["net link", "up" if up else "down"]
        if mbps is not None:
            words.append(str(integer(mbps, 10, 100, "speed")))
        if duplex is not None:
            if duplex not in ("half", "full"):
                raise ValueError("duplex is half or full")
            words.append(duplex)
        return self.board.run(" ".join(words))

    def capture(self, path):
        """Starts a pcap of both directions; returns a Capture whose off()
        (or the end of a with block) closes the file."""
        self.board.run(f"net capture {quote(os.fspath(path))}")
        return Capture(self.board, self.board.cwd / path)

    def stats(self, iface=None):
        return self.board.run("net stats" + (f" {quote(iface)}" if iface else "")).output


class _Recording:
    def __init__(self, board, path):
        self.board, self.path, self.closed = board, path, False

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        if not self.closed and not self.board._closed:
            try:
                self.off()
            except Error:
                if kind is None:
                    raise
        return False


class Capture(_Recording):
    def off(self):
        self.closed = True
        return self.board.run("net capture off")

    def frames(self):
        """The capture's frames [(time_ns, bytes)] (after off())."""
        from .pcap import read_pcap
        return read_pcap(self.path)


class Wave(_Recording):
    def off(self):
        self.closed = True
        return self.board.run("wave off")

    def decode(self, signal, decoder=None):
        """sigrok-cli's decode of one recorded signal (after off())."""
        return self.board.run(" ".join(["wave decode", quote(signal)] + ([quote(decoder)] if decoder else []))).output


class Program:
    """A board program started with spawn."""

    def __init__(self, board, pid, name):
        self.board, self.pid, self.name = board, pid, name

    def expect(self, text, timeout=10.0):
        """Runs the board until the program has printed `text` (after what
        the last expect matched); CommandError when `timeout` passes."""
        if not text:
            raise ValueError("nothing to expect")
        return self.board.run(f"output expect {self.pid} {quote(text)} {quote(duration(timeout))}")

    @property
    def output(self):
        """Everything it printed so far."""
        return self.board.run(f"output {self.pid}").output

    def kill(self, signal="TERM"):
        """Sends a signal (a name like TERM, KILL, INT, or a number)."""
        sig = str(integer(signal, 1, 64, "signal")) if not isinstance(signal, str) else signal
        return self.board.run(f"kill {self.pid} {quote(sig)}")

    def wait(self, timeout=10.0):
        """Runs the board until the program ends; returns its exit status
        (128 + N when signal N ended it). CommandError when it is still
        running after `timeout`."""
        r = self.board.run(f"wait {self.pid} {quote(duration(timeout))}", check=False)
        status, _ = _split_state(r.output.replace(f"pid {self.pid}: ", ""))
        if status is None:
            raise CommandError(r)
        return status

    def __repr__(self):
        return f"Program({self.name!r}, pid {self.pid})"


class File:
    """A file the console process opened on the board."""

    def __init__(self, board, fd, path):
        self.board, self.fd, self.path = board, fd, path

    def read(self, count):
        """Reads up to `count` bytes (the console's call: it runs the board
        until the call returns)."""
        out = self.board.run(f"read {self.fd} {integer(count, 0, None, 'count')}").output
        m = re.search(r"^read (-?\d+)(?:: ((?:[0-9a-f]{2} ?)+) )?", out, re.M)
        if not m:
            raise BoardError(f"read: unexpected answer {out!r}")
        return bytes.fromhex(m.group(2) or "")

    def write(self, data):
        """Writes bytes (or a str as UTF-8); returns the count written."""
        if isinstance(data, str):
            data = data.encode("utf-8")
        out = self.board.run(f"write {self.fd} {quote(bytes(data))}").output
        m = re.search(r"^wrote (\d+)$", out, re.M)
        return int(m.group(1)) if m else None

    def ioctl(self, cmd, arg=None):
        """ioctl with an int argument, or a bytes buffer (passed by address;
        returns (result, the buffer after the call))."""
        words = f"ioctl {self.fd} {quote(cmd if isinstance(cmd, str) else str(integer(cmd, 0, None, 'ioctl')))}"
        if isinstance(arg, (bytes, bytearray)):
            if not arg:
                raise ValueError("an empty ioctl buffer")
            out = self.board.run(words + " bytes " + " ".join(f"{b:02x}" for b in arg)).output
            m = re.search(r"^ioctl (-?\d+)$", out, re.M)
            b = re.search(r"^bytes: ((?:[0-9a-f]{2} ?)+) ", out, re.M)
            return (int(m.group(1)) if m else None), (bytes.fromhex(b.group(1)) if b else None)
        if arg is not None:
            words += f" {integer(arg, -2**31, 2**32 - 1, 'ioctl argument')}"
        out = self.board.run(words).output
        m = re.search(r"^(?:ioctl|FIONREAD) (-?\d+)", out, re.M)
        return int(m.group(1)) if m else None

    def poll(self, timeout=0):
        return self.board.run(f"poll {self.fd} {quote(duration(timeout))}").output

    def close(self):
        return self.board.run(f"close {self.fd}")

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        if not self.board._closed:
            try:
                self.close()
            except Error:
                if kind is None:
                    raise
        return False
