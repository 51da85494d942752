"""How the edge reports an end that goes away: hanging up without an error code is an ordinary
end of the connection (INFO, like finishing the control stream); a close with an error code is
still an error."""
import asyncio

import pytest

from relay_harness import CHANNEL, EndFactory
from test_relay_channels import establish, transfer

pytestmark = pytest.mark.timeout(120)

H3_NO_ERROR = 0x100
H3_INTERNAL_ERROR = 0x102
CLOSE_SESSION_CAPSULE = 0x2843


def varint(v: int) -> bytes:
    if v < 0x40:
        return bytes([v])
    if v < 0x4000:
        return (v | 0x4000).to_bytes(2, "big")
    if v < 0x40000000:
        return (v | 0x80000000).to_bytes(4, "big")
    return (v | 0xC000000000000000).to_bytes(8, "big")


def close_session_capsule(code: int, message: bytes) -> bytes:
    """CLOSE_WEBTRANSPORT_SESSION in an HTTP/3 DATA frame on the session's CONNECT stream."""
    value = code.to_bytes(4, "big") + message
    capsule = varint(CLOSE_SESSION_CAPSULE) + varint(len(value)) + value
    return varint(0x00) + varint(len(capsule)) + capsule


def close_connection(code):
    def act(end):
        end.client._quic.close(error_code=code, reason_phrase="bye")
        end.client.transmit()
    return act


def finish_session(end):
    end.client.send(end.client.session_id, b"", end=True)


def close_session(code):
    def act(end):
        end.client.send(end.client.session_id, close_session_capsule(code, b"bye"), end=True)
    return act


CLEAN = [
    pytest.param(close_connection(H3_NO_ERROR), id="connection-H3_NO_ERROR"),
    pytest.param(close_connection(0), id="connection-code-0"),
    pytest.param(finish_session, id="session-stream-finished"),
    pytest.param(close_session(0), id="session-closed-code-0"),
]
FAILED = [
    pytest.param(close_connection(H3_INTERNAL_ERROR), "closed by peer (code 0x102)",
                 id="connection-H3_INTERNAL_ERROR"),
    pytest.param(close_session(7), "session closed by peer (code 7: bye)", id="session-closed-code-7"),
]


async def hang_up(relay_server, act):
    """End A hangs up after a channel with end B has carried its data both ways; returns once the
    edge has cleaned up after A and after B, which hangs up cleanly afterwards (so every line
    about A is written by then)."""
    ends = EndFactory(relay_server)
    try:
        a = await ends.connect("end-a")
        b = await ends.connect("end-b")
        _, a_sid, b_sid = await establish(a, b)
        assert await asyncio.gather(transfer(a, a_sid, b, b_sid, b"up"),
                                    transfer(b, b_sid, a, a_sid, b"down")) == [b"up", b"down"]
        act(a)
        relay_server.wait_for(rf"SESSION-LOG End {CHANNEL}")
        relay_server.wait_for(r"Connection closed: \d+, removing it from registrations")
        close_connection(H3_NO_ERROR)(b)
        relay_server.wait_for(r"Connection closed: \d+, removing it from registrations", count=2)
    finally:
        await ends.close_all()


@pytest.mark.parametrize("act", CLEAN)
def test_hanging_up_without_an_error_is_a_clean_close(relay_server, act):
    asyncio.run(hang_up(relay_server, act))
    assert relay_server.matching(r"\[ERROR\]") == []
    closed = relay_server.matching(r"\[BASE WEBTRANSPORT\] \[INFO\] Client closed the connection")
    assert len(closed) == 2, "\n".join(relay_server.lines)


@pytest.mark.parametrize("act, reason", FAILED)
def test_closing_with_an_error_is_still_an_error(relay_server, act, reason):
    asyncio.run(hang_up(relay_server, act))
    errors = relay_server.matching(r"\[ERROR\]")
    assert any("Error reading from client: connection closed: " + reason in e for e in errors), \
        "\n".join(relay_server.lines)
    assert any("Error accepting bidirectional stream" in e for e in errors), \
        "\n".join(relay_server.lines)
    # Only B's later hang-up is a clean close.
    closed = relay_server.matching(r"\[BASE WEBTRANSPORT\] \[INFO\] Client closed the connection")
    assert len(closed) == 1, "\n".join(relay_server.lines)
