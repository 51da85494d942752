"""Half-open connections: peers that send their Initial and go silent hold the edge's state only
until the handshake time-out (ConnectionLimits HandshakeTimeoutSeconds), far short of the session
set-up time and the idle time-out; the operator sees them come and go in the metrics."""
import socket
import time

import pytest
from aioquic.quic.connection import QuicConnection

from monitoring_harness import free_tcp_port, http_get, parse_exposition
from services.services_harness import END_A, wait_until
from webtransport.wt_aioquic_client import client_configuration

pytestmark = pytest.mark.timeout(120)

P = "mossyconduit_edge_"
SILENT_PEERS = 5


def test_silent_peers_are_dropped_at_the_handshake_timeout(edge):
    port = free_tcp_port()
    edge.write_levels(f"Metrics:\n  Listen: 127.0.0.1:{port}\n"
                      "ConnectionLimits:\n  HandshakeTimeoutSeconds: 1\n")
    edge.start()
    edge.wait_ready()
    edge.wait_for(r"Handshake limits: RetryAboveNewPerSecondPerSource 20, RetryAboveHalfOpen 256, "
                  r"MaxHandshakesPerTurn 16, HandshakeTimeoutSeconds 1$")
    edge.wait_for(r"Metrics listening on")

    def samples():
        return parse_exposition(http_get(f"http://127.0.0.1:{port}/metrics")[2])

    config = client_configuration(edge.ends_dir / "ca.pem", *edge.end_files(END_A))
    sockets = []
    try:
        for _ in range(SILENT_PEERS):
            quic = QuicConnection(configuration=config)
            quic.connect(("127.0.0.1", edge.port), now=time.time())
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sockets.append(sock)
            for data, addr in quic.datagrams_to_send(now=time.time()):
                sock.sendto(data, addr)
        # Nothing more is sent and nothing the edge sends is read: each peer is half open.
        held = wait_until(lambda: samples()[f"{P}quic_connections"] == SILENT_PEERS, 5, 0.02)
        gone = wait_until(lambda: samples()[f"{P}quic_connections"] == 0, 15)
    finally:
        for sock in sockets:
            sock.close()
    assert held and gone
    assert samples()[f'{P}handshakes_failed_total{{reason="handshake_timeout"}}'] == SILENT_PEERS
