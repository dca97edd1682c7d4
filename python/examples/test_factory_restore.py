"""The factory restore: the reset key held for about 7 s makes the reset
watch daemon copy the backup configuration over the live one and restart
the board."""


def test_long_press_restores_and_restarts(board):
    server = board.root / "server"
    (server / "backups").mkdir(parents=True, exist_ok=True)
    (server / "backups" / "velm-config.db").write_bytes(b"factory settings\n" * 300)
    (server / "velm-config.db").write_bytes(b"settings changed in the field\n")

    # A short press does nothing.
    board.key.hold(2)
    board.sleep(3)
    assert (server / "velm-config.db").read_bytes() == b"settings changed in the field\n"

    board.key.hold(8)  # pressed now, released 8 s later
    r = board.sleep(10)
    assert "board restarted (1 restart)" in r.output
    assert (server / "velm-config.db").read_bytes() == b"factory settings\n" * 300
    assert (board.root / "var" / "out").read_text()
    # The new board boots with the daemon again, its key released.
    assert any(rec["command"] == "exec reset_watch_daemon" for rec in r.records)
    assert not board.key.pressed
