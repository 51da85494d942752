"""The metrics listener scraped by a real Prometheus server: what Prometheus stored about relayed
bytes, channels opened and refused, and the connected ends equals what the test's ends did; the
exposition passes promtool's lint; a listener that cannot start leaves the relay serving."""
import asyncio
import json
import os
import pathlib
import re
import shutil
import subprocess

import pytest
from aioquic.asyncio.client import connect

import network_loops
from monitoring_harness import Prometheus, free_tcp_port, http_get, parse_exposition
from services.services_harness import (CHANNEL, END_A, END_B, Ends, close_request, close_response,
                                       establish, open_request, wait_until)
from webtransport.wt_aioquic_client import WtClient, client_configuration, wt_connect
from webtransport.wt_pki import CA, write_pair

pytestmark = pytest.mark.timeout(240)

END_C = "2a0f6e4c-3d5b-4c7a-8e9f-1b2c3d4e5f60"
UNKNOWN_CHANNEL = "7c3f2e4a-9d5b-4a6c-8e7f-3a4b5c6d7e8f"
P = "mossyconduit_edge_"
DASHBOARD = pathlib.Path(__file__).resolve().parents[3] / "packaging" / "grafana-dashboard.json"


def dashboard_queries() -> list[str]:
    """The shipped dashboard's PromQL, its variables given values that match everything."""
    board = json.loads(DASHBOARD.read_text())
    return [t["expr"].replace("$__rate_interval", "1m").replace("$job", ".*")
            .replace("$instance", ".*") for panel in board["panels"] for t in panel["targets"]]


def with_metrics(edge, listen: str):
    edge.write_levels(f"Metrics:\n  Listen: {listen}\n")


def session_log_ends(am):
    return [r for r in am.requests("ingest") if '"event":"end"' in r["body"]]


def test_prometheus_sees_what_the_ends_did(edge, am, tmp_path):
    port = free_tcp_port()
    with_metrics(edge, f"127.0.0.1:{port}")
    # The shipped periods: no reaper closes the channel while Prometheus catches up.
    edge.start(divisor=None)
    edge.wait_ready()
    edge.wait_for(rf"Metrics listening on http://127\.0\.0\.1:{port}/metrics")
    prometheus = Prometheus(tmp_path / "prometheus", f"127.0.0.1:{port}").wait_ready()
    up, down = os.urandom(300_000), os.urandom(200_000)

    async def settled(expression, expected):
        # In a thread: the ends' event loop keeps answering the edge meanwhile.
        await asyncio.to_thread(prometheus.wait_query, expression, expected)

    async def scenario():
        ends = Ends(edge)
        try:
            a = await ends.connect(END_A)
            # Refused: the responder is not connected yet; then an unknown channel, and an open
            # from an end that is not the channel's initiator.
            a.send_control(open_request(CHANNEL, "early"))
            edge.wait_for(r"Peer End not found")
            b = await ends.connect(END_B)
            c = await ends.connect(END_C)
            # An end whose certificate the edge's CAs did not issue fails its TLS handshake.
            stranger = write_pair(tmp_path, "stranger", CA("Stranger").issue(END_C, dns=[END_C]))
            config = client_configuration(edge.ends_dir / "ca.pem", *stranger)
            with pytest.raises((ConnectionError, asyncio.TimeoutError)):
                async with wt_connect("127.0.0.1", edge.port, config) as client:
                    await client.open_session(f"localhost:{edge.port}".encode())
            await settled(f"{P}handshakes_completed_total", {"": 3})
            await settled(f'{P}handshakes_failed_total{{reason="tls"}}', {"reason=tls": 1})
            a.send_control(open_request(UNKNOWN_CHANNEL, "unknown"))
            c.send_control(open_request(CHANNEL, "from-c"))
            edge.wait_for(r"Channel UUID not found", count=2)

            rid, a_sid, b_sid = await establish(a, b)
            await settled(f"{P}active_sessions", {"": 1})
            a.client.send(a_sid, up, end=True)
            b.client.send(b_sid, down, end=True)
            got_up, got_down = await asyncio.gather(
                b.client.read_until(b_sid, lambda st: st.ended, timeout=120),
                a.client.read_until(a_sid, lambda st: st.ended, timeout=120))
            assert got_up == up and got_down == down

            await settled(f"{P}relayed_bytes_total", {
                "direction=initiator_to_responder": len(up),
                "direction=responder_to_initiator": len(down)})
            await settled(f"{P}channels_opened_total", {"": 1})
            await settled(f"{P}channels_refused_total", {
                "reason=invalid_request": 0, "reason=not_authorized": 2,
                "reason=peer_not_connected": 1, "reason=internal": 0,
                "reason=end_over_limit": 0})
            await settled(f"{P}connected_ends", {"": 3})

            b.send_control(close_request(CHANNEL, rid))
            assert await a.next_message() == close_request(CHANNEL, rid)
            a.send_control(close_response("inst-a"))
            assert await b.next_message() == close_response(rid)
            assert wait_until(lambda: len(session_log_ends(am)) == 1, 15)
            await settled(f"{P}active_sessions", {"": 0})
        finally:
            await ends.close_all()

    try:
        asyncio.run(scenario())
        prometheus.wait_query(f"{P}connected_ends", {"": 0})
        # The channel's start and end records reached the Authorization Manager.
        prometheus.wait_query(f'{P}session_log_records_total{{outcome="delivered"}}',
                              {"outcome=delivered": 2})
        # Requests to the Authorization Manager: the start-up's token and lists succeeded, and
        # every request is in the latency histogram too.
        succeeded = prometheus.query(f'{P}auth_manager_requests_total{{outcome="success"}} > 0')
        for endpoint in ("token", "edge_list", "channel_authorizations", "session_log"):
            assert f"endpoint={endpoint},outcome=success" in succeeded, succeeded
        assert prometheus.query(
            f"sum by (endpoint) ({P}auth_manager_requests_total)"
            f" != sum by (endpoint) ({P}auth_manager_request_duration_seconds_count)") == {}
        assert prometheus.query(f"{P}build_info")  # the version label is there
        # Every QUIC packet travelled in datagrams: at least one per 1,500 bytes relayed.
        assert prometheus.query(f"{P}udp_datagrams_received_total > 400")
        assert prometheus.query(f"{P}udp_datagrams_sent_total > 400")
        assert prometheus.query("process_resident_memory_bytes > 1000000")
        # Every query of the shipped dashboard is valid PromQL with an answer here.
        for expression in dashboard_queries():
            assert prometheus.query(expression), expression
    finally:
        prometheus.stop()


def test_exposition_passes_promtool_lint(edge):
    port = free_tcp_port()
    with_metrics(edge, f"127.0.0.1:{port}")
    edge.start()
    edge.wait_ready()
    edge.wait_for(r"Metrics listening on")
    status, headers, body = http_get(f"http://127.0.0.1:{port}/metrics")
    assert status == 200
    assert headers["Content-Type"].startswith("text/plain; version=0.0.4")
    samples = parse_exposition(body)
    assert samples[f"{P}connected_ends"] == 0
    assert samples[f'{P}relayed_bytes_total{{direction="initiator_to_responder"}}'] == 0
    # One busy-time series per network loop: unlabelled with one loop, by `loop` with more.
    busy_name = f"{P}network_loop_busy_seconds_total"
    busy = {k: v for k, v in samples.items() if k.split("{")[0] == busy_name}
    loops = network_loops.requested() or min(len(os.sched_getaffinity(0)), network_loops.MAX_LOOPS)
    if loops == 1:
        assert list(busy) == [busy_name]
    else:
        assert set(busy) == {f'{busy_name}{{loop="{i}"}}' for i in range(loops)}
    assert sum(busy.values()) > 0
    # The dashboard names only metrics the edge exports.
    families = set(re.findall(r"^# TYPE (\S+) ", body, re.M))
    for expression in dashboard_queries():
        for name in re.findall(r"\b((?:mossyconduit_edge|process)_\w+)", expression):
            assert re.sub(r"_(bucket|sum|count)$", "", name) in families, (name, expression)
    promtool = shutil.which("promtool")
    assert promtool, "promtool is missing (Debian package prometheus)"
    lint = subprocess.run([promtool, "check", "metrics"], input=body, capture_output=True,
                          text=True, timeout=30)
    assert lint.returncode == 0, lint.stdout + lint.stderr


@pytest.mark.parametrize("listen, logged", [
    ("nowhere", r"Configuration: Metrics\.Listen \"nowhere\": .*metrics are off"),
    ("TAKEN", r"Metrics listener not started, serving without metrics: cannot listen on "
              r"127\.0\.0\.1:\d+: Address already in use"),
], ids=["unparsable_address", "port_in_use"])
def test_a_listener_that_cannot_start_leaves_the_relay_serving(edge, listen, logged):
    import socket
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.bind(("127.0.0.1", 0))
    holder.listen(1)
    try:
        if listen == "TAKEN":
            listen = f"127.0.0.1:{holder.getsockname()[1]}"
        with_metrics(edge, listen)
        edge.start()
        edge.wait_ready()
        edge.wait_for(logged)

        async def an_end_connects():
            ends = Ends(edge)
            try:
                await ends.connect(END_A)
                assert wait_until(lambda: edge.status()["connected_ends"] == 1, 15)
            finally:
                await ends.close_all()

        asyncio.run(an_end_connects())
        assert edge.proc.poll() is None
    finally:
        holder.close()


def test_admission_counters_in_the_exposition(edge, roomy_client_hello):
    """An operator sees the admission at work: Retry asked of every new end (threshold 0), a
    refusal at MaxEnds, and an end that came back with its session ticket."""
    port = free_tcp_port()
    edge.write_levels(f"Metrics:\n  Listen: 127.0.0.1:{port}\n"
                      "ConnectionLimits:\n  MaxEnds: 1\n  RetryAboveNewPerSecond: 0\n")
    edge.start()
    edge.wait_ready()
    edge.wait_for(r"Metrics listening on")

    def config(uuid):
        return client_configuration(edge.ends_dir / "ca.pem", *edge.end_files(uuid))

    async def session(uuid, ticket=None):
        """Sets one session up and returns whether it resumed and the ticket the edge issued."""
        tickets = []
        cfg = config(uuid)
        cfg.session_ticket = ticket
        async with connect("127.0.0.1", edge.port, configuration=cfg, create_protocol=WtClient,
                           session_ticket_handler=tickets.append) as client:
            await client.open_session(f"localhost:{edge.port}".encode())
            for _ in range(200):
                if tickets:
                    break
                await asyncio.sleep(0.01)
            return client._quic.tls.session_resumed, tickets[-1] if tickets else None

    async def scenario():
        ends = Ends(edge)
        try:
            await ends.connect(END_A)
            # The edge is full: the next end is refused before it is asked anything.
            async with connect("127.0.0.1", edge.port, configuration=config(END_B),
                               create_protocol=WtClient, wait_connected=False) as client:
                client.transmit()
                closed = await asyncio.wait_for(client.terminated, 10)
                assert closed.error_code == 0x2  # CONNECTION_REFUSED
        finally:
            await ends.close_all()
        # Room again once END_A's connection is gone; the first session gives a ticket, the second
        # resumes with it.
        for _ in range(100):
            try:
                first = await session(END_B)
                break
            except ConnectionError:
                await asyncio.sleep(0.2)
        else:
            raise AssertionError("no room after END_A left")
        for _ in range(100):
            try:
                return first, await session(END_B, first[1])
            except ConnectionError:
                await asyncio.sleep(0.2)
        raise AssertionError("no room after the first session of END_B left")

    first, again = asyncio.run(scenario())
    assert (first[0], again[0]) == (False, True)
    samples = parse_exposition(http_get(f"http://127.0.0.1:{port}/metrics")[2])
    assert samples[f"{P}handshakes_completed_total"] == 3
    assert samples[f"{P}tls_sessions_resumed_total"] == 1
    refused = samples[f'{P}connections_refused_total{{limit="ends"}}']
    assert refused >= 1 and samples[f'{P}connections_refused_total{{limit="pending_sessions"}}'] == 0
    # Every admitted end answered a Retry first (an attempt that was refused, or an Initial sent
    # again, may have been asked too).
    assert samples[f"{P}address_validations_total"] >= 3
