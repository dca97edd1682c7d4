"""Console words: every value that goes into a console command is written as
one quoted word, so that no value can end the command, start a comment or
add a second command.

The console's word rules: words are separated by blanks; "..." is one word
with the escapes \\n \\t \\r \\0 \\\\ \\" \\xNN; outside quotes ';' separates
commands and '#' starts a comment. Inside quotes neither is special.
"""

import operator
import re

_PLAIN = frozenset(range(0x20, 0x7F)) - {ord('"'), ord("\\")}
_NAMED = {ord("\n"): "\\n", ord("\t"): "\\t", ord("\r"): "\\r", ord("\\"): "\\\\", ord('"'): '\\"'}


def quote(value):
    """One console word holding `value` (str, bytes or a number) exactly.

    A str is written as its UTF-8 bytes. Every byte outside printable ASCII
    becomes an escape, so the word is always one line of printable text.
    """
    if isinstance(value, bool):
        raise TypeError("a console word cannot be a bool")
    if isinstance(value, (bytes, bytearray, memoryview)):
        data = bytes(value)
    elif isinstance(value, str):
        data = value.encode("utf-8")
    elif isinstance(value, int):
        data = str(value).encode()
    elif hasattr(value, "__fspath__"):
        return quote(value.__fspath__())
    else:
        raise TypeError(f"cannot write {type(value).__name__} as a console word")
    out = ['"']
    for b in data:
        if b in _PLAIN:
            out.append(chr(b))
        elif b in _NAMED:
            out.append(_NAMED[b])
        else:
            out.append(f"\\x{b:02x}")
    out.append('"')
    return "".join(out)


def command(*words):
    """A console command: the first word is the command's own (literal, of
    letters, digits, '-' and '_'), the rest are values, each quoted."""
    if not words or not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_-]*", words[0]):
        raise ValueError(f"not a console command name: {words[0] if words else ''!r}")
    return " ".join([words[0]] + [quote(w) for w in words[1:]])


def duration(value):
    """A console duration word from seconds (int or float), or a text the
    console reads as one ("20ms", "7.3s", "150us", "3ticks", "500ns")."""
    if isinstance(value, str):
        if not re.fullmatch(r"\d+(\.\d+)?(ns|us|ms|s|ticks)?", value):
            raise ValueError(f"not a duration: {value!r} (like 20ms, 7.3s, 150us, 3ticks)")
        return value
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"a duration is seconds or a text, not {type(value).__name__}")
    ns = round(value * 1_000_000_000)
    if ns < 0:
        raise ValueError(f"negative duration: {value!r}")
    return f"{ns}ns"


def integer(value, lo=None, hi=None, what="value"):
    """An integer argument (anything with __index__), within [lo, hi]."""
    if isinstance(value, bool):
        raise TypeError(f"{what} must be an integer, not a bool")
    v = operator.index(value)
    if (lo is not None and v < lo) or (hi is not None and v > hi):
        raise ValueError(f"{what} {v} is outside {lo} to {hi}")
    return v
