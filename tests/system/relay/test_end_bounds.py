"""Bounds on what one end can make the edge hold, pushed over real QUIC by aioquic ends."""
import asyncio
import re
import subprocess

import pytest

from relay_harness import EndFactory

pytestmark = pytest.mark.timeout(120)

H3_EXCESSIVE_LOAD = 0x107


def varint(v: int) -> bytes:
    if v < 0x40:
        return bytes([v])
    if v < 0x4000:
        return (v | 0x4000).to_bytes(2, "big")
    if v < 0x40000000:
        return (v | 0x80000000).to_bytes(4, "big")
    return (v | 0xC000000000000000).to_bytes(8, "big")


def partial_headers(length: int, sent: int) -> bytes:
    """The start of an HTTP/3 HEADERS frame announcing `length` bytes, `sent` of them given."""
    return varint(0x01) + varint(length) + b"\x00" * sent


async def open_partial_requests(end, count: int, sent: int):
    for _ in range(count):
        sid = end.client._quic.get_next_available_stream_id()
        end.client._quic.send_stream_data(sid, partial_headers(60_000, sent))
    end.client.transmit()


def test_unfinished_request_headers_are_bounded_per_connection(relay_server):
    """Request streams whose HEADERS never finish: one end's connection may hold 64 KiB of them
    (the default), beyond that it is closed with H3_EXCESSIVE_LOAD; another end is unaffected."""
    async def scenario():
        ends = EndFactory(relay_server)
        try:
            a = await ends.connect("end-a")
            b = await ends.connect("end-b")
            # Within the bound: one unfinished header of 30 KB stays.
            await open_partial_requests(b, 1, 30_000)
            await asyncio.sleep(0.5)
            assert not b.client.terminated.done()
            # A keeps opening such streams: its connection is closed.
            await open_partial_requests(a, 8, 30_000)
            event = await asyncio.wait_for(a.client.terminated, 10)
            assert event.error_code == H3_EXCESSIVE_LOAD, event
            assert not b.client.terminated.done()
        finally:
            await ends.close_all()
    asyncio.run(scenario())


def test_an_end_that_does_not_read_its_control_stream_is_closed(relay_server, build_dir):
    """An end on the project's own client stack (its streams return flow-control credit only as
    they are read) floods close requests for unknown channels and never reads the 404 answers: the
    edge closes it whenever its queue is over the bound, and it has to connect again. (The end stops
    once its second connection is up, however long a slow build takes to close the first.)"""
    binary = build_dir / "bench" / "end_abuse_end"
    if not binary.exists():
        pytest.fail(f"{binary} not built")
    cert, key = relay_server.pki.ends["end-a"]
    out = subprocess.run(
        [binary, "--port", str(relay_server.port), "--cert", cert, "--key", key,
         "--ca", relay_server.pki.ca_file, "--seconds", "100", "--connections", "2", "--no-read"],
        capture_output=True, text=True, timeout=150)
    m = re.search(r"CONNECTIONS (\d+) MESSAGES (\d+)", out.stdout)
    assert m, out.stdout + out.stderr
    assert int(m.group(1)) >= 2, out.stdout
    relay_server.wait_for(r"\[WARN\] End end-a does not read its control stream \(too many "
                          r"messages waiting\); closing its connection")
