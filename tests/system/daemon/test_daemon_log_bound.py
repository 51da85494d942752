"""The size bound on the live logs while the edge writes: the daemon copies the edge's output
into edge.log and shifts the generations when the bound is reached, so the log directory stays
under Generations x MaxFileMiB and the space is really given back."""
import os
import threading
import time

from daemon_harness import supervisor

MIB = 1024 * 1024
LINE = "x" * 99  # with its line feed, 100 bytes


def directory_bytes(path):
    """Bytes the directory's files hold on disk; files that vanish while counted are skipped."""
    total = 0
    for entry in os.scandir(path):
        try:
            total += entry.stat().st_blocks * 512
        except FileNotFoundError:
            pass
    return total


def deleted_files_held(pid):
    """Descriptors of the process that still hold a deleted file: space not yet given back."""
    held = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:
            continue
        if target.endswith(" (deleted)"):
            held.append(target)
    return held


def test_a_fast_writing_edge_keeps_the_log_directory_under_its_bound(daemon):
    daemon.write_config(f"Directory:\n  HomeDirectory: {daemon.home}\n"
                        "LogRotation:\n  Generations: 3\n  MaxFileMiB: 1\n")
    # 40 MB of whole lines as fast as the pipe takes them (stdout and stderr both), then a last
    # line that must arrive.
    daemon.plan(f"yes {LINE} | head -n 200000; yes {LINE} | head -n 200000 >&2; "
                "echo last line; touch ready; exec sleep 60")
    peak = [0]
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            if daemon.logs.exists():
                peak[0] = max(peak[0], directory_bytes(daemon.logs))
            time.sleep(0.005)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        daemon.start()
        daemon.wait_for_file("ready", timeout=120)
        daemon.wait_until(lambda: "last line\n" in (daemon.logs / "edge.log").read_text(),
                          what="the last line in edge.log")
        assert deleted_files_held(daemon.proc.pid) == []
        assert daemon.stop() == 0
    finally:
        stop.set()
        watcher.join()

    names = sorted(os.listdir(daemon.logs))
    assert names == ["daemon.log", "edge.log", "edge.log.1", "edge.log.2"]
    for name in names:
        assert (daemon.logs / name).stat().st_size <= MIB, name
    # Three edge generations and a small daemon.log, with a block of slack per file.
    assert peak[0] <= 3 * MIB + 64 * 1024, peak[0]
    # Whole lines only, across the cut between generations as well.
    for name in ["edge.log.2", "edge.log.1", "edge.log"]:
        lines = (daemon.logs / name).read_text().splitlines()
        assert set(lines) <= {LINE, "last line"}, name
    assert (daemon.logs / "edge.log").read_text().endswith("last line\n")
    rotated = supervisor("edge.log reached its size bound and was rotated")
    assert daemon.records().count(rotated) >= 35


def test_the_edges_last_words_at_a_stop_reach_edge_log(daemon):
    # The stand-in answers SIGTERM with a line; the daemon ends only after copying it.
    daemon.plan("trap 'echo stopping cleanly; exit 0' TERM; touch ready; "
                "while :; do sleep 0.05; done")
    daemon.start()
    daemon.wait_for_file("ready")
    assert daemon.stop() == 0
    assert (daemon.logs / "edge.log").read_text() == "stopping cleanly\n"
