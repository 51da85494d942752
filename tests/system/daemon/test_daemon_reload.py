"""SIGHUP to the real daemon: the configuration is checked, and only a good one restarts the edge
(a stand-in here; the real edge's reload is in tests/system/services). Stray signals end nothing."""
import os
import signal

import pytest

from daemon_harness import process_gone, signal_record, supervisor

EDGE = "mossyconduit-edge"
REFUSED = supervisor("Reload refused: the running edge is left alone", "ERROR")


def running(daemon):
    daemon.plan("touch ready; exec sleep 60")
    daemon.start()
    daemon.wait_for_file("ready")
    return daemon.edge_pids()[0]


def test_sighup_with_a_good_file_stops_the_edge_gracefully_and_starts_it_again(daemon):
    first = running(daemon)
    daemon.proc.send_signal(signal.SIGHUP)
    daemon.wait_for_record(f"{EDGE} restarted with the new configuration")
    daemon.wait_until(lambda: daemon.starts() == 2, what="the second start")
    assert daemon.proc.poll() is None
    assert process_gone(first)
    # The edge program checked the file the daemon runs with, in the edge's working directory.
    assert (daemon.home / "checks").read_text() == f"check-config --config {daemon.config}\n"
    records = daemon.records()
    reload = records[records.index(signal_record("Received SIGHUP")):]
    assert reload[:4] == [
        signal_record("Received SIGHUP"),
        supervisor(f"Reload: checking {daemon.config}"),
        supervisor(f"Configuration is good; restarting {EDGE} gracefully"),
        supervisor(f"Sending SIGTERM to {EDGE} (PID: Some({first}))"),
    ]
    # A reload is no failure: the edge comes back at once, not after a restart delay.
    assert not any("Restarting" in r for r in records)
    assert daemon.stop() == 0


@pytest.mark.parametrize("breakage,problems", [
    # The daemon's own reading refuses the file: the edge's check is not even asked.
    ("config", [supervisor("Configuration: malformed YAML: end of map flow not found at line 2 "
                           "column 1", "ERROR")]),
    # The edge's check finds problems: each line it printed before the settings is logged.
    ("check", [supervisor("Configuration: f:3:1: unknown section `Metric`; did you mean "
                          "`Metrics`?", "ERROR"),
               supervisor("Configuration: f: 1 problem(s)", "ERROR")]),
])
def test_a_file_that_fails_the_check_leaves_the_running_edge_alone(daemon, breakage, problems):
    first = running(daemon)
    good_config = daemon.config.read_text()
    if breakage == "config":
        daemon.write_config("Directory: {\n")
    else:
        (daemon.home / "check").write_text(
            "echo 'f:3:1: unknown section `Metric`; did you mean `Metrics`?'\n"
            "echo 'f: 1 problem(s)'\necho 'Effective settings:'\necho '  Metric.Listen: x'\n"
            "exit 1\n")
    daemon.proc.send_signal(signal.SIGHUP)
    daemon.wait_for_record("Reload refused: the running edge is left alone")
    records = daemon.records()
    assert records[records.index(REFUSED) - len(problems):records.index(REFUSED)] == problems
    assert not any("Metric.Listen" in r for r in records)
    assert daemon.edge_pids() == [first] and not process_gone(first)
    assert (daemon.home / "checks").exists() == (breakage == "check")

    # Put right, the next SIGHUP reloads.
    daemon.write_config(good_config)
    (daemon.home / "check").unlink(missing_ok=True)
    daemon.proc.send_signal(signal.SIGHUP)
    daemon.wait_for_record(f"{EDGE} restarted with the new configuration")
    daemon.wait_until(lambda: daemon.starts() == 2, what="the second start")
    assert daemon.stop() == 0


def test_stray_signals_leave_the_daemon_and_its_edge_running(daemon):
    first = running(daemon)
    for sig in (signal.SIGPIPE, signal.SIGUSR1, signal.SIGUSR2):
        os.kill(daemon.proc.pid, sig)
    # A SIGHUP afterwards is handled in order: the others were not left pending to end it later.
    daemon.proc.send_signal(signal.SIGHUP)
    daemon.wait_for_record(f"{EDGE} restarted with the new configuration")
    assert daemon.proc.poll() is None and process_gone(first)
    assert daemon.stop() == 0
