"""The relay inside the real edge: ends with certificates from the stand-in Authorization Manager's
CA, channels from its authorizations, session-log records at its ingestion endpoint."""
import asyncio
import hashlib
import os

import pytest

from services.services_harness import (CHANNEL, CHANNEL2, END_A, END_B, Ends, close_request,
                                       close_response, establish, open_request, wait_until)

pytestmark = pytest.mark.timeout(240)

END_C = "2a0f6e4c-3d5b-4c7a-8e9f-1b2c3d4e5f60"


def end_records(am):
    return [r["body"] for r in am.requests("ingest") if '"event":"end"' in r["body"]]


def test_channel_through_the_edge(real_edge, edge_am):
    size = 1_000_000

    async def scenario():
        ends = Ends(real_edge)
        try:
            a = await ends.connect(END_A)
            b = await ends.connect(END_B)
            c = await ends.connect(END_C)
            # Refused: an open from the responder end and from an end of no authorization.
            b.send_control(open_request(CHANNEL, "from-b"))
            c.send_control(open_request(CHANNEL, "from-c"))
            real_edge.wait_for(rf"\[CHANNEL SESSION\] \[ERROR\] Channel UUID not found: {CHANNEL}",
                               count=2)
            # An unknown close: 404 on the requester's own stream.
            c.send_control(close_request(CHANNEL, "nobody"))
            assert await c.next_message() == (
                "MossyConduit/1.1 404 Not Found\r\nChannel-Instance-Id: nobody\r\n\r\n")

            rid, a_sid, b_sid = await establish(a, b)
            # A stranger cannot close it for A.
            c.send_control(close_request(CHANNEL, "inst-a"))
            assert await c.next_message() == (
                "MossyConduit/1.1 404 Not Found\r\nChannel-Instance-Id: inst-a\r\n\r\n")

            up, down = os.urandom(size), os.urandom(size)
            a.client.send(a_sid, up, end=True)
            b.client.send(b_sid, down, end=True)
            got_up, got_down = await asyncio.gather(
                b.client.read_until(b_sid, lambda st: st.ended, timeout=120),
                a.client.read_until(a_sid, lambda st: st.ended, timeout=120))
            assert hashlib.sha256(got_up).digest() == hashlib.sha256(up).digest()
            assert hashlib.sha256(got_down).digest() == hashlib.sha256(down).digest()

            # Closed by the responder; A's answer travels back.
            b.send_control(close_request(CHANNEL, rid))
            assert await a.next_message() == close_request(CHANNEL, rid)
            a.send_control(close_response("inst-a"))
            assert await b.next_message() == close_response(rid)
            assert wait_until(lambda: len(end_records(edge_am)) == 1, 15)
            assert (f"initiator-to-responder: {size} bytes, responder-to-initiator: {size} bytes"
                    in end_records(edge_am)[0])

            # B reconnects: the newer connection takes the registry entry, and the old one's
            # departure leaves it there.
            a.send_control(open_request(CHANNEL2, "inst-2"))
            await b.next_message()
            b2 = await ends.connect(END_B)
            b.client.send(b.control, b"", end=True)
            real_edge.wait_for(r"Client closed the connection")
            # B's departure ended the unanswered channel with an "End" record.
            assert wait_until(lambda: len(end_records(edge_am)) == 2, 15)
            assert CHANNEL2 in end_records(edge_am)[1]
            await establish(a, b2, "inst-3")
            assert real_edge.status()["connected_ends"] == 3
        finally:
            await ends.close_all()

    asyncio.run(scenario())
    assert wait_until(lambda: real_edge.status() == {"active_sessions": 0, "connected_ends": 0}, 15)
    assert len(end_records(edge_am)) == 3


def test_large_transfer_through_the_edge(real_edge, edge_am):
    size = 100_000_000

    async def scenario():
        ends = Ends(real_edge)
        try:
            a = await ends.connect(END_A)
            b = await ends.connect(END_B)
            rid, a_sid, b_sid = await establish(a, b)
            up, down = os.urandom(size), os.urandom(size)
            a.client.send(a_sid, up, end=True)
            b.client.send(b_sid, down, end=True)
            got_up, got_down = await asyncio.gather(
                b.client.read_until(b_sid, lambda st: st.ended, timeout=220),
                a.client.read_until(a_sid, lambda st: st.ended, timeout=220))
            assert len(got_up) == size and hashlib.sha256(got_up).digest() == hashlib.sha256(up).digest()
            assert len(got_down) == size and hashlib.sha256(got_down).digest() == hashlib.sha256(down).digest()
        finally:
            await ends.close_all()

    asyncio.run(scenario())
