"""The daemon's command line, configuration errors, its own log and its exit statuses."""
import re
import subprocess

import pytest

from daemon_harness import DAEMON, USAGE, main, signal_record, supervisor


@pytest.mark.parametrize("args", [[], ["--config"], ["-c", "x.yaml"], ["--config=x.yaml"]],
                         ids=["none", "config-last", "short-option", "equals-form"])
def test_usage_errors_exit_1_without_creating_files(daemon, args):
    before = sorted(p.name for p in daemon.root.iterdir())
    status, stderr = daemon.run(args)
    assert (status, stderr) == (1, USAGE)
    after = sorted(p.name for p in daemon.root.iterdir() if p.name != "daemon.stderr")
    assert after == before
    assert not daemon.logs.exists()


@pytest.mark.parametrize(
    "yaml_text, message",
    [
        ("Directory:\n  Home: /x\n",
         "missing key `HomeDirectory` in `Directory` at line 2 column 3"),
        ("Directory:\n  HomeDirectory: {home}\nLogRotation:\n  Generations: -1\n",
         "invalid value for `LogRotation.Generations`: -1 is negative, expected an unsigned "
         "64-bit integer at line 4 column 16"),
        ("Directory:\n  HomeDirectory: {home}\nLogRotation:\n  Generations: two\n",
         "invalid type for `LogRotation.Generations`: expected an unsigned 64-bit integer, found "
         "the value \"two\" at line 4 column 16"),
        ("Directory:\n  HomeDirectory: {home}\nDirectory:\n  HomeDirectory: /y\n",
         "duplicate key `Directory` at line 3 column 1"),
    ],
    ids=["no-home", "negative-generations", "word-generations", "duplicate-key"],
)
def test_configuration_errors_exit_1_before_anything_starts(daemon, yaml_text, message):
    daemon.write_config(yaml_text.format(home=daemon.home))
    status, stderr = daemon.run(["--config", str(daemon.config)])
    assert (status, stderr) == (1, f"Failed to load config: {message}\n")
    assert not daemon.logs.exists()
    assert daemon.starts() == 0


@pytest.mark.parametrize("args", [["--version"], ["--config", "missing.yaml", "--version"]],
                         ids=["alone", "beside-config"])
def test_version_prints_one_line_and_reads_nothing(daemon, args):
    daemon.plan("touch ready; exec sleep 60")
    result = subprocess.run([str(daemon.bin / DAEMON), *args], cwd=daemon.root, timeout=20,
                            capture_output=True, text=True)
    assert (result.returncode, result.stderr) == (0, "")
    assert re.fullmatch(r"mossyconduit-edge-daemon version \d+\.\d+\.\d+\n", result.stdout)
    assert not daemon.logs.exists()
    assert daemon.starts() == 0


def test_config_path_after_config_is_taken_literally(daemon):
    status, stderr = daemon.run(["--config", "--config"])
    assert (status, stderr) == (
        1, "Failed to load config: cannot read --config: No such file or directory\n")


def test_last_config_pair_wins_and_is_logged_as_written(daemon):
    (daemon.root / "a.yaml").write_text("not: [valid\n")
    (daemon.root / "b.yaml").write_text(
        f"DebugLogging:\n  PacketHandler: 1\nDirectory:\n  HomeDirectory: {daemon.home}\n")
    daemon.plan("touch ready; exec sleep 60")
    daemon.start(args=["extra", "--config", "a.yaml", "other", "--config", "b.yaml"])
    daemon.wait_for_file("ready")
    assert daemon.stop() == 0
    assert daemon.records()[0] == main("mossyconduit-edge-daemon starting (config: b.yaml)")


def test_daemon_log_that_cannot_be_opened_exits_1(daemon):
    (daemon.logs / "daemon.log").mkdir(parents=True)
    daemon.plan("touch ready; exec sleep 60")
    status, stderr = daemon.run(["--config", str(daemon.config)])
    assert (status, stderr) == (1, "Failed to open daemon log file: Is a directory\n")
    assert daemon.starts() == 0


def test_a_symbolic_link_at_the_daemon_log_is_refused_not_followed(daemon):
    daemon.logs.mkdir()
    target = daemon.root / "shadow"
    target.write_text("precious\n")
    (daemon.logs / "daemon.log").symlink_to(target)
    daemon.plan("touch ready; exec sleep 60")
    status, stderr = daemon.run(["--config", str(daemon.config)])
    assert (status, stderr) == (
        1, f"Failed to open daemon log file: {daemon.logs / 'daemon.log'} is a symbolic link, "
           "which is not followed\n")
    assert target.read_text() == "precious\n"
    assert daemon.starts() == 0


def test_daemon_log_is_appended_never_truncated(daemon):
    daemon.logs.mkdir()
    (daemon.logs / "daemon.log").write_text("2020-01-01T00:00:00.000000Z  INFO mossyconduit_edge_daemon_linux: earlier\n")
    daemon.plan("touch ready; exec sleep 60")
    daemon.start()
    daemon.wait_for_file("ready")
    assert daemon.stop() == 0
    records = daemon.records()
    assert records[0] == main("earlier")
    assert records[1] == main(f"mossyconduit-edge-daemon starting (config: {daemon.config})")


ALL_AT_INFO = object()


@pytest.mark.parametrize(
    "directives, expected",
    [
        ("warn", [supervisor("mossyconduit-edge exited with status: exit status: 3", "WARN")]),
        ("mossyconduit_edge_daemon_linux::supervisor=off",
         [main("mossyconduit-edge-daemon starting (config: {config})"),
          signal_record("Received SIGTERM"),
          main("Shutdown signal received"),
          main("mossyconduit-edge-daemon stopped")]),
        ("lo-ud", ALL_AT_INFO),
    ],
    ids=["warn", "supervisor-off", "unparsable-keeps-info"],
)
def test_log_filter_comes_from_the_environment(daemon, directives, expected):
    daemon.plan("exit 3", "touch ready; exec sleep 60")
    daemon.start(env={"MOSSYCONDUIT_EDGE_DAEMON_LOG": directives})
    daemon.wait_for_file("ready")
    assert daemon.stop() == 0
    records = daemon.records()
    if expected is ALL_AT_INFO:
        first, second = daemon.edge_pids()
        edge = "mossyconduit-edge"
        assert records == [
            main(f"mossyconduit-edge-daemon starting (config: {daemon.config})"),
            supervisor(f"Spawned {edge} (PID: Some({first}))"),
            supervisor(f"{edge} started"),
            supervisor("All services started successfully"),
            supervisor(f"{edge} exited with status: exit status: 3", "WARN"),
            supervisor(f"Restarting {edge} in 1s..."),
            supervisor(f"Spawned {edge} (PID: Some({second}))"),
            signal_record("Received SIGTERM"),
            main("Shutdown signal received"),
            supervisor("Initiating graceful shutdown..."),
            supervisor(f"Sending SIGTERM to {edge} (PID: Some({second}))"),
            supervisor(f"{edge} exited: signal: 15 (SIGTERM)"),
            supervisor("All services stopped"),
            main("mossyconduit-edge-daemon stopped"),
        ]
    else:
        assert records == [r.format(config=daemon.config) for r in expected]
