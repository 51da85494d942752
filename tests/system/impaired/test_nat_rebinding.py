"""An end behind a NAT that forgets its mapping mid-channel: the impairment relay gives every end a
new source port again and again while the channel carries data, and closes the old one. The edge
must follow each end to its new address (on whichever network loop the new 4-tuple lands) and the
channel must arrive byte for byte, both ways."""
import pathlib

import pytest

from impaired_harness import MB, Impairment, end_record, run_channel
from services.services_harness import CHANNEL, END_A, END_B, Edge, wait_until

pytestmark = pytest.mark.timeout(420)

A_BYTES = 8 * MB
B_BYTES = 8 * MB + 4099
# About eight rounds of rebinding over the 16 MiB both ends send, each giving both ends a new port:
# with more than one loop, some new source ports hash to another loop than the connection's.
REBIND_EVERY = 2 * MB


@pytest.fixture(params=[1, 2, 4], ids=lambda n: f"{n} loop{'s' if n > 1 else ''}")
def rebinding_edge(request, tmp_path_factory, build_dir, impaired_am):
    loops = request.param
    binary = (pathlib.Path(build_dir) / "edge" / "mossyconduit-edge").resolve()
    assert binary.exists(), f"edge program not built: {binary}"
    root = tmp_path_factory.mktemp(f"edge-{loops}-loops")
    edge = Edge(root, binary, impaired_am)
    edge.register()
    # One loop is asked for explicitly too: the default is every core the edge may run on.
    edge.write_levels(f"Network:\n  NetworkLoops: {loops}\n")
    edge.start(divisor=None)
    edge.wait_ready()
    yield edge
    edge.stop()


def test_channel_follows_ends_to_new_source_ports(rebinding_edge, impaired_am, end_binary,
                                                  tmp_path):
    impaired_am.clear_requests()
    relay = Impairment(rebinding_edge.port, 1, ("--rebind-every-bytes", str(REBIND_EVERY)))
    try:
        t = run_channel(end_binary, rebinding_edge, relay.port, CHANNEL, END_A, END_B, tmp_path,
                        A_BYTES, B_BYTES, timeout=180)
    finally:
        counts = relay.stop()
    where = f"[relay counts {counts}]"
    assert t.initiator_status == 0, f"{where} initiator:\n{t.initiator_err}"
    assert t.responder_status == 0, f"{where} responder:\n{t.responder_err}"
    assert (t.to_responder, t.to_initiator) == (A_BYTES, B_BYTES), where
    assert t.intact, f"{where} data differs"
    # The paths really changed, and the edge answered on the new ones: most of what came back
    # arrived on ports made by a rebinding (the old ones were closed, so nothing else could).
    assert counts["rebinds"] >= 8, where
    assert counts["up"]["after_rebind"] > counts["up"]["sent"] // 2, where
    assert counts["down"]["after_rebind"] > counts["down"]["received"] // 2, where
    record = wait_until(lambda: end_record(impaired_am, CHANNEL), 30)
    assert record == (f"initiator-to-responder: {A_BYTES} bytes, "
                      f"responder-to-initiator: {B_BYTES} bytes"), where
