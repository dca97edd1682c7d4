"""The package installed with pip (its pytest plugin found by its entry
point), and the tree's programs installed with CMake (the twin finding its
preload library and board programs where they were installed)."""

import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import PYTHON_DIR

SAMPLE = """
    def test_sample(board):
        assert board.run("echo installed").output == "installed\\n"
"""


def build_dir(sim):
    for d in Path(sim).resolve().parents:
        if (d / "CMakeCache.txt").exists():
            return d
    return None


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    """A virtual environment (with the system's packages: pytest,
    setuptools) with the package installed by pip, offline."""
    if subprocess.run([sys.executable, "-c", "import ensurepip, setuptools, wheel"],
                      stderr=subprocess.DEVNULL).returncode != 0:
        pytest.skip("python3-venv, python3-setuptools or python3-wheel is not installed")
    base = tmp_path_factory.mktemp("venv")
    # A copy: pip builds in the source directory.
    src = base / "src"
    shutil.copytree(PYTHON_DIR, src, ignore=shutil.ignore_patterns("tests", "examples", "__pycache__", "*.egg-info",
                                                                     "build"))
    env_dir = base / "env"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(env_dir)], check=True)
    python = env_dir / "bin" / "python"
    subprocess.run([str(python), "-m", "pip", "install", "--no-build-isolation", "--no-index", "-q", str(src)],
                   check=True, env=dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1"))
    return python


def run_in(python, cwd, *args, env=None):
    e = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "TAVREL_SIM")}
    e.update(env or {})
    return subprocess.run([str(python), *args], cwd=cwd, env=e, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=300)


def test_pip_install_and_the_plugins_entry_point(venv, tmp_path, sim):
    (tmp_path / "test_it.py").write_text(textwrap.dedent(SAMPLE))
    r = run_in(venv, tmp_path, "-c", "import tavrel, pathlib; print(pathlib.Path(tavrel.__file__).parent)")
    assert r.returncode == 0 and not r.stdout.startswith(str(PYTHON_DIR)), r.stdout
    # Found by its entry point, or named with -p as well: loaded once either way.
    for extra in ([], ["-p", "tavrel.pytest_plugin"]):
        r = run_in(venv, tmp_path, "-m", "pytest", "-p", "no:cacheprovider", *extra, f"--tavrel-sim={sim}", "-q",
                   f"--basetemp={tmp_path / 'inner'}", "test_it.py")
        assert r.returncode == 0 and "1 passed" in r.stdout, r.stdout


def test_make_install_prefix(sim, tmp_path):
    build = build_dir(sim)
    if build is None:
        pytest.skip("tavrel-sim is not in a CMake build directory")
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix)], check=True, stdout=subprocess.DEVNULL)
    bin_dir = prefix / "bin"
    for prog in ("tavrel-sim", "ircode", "uart_read_test", "uart_write_test", "reset_watch_daemon", "ir_send_test"):
        assert os.access(bin_dir / prog, os.X_OK), prog
    preload = prefix / "lib" / "tavrel" / "libtavrel_preload.so"
    assert preload.exists()
    # The installed twin runs its board programs with the installed preload
    # library and runs the installed board programs: a stand-in shows it.
    (bin_dir / "uart_write_test").write_text("#!/bin/sh\necho installed stand-in\n")
    r = subprocess.run([str(bin_dir / "tavrel-sim"), "--quiet", "--bare", "run", "-e",
                        'exec sh -c "echo $LD_PRELOAD"; exec uart_write_test'],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path,
                       env=dict(os.environ, TMPDIR=str(tmp_path)), timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"{preload}\nexit status 0\ninstalled stand-in\nexit status 0\n"
