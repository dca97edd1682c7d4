import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import tavrel

PYTHON_DIR = Path(__file__).resolve().parent.parent


@pytest.fixture(scope="session")
def sim(pytestconfig):
    """The tavrel-sim under test."""
    return tavrel.find_sim(pytestconfig.getoption("tavrel_sim"))


@pytest.fixture
def run_pytest(tmp_path, sim):
    """Runs pytest in a subprocess on one test file written from `source`;
    returns (exit status, output)."""

    def run(source, *args, name="test_sample.py"):
        path = tmp_path / name
        path.write_text(textwrap.dedent(source))
        env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR), PYTHONDONTWRITEBYTECODE="1")
        env.pop("TAVREL_SEED", None)
        p = subprocess.run([sys.executable, "-m", "pytest", "-p", "tavrel.pytest_plugin", "-p", "no:cacheprovider",
                            f"--basetemp={tmp_path / 'inner'}", f"--tavrel-sim={sim}", "-v", str(path), *args],
                           cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           timeout=600)
        return p.returncode, p.stdout

    return run


def pytest_configure(config):
    # Boards the tests make themselves run the same tavrel-sim as the fixture's.
    sim = config.getoption("tavrel_sim", None)
    if sim:
        os.environ["TAVREL_SIM"] = sim
