"""The relay over real QUIC with aioquic ends: open, establish, bytes both ways, half-close,
closing from either side, refusals, reconnects and disconnects."""
import asyncio
import hashlib
import os
import re

import pytest

from relay_harness import CHANNEL, CHANNEL2, EndFactory

pytestmark = pytest.mark.timeout(300)


def header(message: str, name: str) -> str:
    m = re.search(rf"^{re.escape(name)}: (.*?)\r$", message, re.M)
    assert m, f"no {name} in {message!r}"
    return m.group(1)


def open_request(channel, instance):
    return (f"POST /channel/{channel} MossyConduit/1.1\r\nAuthorization: Bearer <blank>\r\n"
            f"Channel-Instance-Id: {instance}\r\n\r\n")


def close_request(channel, instance):
    return (f"DELETE /channel/{channel}/{instance} MossyConduit/1.1\r\n"
            "Authorization: Bearer <blank>\r\n\r\n")


def close_response(instance):
    return f"MossyConduit/1.1 200 OK\r\nRequest: CloseChannel\r\nChannel-Instance-Id: {instance}\r\n\r\n"


def open_response(instance, sid):
    return (f"MossyConduit/1.1 200 OK\r\nRequest: OpenChannel\r\nChannel-Instance-Id: {instance}"
            f"\r\nSend-Stream-Id: {sid}\r\nRecv-Stream-Id: {sid}\r\n\r\n")


async def establish(a, b, instance="inst-a", channel=CHANNEL):
    """A opens the channel, B accepts on a stream of its own. Returns (B's instance id, A's
    stream id, B's stream id)."""
    a.send_control(open_request(channel, instance))
    forwarded = await b.next_message()
    rid = header(forwarded, "Channel-Instance-Id")
    assert forwarded == open_request(channel, rid)
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", rid)
    b_sid = b.client.open_stream()
    b.client.send(b_sid, b"")  # the stream reaches the relay with its WebTransport header
    b.send_control(open_response(rid, b_sid))
    answer = await a.next_message()
    a_sid = await a.peer_stream(int(header(answer, "Send-Stream-Id")))
    assert answer == open_response(instance, a_sid)
    return rid, a_sid, b_sid


async def transfer(sender, sid, receiver, rid, data: bytes):
    sender.client.send(sid, data, end=True)
    got = await receiver.client.read_until(rid, lambda st: st.ended, timeout=240)
    return got


def run(coro):
    return asyncio.run(coro)


@pytest.mark.parametrize("size", [1_000_000])
def test_channel_carries_bytes_both_ways_and_closes(relay_server, size):
    async def scenario():
        ends = EndFactory(relay_server)
        try:
            a = await ends.connect("end-a")
            b = await ends.connect("end-b")
            rid, a_sid, b_sid = await establish(a, b)
            relay_server.wait_for(rf"SESSION-LOG Start {CHANNEL} 0 0")
            up, down = os.urandom(size), os.urandom(size)
            got_up, got_down = await asyncio.gather(
                transfer(a, a_sid, b, b_sid, up), transfer(b, b_sid, a, a_sid, down))
            assert len(got_up) == size and hashlib.sha256(got_up).digest() == hashlib.sha256(up).digest()
            assert len(got_down) == size and hashlib.sha256(got_down).digest() == hashlib.sha256(down).digest()

            a.send_control(close_request(CHANNEL, "inst-a"))
            assert await b.next_message() == close_request(CHANNEL, "inst-a")
            b.send_control(close_response(rid))
            assert await a.next_message() == close_response("inst-a")
            relay_server.wait_for(rf"SESSION-LOG End {CHANNEL} {size} {size}")
        finally:
            await ends.close_all()
    run(scenario())


def test_half_close_leaves_the_other_direction_running(relay_server):
    async def scenario():
        ends = EndFactory(relay_server)
        try:
            a = await ends.connect("end-a")
            b = await ends.connect("end-b")
            rid, a_sid, b_sid = await establish(a, b)
            # A sends its request and ends its direction; B sees the end, then answers.
            assert await transfer(a, a_sid, b, b_sid, b"request") == b"request"
            relay_server.wait_for("----> Recv stream closed on initiator side")
            assert await transfer(b, b_sid, a, a_sid, b"answer" * 1000) == b"answer" * 1000
            # Close from the responder side this time.
            b.send_control(close_request(CHANNEL, rid))
            assert await a.next_message() == close_request(CHANNEL, rid)
            a.send_control(close_response("inst-a"))
            assert await b.next_message() == close_response(rid)
            relay_server.wait_for(rf"SESSION-LOG End {CHANNEL} 7 6000")
        finally:
            await ends.close_all()
    run(scenario())


def test_refusals_unknown_close_foreign_open_and_foreign_close(relay_server):
    async def scenario():
        ends = EndFactory(relay_server)
        try:
            a = await ends.connect("end-a")
            b = await ends.connect("end-b")
            c = await ends.connect("end-c")
            # An unknown close gets a 404 on the requester's own control stream.
            a.send_control(close_request("no-such-channel", "inst-x"))
            assert await a.next_message() == (
                "MossyConduit/1.1 404 Not Found\r\nChannel-Instance-Id: inst-x\r\n\r\n")
            # Opens from the responder end or a stranger are refused and forwarded nowhere.
            b.send_control(open_request(CHANNEL, "inst-b"))
            c.send_control(open_request(CHANNEL, "inst-c"))
            relay_server.wait_for(rf"Channel UUID not found: {CHANNEL}", count=2)
            assert await b.no_message()

            rid, a_sid, b_sid = await establish(a, b)
            # A stranger naming A's instance id gets the 404; B hears nothing.
            c.send_control(close_request(CHANNEL, "inst-a"))
            assert await c.next_message() == (
                "MossyConduit/1.1 404 Not Found\r\nChannel-Instance-Id: inst-a\r\n\r\n")
            # A stranger's close response for B's id ends nothing.
            c.send_control(close_response(rid))
            relay_server.wait_for("No matching channel session found for close response")
            assert await a.no_message() and await b.no_message()
            # The channel still works.
            assert await transfer(a, a_sid, b, b_sid, b"still here") == b"still here"
            assert not relay_server.matching(r"SESSION-LOG End")
        finally:
            await ends.close_all()
    run(scenario())


def test_disconnect_ends_sessions_and_reconnect_replaces_the_entry(relay_server):
    async def scenario():
        ends = EndFactory(relay_server)
        try:
            a = await ends.connect("end-a")
            b = await ends.connect("end-b")
            await establish(a, b, "first", CHANNEL)
            a.send_control(open_request(CHANNEL2, "second"))
            await b.next_message()
            # A second connection of end-b replaces the first in the registry; the first one's
            # control stream then ends and its sessions go with "End" records.
            b2 = await ends.connect("end-b")
            b.client.send(b.control, b"", end=True)
            relay_server.wait_for(r"Client closed the connection")
            relay_server.wait_for(rf"SESSION-LOG End {CHANNEL} 0 0")
            relay_server.wait_for(rf"SESSION-LOG End {CHANNEL2} 0 0")
            # The newer connection is still registered and serves a new channel.
            await establish(a, b2, "third", CHANNEL)
        finally:
            await ends.close_all()
    run(scenario())
