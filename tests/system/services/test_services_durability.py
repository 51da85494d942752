"""Nothing lost across stops, restarts and crashes of the real edge: ends learn of a stop at once,
every "Start" record gets its "End", session-log records wait in the spool while the stand-in
Authorization Manager is down and arrive in order afterwards (also across a restart), a damaged
spool costs only its damaged records, and ends of a crashed edge are reset at their next packet."""
import asyncio
import json
import os
import signal
import subprocess
import time

import pytest

from services_harness import CHANNEL, END_A, END_B, Ends, establish, wait_until

pytestmark = pytest.mark.timeout(300)


def ingest_records(am):
    """The records the stand-in took (not those it answered 503)."""
    return am.log_records()


def am_down(am):
    """The Authorization Manager's ingestion answers 503 until am_up."""
    am.script("ingest", status=503, body={"error_reason": "down"}, times=None)


def am_up(am):
    am.clear_scripts()


def graceful_stop(edge, timeout=10) -> int:
    edge.proc.send_signal(signal.SIGTERM)
    return edge.proc.wait(timeout=timeout)


def test_a_stop_closes_every_end_at_once_and_ends_every_session(edge, am):
    edge.start()
    edge.wait_ready()

    async def scenario():
        ends = Ends(edge)
        try:
            a = await ends.connect(END_A)
            b = await ends.connect(END_B)
            _, a_sid, b_sid = await establish(a, b)
            a.client.send(a_sid, b"x" * 5000)
            await b.client.read_until(b_sid, lambda st: len(st.data) >= 5000)
            assert wait_until(lambda: len(ingest_records(am)) == 1, 10)

            edge.proc.send_signal(signal.SIGTERM)
            # Both ends see the edge's CONNECTION_CLOSE, long before any idle time-out could.
            closes = await asyncio.wait_for(
                asyncio.gather(a.client.terminated, b.client.terminated), 5)
            for event in closes:
                assert event.error_code == 0x100, event  # H3_NO_ERROR
        finally:
            await ends.close_all()

    asyncio.run(scenario())
    assert edge.proc.wait(timeout=10) == 0
    edge.wait_for(r"Stopped: 1 open session\(s\) ended")
    records = wait_until(lambda: len(ingest_records(am)) >= 2 and ingest_records(am), 10)
    assert [r["event"] for r in records] == ["start", "end"], records
    assert records[1]["body"] == "initiator-to-responder: 5000 bytes, responder-to-initiator: 0 bytes"


@pytest.mark.parametrize("restart", [False, True], ids=["am-back", "am-back-after-edge-restart"])
def test_records_made_while_the_am_is_down_all_arrive_in_order(edge, am, restart):
    am_down(am)
    edge.start()
    edge.wait_ready()
    sessions = 500  # a "start" and an "end" each: 1,000 records

    async def scenario():
        ends = Ends(edge)
        try:
            a = await ends.connect(END_A)
            b = await ends.connect(END_B)
            for i in range(sessions):
                rid, _, _ = await establish(a, b, instance=f"i-{i}")
                a.send_control(f"DELETE /channel/{CHANNEL}/i-{i} MossyConduit/1.1\r\n"
                               "Authorization: Bearer <blank>\r\n\r\n")
                await b.next_message()
                b.send_control(f"MossyConduit/1.1 200 OK\r\nRequest: CloseChannel\r\n"
                               f"Channel-Instance-Id: {rid}\r\n\r\n")
                await a.next_message()
        finally:
            await ends.close_all()

    asyncio.run(scenario())
    # The failure line is exactly the failure; the spool note is a line of its own.
    failed = edge.wait_for(r"Log ingestion failed: the server answered 503")[0]
    assert failed.endswith("[CHANNEL SESSION] [ERROR] Log ingestion failed: the server answered 503 "
                           "Service Unavailable"), failed
    edge.wait_for(r"\[CHANNEL SESSION\] \[INFO\] Keeping \d+ session-log record\(s\) in the spool "
                  r"/opt/mossyconduit-edge/session_log\.spool and retrying$")
    assert ingest_records(am) == []
    if restart:
        assert graceful_stop(edge) == 0
        edge.wait_for(r"Stopped: 0 open session\(s\) ended, 1000 session-log record\(s\) kept")
        spool = edge.home / "session_log.spool"
        assert spool.stat().st_mode & 0o777 == 0o600
        am_up(am)
        edge.start()
        edge.wait_for(r"Session-log spool holds 1000 undelivered record\(s\)")
    else:
        am_up(am)
    records = wait_until(lambda: len(ingest_records(am)) >= 2 * sessions and ingest_records(am), 120)
    assert records and len(records) == 2 * sessions, len(ingest_records(am))
    # In the order they were made: start and end of each session in turn, and never a step back in
    # time.
    expected = []
    for _ in range(sessions):
        expected += ["start", "end"]
    assert [r["event"] for r in records] == expected
    stamps = [r["timestamp"] for r in records]
    assert stamps == sorted(stamps)
    # Everything answered: the spool is down to its header.
    assert wait_until(lambda: (edge.home / "session_log.spool").stat().st_size == 26, 10)


def spool_line(record: dict) -> str:
    import zlib
    text = json.dumps(record, separators=(",", ":"), sort_keys=True)
    return f"{zlib.crc32(text.encode()):08x} {text}\n"


def test_a_spool_cut_short_by_a_crash_is_read_up_to_its_last_whole_record(edge, am):
    records = [{"event": "start", "n": str(i)} for i in range(3)]
    damaged = spool_line({"event": "end", "n": "damaged"}).replace("damaged", "dAmaged")
    torn = spool_line({"event": "end", "n": "torn"})[:-7]
    (edge.home / "session_log.spool").write_text(
        "MCSPOOL1 000000000000001a\n" + spool_line(records[0]) + damaged +
        spool_line(records[1]) + spool_line(records[2]) + torn)
    edge.start()
    edge.wait_ready()
    edge.wait_for(r"skipped 1 damaged record\(s\) and \d+ byte\(s\) of an unfinished record")
    got = wait_until(lambda: len(ingest_records(am)) >= 3 and ingest_records(am), 20)
    assert got == records
    # The edge goes on serving, and new records follow the recovered ones.
    assert edge.proc.poll() is None
    assert wait_until(lambda: (edge.home / "session_log.spool").stat().st_size == 26, 10)


def end_command(end_binary, edge, uuid, *args):
    cert, key = edge.end_files(uuid)
    return [str(end_binary), "--edge", f"127.0.0.1:{edge.port}", "--cert", str(cert), "--key",
            str(key), "--ca", str(edge.ends_dir / "ca.pem"), "--timeout", "200", *args]


def test_ends_of_a_crashed_edge_are_reset_at_their_next_packet(edge, am, build_dir):
    end_binary = build_dir / "tools" / "mossyconduit-end"
    assert end_binary.exists(), f"{end_binary} not built"
    edge.start()
    edge.wait_ready()
    responder = subprocess.Popen(end_command(end_binary, edge, END_B, "--accept", "--sink"),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
    initiator = None
    try:
        edge.wait_for(r"Control Channel established")
        initiator = subprocess.Popen(end_command(end_binary, edge, END_A, "--open", CHANNEL,
                                                 "--pipe"),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        initiator.stdin.write(b"before the crash\n")
        initiator.stdin.flush()
        edge.wait_for(r"Start|Handling Open Channel Response", 20)
        time.sleep(0.5)

        edge.proc.kill()  # kill -9: no close, no records, nothing said to the ends
        edge.proc.wait(timeout=10)
        assert initiator.poll() is None
        edge.start()
        edge.wait_ready()
        # The initiator sends; the new process does not know its connection and resets it, with
        # the reset key of the same edge. Without the reset it would wait out the 120 s idle
        # time-out.
        initiator.stdin.write(b"after the restart\n")
        initiator.stdin.close()
        assert initiator.wait(timeout=15) == 1
        err = initiator.stderr.read().decode()
        assert "closed" in err or "failed" in err, err
    finally:
        for p in (initiator, responder):
            if p and p.poll() is None:
                p.kill()
                p.wait()
