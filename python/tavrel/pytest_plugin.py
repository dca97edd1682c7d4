"""pytest plugin: a fresh board twin for each test.

    pytest -p tavrel.pytest_plugin tests/      (loaded by itself once the
                                               package is installed)

The `board` fixture boots a board with its root and working directory in the
test's tmp_path and ends it after the test; a kernel BUG, oops or panic
fails the test (tavrel.KernelReport). Options:

    --tavrel-seed N     seed of the boards (default $TAVREL_SEED, else 1)
    --tavrel-seeds A-B  every board test once per seed from A to B (or a
                        list: 1,5,9), where no marker names its seeds
    --tavrel-chaos      vary device event times within their tolerances
    --tavrel-sim PATH   the tavrel-sim to run

Markers:

    @pytest.mark.tavrel_seeds(1, 2, 3)     the test once per seed (a range too)
    @pytest.mark.tavrel_board(bare=True, chaos=True, args=["--bus-cost"])

A failed test's report has a "tavrel board" section: the seed, the command
that runs the test again with it, the console lines the test sent (as a
script for tavrel-sim run) and the last lines of the kernel log.
"""

import os
import shlex

import pytest

from ._board import Board, Error, KernelReport

_BOARD = pytest.StashKey()
_SEEDS = pytest.StashKey()
LOG_TAIL = 25


def pytest_addoption(parser):
    group = parser.getgroup("tavrel", "Tavrel board twin")
    group.addoption("--tavrel-seed", type=int, default=None, metavar="N",
                    help="seed of the test boards (default $TAVREL_SEED, else 1)")
    group.addoption("--tavrel-seeds", default=None, metavar="A-B",
                    help="run every board test once per seed: a range A-B or a list 1,5,9")
    group.addoption("--tavrel-chaos", action="store_true", default=False,
                    help="vary device event times within their tolerances, from the seed")
    group.addoption("--tavrel-sim", default=None, metavar="PATH", help="the tavrel-sim to run")


def pytest_configure(config):
    option = config.getoption("tavrel_seeds", None)
    config.stash[_SEEDS] = _seed_list(option) if option is not None else None
    config.addinivalue_line("markers", "tavrel_seeds(*seeds): run the test once per seed (ints or ranges)")
    config.addinivalue_line("markers",
                            "tavrel_board(bare=False, chaos=None, args=()): options of the test's board")


def pytest_report_header(config):
    from ._board import BoardError, find_sim
    try:
        sim = find_sim(config.getoption("tavrel_sim"))
    except BoardError as e:
        sim = f"none ({e})"
    seed = config.getoption("tavrel_seed")
    seeds = config.getoption("tavrel_seeds")
    return (f"tavrel: {sim}, seed " + (f"{seeds} (every board test)" if seeds else
                                      str(seed if seed is not None else os.environ.get("TAVREL_SEED", "1"))) +
            (", chaos" if config.getoption("tavrel_chaos") else ""))


def _seeds(marker):
    seeds = []
    for a in marker.args:
        if isinstance(a, int) and not isinstance(a, bool):
            seeds.append(a)
        else:
            seeds.extend(int(s) for s in a)
    if not seeds:
        raise pytest.UsageError("tavrel_seeds needs at least one seed")
    return seeds


def _seed_list(text):
    seeds = []
    try:
        for part in text.split(","):
            lo, _, hi = part.partition("-")
            seeds.extend(range(int(lo, 0), int(hi or lo, 0) + 1))
    except ValueError:
        raise pytest.UsageError(f"--tavrel-seeds {text}: a range A-B or a list of seeds 1,5,9") from None
    if not seeds:
        raise pytest.UsageError(f"--tavrel-seeds {text}: no seed")
    return seeds


def pytest_generate_tests(metafunc):
    marker = metafunc.definition.get_closest_marker("tavrel_seeds")
    option = metafunc.config.stash[_SEEDS]
    if marker is None and (option is None or "tavrel_seed" not in metafunc.fixturenames):
        return
    if "tavrel_seed" not in metafunc.fixturenames:
        raise pytest.UsageError(f"{metafunc.definition.nodeid}: tavrel_seeds without the board fixture")
    seeds = _seeds(marker) if marker is not None else option
    metafunc.parametrize("tavrel_seed", seeds, ids=[f"seed{s}" for s in seeds])


@pytest.fixture
def tavrel_seed(request):
    """The seed of this test's board (a tavrel_seeds marker parametrizes it)."""
    seed = request.config.getoption("tavrel_seed")
    if seed is None:
        seed = int(os.environ.get("TAVREL_SEED", "1"), 0)
    return seed


@pytest.fixture
def board(request, tmp_path, tavrel_seed):
    """A booted board twin, its root in tmp_path/root, ended after the test."""
    config = request.config
    marker = request.node.get_closest_marker("tavrel_board")
    opts = dict(marker.kwargs) if marker else {}
    chaos = opts.pop("chaos", None)
    if chaos is None:
        chaos = config.getoption("tavrel_chaos")
    try:
        b = Board(seed=tavrel_seed, chaos=chaos, root=tmp_path / "root", sim=config.getoption("tavrel_sim"),
                  cwd=tmp_path, **opts)
    except Error as e:
        # No board to report on: the seed, the reproduce line and what the
        # failed boot said.
        request.node.stash[_BOARD] = (_FailedBoot(tavrel_seed, chaos, e), tmp_path)
        raise
    request.node.stash[_BOARD] = (b, tmp_path)
    with b:
        yield b


class _FailedBoot:
    def __init__(self, seed, chaos, error):
        self.seed, self.chaos, self.time_ns, self.transcript, self.stderr = seed, bool(chaos), 0, [], []
        self.log = list(error.result.log) if isinstance(error, KernelReport) and error.result else []
        self.reproduce = None


def _reproduce(item, board):
    words = ["pytest", item.nodeid]
    parametrized = "tavrel_seed" in getattr(getattr(item, "callspec", None), "params", {})
    if not parametrized:
        words.append(f"--tavrel-seed={board.seed}")
    if board.chaos and not item.get_closest_marker("tavrel_board"):
        words.append("--tavrel-chaos")
    sim = item.config.getoption("tavrel_sim")
    if sim:
        words.append(f"--tavrel-sim={sim}")
    plugin_arg = "tavrel.pytest_plugin"
    if plugin_arg in item.config.invocation_params.args or any(
            a.endswith(plugin_arg) for a in item.config.invocation_params.args):
        words[1:1] = ["-p", plugin_arg]
    return " ".join(shlex.quote(w) for w in words)


def failure_report(item, board, tmp_path):
    lines = [f"seed {board.seed}" + (" (chaos)" if board.chaos else "") + f", board time {board.time_ns} ns",
             f"reproduce: {_reproduce(item, board)}"]
    script = tmp_path / "console.tav"
    try:
        if board.reproduce:
            script.write_text("".join(line + "\n" for line in board.transcript))
            lines.append(f"the same commands: {board.reproduce} run {shlex.quote(str(script))}")
    except OSError:
        pass
    if board.transcript:
        lines.append("last commands:")
        lines += ["  " + line for line in board.transcript[-8:]]
    tail = board.log[-LOG_TAIL:]
    lines.append(f"kernel log (last {len(tail)} of {len(board.log)} lines):" if tail else "kernel log: empty")
    lines += ["  " + line for line in tail]
    if board.stderr:
        lines.append("tavrel-sim standard error:")
        lines += ["  " + line for line in board.stderr[-8:]]
    return "\n".join(lines)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    held = item.stash.get(_BOARD, None)
    if held is None or not report.failed:
        return
    board, tmp_path = held
    report.sections.append(("tavrel board", failure_report(item, board, tmp_path)))
