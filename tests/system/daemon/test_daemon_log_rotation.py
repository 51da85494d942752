"""Log rotation as the running daemon does it, with the daily wait shortened."""
import os
import time

from daemon_harness import main

DAY = 86400


def age(path, seconds):
    t = time.time() - seconds
    os.utime(path, (t, t))


def test_running_daemon_rotates_old_logs_and_keeps_live_ones(daemon):
    daemon.logs.mkdir()
    files = {"old.log": 8 * DAY, "old.log.1": 9 * DAY, "fresh.log": 6 * DAY, "notes.LOG": 8 * DAY}
    for name, seconds in files.items():
        (daemon.logs / name).write_text(name)
        age(daemon.logs / name, seconds)
    daemon.write_config(f"Directory:\n  HomeDirectory: {daemon.home}\n"
                        "LogRotation:\n  Generations: 2\n")
    daemon.plan("echo edge running; touch ready; exec sleep 60")
    daemon.start(periods={"rotation": 200})
    daemon.wait_for_file("ready")
    daemon.wait_until(lambda: not (daemon.logs / "old.log").exists(), what="old.log rotated")
    time.sleep(0.5)  # a few more passes: they must leave everything as it is now
    assert daemon.stop() == 0

    assert sorted(os.listdir(daemon.logs)) == [
        "daemon.log", "edge.log", "fresh.log", "notes.LOG", "old.log.1"]
    assert (daemon.logs / "old.log.1").read_text() == "old.log"
    assert (daemon.logs / "edge.log").read_text() == "edge running\n"
    assert daemon.records()[-1] == main("mossyconduit-edge-daemon stopped")
    assert daemon.stderr() == ""


def test_missing_log_directory_is_reported_on_stderr_every_pass(daemon):
    daemon.plan("touch ready; exec sleep 60")
    daemon.start(periods={"rotation": 100})
    daemon.wait_for_file("ready")
    for entry in daemon.logs.iterdir():
        entry.unlink()
    daemon.logs.rmdir()
    expected = f"Log rotation error: cannot list {daemon.logs}: No such file or directory\n"
    daemon.wait_until(lambda: daemon.stderr().count(expected) >= 2, what="two failed passes")
    assert daemon.stop() == 0
    assert set(daemon.stderr().splitlines(keepends=True)) == {expected}


def test_shipped_daily_wait_rotates_nothing_at_start(daemon):
    daemon.logs.mkdir()
    (daemon.logs / "old.log").write_text("old")
    age(daemon.logs / "old.log", 30 * DAY)
    daemon.plan("touch ready; exec sleep 60")
    daemon.start(periods={})  # rotation keeps its 24-hour wait
    daemon.wait_for_file("ready")
    time.sleep(0.3)
    assert daemon.stop() == 0
    assert (daemon.logs / "old.log").read_text() == "old"
    assert not (daemon.logs / "old.log.1").exists()
