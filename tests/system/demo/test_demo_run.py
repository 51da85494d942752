"""scripts/demo, run the way a new operator runs it (without a terminal): it registers an edge
(pinning the Authorization Manager's certificate), relays data both ways between two reference ends, shows the status and the logs, and leaves
nothing running and nothing changed on the host."""
import os
import pathlib
import re
import signal
import subprocess
import time

import pytest

from demo_helpers import host_view, processes_in_namespace, processes_mentioning

FIXED_PATHS = ("/opt/mossyconduit-edge", "/run/mossyconduit-edge", "/etc/machine-id")


def demo_env(build_dir) -> dict:
    env = dict(os.environ)
    env.update(MC_SKIP_SETUP="1", MC_BUILD_DIR=str(build_dir))
    env.pop("MC_DEMO_KEEP", None)
    return env


def traces(output: str) -> tuple[str, str]:
    """The demo's mount namespace and work directory, as it announced them."""
    m = re.search(r"namespace (mnt:\[\d+\]), demo files in (\S+)", output)
    assert m, output
    return m.group(1), m.group(2)


def assert_nothing_left(ns: str, work: str) -> None:
    deadline = time.monotonic() + 10
    while processes_in_namespace(ns) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert processes_in_namespace(ns) == []
    assert processes_mentioning(work) == []
    assert not pathlib.Path(work).exists()


def test_demo_relays_both_ways_shows_status_and_cleans_up(require_root, build_dir, source_dir):
    before = host_view(FIXED_PATHS)
    r = subprocess.run([str(source_dir / "scripts" / "demo")], env=demo_env(build_dir),
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=900)
    out = r.stdout + r.stderr
    assert r.returncode == 0, out

    # The bytes each end received equal what the other sent, and the edge counted the same.
    m = re.search(r"ok: relayed (\d+) bytes initiator -> responder and (\d+) bytes "
                  r"responder -> initiator, intact", out)
    assert m, out
    forward, back = int(m.group(1)), int(m.group(2))
    assert forward > 1_000_000 and back > 500_000
    assert (f"initiator-to-responder: {forward} bytes, responder-to-initiator: {back} bytes"
            in out), "the session log's end record disagrees with what the ends received"

    # Registration, status while the channel was open and after the stop.
    assert "=== Untrusted Server Certificate ===" in out
    assert re.search(r"ok: registered as edge [0-9a-f-]{36}; server certificate pinned", out), out
    assert "Service started successfully" in out and "Service stopped successfully" in out
    open_status = out[out.index("[12/18]"):out.index("[13/18]")]
    for line in ("Daemon status: running", "Active sessions: 1", "Connected ends: 2"):
        assert f"\n      {line}\n" in open_status, open_status
    # The stand-in systemctl's status: a thread count on the Tasks line, the processes below.
    assert re.search(r"\n +Tasks: \d+\n +CGroup: \S+\n +├─\d+ \S*mossyconduit-edge-daemon "
                     r"[^\n]*\n +└─\d+ \S*/mossyconduit-edge\n", open_status), open_status
    # Readiness once started: /readyz answered 200, and status --json agreed.
    health = out[out.index("[10/18]"):out.index("[11/18]")]
    assert '"ready":true' in health and "(HTTP 200)" in health, health
    assert '"running": true' in health and '"ready": true' in health, health
    # A reload with a changed setting: checked, taken, and the ends resumed with their tickets.
    reload = out[out.index("[15/18]"):out.index("[17/18]")]
    assert "no problems" in reload and "restarted with the new configuration" in reload, reload
    assert reload.count("connected: session resumed with the ticket") == 2, reload
    final = out[out.index("[18/18]"):]
    assert "Daemon status: stopped" in final
    # The edge log was shown: the channel's handling and the status socket.
    logs = out[out.index("[17/18]"):out.index("[18/18]")]
    assert "[CHANNEL SESSION] [INFO]" in logs and "daemon.log" in logs

    assert "Nothing left running." in out
    ns, work = traces(out)
    assert_nothing_left(ns, work)
    assert host_view(FIXED_PATHS) == before


def test_interrupted_demo_stops_everything_it_started(require_root, build_dir, source_dir):
    """An operator's Ctrl-C (here SIGTERM) in the middle of a channel stops the service, the ends
    and the stand-in, and removes the demo's files."""
    before = host_view(FIXED_PATHS)
    proc = subprocess.Popen([str(source_dir / "scripts" / "demo")], env=demo_env(build_dir),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    lines = []
    try:
        for line in proc.stdout:
            lines.append(line)
            if "ok: channel open" in line:
                break
        assert "ok: channel open" in "".join(lines), "".join(lines)
        ns, work = traces("".join(lines))
        assert processes_in_namespace(ns), "nothing ran in the demo's namespace"
        proc.send_signal(signal.SIGTERM)
        rest, _ = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    out = "".join(lines) + rest
    assert proc.returncode != 0, out
    assert "Demo finished" not in out
    assert_nothing_left(ns, work)
    assert host_view(FIXED_PATHS) == before
