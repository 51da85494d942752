"""A channel whose session has left the edge's list relays nothing more, over real QUIC: after the
close request and response the ends' later bytes stay on their side, each end's stream from the
edge ends after exactly the relayed bytes, and the End record counts them; when an end's
connection ends, the other end's stream is reset with the edge's "end gone" code."""
import asyncio

import pytest

from relay_harness import CHANNEL, EndFactory
from test_relay_channels import close_request, close_response, establish

pytestmark = pytest.mark.timeout(120)

WT_APP_ERROR_FIRST = 0x52E4A40FA8DB
CHANNEL_CLOSED = 0   # the codes of edge/src/relay/channel_stop.h
CHANNEL_END_GONE = 3


def wire(code: int) -> int:
    """A WebTransport application error code as HTTP/3 carries it."""
    return WT_APP_ERROR_FIRST + code + code // 0x1E


async def relay_some(a, a_sid, b, b_sid, up: int, down: int):
    """Bytes both ways, each direction left open; returns once both have arrived."""
    a.client.send(a_sid, b"u" * up)
    b.client.send(b_sid, b"d" * down)
    await b.client.read_until(b_sid, lambda st: len(st.data) >= up)
    await a.client.read_until(a_sid, lambda st: len(st.data) >= down)


def ignore_stop_sending(end, sid):
    """Makes the end keep sending on the stream after the edge's STOP_SENDING (aioquic would reset
    its side at once and refuse further writes): a careless or hostile end, whose bytes the edge
    must drop."""
    end.client._quic._get_or_create_stream_for_send(sid).sender.reset = lambda error_code: None


async def until(predicate, timeout=10):
    deadline = asyncio.get_running_loop().time() + timeout
    while not predicate():
        if asyncio.get_running_loop().time() > deadline:
            raise TimeoutError("condition not reached")
        await asyncio.sleep(0.02)


def test_after_close_request_and_response_nothing_more_passes(relay_server):
    async def scenario():
        ends = EndFactory(relay_server)
        try:
            a = await ends.connect("end-a")
            b = await ends.connect("end-b")
            rid, a_sid, b_sid = await establish(a, b)
            await relay_some(a, a_sid, b, b_sid, 20_000, 10_000)
            ignore_stop_sending(a, a_sid)
            ignore_stop_sending(b, b_sid)

            a.send_control(close_request(CHANNEL, "inst-a"))
            assert await b.next_message() == close_request(CHANNEL, "inst-a")
            b.send_control(close_response(rid))
            assert await a.next_message() == close_response("inst-a")
            relay_server.wait_for(rf"SESSION-LOG End {CHANNEL} 20000 10000")

            # Both ends keep writing; the edge no longer takes their bytes.
            await until(lambda: a_sid in a.client.stop_sending and b_sid in b.client.stop_sending)
            a.client.send(a_sid, b"x" * 15_000)
            b.client.send(b_sid, b"y" * 15_000)
            # The edge's streams to the ends end (FIN) right after what was relayed.
            await b.client.read_until(b_sid, lambda st: st.ended)
            await a.client.read_until(a_sid, lambda st: st.ended)
            await asyncio.sleep(0.5)
            assert bytes(b.client.stream(b_sid).data) == b"u" * 20_000
            assert bytes(a.client.stream(a_sid).data) == b"d" * 10_000
            # Each end was told to stop sending, with the normal closing code.
            assert a.client.stop_sending[a_sid] == wire(CHANNEL_CLOSED)
            assert b.client.stop_sending[b_sid] == wire(CHANNEL_CLOSED)
            assert a_sid not in a.client.resets and b_sid not in b.client.resets
            assert len(relay_server.matching(r"SESSION-LOG End")) == 1
        finally:
            await ends.close_all()
    asyncio.run(scenario())


def test_when_an_end_leaves_the_other_ends_stream_is_reset(relay_server):
    async def scenario():
        ends = EndFactory(relay_server)
        try:
            a = await ends.connect("end-a")
            b = await ends.connect("end-b")
            _, a_sid, b_sid = await establish(a, b)
            await relay_some(a, a_sid, b, b_sid, 3_000, 4_000)
            ignore_stop_sending(b, b_sid)

            a.client._quic.close(error_code=0x100, reason_phrase="bye")
            a.client.transmit()
            relay_server.wait_for(rf"SESSION-LOG End {CHANNEL} 3000 4000")
            await until(lambda: b_sid in b.client.resets and b_sid in b.client.stop_sending)
            assert b.client.resets[b_sid] == wire(CHANNEL_END_GONE)
            assert b.client.stop_sending[b_sid] == wire(CHANNEL_END_GONE)
            b.client.send(b_sid, b"z" * 5_000)
            await asyncio.sleep(0.3)
            assert relay_server.matching(rf"SESSION-LOG End {CHANNEL} 3000 4000")
            assert len(relay_server.matching(r"SESSION-LOG End")) == 1
        finally:
            await ends.close_all()
    asyncio.run(scenario())
