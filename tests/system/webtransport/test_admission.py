"""Admission of new connections at the endpoint's limits, against aioquic ends: a refused end is
told so at once (CONNECTION_CLOSE with CONNECTION_REFUSED), the ends already admitted keep being
served, refusals are logged at a bounded rate, and room that frees up is used again."""
import asyncio

import pytest
from aioquic import tls
from aioquic.asyncio.client import connect

from wt_aioquic_client import WtClient, client_configuration, wt_connect
from wt_pki import CA

pytestmark = pytest.mark.timeout(120)

CONNECTION_REFUSED = 0x2
PROTOCOL_VIOLATION = 0xA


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


async def session_with_ticket(port, pki, cert, key, ticket=None):
    """One session: returns (resumed?, the HELLO naming the end, the ticket the edge issued)."""
    tickets = []
    config = client_configuration(pki.ca_file, cert, key)
    config.session_ticket = ticket
    async with connect("127.0.0.1", port, configuration=config, create_protocol=WtClient,
                       session_ticket_handler=tickets.append) as client:
        await client.open_session(f"localhost:{port}".encode())
        ctrl = await client.wait_server_stream(0)
        hello = await client.read_until(ctrl, lambda st: b"\n" in st.data)
        for _ in range(200):
            if tickets:
                break
            await asyncio.sleep(0.01)
        return client._quic.tls.session_resumed, hello, tickets[-1] if tickets else None


def test_resumed_end_is_the_same_end_and_foreign_tickets_are_not_taken(
        wt_server_factory, pki, roomy_client_hello):
    edge = wt_server_factory()
    other_cert, other_key = pki.other_server("other-edge")
    other_edge = wt_server_factory("--cert", other_cert, "--key", other_key)
    cert, key = pki.client(dns=["r-1"])

    async def scenario():
        first = await session_with_ticket(edge.port, pki, cert, key)
        assert first[2] is not None, "the edge issued no session ticket"
        again = await session_with_ticket(edge.port, pki, cert, key, first[2])
        # Another edge has its own key, and so its own ticket key: the ticket is no use there and
        # the end goes through the full handshake with its certificate.
        elsewhere = await session_with_ticket(other_edge.port, pki, cert, key, first[2])
        return first, again, elsewhere

    first, again, elsewhere = asyncio.run(scenario())
    assert (first[0], first[1]) == (False, b"HELLO r-1\n")
    assert (again[0], again[1]) == (True, b"HELLO r-1\n")
    assert (elsewhere[0], elsewhere[1]) == (False, b"HELLO r-1\n")
    assert len(edge.wait_for(r"\(end UUID: r-1\)$", count=2)) == 2
    other_edge.wait_for(r"\(end UUID: r-1\)$")

    # The same edge after a restart (same key) takes its ticket back, and the resumed end is still
    # the end its certificate named.
    edge.stop()
    restarted = wt_server_factory()
    back = asyncio.run(session_with_ticket(restarted.port, pki, cert, key, first[2]))
    assert (back[0], back[1]) == (True, b"HELLO r-1\n")
    restarted.wait_for(r"\(end UUID: r-1\)$")


def test_tickets_do_not_outlive_the_ca_certificates(
        wt_server_factory, pki, tmp_path, roomy_client_hello):
    # The edge is restarted with its CA certificate replaced (same key, so the same ticket secret):
    # a ticket issued under the old CA resumes nothing, the end of the old CA is not admitted, and
    # an end of the new CA is, through a full handshake.
    new_ca = CA("Replacement CA")
    new_ca_file = tmp_path / "new-ca.crt"
    new_ca_file.write_bytes(new_ca.cert_pem())
    old_cert, old_key = pki.client(dns=["t-1"])
    new_cert, new_key = pki.client(dns=["t-2"], ca=new_ca)
    edge = wt_server_factory()
    first = asyncio.run(session_with_ticket(edge.port, pki, old_cert, old_key))
    assert first[2] is not None, "the edge issued no session ticket"
    edge.stop()

    replaced = wt_server_factory("--ca", new_ca_file)

    async def after_the_change():
        try:
            old = await session_with_ticket(replaced.port, pki, old_cert, old_key, first[2])
        except ConnectionError as e:
            old = e
        new = await session_with_ticket(replaced.port, pki, new_cert, new_key, first[2])
        return old, new

    old, new = asyncio.run(after_the_change())
    assert isinstance(old, ConnectionError), f"the old CA's end was admitted: {old}"
    assert (new[0], new[1]) == (False, b"HELLO t-2\n")
    assert not replaced.matching(r"\(end UUID: t-1\)$")
    replaced.wait_for(r"\(end UUID: t-2\)$")


def test_address_validation_above_the_rate_of_new_connections(wt_server_factory, pki):
    # A threshold of 0 new connections per second asks every new end to validate its address.
    validating = wt_server_factory("--retry-above", "0")
    relaxed = wt_server_factory()
    cert, key = pki.client(dns=["v-1"])

    async def one(port):
        cm = wt_connect("127.0.0.1", port, client_configuration(pki.ca_file, cert, key))
        client = await cm.__aenter__()
        try:
            await client.open_session(f"localhost:{port}".encode())
            ctrl = await client.wait_server_stream(0)
            hello = await client.read_until(ctrl, lambda st: b"\n" in st.data)
            return client._quic._retry_count, hello
        finally:
            await cm.__aexit__(None, None, None)

    assert asyncio.run(one(validating.port)) == (1, b"HELLO v-1\n")
    assert asyncio.run(one(relaxed.port)) == (0, b"HELLO v-1\n")
    validating.wait_for(r"Asked a new end to validate its address \(Retry\)")


def test_a_handshake_message_after_the_handshake_closes_that_connection_only(wt_server, pki):
    # The edge lets the TLS session go once the handshake is done: QUIC key updates still work, and
    # a TLS KeyUpdate (which QUIC does not allow) or any other handshake message arriving later
    # closes that connection cleanly.
    async def scenario():
        cm, client = await admitted_end(wt_server.port, pki, "k-1")
        try:
            before = await echo_once(client, b"before")
            # A QUIC key update needs only the keys ngtcp2 derives: it still works.
            client._quic.request_key_update()
            before += await echo_once(client, b" and after a key update")
            key_update = b"\x18\x00\x00\x01\x00"  # type 24, length 1, update_not_requested
            client._quic._crypto_streams[tls.Epoch.ONE_RTT].sender.write(key_update)
            client.transmit()
            ended = await asyncio.wait_for(client.terminated, 10)
        finally:
            await cm.__aexit__(None, None, None)
        cm, other = await admitted_end(wt_server.port, pki, "k-2")
        try:
            after = await echo_once(other, b"after")
        finally:
            await cm.__aexit__(None, None, None)
        return before, ended, after

    before, ended, after = asyncio.run(scenario())
    assert before == b"before and after a key update"
    assert ended.error_code == PROTOCOL_VIOLATION
    assert after == b"after"
