"""Supervision of the edge by the real daemon: restarts, stopping, output, exit statuses."""
import datetime
import signal
import time

import pytest

from daemon_harness import main, process_gone, signal_record, supervisor

EDGE = "mossyconduit-edge"


def spawned(pid):
    return supervisor(f"Spawned {EDGE} (PID: Some({pid}))")


def start_records(daemon, first_pid):
    return [
        main(f"mossyconduit-edge-daemon starting (config: {daemon.config})"),
        spawned(first_pid),
        supervisor(f"{EDGE} started"),
        supervisor("All services started successfully"),
    ]


def restart_delays(records):
    prefix = f"Restarting {EDGE} in "
    return [int(r.split(prefix)[1][:-4]) for r in records if prefix in r]


def test_restart_delays_double_up_to_sixteen_and_stay(daemon):
    unit_ms = 50
    daemon.plan("exit 3")
    daemon.start(periods={"restart_unit": unit_ms})
    daemon.wait_for_record(f"Restarting {EDGE} in 16s...", count=2)
    daemon.wait_until(lambda: daemon.starts() >= 7, what="seventh start")
    assert daemon.stop() == 0

    records = daemon.records()
    pids = daemon.edge_pids()
    assert records[:4] == start_records(daemon, pids[0])
    # Each start ends with the edge's status, the announced delay and the next start.
    expected = []
    for i, seconds in enumerate([1, 2, 4, 8, 16, 16]):
        expected += [
            supervisor(f"{EDGE} exited with status: exit status: 3", "WARN"),
            supervisor(f"Restarting {EDGE} in {seconds}s..."),
            spawned(pids[i + 1]),
        ]
    assert records[4:4 + len(expected)] == expected
    assert records[-1] == main("mossyconduit-edge-daemon stopped")

    # The delay between an announcement and the start that follows it is really waited.
    announced = daemon.times("Restarting")
    started = daemon.times("Spawned")[1:]
    for seconds, (said, went) in zip([1, 2, 4, 8, 16, 16], zip(announced, started)):
        assert went - said >= datetime.timedelta(milliseconds=seconds * unit_ms)


def test_restart_count_resets_after_a_stable_run(daemon):
    # The third start runs longer than the stability period: the count starts over at 1 s.
    daemon.plan("exit 1", "exit 1", "sleep 1.5; exit 2", "exit 3", "touch ready; exec sleep 60")
    daemon.start(periods={"stability": 600})
    daemon.wait_for_file("ready")
    assert daemon.stop() == 0
    records = daemon.records()
    assert restart_delays(records) == [1, 2, 1, 2]
    statuses = [r.rsplit(": ", 1)[1] for r in records if "exited with status" in r]
    assert statuses == ["1", "1", "2", "3"]
    assert daemon.starts() == 5


def test_sigterm_during_restart_delay_abandons_the_restart(daemon):
    daemon.plan("exit 0")
    daemon.start(periods={"restart_unit": 60000})
    daemon.wait_for_record(f"Restarting {EDGE} in 1s...")
    began = time.monotonic()
    assert daemon.stop() == 0
    assert time.monotonic() - began < 30  # it did not sit out the minute-long delay
    assert daemon.records() == start_records(daemon, daemon.edge_pids()[0]) + [
        supervisor(f"{EDGE} exited with status: exit status: 0", "WARN"),
        supervisor(f"Restarting {EDGE} in 1s..."),
        signal_record("Received SIGTERM"),
        main("Shutdown signal received"),
        supervisor("Initiating graceful shutdown..."),
        supervisor("All services stopped"),
        main("mossyconduit-edge-daemon stopped"),
    ]
    assert daemon.starts() == 1


@pytest.mark.parametrize(
    "sig, received, edge_line, ending",
    [
        # A second SIGTERM while the edge is being stopped changes nothing.
        ("twice", "Received SIGTERM", "trap '' TERM; touch ready; exec sleep 60",
         [supervisor(f"{EDGE} did not exit in time, sending SIGKILL", "WARN")]),
        (signal.SIGTERM, "Received SIGTERM", "touch ready; exec sleep 60",
         [supervisor(f"{EDGE} exited: signal: 15 (SIGTERM)")]),
        (signal.SIGINT, "Received SIGINT", "touch ready; exec sleep 60",
         [supervisor(f"{EDGE} exited: signal: 15 (SIGTERM)")]),
        (signal.SIGTERM, "Received SIGTERM", "trap '' TERM; touch ready; exec sleep 60",
         [supervisor(f"{EDGE} did not exit in time, sending SIGKILL", "WARN")]),
        (signal.SIGTERM, "Received SIGTERM", "trap 'exit 7' TERM; touch ready; sleep 60 & wait",
         [supervisor(f"{EDGE} exited: exit status: 7")]),
    ],
    ids=["second-sigterm-while-stopping", "sigterm", "sigint", "ignores-sigterm", "exits-on-its-own-terms"],
)
def test_shutdown_stops_the_edge(daemon, sig, received, edge_line, ending):
    daemon.plan(edge_line)
    daemon.start(periods={"stop_timeout": 800})
    daemon.wait_for_file("ready")
    pid = daemon.edge_pids()[0]
    if sig == "twice":
        daemon.proc.send_signal(signal.SIGTERM)
        daemon.wait_for_record(f"Sending SIGTERM to {EDGE} (PID: Some({pid}))")
        sig = signal.SIGTERM
    assert daemon.stop(sig) == 0
    assert daemon.records() == start_records(daemon, pid) + [
        signal_record(received),
        main("Shutdown signal received"),
        supervisor("Initiating graceful shutdown..."),
        supervisor(f"Sending SIGTERM to {EDGE} (PID: Some({pid}))"),
    ] + ending + [
        supervisor("All services stopped"),
        main("mossyconduit-edge-daemon stopped"),
    ]
    assert process_gone(pid)
    if "SIGKILL" in ending[0]:
        sent = daemon.times("Sending SIGTERM")[0]
        killed = daemon.times("sending SIGKILL")[0]
        assert killed - sent >= datetime.timedelta(milliseconds=800)


def test_edge_runs_from_daemon_dir_in_home_with_output_appended(daemon):
    (daemon.logs).mkdir()
    (daemon.logs / "edge.log").write_text("earlier\n")
    # An edge below HomeDirectory must not be the one started: the daemon's own directory wins.
    (daemon.home / "bin").mkdir()
    (daemon.home / "bin" / EDGE).write_text("#!/bin/sh\ntouch wrong-edge\n")
    (daemon.home / "bin" / EDGE).chmod(0o755)
    daemon.plan('echo "out 1"; echo "err 1" >&2; pwd > cwd; printf %s "$MCD_PROBE" > env; exit 0',
                'echo "out 2"; echo "err 2" >&2; touch ready; exec sleep 60')
    daemon.start(env={"MCD_PROBE": "inherited"})
    daemon.wait_for_file("ready")
    assert daemon.stop() == 0
    assert (daemon.logs / "edge.log").read_text() == "earlier\nout 1\nerr 1\nout 2\nerr 2\n"
    assert (daemon.home / "cwd").read_text().strip() == str(daemon.home)
    assert (daemon.home / "env").read_text() == "inherited"
    assert not (daemon.home / "wrong-edge").exists()


def test_missing_edge_program_stops_the_daemon_with_status_1(daemon):
    daemon.edge.unlink()
    status, stderr = daemon.run(["--config", str(daemon.config)])
    assert status == 1
    assert stderr == ""
    text = f"{EDGE} binary not found: {daemon.edge}"
    assert daemon.records() == [
        main(f"mossyconduit-edge-daemon starting (config: {daemon.config})"),
        supervisor(text, "ERROR"),
        main(f"Supervisor error: {text}", "ERROR"),
        supervisor("Initiating graceful shutdown..."),
        supervisor("All services stopped"),
    ]


def test_failed_restart_stops_the_daemon_with_status_1(daemon):
    daemon.plan('rm -f "$0"; exit 0')
    daemon.start()
    assert daemon.proc.wait(timeout=20) == 1
    assert daemon.records() == start_records(daemon, daemon.edge_pids()[0]) + [
        supervisor(f"{EDGE} exited with status: exit status: 0", "WARN"),
        supervisor(f"Restarting {EDGE} in 1s..."),
        main(f"Supervisor error: Failed to spawn {EDGE}: No such file or directory "
             f"(binary: {daemon.edge})", "ERROR"),
        supervisor("Initiating graceful shutdown..."),
        supervisor("All services stopped"),
    ]


def test_a_symbolic_link_at_the_edge_log_is_refused_not_followed(daemon):
    daemon.logs.mkdir()
    target = daemon.root / "shadow"
    target.write_text("precious\n")
    (daemon.logs / "edge.log").symlink_to(target)
    daemon.plan("echo written; touch ready; exec sleep 60")
    status, _ = daemon.run(["--config", str(daemon.config)])
    assert status == 1
    assert daemon.starts() == 0
    assert target.read_text() == "precious\n"
    text = f"{daemon.logs / 'edge.log'} is a symbolic link, which is not followed"
    assert main(f"Supervisor error: {text}", "ERROR") in daemon.records()


def test_edge_does_not_outlive_a_killed_daemon(daemon):
    daemon.plan("trap '' TERM; touch ready; exec sleep 60")
    daemon.start()
    daemon.wait_for_file("ready")
    pid = daemon.edge_pids()[0]
    assert not process_gone(pid)
    assert daemon.stop(signal.SIGKILL) == -signal.SIGKILL
    deadline = time.monotonic() + 10
    while not process_gone(pid) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert process_gone(pid)
