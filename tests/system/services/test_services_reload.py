"""The real daemon running the real edge: SIGHUP with a good file restarts the edge gracefully
(ends told, End records written) and the ends come back with their session tickets and relay
again; a file with a problem leaves the edge alone and says why; stray signals end neither."""
import asyncio
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

import network_loops
from services_harness import _MOUNT_SCRIPT, CHANNEL, END_A, END_B, establish, wait_until
from relay.relay_harness import End
from webtransport.wt_aioquic_client import WtClient, client_configuration
from aioquic.asyncio import connect

pytestmark = pytest.mark.timeout(300)
CONFIG = "/opt/mossyconduit-edge/mossyconduit-edge.yaml"
GOOD = "Directory:\n  HomeDirectory: /opt/mossyconduit-edge\n"


class Supervised:
    """The edge's sandbox with the daemon in it: bin/ holds both programs, logs/ their output."""

    def __init__(self, edge, build_dir):
        self.edge = edge
        bin_dir = edge.home / "bin"
        bin_dir.mkdir()
        shutil.copy2(build_dir / "daemon" / "mossyconduit-edge-daemon", bin_dir)
        shutil.copy2(edge.binary, bin_dir)
        self.config = edge.home / "mossyconduit-edge.yaml"
        self.config.write_text(network_loops.with_network_loops(GOOD))
        env = edge.env()
        env["MOSSYCONDUIT_EDGE_DAEMON_TEST_PERIODS"] = "monitor=50"
        self.proc = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "sh", "-c", _MOUNT_SCRIPT, "sandbox",
             str(edge.opt), str(edge.run_dir), str(edge.machine_id), str(edge.workdir),
             "/opt/mossyconduit-edge/bin/mossyconduit-edge-daemon", "--config", CONFIG],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)

    def log(self, name):
        path = self.edge.home / "logs" / name
        return path.read_text() if path.exists() else ""

    def wait_log(self, name, pattern, count=1, timeout=60):
        found = wait_until(lambda: len(re.findall(pattern, self.log(name))) >= count, timeout)
        assert found, f"{name}: no {count} x {pattern!r}:\n{self.log(name)[-4000:]}"

    def edge_pid(self):
        return int(re.findall(r"Spawned mossyconduit-edge \(PID: Some\((\d+)\)\)",
                              self.log("daemon.log"))[-1])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def alive(pid):
    try:
        state = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state not in ("Z", "X")


async def connect_end(edge, uuid, ticket, tickets, contexts):
    config = client_configuration(edge.ends_dir / "ca.pem", *edge.end_files(uuid))
    config.session_ticket = ticket
    ctx = connect("127.0.0.1", edge.port, configuration=config, create_protocol=WtClient,
                  session_ticket_handler=tickets.append, wait_connected=True)
    client = await ctx.__aenter__()
    contexts.append(ctx)
    end = End(client, uuid)
    await end.start()
    return end


async def relay_once(a, b, instance, size):
    _, a_sid, b_sid = await establish(a, b, instance)
    a.client.send(a_sid, b"a" * size)
    b.client.send(b_sid, b"b" * size)
    await b.client.read_until(b_sid, lambda st: len(st.data) >= size)
    await a.client.read_until(a_sid, lambda st: len(st.data) >= size)


@pytest.fixture
def supervised(edge, build_dir):
    s = Supervised(edge, build_dir)
    yield s
    s.stop()


def test_reload_restarts_the_edge_gracefully_and_the_ends_resume(supervised, edge, am,
                                                                  roomy_client_hello):
    supervised.wait_log("edge.log", r"Listening on port")
    supervised.wait_log("edge.log", r"Status server listening on")
    time.sleep(0.3)
    first_edge = supervised.edge_pid()

    async def scenario():
        contexts = []
        tickets = {END_A: [], END_B: []}
        try:
            a = await connect_end(edge, END_A, None, tickets[END_A], contexts)
            b = await connect_end(edge, END_B, None, tickets[END_B], contexts)
            await relay_once(a, b, "before", 3000)

            # A file with a problem: refused, the edge and its ends untouched. (A loop count the
            # run asks for goes after it, so the problem stays on the line asserted below.)
            supervised.config.write_text(
                network_loops.with_network_loops(GOOD + "EndLimit:\n  ConnectionsPerEnd: 8\n"))
            supervised.proc.send_signal(signal.SIGHUP)
            supervised.wait_log("daemon.log", r"Reload refused: the running edge is left alone")
            daemon_log = supervised.log("daemon.log")
            assert (f"ERROR mossyconduit_edge_daemon_linux::supervisor: Configuration: {CONFIG}:3:1: "
                    "unknown section `EndLimit`; did you mean `EndLimits`?\n") in daemon_log
            # Stray signals to the daemon and to the edge end neither.
            for sig in (signal.SIGPIPE, signal.SIGUSR1, signal.SIGUSR2):
                os.kill(supervised.proc.pid, sig)
            for sig in (signal.SIGHUP, signal.SIGPIPE, signal.SIGUSR1, signal.SIGUSR2):
                os.kill(first_edge, sig)
            await asyncio.sleep(0.3)
            assert supervised.edge_pid() == first_edge and alive(first_edge)
            await relay_once(a, b, "after-refusal", 1000)

            # A good file: the edge stops gracefully, the ends are told at once.
            supervised.config.write_text(
                network_loops.with_network_loops(GOOD + "EndLimits:\n  ConnectionsPerEnd: 8\n"))
            supervised.proc.send_signal(signal.SIGHUP)
            closes = await asyncio.wait_for(
                asyncio.gather(a.client.terminated, b.client.terminated), 15)
            for event in closes:
                assert event.error_code == 0x100, event  # H3_NO_ERROR
            supervised.wait_log("daemon.log", r"mossyconduit-edge restarted with the new configuration")
            supervised.wait_log("edge.log", r"Listening on port", count=2)
            supervised.wait_log("edge.log", r"Status server listening on", count=2)
            await asyncio.sleep(0.3)

            # They come back with the tickets the first edge gave them, and relay again.
            again = {}
            for uuid in (END_A, END_B):
                assert tickets[uuid], f"no session ticket for {uuid}"
                again[uuid] = await connect_end(edge, uuid, tickets[uuid][-1], [], contexts)
                assert again[uuid].client._quic.tls.session_resumed, uuid
            await relay_once(again[END_A], again[END_B], "after-reload", 2000)
        finally:
            for ctx in reversed(contexts):
                try:
                    await ctx.__aexit__(None, None, None)
                except Exception:
                    pass

    asyncio.run(scenario())
    assert not alive(first_edge) and alive(supervised.edge_pid())
    assert supervised.proc.poll() is None
    assert "Stopped: 2 open session(s) ended" in supervised.log("edge.log")
    # Both channels relayed before the reload have their End record, counting what was relayed.
    def bodies():
        return [r["body"] for r in am.log_records() if r["event"] == "end"]
    assert wait_until(lambda: len(bodies()) >= 2, 15), am.log_records()
    for size in (3000, 1000):
        assert (f"initiator-to-responder: {size} bytes, responder-to-initiator: {size} bytes"
                in bodies()), bodies()
