"""A channel through the real edge over impaired links: for each condition a channel opens, 20 MiB
go each way at the same time and arrive byte for byte, the close completes on both ends, and the
session log's "end" record counts exactly the bytes relayed. The impairment relay is seeded; a
failure names its seed, and udp_impairment.py with that seed replays the same choices."""
import os
import zlib

import pytest

from impaired_harness import CONDITIONS, MB, Impairment, end_record, run_channel
from services.services_harness import CHANNEL, END_A, END_B, wait_until

pytestmark = pytest.mark.timeout(420)

A_BYTES = 20 * MB
B_BYTES = 20 * MB + 4099  # a different count each way, so a swapped record shows


@pytest.mark.parametrize("condition", CONDITIONS, ids=lambda c: c.name)
def test_channel_survives(condition, impaired_edge, impaired_am, end_binary, tmp_path):
    seed = int(os.environ.get("MC_IMPAIR_SEED", "0")) or (zlib.crc32(condition.name.encode()) % 10000 + 1)
    impaired_am.clear_requests()
    relay = Impairment(impaired_edge.port, seed, condition.args)
    try:
        t = run_channel(end_binary, impaired_edge, relay.port, CHANNEL, END_A, END_B, tmp_path,
                        A_BYTES, B_BYTES)
    finally:
        counts = relay.stop()
    where = f"[{condition.name}, seed {seed}, relay counts {counts}]"
    assert t.initiator_status == 0, f"{where} initiator:\n{t.initiator_err}"
    assert t.responder_status == 0, f"{where} responder:\n{t.responder_err}"
    assert "channel closed" in t.initiator_err, where
    assert (t.to_responder, t.to_initiator) == (A_BYTES, B_BYTES), where
    assert t.intact, f"{where} data differs"
    record = wait_until(lambda: end_record(impaired_am, CHANNEL), 30)
    assert record == (f"initiator-to-responder: {A_BYTES} bytes, "
                      f"responder-to-initiator: {B_BYTES} bytes"), where
    # The impairment really happened.
    if "--loss" in condition.args:
        assert counts["up"]["dropped"] and counts["down"]["dropped"], where
    if "--duplicate" in condition.args:
        assert counts["up"]["duplicated"] and counts["down"]["duplicated"], where
    if "--blackout" in condition.args:
        way = condition.args[condition.args.index("--blackout") + 1]
        assert counts[way]["blackout_drops"], where
    # The closed channel's session is gone. The ends' connections are gone too, unless the link
    # lost an end's CONNECTION_CLOSE, or still held it (a delayed datagram) when it was stopped
    # after the ends had finished: then the edge learns of it only at its idle time-out.
    expected = {"active_sessions": 0, "connected_ends": 0}
    if "--loss" in condition.args or counts["up"]["sent"] < counts["up"]["received"]:
        expected.pop("connected_ends")
    assert wait_until(lambda: {k: impaired_edge.status()[k] for k in expected} == expected,
                      20), where
