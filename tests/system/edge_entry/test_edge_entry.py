"""The edge program's entry point, driven as a real process: the version form, the registration
run's option checks, and the service run's wait for a registration record."""
import json
import os
import re
import time

import pytest

STAMP = r"\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] "
WAITING = "[BASE WEBTRANSPORT] [DEBUG] Edge is not registered yet — waiting for registration..."
EDGE_UUID = "7c0d7f6e-3b7a-4f0e-9a51-2d9c4e8b1a00"

# An endpoint on loopback where nothing listens, so that a run that passes its checks never
# reaches a real server.
ENDPOINT = "https://127.0.0.1:9"
COMPLETE = ["--edge-name", "edge-1", "--auth-manager-endpoint", ENDPOINT,
            "--edge-address", "127.0.0.1", "--edge-port", "5000"]

CHECKS = {
    "name": ("Edge name is not specified. Use --edge-name <name>", "Edge name is not specified."),
    "endpoint": ("Authorization Manager endpoint is not specified. Use --auth-manager-endpoint "
                 "<endpoint>", "Authorization Manager endpoint is not specified."),
    "address": ("Edge address is not specified. Use --edge-address <address>",
                "Edge address is not specified."),
    "port": ("Edge port is not specified or invalid. Use --edge-port <port>",
             "Edge port is not specified or invalid."),
}


def record_text(**fields):
    """A record in the edge's own file layout."""
    keys = ["edge_uuid", "edge_name", "auth_manager_endpoint", "edge_cert_pem",
            "edge_key_encrypted", "ca_cert_pem", "server_cert_pem", "edge_port", "listening_port"]
    body = ",\n".join(f"  {json.dumps(k)}: {json.dumps(fields.get(k))}" for k in keys)
    return "{\n" + body + "\n}"


@pytest.mark.parametrize("args", [["version"], ["version", "--edge-name", "x", "extra"]])
def test_version_prints_one_line(sandbox, args):
    # A FIFO as the record: the version form would hang here if it read the record.
    os.mkfifo(sandbox.record)
    result = sandbox.run(args, timeout=20)
    assert result.returncode == 0
    assert result.stdout == "mossyconduit-edge version 1.0.3\n"
    assert result.stderr == ""


@pytest.mark.parametrize("args", [["version", "--verbose"], ["version", "x", "--verbose"]])
def test_verbose_version_adds_commit_and_running_libraries(sandbox, args):
    result = sandbox.run(args, timeout=20)
    assert result.returncode == 0 and result.stderr == ""
    lines = result.stdout.splitlines()
    assert lines[0] == "mossyconduit-edge version 1.0.3"
    fields = dict(line.split(": ", 1) for line in lines[1:])
    assert list(fields) == ["commit", "ngtcp2", "nghttp3", "GnuTLS", "OpenSSL", "libcurl"]
    assert re.fullmatch(r"[0-9a-f]{7,40}|unknown", fields["commit"])
    for name in ["ngtcp2", "nghttp3", "GnuTLS", "libcurl"]:
        assert re.fullmatch(r"\d+\.\d+\.\d+\S*", fields[name]), (name, fields[name])
    assert re.match(r"OpenSSL \d+\.\d+\.\d+", fields["OpenSSL"])


@pytest.mark.parametrize("args, failed", [
    ([], "name"),
    (["--edge-name"], "name"),
    (["--edge-name", "n"], "endpoint"),
    (["--edge-name", "n", "--auth-manager-endpoint", ENDPOINT], "address"),
    (["--edge-name", "n", "--auth-manager-endpoint", ENDPOINT, "--edge-address", "a"], "port"),
    (COMPLETE[:-1], "port"),                         # --edge-port last: left unset
    (COMPLETE[:-1] + ["0"], "port"),
    (COMPLETE + ["--edge-name", ""], "name"),        # last occurrence wins, even when empty
    (["--edge-name", "--edge-port", "5000", "--edge-address", "a"],
     "endpoint"),                                    # the value is read as an option name too
], ids=["alone", "name-last", "no-endpoint", "no-address", "no-port", "port-last", "port-zero",
        "repeated-empty", "value-as-option"])
def test_registration_run_check_failure(sandbox, args, failed):
    result = sandbox.run(["init", *args])
    log_line, short = CHECKS[failed]
    assert result.returncode == 1
    assert re.fullmatch(STAMP + re.escape(f"[BASE WEBTRANSPORT] [ERROR] {log_line}") + "\n",
                        result.stdout), result.stdout
    assert result.stderr == f'Error: "{short}"\n'
    assert not sandbox.record.exists()


def test_registration_run_error_line_follows_threshold(sandbox):
    sandbox.write_levels("DebugLogging:\n  BaseWebTransport: 5\n")
    result = sandbox.run(["init", "--edge-name", "n"])
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr == 'Error: "Authorization Manager endpoint is not specified."\n'


@pytest.mark.parametrize("args", [
    COMPLETE,
    ["--unknown", "x", *COMPLETE[:-1], "abc"],                       # unparsable port: 4433
    ["--edge-port", "+80", "--edge-address", "h", "--auth-manager-endpoint", ENDPOINT,
     "--edge-name", "a", "--edge-name", "b", "stray"],
], ids=["complete", "port-fallback", "any-order"])
def test_registration_run_passes_checks(sandbox, args):
    result = sandbox.run(["init", *args], timeout=120)
    for log_line, short in CHECKS.values():
        assert log_line not in result.stdout
        assert short not in result.stderr
    # Nothing reached the (absent) Authorization Manager: a failed registration is no success,
    # and nothing was registered.
    assert result.returncode != 0
    assert not (sandbox.record.exists() and json.loads(sandbox.record.read_text())["edge_uuid"])


@pytest.mark.parametrize("first", ["Init", "--version", "-v"])
def test_other_first_arguments_select_the_service_run(sandbox, running_edges, first):
    sandbox.write_levels("DebugLogging:\n  BaseWebTransport: 1\n")
    edge = sandbox.start([first])
    running_edges.append(edge)
    assert edge.wait_for_line(lambda line: WAITING in line, timeout=20), edge.seen
    assert edge.proc.poll() is None


def test_service_run_waits_silently_with_default_levels(sandbox, running_edges):
    edge = sandbox.start()
    running_edges.append(edge)
    # Longer than one re-read interval: still waiting, and nothing shown at the default levels.
    assert edge.wait_for_line(lambda line: True, timeout=7) is None
    assert edge.proc.poll() is None
    assert edge.stop() == ""


def test_service_run_picks_up_registration(sandbox, running_edges):
    sandbox.write_levels("DebugLogging:\n  BaseWebTransport: 1\n")
    edge = sandbox.start()
    running_edges.append(edge)
    line = edge.wait_for_line(lambda line: WAITING in line, timeout=20)
    assert line and re.fullmatch(STAMP + re.escape(WAITING) + "\n", line), edge.seen

    # A record the edge cannot read is "not registered": it keeps waiting.
    sandbox.write_record(record_text(edge_uuid=EDGE_UUID, edge_port=70000))
    assert edge.wait_for_line(lambda line: WAITING in line, timeout=15), edge.seen
    assert edge.wait_for_line(lambda line: WAITING in line, timeout=15), edge.seen

    written = time.monotonic()
    sandbox.write_record(record_text(edge_uuid=EDGE_UUID, edge_name="edge-1",
                                     auth_manager_endpoint=ENDPOINT, edge_port=4433))
    found = edge.wait_for_line(lambda line: EDGE_UUID in line, timeout=15)
    assert found, edge.seen
    print(f"registration picked up {time.monotonic() - written:.1f} s after the record appeared")
    # No further waiting lines after the record was picked up (at most the one already queued).
    waiting_after = [line for line in edge.seen[edge.seen.index(found) + 1:] if WAITING in line]
    assert waiting_after == []
