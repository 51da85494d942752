"""The WebTransport endpoint against aioquic, an independent HTTP/3 + WebTransport client: mutual
TLS admission, end identification, the control stream, streams opened by the end, flow control
with large transfers, and robustness against bad peers."""
import asyncio
import hashlib
import os
import socket

import pytest

from wt_aioquic_client import client_configuration, wt_connect

pytestmark = pytest.mark.timeout(120)


def run(coro):
    return asyncio.run(coro)


async def open_session(port, cert=None, key=None, ca=None, host="127.0.0.1"):
    cm = wt_connect(host, port, client_configuration(ca, cert, key))
    client = await cm.__aenter__()
    try:
        await client.open_session(f"localhost:{port}".encode())
    except BaseException:
        await cm.__aexit__(None, None, None)
        raise
    return cm, client


def test_admitted_end_gets_control_stream_first(wt_server, pki):
    cert, key = pki.client(dns=["u-1"])

    async def scenario():
        cm, c = await open_session(wt_server.port, cert, key, pki.ca_file)
        try:
            assert c.status == b"200"
            ctrl = await c.wait_server_stream(0)
            hello = await c.read_until(ctrl, lambda st: b"\n" in st.data)
            return ctrl, hello, c._quic.host_cid, c._transport.get_extra_info("sockname")
        finally:
            await cm.__aexit__(None, None, None)

    ctrl, hello, _, sockname = run(scenario())
    # The first stream the server opens is the first server-initiated bidirectional stream.
    assert ctrl == 1
    assert hello == b"HELLO u-1\n"
    wt_server.wait_for(
        rf"\[CHANNEL SESSION\] \[INFO\] New incoming session from: \[::ffff:127\.0\.0\.1\]:{sockname[1]}$")
    wt_server.wait_for(
        rf"New connection from: \[::ffff:127\.0\.0\.1\]:{sockname[1]} \(end UUID: u-1\)$")
    wt_server.wait_for(r"\[BASE WEBTRANSPORT\] \[INFO\] Control Channel established, "
                       r"send_stream_id: 1, recv_stream_id: 1$")


def test_ipv6_peer_address(wt_server, pki):
    cert, key = pki.client(dns=["u-6"])

    async def scenario():
        cm, c = await open_session(wt_server.port, cert, key, pki.ca_file, host="::1")
        try:
            await c.wait_server_stream(0)
            return c._transport.get_extra_info("sockname")
        finally:
            await cm.__aexit__(None, None, None)

    sockname = run(scenario())
    wt_server.wait_for(rf"New connection from: \[::1\]:{sockname[1]} \(end UUID: u-6\)$")


@pytest.mark.parametrize("dns, ips, uuid, san_lines", [
    (["u-1"], ["127.0.0.1"], "u-1", ["u-1"]),
    (["u-1", "u-2"], [], "u-2", ["u-1", "u-2"]),
    ([], [], "", []),
])
def test_end_uuid_from_san(wt_server, pki, dns, ips, uuid, san_lines):
    cert, key = pki.client(dns=dns, ips=ips)

    async def scenario():
        cm, c = await open_session(wt_server.port, cert, key, pki.ca_file)
        try:
            ctrl = await c.wait_server_stream(0)
            return await c.read_until(ctrl, lambda st: b"\n" in st.data)
        finally:
            await cm.__aexit__(None, None, None)

    assert run(scenario()) == f"HELLO {uuid}\n".encode()
    wt_server.wait_for(rf"New connection from: .* \(end UUID: {uuid}\)$")
    assert [line.split("Client SAN DNS: ")[1] for line in wt_server.matching("Client SAN DNS: ")] \
        == san_lines
    assert len(wt_server.matching(r"\[CHANNEL SESSION\] \[INFO\] Client Certificate Checking$")) == 1
    no_san = wt_server.matching(r"\[CHANNEL SESSION\] \[INFO\] No Subject Alternative Name found$")
    assert len(no_san) == (0 if (dns or ips) else 1)


@pytest.mark.parametrize("who", ["no certificate", "stranger CA"])
def test_refused_clients(wt_server, pki, who):
    if who == "no certificate":
        cert, key = None, None
    else:
        cert, key = pki.client(dns=["u-x"], ca=pki.other_ca)

    async def scenario():
        with pytest.raises((ConnectionError, asyncio.TimeoutError)):
            cm, c = await open_session(wt_server.port, cert, key, pki.ca_file)
            await cm.__aexit__(None, None, None)

    run(scenario())
    wt_server.wait_for(r"\[CHANNEL SESSION\] \[ERROR\] Error accepting incoming session: "
                       r"TLS handshake failed")
    assert not wt_server.matching("New connection from")
    # The endpoint keeps serving.
    good_cert, good_key = pki.client(dns=["u-ok"])

    async def good():
        cm, c = await open_session(wt_server.port, good_cert, good_key, pki.ca_file)
        await cm.__aexit__(None, None, None)

    run(good())
    wt_server.wait_for(r"\(end UUID: u-ok\)")


def test_streams_opened_by_end_carry_their_ids(wt_server, pki):
    cert, key = pki.client(dns=["u-s"])

    async def scenario():
        cm, c = await open_session(wt_server.port, cert, key, pki.ca_file)
        try:
            await c.wait_server_stream(0)
            ids = [c.open_stream() for _ in range(3)]
            for i, sid in enumerate(ids):
                c.send(sid, f"payload-{i}".encode() * 100, end=True)
            echoes = [await c.read_until(sid, lambda st: st.ended) for sid in ids]
            return ids, echoes
        finally:
            await cm.__aexit__(None, None, None)

    ids, echoes = run(scenario())
    assert ids == [4, 8, 12]
    assert echoes == [f"payload-{i}".encode() * 100 for i in range(3)]
    for sid in ids:
        wt_server.wait_for(rf"\[BASE WEBTRANSPORT\] \[INFO\] Accepted bidirectional stream, "
                           rf"send_stream_id: {sid}, recv_stream_id: {sid}$")


def test_large_transfer_is_byte_exact_both_ways(wt_server, pki):
    """50 MB through one stream and back: far beyond the 2 MiB stream and 16 MiB connection
    windows, so it only completes if credit flows back as data is consumed."""
    cert, key = pki.client(dns=["u-big"])
    size = 50 * 1024 * 1024
    payload = os.urandom(1024 * 1024) * 50

    async def scenario():
        cm, c = await open_session(wt_server.port, cert, key, pki.ca_file)
        try:
            await c.wait_server_stream(0)
            sid = c.open_stream()
            chunk = 1024 * 1024
            for off in range(0, size, chunk):
                c.send(sid, payload[off:off + chunk], end=off + chunk >= size)
                await asyncio.sleep(0)
            return await c.read_until(sid, lambda st: st.ended, timeout=100)
        finally:
            await cm.__aexit__(None, None, None)

    echoed = run(scenario())
    assert len(echoed) == size
    assert hashlib.sha256(echoed).digest() == hashlib.sha256(payload).digest()


def test_garbage_datagrams_do_not_disturb(wt_server, pki):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        for n in (0, 1, 5, 20, 1200, 1500):
            sock.sendto(os.urandom(n), ("127.0.0.1", wt_server.port))
        # A long-header Initial with a valid-looking version but truncated payload.
        sock.sendto(bytes([0xc3, 0, 0, 0, 1, 8]) + os.urandom(8) + bytes([8]) + os.urandom(8)
                    + bytes([0, 0x44, 0xd0]) + os.urandom(20), ("127.0.0.1", wt_server.port))
        # An unknown QUIC version gets a version negotiation packet back.
        sock.sendto(bytes([0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8]) + os.urandom(8) + bytes([8])
                    + os.urandom(8) + os.urandom(1200), ("127.0.0.1", wt_server.port))
        sock.settimeout(5)
        # A random datagram that looks like a short-header packet may be answered with a stateless
        # reset (short header too), which can arrive first; the version negotiation must follow.
        replies = []
        while not replies or replies[-1][0] & 0x80 == 0:
            assert len(replies) < 8, f"no version negotiation among {len(replies)} replies"
            replies.append(sock.recvfrom(2048)[0])
        assert replies[-1][1:5] == b"\0\0\0\0", "expected a version negotiation packet"
    finally:
        sock.close()
    cert, key = pki.client(dns=["u-after"])

    async def good():
        cm, c = await open_session(wt_server.port, cert, key, pki.ca_file)
        await cm.__aexit__(None, None, None)

    run(good())
    wt_server.wait_for(r"\(end UUID: u-after\)")


def test_client_without_session_request_is_closed(wt_server_factory, pki):
    """A QUIC client that completes the handshake but never sends SETTINGS or CONNECT."""
    from aioquic.asyncio.client import connect
    from aioquic.asyncio.protocol import QuicConnectionProtocol
    from aioquic.quic.events import StreamDataReceived

    class Mute(QuicConnectionProtocol):
        def quic_event_received(self, event):
            if not isinstance(event, StreamDataReceived):
                super().quic_event_received(event)

    server = wt_server_factory("--setup-timeout-ms", "1500")
    cert, key = pki.client(dns=["u-mute"])

    async def scenario():
        async with connect("127.0.0.1", server.port,
                           configuration=client_configuration(pki.ca_file, cert, key),
                           create_protocol=Mute) as proto:
            await asyncio.wait_for(proto.wait_closed(), 10)
            return proto._quic._close_event

    event = run(scenario())
    assert event is not None
    server.wait_for(r"Error accepting incoming session: no WebTransport session request in time")
    assert not server.matching("New connection from")


def test_vanished_client_does_not_block_others(wt_server_factory, pki):
    """An end that disappears mid-stream (no CONNECTION_CLOSE) is dropped at the idle timeout,
    and meanwhile other ends are served."""
    server = wt_server_factory("--idle-timeout-ms", "2000")
    cert, key = pki.client(dns=["u-gone"])

    async def vanish():
        cm, c = await open_session(server.port, cert, key, pki.ca_file)
        await c.wait_server_stream(0)
        sid = c.open_stream()
        c.send(sid, b"x" * 100000)
        await asyncio.sleep(0.2)
        c._transport.close()  # the socket goes away without a word

    run(vanish())
    cert2, key2 = pki.client(dns=["u-stay"])

    async def other():
        cm, c = await open_session(server.port, cert2, key2, pki.ca_file)
        try:
            sid = c.open_stream()
            c.send(sid, b"still here", end=True)
            return await c.read_until(sid, lambda st: st.ended)
        finally:
            await cm.__aexit__(None, None, None)

    assert run(other()) == b"still here"
    server.wait_for(r"Echo read failed: connection closed: idle timeout", timeout=15)
    server.wait_for(r"Error accepting bidirectional stream: connection closed: idle timeout")


@pytest.mark.parametrize("path, protocol, code", [
    (b"", b"webtransport", 0x10e),   # H3_MESSAGE_ERROR
    (b"/", b"websocket", 0x10b),     # H3_REQUEST_REJECTED
])
def test_malformed_or_foreign_connect_gets_no_session(wt_server_factory, pki, path, protocol,
                                                      code):
    """A CONNECT with an empty :path or another :protocol is refused on its stream with the
    HTTP/3 error for it, and the connection never becomes a session."""
    server = wt_server_factory("--setup-timeout-ms", "1500")
    cert, key = pki.client(dns=["u-bad"])

    async def scenario():
        async with wt_connect("127.0.0.1", server.port,
                              client_configuration(pki.ca_file, cert, key)) as c:
            sid = c._quic.get_next_available_stream_id()
            c.session_id = sid
            c.h3.send_headers(sid, [
                (b":method", b"CONNECT"), (b":protocol", protocol), (b":scheme", b"https"),
                (b":authority", f"localhost:{server.port}".encode()), (b":path", path)])
            c.transmit()
            with pytest.raises(ConnectionError):
                await asyncio.wait_for(c.session_ready, 5)
            return c.resets.get(sid)

    assert run(scenario()) == code
    server.wait_for(r"\[CHANNEL SESSION\] \[ERROR\] Error accepting incoming session: ")
    assert not server.matching("New connection from")
