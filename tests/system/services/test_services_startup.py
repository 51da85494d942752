"""The tail of the service run's start-up in the real edge: the status socket's set-up, the
listening port, and the failures that stop start-up before the edge listens."""
import asyncio
import json
import socket

import pytest

from services_harness import END_A, Ends, free_udp_port, wait_until

pytestmark = pytest.mark.timeout(120)


def edit_record(edge, **changes):
    record = edge.record()
    record.update(changes)
    edge.record_file.write_text(json.dumps(record, indent=2))


def test_a_record_without_ca_certificates_stops_start_up_saying_so(edge, am):
    edit_record(edge, ca_cert_pem=None)
    edge.start()
    assert edge.wait_exit(60) == 1
    stderr = edge.proc.stderr.read()
    assert stderr.startswith("Error: ") and "CA certificates" in stderr, stderr


def test_a_port_in_use_stops_start_up_with_status_1(edge, am):
    with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as holder:
        holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        holder.bind(("::", edge.port))
        edge.start()
        assert edge.wait_exit(60) == 1
    stderr = edge.proc.stderr.read()
    assert stderr.startswith("Error: "), stderr
    # The Authorization Manager was asked first: its lists were loaded before the port failed.
    assert am.requests("channel_authorizations")


def test_listening_port_wins_over_edge_port(edge, am):
    other = free_udp_port()
    edit_record(edge, listening_port=other)
    edge.start()
    edge.wait_ready()
    edge.wait_for(rf"\[BASE WEBTRANSPORT\] \[INFO\] Listening on port {other}$", 5)
    edge.port = other

    async def scenario():
        ends = Ends(edge)
        try:
            await ends.connect(END_A)
            assert wait_until(lambda: edge.status()["connected_ends"] == 1, 10)
        finally:
            await ends.close_all()
    asyncio.run(scenario())


def test_a_stale_socket_file_is_replaced(edge, am):
    edge.status_socket.write_text("left over from an earlier run")
    edge.start()
    edge.wait_ready()
    assert edge.status() == {"active_sessions": 0, "connected_ends": 0}


def test_without_the_run_directory_the_edge_serves_without_a_status_socket(edge, am):
    edge.status_socket.parent.rmdir()
    edge.start()
    edge.wait_for(r"\[BASE WEBTRANSPORT\] \[ERROR\] Failed to bind status socket "
                  r"/run/mossyconduit-edge/mossyconduit-edge\.sock: No such file or directory", 60)
    edge.wait_for(r"\[BASE WEBTRANSPORT\] \[INFO\] Listening on port", 30)

    async def scenario():
        ends = Ends(edge)
        try:
            await ends.connect(END_A)
            edge.wait_for(r"New connection from", 10)
        finally:
            await ends.close_all()
    asyncio.run(scenario())
    assert len(edge.matching("Failed to bind status socket")) == 1
    assert not edge.matching("Status server listening")
    assert edge.proc.poll() is None
