"""The session-log spool is one edge's and never the reason a record is lost: a second edge started
by mistake leaves the running edge's spool alone, an installation directory that cannot be written
costs no record, and a record the Authorization Manager keeps refusing with a server error moves
to the dead-letter file instead of holding back the records behind it."""
import asyncio
import subprocess

import pytest

from services_harness import CHANNEL, END_A, END_B, Ends, close_request, close_response, \
    establish, wait_until

pytestmark = pytest.mark.timeout(300)

SPOOL = "/opt/mossyconduit-edge/session_log.spool"


def run_sessions(edge, count):
    """Opens and closes `count` channels: a "start" and an "end" record each."""

    async def scenario():
        ends = Ends(edge)
        try:
            a = await ends.connect(END_A)
            b = await ends.connect(END_B)
            for i in range(count):
                rid, _, _ = await establish(a, b, instance=f"i-{i}")
                a.send_control(close_request(CHANNEL, f"i-{i}"))
                await b.next_message()
                b.send_control(close_response(rid))
                await a.next_message()
        finally:
            await ends.close_all()

    asyncio.run(scenario())


def events(records):
    return [(r["event"], r["initiator_end"]) for r in records]


def test_a_second_edge_leaves_the_running_edges_spool_alone(edge, am):
    am.script("ingest", status=503, body={"error_reason": "down"}, times=None)
    edge.start()
    edge.wait_ready()
    run_sessions(edge, 3)
    edge.wait_for(r"Log ingestion failed: the server answered 503")
    spool = edge.home / "session_log.spool"
    assert wait_until(lambda: len(spool.read_text().splitlines()) == 1 + 6, 10)

    # The Authorization Manager takes records again while the running edge waits out its pause:
    # a second edge that delivered from the spool would send them too, and cut the file under the
    # running edge.
    am.clear_scripts()
    second = subprocess.run(edge.command([]), stdin=subprocess.DEVNULL, capture_output=True,
                            text=True, env=edge.env(), timeout=120)
    assert second.returncode == 1, second.stdout + second.stderr
    assert (f"[CHANNEL SESSION] [WARN] Session-log spool not used, sending records directly without "
            f"keeping them on disk: {SPOOL} is in use by another edge process "
            f"(process {edge.proc.pid})") in second.stdout, second.stdout

    # Every record arrives once, in order, from the edge that made it.
    records = wait_until(lambda: len(am.log_records()) >= 6 and am.log_records(), 60)
    assert records
    assert events(records) == [("start", END_A), ("end", END_A)] * 3
    assert wait_until(lambda: spool.stat().st_size == 26, 10)
    assert edge.proc.poll() is None


def test_an_installation_directory_that_cannot_be_written_costs_no_record(edge, am):
    am.script("ingest", status=503, body={"error_reason": "down"}, times=None)
    edge.start(read_only_opt=True)
    edge.wait_ready()
    warning = edge.wait_for(r"Session-log spool not used")[0]
    assert warning.endswith(f"[CHANNEL SESSION] [WARN] Session-log spool not used, sending records "
                            f"directly without keeping them on disk: cannot open {SPOOL}.lock: "
                            f"Read-only file system"), warning
    run_sessions(edge, 2)
    edge.wait_for(r"\[CHANNEL SESSION\] \[INFO\] Keeping \d+ session-log record\(s\) \(\d+ in "
                  r"memory, as the spool is not usable\) and retrying")
    am.clear_scripts()
    records = wait_until(lambda: len(am.log_records()) >= 4 and am.log_records(), 60)
    assert records
    assert events(records) == [("start", END_A), ("end", END_A)] * 2
    assert not (edge.home / "session_log.spool").exists()
    assert len(edge.matching("Session-log spool not used")) == 1


def test_a_record_refused_again_and_again_moves_to_the_dead_letter_file(edge, am):
    edge.write_levels("SessionLogSpool:\n  DeadLetterAfterAttempts: 2\n  DeadLetterAfterMinutes: 0\n")
    edge.start()
    edge.wait_ready()
    # The first record (the "start") gets a server error twice; everything after is taken.
    am.script("ingest", status=500, body={"error_reason": "broken"}, times=2)
    run_sessions(edge, 1)
    line = edge.wait_for(r"moved to the dead-letter file")[0]
    assert line.endswith("[CHANNEL SESSION] [WARN] Session-log record refused 2 times over 0 "
                         "minute(s) (last: the server answered 500 Internal Server Error), moved "
                         "to the dead-letter file /opt/mossyconduit-edge/session_log.dead-letter")
    records = wait_until(lambda: am.log_records(), 20)
    assert events(records) == [("end", END_A)]

    dead = edge.home / "session_log.dead-letter"
    assert dead.stat().st_mode & 0o777 == 0o600
    lines = dead.read_text().splitlines()
    assert lines[0] == "MCSPOOL1 000000000000001a"
    assert len(lines) == 2 and '"event":"start"' in lines[1], lines
    assert len(edge.matching("moved to the dead-letter file")) == 1
