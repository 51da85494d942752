"""Health and readiness of a real edge: /healthz and /readyz on the metrics listener, the health
socket as `mossyconduit-edge-utility status --json` reads it, and the reasons an edge gives for
not being ready: not registered yet, authorizations the Authorization Manager stopped answering,
a certificate within the margin."""
import json
import re
import subprocess
import urllib.error

import pytest

from monitoring_harness import free_tcp_port, http_get, parse_exposition
from services.services_harness import Edge, _MOUNT_SCRIPT, wait_until

pytestmark = pytest.mark.timeout(180)
P = "mossyconduit_edge_"


def get(port: int, path: str) -> tuple[int, dict]:
    """Status and JSON body; a 503 is an answer, not an error."""
    try:
        status, _, body = http_get(f"http://127.0.0.1:{port}{path}")
    except urllib.error.HTTPError as e:
        status, body = e.code, e.read().decode()
    return status, json.loads(body)


def metrics(port: int) -> dict[str, float]:
    return parse_exposition(http_get(f"http://127.0.0.1:{port}/metrics")[2])


def utility_status_json(edge: Edge, build_dir) -> tuple[int, dict]:
    """`status --json` in the edge's view of /run; no systemd here, so the daemon is unknown."""
    utility = (build_dir / "utility" / "mossyconduit-edge-utility").resolve()
    r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", _MOUNT_SCRIPT,
                        "sandbox", str(edge.opt), str(edge.run_dir), str(edge.machine_id),
                        str(edge.workdir), str(utility), "status", "--json"],
                       capture_output=True, text=True, timeout=60)
    return r.returncode, json.loads(r.stdout)


def start_with_listener(edge: Edge, extra: str = "") -> int:
    port = free_tcp_port()
    edge.write_levels(f"Metrics:\n  Listen: 127.0.0.1:{port}\n{extra}")
    edge.start()
    edge.wait_for(rf"Metrics listening on http://127\.0\.0\.1:{port}/metrics")
    return port


def wait_ready_state(port: int, ready: bool, timeout: float = 60) -> dict:
    """Polls /readyz until it says `ready`; its answer then, whose status must agree."""
    answers = []

    def says_it():
        answers.append(get(port, "/readyz"))
        return answers[-1][1]["ready"] == ready

    assert wait_until(says_it, timeout, 0.2), answers[-1]
    status, body = answers[-1]
    assert status == (200 if ready else 503), (status, body)
    return body


def test_an_edge_is_not_ready_until_registered_and_then_ready(tmp_path, build_dir, am):
    binary = (build_dir / "edge" / "mossyconduit-edge").resolve()
    edge = Edge(tmp_path / "edge", binary, am)
    try:
        port = start_with_listener(edge)
        status, body = get(port, "/readyz")
        assert status == 503
        assert "not registered: waiting for a registration record" in body["reasons"]
        assert body["checks"]["registered"] is False
        assert get(port, "/healthz") == (200, {"healthy": True, "reasons": []})

        edge.register()  # the waiting service run finds the record on its next look
        edge.wait_ready()
        body = wait_ready_state(port, True)
        assert body == {"ready": True, "reasons": [], "checks": {
            "registered": True, "listening": True, "authorizations_fresh": True,
            "certificate_valid": True, "backlog_below_bound": True}}
        assert get(port, "/healthz")[0] == 200

        samples = metrics(port)
        assert samples[f"{P}authorizations_loaded"] == 2  # the fixture's two channels
        assert samples[f"{P}authorizations_from_cache"] == 0
        assert samples[f"{P}certificate_expiry_timestamp_seconds"] > \
            samples[f"{P}authorizations_last_refresh_timestamp_seconds"] + 300 * 86400

        code, doc = utility_status_json(edge, build_dir)
        assert code == 0, doc
        assert doc["edge"]["running"] and doc["edge"]["ready"], doc
        assert doc["edge"]["connected_ends"] == 0
    finally:
        edge.stop()
    # Stopped: not running, exit status 1.
    code, doc = utility_status_json(edge, build_dir)
    assert code == 1
    assert doc["edge"]["running"] is False and doc["edge"]["ready"] is False
    assert doc["edge"]["error"]


def test_authorizations_the_manager_stops_answering_make_the_edge_not_ready(edge, am, build_dir):
    port = start_with_listener(edge)  # refresh every 6 s (test time divisor 10)
    edge.wait_ready()
    wait_ready_state(port, True)

    am.script("channel_authorizations", status=500, body={"error": "down"}, times=None)
    body = wait_ready_state(port, False)
    assert body["checks"]["authorizations_fresh"] is False
    [reason] = body["reasons"]
    assert reason.startswith("channel authorizations last fetched ")
    assert reason.endswith(" s ago (limit 12 s: two refresh periods)")
    samples = metrics(port)
    assert samples[f"{P}authorizations_from_cache"] == 1
    assert samples[f"{P}authorizations_loaded"] == 2  # it goes on with what it had
    code, doc = utility_status_json(edge, build_dir)
    assert code == 1 and doc["edge"]["running"], doc
    assert doc["edge"]["reasons"][0].startswith("channel authorizations last fetched"), doc

    am.clear_scripts()
    wait_ready_state(port, True)
    assert metrics(port)[f"{P}authorizations_from_cache"] == 0


def test_a_certificate_within_the_margin_makes_the_edge_not_ready(tmp_path, build_dir, am):
    # Five days left, and no renewal from the stand-in: the margin (7 days) is reached.
    am.set(edge_cert_days=5, renewal="none")
    binary = (build_dir / "edge" / "mossyconduit-edge").resolve()
    edge = Edge(tmp_path / "edge", binary, am)
    edge.register()
    try:
        port = start_with_listener(edge)
        edge.wait_ready()
        body = wait_ready_state(port, False)
        # Five days from its issue, less the seconds since: 4 whole days, or 5 within the
        # second the certificate was issued in (its times are whole seconds).
        [reason] = body["reasons"]
        assert re.fullmatch(r"the edge's certificate expires in [45] days \(margin 7 days\)",
                            reason), reason
        edge.stop()
        # A smaller margin lets the same edge be ready.
        port = start_with_listener(edge, "Health:\n  CertificateMarginDays: 3\n")
        edge.wait_ready()
        wait_ready_state(port, True)
    finally:
        edge.stop()
