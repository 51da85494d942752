"""Admission of new connections at the endpoint's limits, against aioquic ends: a refused end is
told so at once (CONNECTION_CLOSE with CONNECTION_REFUSED), the ends already admitted keep being
served, refusals are logged at a bounded rate, and room that frees up is used again."""
import asyncio

import pytest
from aioquic.asyncio.client import connect

from wt_aioquic_client import WtClient, client_configuration, wt_connect

pytestmark = pytest.mark.timeout(120)

CONNECTION_REFUSED = 0x2


async def admitted_end(port, pki, uuid):
    cert, key = pki.client(dns=[uuid])
    cm = wt_connect("127.0.0.1", port, client_configuration(pki.ca_file, cert, key))
    client = await cm.__aenter__()
    await client.open_session(f"localhost:{port}".encode())
    return cm, client


async def echo_once(client, payload: bytes):
    sid = client.open_stream()
    client.send(sid, payload, end=True)
    return await client.read_until(sid, lambda st: st.ended)


async def refused_end(port, pki, uuid):
    """Connects without waiting for the handshake and returns how the connection ended."""
    cert, key = pki.client(dns=[uuid])
    async with connect("127.0.0.1", port,
                       configuration=client_configuration(pki.ca_file, cert, key),
                       create_protocol=WtClient, wait_connected=False) as client:
        client.transmit()  # without waiting for the handshake, connect() leaves sending to us
        return await asyncio.wait_for(client.terminated, 10)


def test_refused_at_the_limit_while_the_admitted_are_served(wt_server_factory, pki):
    server = wt_server_factory("--max-ends", "2")

    async def scenario():
        held = [await admitted_end(server.port, pki, f"held-{i}") for i in range(2)]
        try:
            refusals = [await refused_end(server.port, pki, f"late-{i}") for i in range(5)]
            echoes = [await echo_once(c, f"still here {i}".encode())
                      for i, (_, c) in enumerate(held)]
        finally:
            for cm, _ in held:
                await cm.__aexit__(None, None, None)
        return refusals, echoes

    refusals, echoes = asyncio.run(scenario())
    assert [(r.error_code, r.frame_type is None or r.frame_type == 0) for r in refusals] == \
        [(CONNECTION_REFUSED, True)] * 5
    assert echoes == [b"still here 0", b"still here 1"]
    # Five refusals in quick succession make one log line, not one (or more) each.
    lines = server.wait_for(r"\[WARN\] Refused \d+ new connection\(s\)")
    assert len(lines) == 1 and "limit MaxEnds 2" in lines[0]
    assert not server.matching(r"end UUID: late-")

    # The held ends are gone: their room is given to new ends.
    async def later():
        for _ in range(50):
            try:
                cm, c = await admitted_end(server.port, pki, "after")
            except ConnectionError:
                await asyncio.sleep(0.2)
                continue
            try:
                return await echo_once(c, b"room again")
            finally:
                await cm.__aexit__(None, None, None)
        raise AssertionError("no room freed after the held ends left")

    assert asyncio.run(later()) == b"room again"
