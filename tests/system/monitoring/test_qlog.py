"""qlog traces of the real edge: one JSON-SEQ file per connection in the configured directory, mode
0600, the directory bounded in total with the oldest traces (earlier runs' included) removed."""
import asyncio
import json
import os
import stat
import time

import pytest

from services.services_harness import CHANNEL, END_A, END_B, Ends, establish

pytestmark = pytest.mark.timeout(240)


def records(path):
    """The JSON texts of a JSON text sequence (RFC 7464: each starts with the RS character)."""
    return [json.loads(chunk) for chunk in path.read_text().split("\x1e") if chunk.strip()]


def test_one_trace_per_connection_bounded_in_total(edge, tmp_path):
    qlog = tmp_path / "qlog"
    qlog.mkdir()
    # A trace of an earlier run, older than everything the edge writes now.
    (qlog / "20000101T000000.000Z-00.sqlog").write_bytes(b"x" * 1_000_000)
    os.utime(qlog / "20000101T000000.000Z-00.sqlog", (946684800, 946684800))
    edge.write_levels(f"Qlog:\n  Directory: {qlog}\n  MaxTotalMegabytes: 1\n")
    edge.start()
    edge.wait_ready()
    edge.wait_for(rf"qlog traces in {qlog} \(at most 1 MiB in all\)")

    async def scenario():
        ends = Ends(edge)
        try:
            a = await ends.connect(END_A)
            b = await ends.connect(END_B)
            _, a_sid, b_sid = await establish(a, b)
            data = os.urandom(300_000)
            a.client.send(a_sid, data, end=True)
            assert await b.client.read_until(b_sid, lambda st: st.ended, timeout=120) == data
        finally:
            await ends.close_all()

    asyncio.run(scenario())

    def check_traces():
        traces = sorted(qlog.glob("*.sqlog"))
        total = sum(p.stat().st_size for p in traces)
        assert total <= 1024 * 1024
        # The old trace made room; the two connections' traces are there, private to the edge's user.
        assert not (qlog / "20000101T000000.000Z-00.sqlog").exists()
        assert len(traces) == 2, traces
        for path in traces:
            assert stat.S_IMODE(path.stat().st_mode) == 0o600
            header, *events = records(path)
            assert header["qlog_format"] == "JSON-SEQ"
            assert header["trace"]["vantage_point"]["type"] == "server"
            names = {e.get("name") for e in events}
            assert {"transport:packet_received", "transport:packet_sent"} <= names, names
            # The file is named after the connection id of the end's first packet.
            assert path.stem.split("-", 1)[1] == header["trace"]["common_fields"]["group_id"]

    # A trace is complete once the edge has let its connection go, which may come a moment
    # after the ends have closed: look again until it holds or the time is up.
    deadline = time.monotonic() + 15
    while True:
        try:
            check_traces()
            break
        except (AssertionError, ValueError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)
    assert stat.S_IMODE(qlog.stat().st_mode) == 0o755  # an existing directory is left as it is


def test_unusable_directory_leaves_the_relay_serving(edge, tmp_path):
    blocker = tmp_path / "a-file"
    blocker.write_text("not a directory")
    edge.write_levels(f"Qlog:\n  Directory: {blocker}\n")
    edge.start()
    edge.wait_ready()
    edge.wait_for(rf"Serving without qlog traces: the qlog directory {blocker} is not a directory")

    async def an_end_connects():
        ends = Ends(edge)
        try:
            await ends.connect(END_A)
        finally:
            await ends.close_all()

    asyncio.run(an_end_connects())
    assert edge.proc.poll() is None
