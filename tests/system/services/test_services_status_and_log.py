"""The status socket and the session log of the real edge, with aioquic ends and the stand-in
Authorization Manager."""
import asyncio
import re
import time

import pytest

from services_harness import CHANNEL, CHANNEL2, END_A, END_B, Ends, close_request, \
    close_response, establish, wait_until

pytestmark = pytest.mark.timeout(180)

TIMESTAMP = r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00"


def ingest_requests(am):
    return am.requests("ingest")


def expected_record(edge_uuid, event, channel, port, protocol, body=""):
    """The record line with its timestamp left as a pattern: keys in byte order, no blanks."""
    return re.escape(
        f'{{"body":"{body}","category":"channel-session","channel_authorization":"{channel}",'
        f'"edge_id":"{edge_uuid}","event":"{event}","host":"HOST","initiator_end":"{END_A}",'
        f'"level":"INFO","port":"{port}","protocol":"{protocol}","responder_end":"{END_B}",'
        f'"timestamp":"').replace("HOST", r"[^\"]+") + TIMESTAMP + re.escape('"}') + "\n"


def test_status_counts_and_session_records_during_live_channels(edge, am):
    edge_uuid = edge.record()["edge_uuid"]
    edge.start()
    edge.wait_ready()
    assert edge.status() == {"active_sessions": 0, "connected_ends": 0}
    raw = edge.status_socket

    async def scenario():
        ends = Ends(edge)
        try:
            a = await ends.connect(END_A)
            b = await ends.connect(END_B)
            assert wait_until(lambda: edge.status()["connected_ends"] == 2, 10)
            assert edge.status() == {"active_sessions": 0, "connected_ends": 2}

            rid, a_sid, b_sid = await establish(a, b)
            assert edge.status() == {"active_sessions": 1, "connected_ends": 2}
            # A second channel, opened but never answered, counts as well.
            a.send_control(
                f"POST /channel/{CHANNEL2} MossyConduit/1.1\r\nAuthorization: Bearer <blank>\r\n"
                "Channel-Instance-Id: inst-2\r\n\r\n")
            await b.next_message()
            assert wait_until(lambda: edge.status()["active_sessions"] == 2, 10)

            a.client.send(a_sid, b"x" * 1000)
            await b.client.read_until(b_sid, lambda st: len(st.data) >= 1000)
            b.client.send(b_sid, b"y" * 25)
            await a.client.read_until(a_sid, lambda st: len(st.data) >= 25)

            a.send_control(close_request(CHANNEL, "inst-a"))
            assert await b.next_message() == close_request(CHANNEL, "inst-a")
            b.send_control(close_response(rid))
            assert await a.next_message() == close_response("inst-a")
            assert wait_until(lambda: edge.status()["active_sessions"] == 1, 10)
        finally:
            await ends.close_all()

    asyncio.run(scenario())
    # The ends are gone: their sessions and registrations with them.
    assert wait_until(lambda: edge.status() == {"active_sessions": 0, "connected_ends": 0}, 10)
    assert raw.exists()

    # Start and End of the relayed channel, and the End of the unanswered one when its ends left.
    records = wait_until(lambda: len(ingest_requests(am)) >= 3 and ingest_requests(am), 15)
    assert records and len(records) == 3, records
    bodies = [r["body"] for r in records]
    start = [b for b in bodies if '"event":"start"' in b]
    ends_ = [b for b in bodies if '"event":"end"' in b]
    assert len(start) == 1 and len(ends_) == 2
    assert re.fullmatch(expected_record(edge_uuid, "start", CHANNEL, 8080, "TCP"), start[0])
    channel_end = [b for b in ends_ if CHANNEL in b]
    assert re.fullmatch(expected_record(
        edge_uuid, "end", CHANNEL, 8080, "TCP",
        "initiator-to-responder: 1000 bytes, responder-to-initiator: 25 bytes"), channel_end[0])
    other_end = [b for b in ends_ if CHANNEL2 in b]
    assert re.fullmatch(expected_record(
        edge_uuid, "end", CHANNEL2, "", "UDP",
        "initiator-to-responder: 0 bytes, responder-to-initiator: 0 bytes"), other_end[0])

    for r in records:
        assert r["method"] == "POST" and r["path"] == "/log/api/v1/mossyconduit/ingest"
        names = {k.lower(): v for k, v in r["headers"]}
        assert names["content-type"] == "application/x-ndjson"
        assert "authorization" not in names
        assert r["client"], "the edge's client certificate identifies it"
    # The records and the start-up's requests travelled on kept-alive connections, each made with
    # the edge's client certificate: a few connections, not one per request.
    # (The registration before the edge started probed the server without a certificate.)
    connections = [c for c in am.connections() if c["requests"]]
    assert all(c["client_cert"] for c in connections), connections
    assert len(connections) <= 4 < len(am.requests()), (connections, len(am.requests()))


def test_log_delivery_failures_are_logged_once_per_record_and_answers_are_not(edge, am):
    edge.start()
    edge.wait_ready()

    async def scenario():
        ends = Ends(edge)
        try:
            a = await ends.connect(END_A)
            b = await ends.connect(END_B)
            # Any status is accepted without a line: the server answers 500 to the Start record.
            am.script("ingest", status=500, body={"error": "down"})
            rid, a_sid, b_sid = await establish(a, b)
            assert wait_until(lambda: am.requests("ingest"), 10)
            # A server that does not answer at all: the End record is lost, with one line.
            am.stop()
            a.send_control(close_request(CHANNEL, "inst-a"))
            await b.next_message()
            b.send_control(close_response(rid))
            assert await a.next_message() == close_response("inst-a")
        finally:
            await ends.close_all()

    asyncio.run(scenario())
    edge.wait_for(r"\[CHANNEL SESSION\] \[ERROR\] Log ingestion failed: ", 60)
    # Both ends' departures find no session left: no further records, no further lines.
    time.sleep(1)
    assert len(edge.matching("Log ingestion failed")) == 1
    assert edge.proc.poll() is None
