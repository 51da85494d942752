"""The session reaper in the real edge (periods divided by the test-only time divisor): idle
sessions get close requests on both ends; answered ones leave quietly, silent ones are removed by
force with an "End" record that carries the byte counts."""
import asyncio
import re

import pytest

from services_harness import CHANNEL, END_A, END_B, Ends, close_request, close_response, \
    establish, wait_until

pytestmark = pytest.mark.timeout(180)


def test_idle_session_answered_by_both_ends_leaves_without_forced_removal(edge, am):
    edge.start()
    edge.wait_ready()

    async def scenario():
        ends = Ends(edge)
        try:
            a = await ends.connect(END_A)
            b = await ends.connect(END_B)
            rid, a_sid, b_sid = await establish(a, b)
            # Nothing flows: after the idle timeout both ends are asked to close, each with its
            # own instance id.
            to_a, to_b = await asyncio.gather(a.next_message(20), b.next_message(20))
            assert to_a == close_request(CHANNEL, "inst-a")
            assert to_b == close_request(CHANNEL, rid)
            # The ends answer as ends do; the close handler forwards each answer to the peer.
            a.send_control(close_response("inst-a"))
            assert await b.next_message() == close_response(rid)
            b.send_control(close_response(rid))
        finally:
            await ends.close_all()
        return rid

    asyncio.run(scenario())
    edge.wait_for(r"\[CHANNEL SESSION\] \[INFO\] All timed-out sessions removed by close "
                  r"responses", 20)
    assert not edge.matching("Forcibly removed session")
    assert not edge.matching("Close response not received")


def test_silent_ends_have_the_session_removed_by_force_with_its_byte_counts(edge, am):
    edge_uuid = edge.record()["edge_uuid"]
    edge.start()
    edge.wait_ready()
    state = {}

    async def scenario():
        ends = Ends(edge)
        try:
            a = await ends.connect(END_A)
            b = await ends.connect(END_B)
            rid, a_sid, b_sid = await establish(a, b)
            state["rid"] = rid
            a.client.send(a_sid, b"q" * 4096)
            await b.client.read_until(b_sid, lambda st: len(st.data) >= 4096)
            b.client.send(b_sid, b"r" * 10)
            await a.client.read_until(a_sid, lambda st: len(st.data) >= 10)
            to_a, to_b = await asyncio.gather(a.next_message(20), b.next_message(20))
            assert to_a == close_request(CHANNEL, "inst-a")
            assert to_b == close_request(CHANNEL, rid)
            # Neither end answers; both stay connected until the edge has given up on them.
            line = edge.wait_for(r"Forcibly removed session", 20)[0]
            assert line.endswith(f"[CHANNEL SESSION] [INFO] Forcibly removed session: "
                                 f"initiator_instance=inst-a, responder_instance={rid} "
                                 f"(sessions: 1 -> 0)")
            assert edge.status() == {"active_sessions": 0, "connected_ends": 2}
        finally:
            await ends.close_all()

    asyncio.run(scenario())
    edge.wait_for(r"\[CHANNEL SESSION\] \[WARN\] Close response not received within 10 seconds, "
                  r"forcibly removing sessions")
    assert not edge.matching("All timed-out sessions removed")
    ends_ = wait_until(lambda: [r for r in am.requests("ingest") if '"event":"end"' in r["body"]])
    assert len(ends_) == 1, ends_
    body = ends_[0]["body"]
    assert '"body":"initiator-to-responder: 4096 bytes, responder-to-initiator: 10 bytes"' in body
    assert f'"edge_id":"{edge_uuid}"' in body and f'"channel_authorization":"{CHANNEL}"' in body


def test_a_session_never_established_is_reaped_like_any_other(edge, am):
    edge.start()
    edge.wait_ready()

    async def scenario():
        ends = Ends(edge)
        try:
            a = await ends.connect(END_A)
            b = await ends.connect(END_B)
            # Opened but never answered by the responder: the session stays "requested".
            a.send_control(
                f"POST /channel/{CHANNEL} MossyConduit/1.1\r\nAuthorization: Bearer <blank>\r\n"
                "Channel-Instance-Id: inst-x\r\n\r\n")
            forwarded = await b.next_message()
            rid = re.search(r"Channel-Instance-Id: (\S+)", forwarded).group(1)
            to_a, to_b = await asyncio.gather(a.next_message(20), b.next_message(20))
            assert to_a == close_request(CHANNEL, "inst-x")
            assert to_b == close_request(CHANNEL, rid)
            edge.wait_for("Forcibly removed session", 20)
            assert edge.status()["active_sessions"] == 0
        finally:
            await ends.close_all()

    asyncio.run(scenario())
    ends_ = wait_until(lambda: [r for r in am.requests("ingest") if '"event":"end"' in r["body"]])
    assert len(ends_) == 1
    assert '"body":"initiator-to-responder: 0 bytes, responder-to-initiator: 0 bytes"' in \
        ends_[0]["body"]
    assert not [r for r in am.requests("ingest") if '"event":"start"' in r["body"]]
