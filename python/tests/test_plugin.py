"""The pytest plugin, run on sample tests in a pytest of their own."""

import re


def test_failure_report_names_seed_reproduce_and_log(run_pytest):
    status, out = run_pytest("""
        def test_fails(board):
            board.run("echo before the failure")
            assert board.run("time").output == "never"
    """, "--tavrel-seed=5")
    assert status == 1, out
    section = out[out.index("tavrel board"):]
    assert "seed 5, board time " in section
    assert re.search(r"reproduce: pytest -p tavrel.pytest_plugin \S*test_sample.py::test_fails --tavrel-seed=5",
                     section), section
    assert "  echo before the failure\n  time\n" in section
    assert "dm9000 Ethernet Driver" in section  # the kernel log's tail: the boot's last lines
    # The commands it sent, as a script that tavrel-sim runs with the same seed.
    m = re.search(r"the same commands: (\S+) --seed 5 --root \S+ run (\S+)", section)
    assert m, section
    assert open(m.group(2)).read() == "echo before the failure\ntime\n"


def test_a_passing_test_has_no_report(run_pytest):
    status, out = run_pytest("""
        def test_passes(board):
            assert board.run("echo ok").output == "ok\\n"
    """)
    assert status == 0, out
    assert "tavrel board" not in out
    assert re.search(r"^tavrel: /\S+tavrel-sim, seed 1$", out, re.M), out  # the header names the twin


def test_a_kernel_report_fails_the_test_with_its_log(run_pytest):
    status, out = run_pytest("""
        import pytest

        @pytest.mark.tavrel_board(bare=True)
        def test_oops(board):
            board.run("device add FPGA_Tavrel_uart id=20 mem=0x3f000000,0x10 mem=0x3f000080,0x10 irq=120")
            board.run("insmod FPGA_Tavrel_uart")
            board.run("open /dev/FPGA_Tavrel08")
            board.run('write 0 "ab"', check=False)
    """)
    assert status == 1, out
    assert "KernelReport" in out
    section = out[out.index("tavrel board"):]
    assert "Internal error: Oops: 805" in section


def test_seed_markers_parametrize(run_pytest, tmp_path):
    status, out = run_pytest(f"""
        import pytest

        @pytest.mark.tavrel_seeds(3, range(7, 9))
        def test_seeded(board, tavrel_seed):
            assert board.seed == tavrel_seed
            mac = [l for l in board.log if "MAC: " in l][0].split("MAC: ")[1]
            with open({str(tmp_path / "macs")!r}, "a") as f:
                f.write(f"{{board.seed}} {{mac}}\\n")
            assert board.seed != 8
    """, "--tavrel-seed=99")
    assert status == 1, out
    assert re.search(r"::test_seeded\[seed3\] PASSED", out)
    assert re.search(r"::test_seeded\[seed7\] PASSED", out)
    assert re.search(r"::test_seeded\[seed8\] FAILED", out)
    # The marker's seed holds over the option; it is in the reproduce line's
    # test id, so no --tavrel-seed is added there.
    line = re.search(r"reproduce: (.*)\n", out).group(1)
    assert re.fullmatch(r"pytest -p tavrel.pytest_plugin 'test_sample.py::test_seeded\[seed8\]' --tavrel-sim=\S+",
                        line), line
    runs = [line.split() for line in (tmp_path / "macs").read_text().splitlines()]
    assert [seed for seed, _ in runs] == ["3", "7", "8"]
    assert len({mac for _, mac in runs}) == 3  # each board was booted with its own seed


def test_chaos_and_board_markers(run_pytest):
    status, out = run_pytest("""
        import pytest

        def test_chaos(board):
            assert board.chaos and "--chaos" in board.argv

        @pytest.mark.tavrel_board(bare=True)
        def test_bare(board):
            assert board.bare and board.run("lsmod").output.count("\\n") <= 1
            assert board.root.parent.name.startswith("test_bare")
    """, "--tavrel-chaos")
    assert status == 0, out


def test_seed_from_the_environment(run_pytest, monkeypatch):
    monkeypatch.setenv("TAVREL_SEED", "12")
    status, out = run_pytest("""
        import os
        def test_env_seed(board):
            assert board.seed == 12
    """)
    # run_pytest drops TAVREL_SEED: the default is 1 then.
    assert status == 1 and "seed 1," in out, out


def test_a_board_that_cannot_boot_still_reports_its_seed(run_pytest):
    status, out = run_pytest("""
        import pytest

        @pytest.mark.tavrel_board(args=["--grace", "nonsense"])
        def test_no_boot(board):
            pass
    """, "--tavrel-seed=4")
    assert status == 1 and "BoardError" in out, out
    section = out[out.index("tavrel board"):]
    assert "seed 4" in section and "reproduce: pytest" in section


def test_every_board_test_over_a_range_of_seeds(run_pytest):
    status, out = run_pytest("""
        import pytest

        def test_any(board):
            assert board.seed in (2, 3, 4, 9)

        @pytest.mark.tavrel_seeds(7)
        def test_pinned(board):
            assert board.seed == 7

        def test_without_a_board():
            pass
    """, "--tavrel-seeds=2-4,9")
    assert status == 0, out
    assert sorted(re.findall(r"::test_any\[seed(\d+)\] PASSED", out)) == ["2", "3", "4", "9"]
    assert "::test_pinned[seed7] PASSED" in out and "::test_without_a_board PASSED" in out


def test_a_bad_seed_range_is_a_usage_error(run_pytest):
    status, out = run_pytest("""
        def test_any(board):
            pass
    """, "--tavrel-seeds=two")
    assert status == 4 and "--tavrel-seeds two: a range A-B" in out, out
