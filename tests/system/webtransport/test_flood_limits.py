"""What an unauthenticated peer can make the server spend, against aioquic ends: key exchange only
on elliptic curves (no finite-field group, whose exchange costs far more), a Retry round trip for a
source that opens connections faster than its own rate, and no state kept for a peer that sends
an Initial and goes silent beyond the handshake time-out."""
import asyncio
import os
import socket
import time

import aioquic.tls
import pytest
from aioquic.asyncio.client import connect
from aioquic.quic.connection import QuicConnection
from aioquic.tls import Group

from wt_aioquic_client import WtClient, client_configuration, wt_connect

pytestmark = pytest.mark.timeout(120)

FFDHE2048 = 0x0100


@pytest.fixture
def offered_groups(monkeypatch):
    """Makes aioquic offer only the named groups (supported_groups and key shares); "ffdhe2048" is
    written into the ClientHello as it is sent, with a key share of the right size. Returns the
    groups each ServerHello picked."""
    chosen = []
    offer = {}
    real_init = aioquic.tls.Context.__init__
    real_push = aioquic.tls.push_client_hello
    real_pull = aioquic.tls.pull_server_hello

    def init(self, *args, **kwargs):
        real_init(self, *args, **kwargs)
        if offer["groups"] != ["ffdhe2048"]:
            self._supported_groups = [getattr(Group, g.upper()) for g in offer["groups"]]

    def push(buf, hello):
        if offer["groups"] == ["ffdhe2048"]:
            # A public value below the group's prime (which starts with 0xff bytes).
            hello.key_share = [(FFDHE2048, b"\x7f" + os.urandom(255))]
            hello.supported_groups = [FFDHE2048]
        real_push(buf, hello)

    def pull(buf):
        hello = real_pull(buf)
        chosen.append(hello.key_share[0] if hello.key_share else None)  # (group, public value)
        return hello

    monkeypatch.setattr(aioquic.tls.Context, "__init__", init)
    monkeypatch.setattr(aioquic.tls, "push_client_hello", push)
    monkeypatch.setattr(aioquic.tls, "pull_server_hello", pull)

    def use(groups):
        offer["groups"] = groups
        chosen.clear()
        return chosen
    return use


async def handshake(port, pki, cert, key):
    """("admitted", HELLO) or ("closed", the close's error code)."""
    async with connect("127.0.0.1", port,
                       configuration=client_configuration(pki.ca_file, cert, key),
                       create_protocol=WtClient, wait_connected=False) as client:
        client.transmit()
        try:
            await asyncio.wait_for(client.wait_connected(), 10)
        except ConnectionError:
            return "closed", client.terminated.result().error_code
        await client.open_session(f"localhost:{port}".encode())
        ctrl = await client.wait_server_stream(0)
        return "admitted", await client.read_until(ctrl, lambda st: b"\n" in st.data)


def test_key_exchange_only_on_the_three_curves(wt_server, pki, offered_groups):
    cert, key = pki.client(dns=["g-1"])
    cases = {
        "x25519": ("admitted", b"HELLO g-1\n"),
        "secp256r1": ("admitted", b"HELLO g-1\n"),
        "secp384r1": ("admitted", b"HELLO g-1\n"),
        # Curves and finite-field groups outside the three: the server takes none of them and
        # answers with a TLS alert (handshake_failure) instead of a ServerHello.
        "secp521r1": ("closed", 0x100 + 40),
        "ffdhe2048": ("closed", 0x100 + 40),
    }
    got, server_hellos = {}, {}
    for group in cases:
        chosen = offered_groups([group])
        got[group] = asyncio.run(handshake(wt_server.port, pki, cert, key))
        server_hellos[group] = [g for g in chosen if g is not None]
    assert got == cases
    assert {g: set(s) for g, s in server_hellos.items()} == {
        "x25519": {Group.X25519}, "secp256r1": {Group.SECP256R1}, "secp384r1": {Group.SECP384R1},
        "secp521r1": set(), "ffdhe2048": set()}


def test_a_source_above_its_rate_proves_its_address(wt_server_factory, pki):
    # Far below the edge-wide threshold, one new connection per second from one source.
    server = wt_server_factory("--retry-above-per-source", "1")
    cert, key = pki.client(dns=["s-1"])

    async def one():
        async with wt_connect("127.0.0.1", server.port,
                              client_configuration(pki.ca_file, cert, key)) as client:
            await client.open_session(f"localhost:{server.port}".encode())
            ctrl = await client.wait_server_stream(0)
            hello = await client.read_until(ctrl, lambda st: b"\n" in st.data)
            return client._quic._retry_count, hello

    async def three_at_once():
        return await asyncio.gather(one(), one(), one())

    results = asyncio.run(three_at_once())
    # The first Initial of a second from 127.0.0.1 is admitted; a later one in the same second is
    # asked to validate its address first, and then admitted too. Three at once put two in one
    # second even when they straddle the turn of a second.
    assert all(hello == b"HELLO s-1\n" for _, hello in results), results
    retries = sorted(count for count, _ in results)
    assert retries[0] == 0 and retries[-1] == 1, results
    server.wait_for(r"Asked a new end to validate its address \(Retry\)")


def silent_peer(port, pki, cert, key):
    """Sends one Initial and nothing more: the server's connection stays half open."""
    quic = QuicConnection(configuration=client_configuration(pki.ca_file, cert, key))
    quic.connect(("127.0.0.1", port), now=time.time())
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        for data, addr in quic.datagrams_to_send(now=time.time()):
            sock.sendto(data, addr)


def test_many_half_open_handshakes_make_new_ends_prove_their_address(wt_server_factory, pki):
    server = wt_server_factory("--retry-above-half-open", "2")
    cert, key = pki.client(dns=["o-1"])

    async def one():
        async with wt_connect("127.0.0.1", server.port,
                              client_configuration(pki.ca_file, cert, key)) as client:
            await client.open_session(f"localhost:{server.port}".encode())
            ctrl = await client.wait_server_stream(0)
            hello = await client.read_until(ctrl, lambda st: b"\n" in st.data)
            return client._quic._retry_count, hello

    # Ends that finish their handshakes leave nothing half open: no Retry for any of them.
    assert [asyncio.run(one()) for _ in range(3)] == [(0, b"HELLO o-1\n")] * 3
    for _ in range(2):
        silent_peer(server.port, pki, cert, key)
    server.wait_for(r"New incoming session from", count=5)
    # Two half open: the next end validates its address first, and is admitted.
    assert asyncio.run(one()) == (1, b"HELLO o-1\n")


def test_a_burst_beyond_the_handshakes_per_turn_is_served_in_later_turns(wt_server_factory, pki):
    # One handshake per turn of the receive loop: the Initials of a burst wait in the socket's
    # queue for their turn, none is lost and none needs sending again.
    server = wt_server_factory("--max-handshakes-per-turn", "1", "--retry-above-per-source", "1000")
    burst = 30
    ends = [pki.client(dns=[f"b-{i}"]) for i in range(burst)]

    async def one(cert, key):
        async with wt_connect("127.0.0.1", server.port,
                              client_configuration(pki.ca_file, cert, key)) as client:
            await client.open_session(f"localhost:{server.port}".encode())
            ctrl = await client.wait_server_stream(0)
            return await client.read_until(ctrl, lambda st: b"\n" in st.data)

    async def all_at_once():
        return await asyncio.gather(*(one(cert, key) for cert, key in ends))

    assert asyncio.run(all_at_once()) == [f"HELLO b-{i}\n".encode() for i in range(burst)]


def test_a_peer_that_goes_silent_after_its_initial_is_dropped(wt_server_factory, pki):
    # The session set-up time is far longer: only the handshake time-out can end the connection.
    server = wt_server_factory("--handshake-timeout-ms", "1000", "--setup-timeout-ms", "60000")
    silent_peer(server.port, pki, *pki.client(dns=["h-1"]))
    server.wait_for(r"Error accepting incoming session: handshake timed out", timeout=15)
