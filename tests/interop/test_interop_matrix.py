"""Interoperability with independent WebTransport stacks: ends written on aioquic, webtransport-go
v0.10 and v0.11 and wtransport 0.7 open channels to one another through the real edge (registered
with the stand-in Authorization Manager), in every ordered pair, and send distinct payloads both
ways at once; both sides check what arrived by SHA-256 and the edge's "End" record carries the
exact byte counts. An end whose certificate comes from a foreign CA is refused in the handshake."""
import hashlib
import json
import subprocess
import threading
import uuid

import pytest

from interop_peers import Builder, Unavailable
from services.services_harness import Edge, authorization, wait_until
from stand_in_am import StandInAM
from stand_in_am import pki

# The builds of the ends happen in fixtures, outside this limit.
pytestmark = pytest.mark.timeout(300, func_only=True)

STACKS = Builder.STACKS
PAIRS = [(o, a) for o in STACKS for a in STACKS]
# How each end names its stack and version in its report: the webtransport-go ends read the
# version they were built against from their build information.
REPORTED = {"aioquic": "aioquic ", "webtransport-go v0.10": "webtransport-go v0.10.",
            "webtransport-go v0.11": "webtransport-go v0.11.", "wtransport 0.7": "wtransport 0.7."}

# Distinct sizes each way, neither a multiple of a chunk, so that a lost or repeated piece, a
# truncated tail or swapped directions all show.
OPENER_BYTES = 3 * 1024 * 1024 + 17
ACCEPTOR_BYTES = 2 * 1024 * 1024 + 3
END_TIMEOUT = 90  # an end's own deadline; a healthy pair needs a few seconds


def slug(stack: str) -> str:
    return stack.replace(" ", "-")


def ids(name: str) -> str:
    """A stable UUID per name, so that channels and ends are easy to find in the logs."""
    return str(uuid.uuid5(uuid.NAMESPACE_URL, "mossyconduit-interop/" + name))


def payload(seed: str, length: int) -> bytes:
    """What every end sends (see its source): SHA-256(seed || i as 8 bytes big-endian) blocks."""
    s = seed.encode()
    return b"".join(hashlib.sha256(s + i.to_bytes(8, "big")).digest()
                    for i in range((length + 31) // 32))[:length]


def channel_of(opener: str, acceptor: str) -> tuple[str, str, str]:
    name = f"{slug(opener)}->{slug(acceptor)}"
    return ids("channel/" + name), ids("opener/" + name), ids("acceptor/" + name)


NEGATIVE = {role: ids("wrong-stream-id/" + role) for role in ("opener", "acceptor")}


def peer(peers: Builder, stack: str):
    try:
        return peers.get(stack)
    except Unavailable as e:
        pytest.skip(f"{stack}: {e}")
    except RuntimeError as e:
        pytest.fail(str(e))


@pytest.fixture(scope="module")
def matrix_edge(tmp_path_factory, build_dir):
    """One registered, running edge for the whole module, with a channel authorized for each
    ordered pair (and one for each check of a wrong stream id)."""
    binary = (build_dir / "edge" / "mossyconduit-edge").resolve()
    if not binary.exists():
        pytest.fail(f"edge program not built: {binary}")
    root = tmp_path_factory.mktemp("interop")
    am = StandInAM(root / "am").start()
    auths = [authorization(ch, initiator=o, responder=a)
             for ch, o, a in (channel_of(*pair) for pair in PAIRS)]
    auths += [authorization(NEGATIVE[role], initiator=ids(f"neg-{role}-o"),
                            responder=ids(f"neg-{role}-a")) for role in NEGATIVE]
    am.set(channel_authorizations=auths)
    edge = Edge(root / "edge", binary, am)
    edge.register()
    # Real periods: a channel is idle only after 30 seconds, so none is reaped under the test.
    edge.start(divisor=None)
    edge.wait_ready()
    yield edge
    edge.stop()
    am.stop()


class EndProcess:
    """One end: its process, its standard error as it comes, its JSON line at the end."""

    def __init__(self, command: list[str]):
        self.command = command
        self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.err_lines: list[str] = []
        self.out_lines: list[str] = []
        self._cond = threading.Condition()
        self._readers = [threading.Thread(target=self._pump, args=(pipe, lines), daemon=True)
                         for pipe, lines in ((self.proc.stderr, self.err_lines),
                                             (self.proc.stdout, self.out_lines))]
        for reader in self._readers:
            reader.start()

    def _pump(self, pipe, lines):
        for line in pipe:
            with self._cond:
                lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_stderr(self, text: str, timeout: float = 30) -> bool:
        with self._cond:
            return self._cond.wait_for(
                lambda: any(text in line for line in self.err_lines) or self.proc.poll() is not None,
                timeout) and any(text in line for line in self.err_lines)

    def finish(self, timeout: float = END_TIMEOUT + 30) -> tuple[int, dict, str]:
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for reader in self._readers:
            reader.join(5)
        reports = [line for line in self.out_lines if line.startswith("{")]
        report = json.loads(reports[-1]) if reports else {}
        return self.proc.returncode, report, "\n".join(self.err_lines)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)


def end_command(edge: Edge, peer_, end_uuid: str, *role, send=(0, ""), expect=(0, ""),
                cert=None, timeout=END_TIMEOUT):
    cert_file, key_file = cert or edge.end_files(end_uuid)
    return [*peer_.command, "--edge", f"127.0.0.1:{edge.port}", "--cert", str(cert_file),
            "--key", str(key_file), "--ca", str(edge.ends_dir / "ca.pem"),
            "--server-name", "localhost", *role,
            "--send-bytes", str(send[0]), "--send-seed", send[1],
            "--expect-bytes", str(expect[0]), "--expect-sha256", expect[1],
            "--timeout", str(timeout)]


def start_acceptor(edge: Edge, command: list[str]) -> EndProcess:
    """Starts the responder end and waits until the edge has it registered: an open request that
    arrives first would find no peer."""
    before = edge.status()["connected_ends"]
    acceptor = EndProcess(command)
    if not acceptor.wait_stderr("connected, control stream"):
        acceptor.kill()
        pytest.fail("the acceptor did not connect:\n" + "\n".join(acceptor.err_lines))
    wait_until(lambda: edge.status()["connected_ends"] > before, 10)
    return acceptor


def end_records(edge: Edge, channel: str) -> list[dict]:
    return [r for r in edge.am.log_records()
            if r.get("channel_authorization") == channel and r.get("event") == "end"]


@pytest.mark.parametrize("opener,acceptor", PAIRS,
                         ids=[f"{slug(o)}-opens-to-{slug(a)}" for o, a in PAIRS])
def test_channel_between_independent_stacks(matrix_edge, peers, opener, acceptor):
    edge = matrix_edge
    opener_peer, acceptor_peer = peer(peers, opener), peer(peers, acceptor)
    channel, opener_uuid, acceptor_uuid = channel_of(opener, acceptor)
    up_seed, down_seed = f"{channel}/opener", f"{channel}/acceptor"
    up = hashlib.sha256(payload(up_seed, OPENER_BYTES)).hexdigest()
    down = hashlib.sha256(payload(down_seed, ACCEPTOR_BYTES)).hexdigest()
    assert up != down

    a = start_acceptor(edge, end_command(edge, acceptor_peer, acceptor_uuid, "--accept",
                                         send=(ACCEPTOR_BYTES, down_seed),
                                         expect=(OPENER_BYTES, up)))
    o = EndProcess(end_command(edge, opener_peer, opener_uuid, "--open", channel,
                               "--instance-id", f"{slug(opener)}-instance",
                               send=(OPENER_BYTES, up_seed), expect=(ACCEPTOR_BYTES, down)))
    o_rc, o_report, o_err = o.finish()
    a_rc, a_report, a_err = a.finish()
    context = f"opener ({opener}):\n{o_err}\nacceptor ({acceptor}):\n{a_err}"
    assert (o_rc, a_rc) == (0, 0), context
    # A clean close: each end finished its control stream and the edge, having handled all of it,
    # finished its own (the end then closed the connection without waiting out a deadline).
    assert "did not finish the control stream" not in o_err + a_err, context

    # Each end checked what it received against what the other was told to send; the reports
    # say the same, and each stack is the one the pair names.
    assert o_report["stack"].startswith(REPORTED[opener]), o_report
    assert a_report["stack"].startswith(REPORTED[acceptor]), a_report
    assert (o_report["sent_bytes"], o_report["sent_sha256"]) == (OPENER_BYTES, up)
    assert (o_report["received_bytes"], o_report["received_sha256"]) == (ACCEPTOR_BYTES, down)
    assert (a_report["sent_bytes"], a_report["sent_sha256"]) == (ACCEPTOR_BYTES, down)
    assert (a_report["received_bytes"], a_report["received_sha256"]) == (OPENER_BYTES, up)

    # The edge's "End" record, as the Authorization Manager received it, counts every byte.
    assert wait_until(lambda: end_records(edge, channel), 15), context
    records = end_records(edge, channel)
    assert len(records) == 1, records
    assert records[0]["body"] == (f"initiator-to-responder: {OPENER_BYTES} bytes, "
                                  f"responder-to-initiator: {ACCEPTOR_BYTES} bytes")
    assert (records[0]["initiator_end"], records[0]["responder_end"]) == (opener_uuid,
                                                                          acceptor_uuid)


@pytest.mark.parametrize("stack", STACKS, ids=[slug(s) for s in STACKS])
def test_certificate_from_a_foreign_ca_is_refused_in_the_handshake(matrix_edge, peers, stack,
                                                                   tmp_path):
    edge = matrix_edge
    p = peer(peers, stack)
    end_uuid = ids(f"foreign/{slug(stack)}")
    foreign = pki.Authority("Foreign CA").issue(end_uuid, dns=[end_uuid], client=True)
    cert, key = tmp_path / "foreign.crt", tmp_path / "foreign.key"
    foreign.write(cert, key)
    channel = channel_of(stack, stack)[0]
    end = EndProcess(end_command(edge, p, end_uuid, "--open", channel, cert=(cert, key)))
    rc, report, err = end.finish(timeout=60)
    # Refused while connecting: the end says so and fails, rather than waiting for its deadline.
    assert rc == 1, err
    assert "connect failed" in err and "timed out" not in err, err
    assert report.get("sent_bytes") == 0, report
    assert not edge.matching(rf"New connection from: .*\(end UUID: {end_uuid}\)")


@pytest.mark.parametrize("role", ["acceptor", "opener"])
def test_a_wrong_stream_id_fails_the_channel(matrix_edge, peers, role):
    """The webtransport-go ends read the QUIC stream id from inside webtransport-go. Announcing
    (acceptor) or looking for (opener) an id off by one stream must fail the channel: so the passing
    pairs above prove that the id they use is the right one."""
    edge = matrix_edge
    go, other = peer(peers, "webtransport-go v0.10"), peer(peers, "aioquic")
    channel = NEGATIVE[role]
    opener_uuid, acceptor_uuid = ids(f"neg-{role}-o"), ids(f"neg-{role}-a")
    skew = ["--stream-id-skew", "4"]
    short = 10
    mark = len(edge.lines)
    a = start_acceptor(edge, end_command(edge, go if role == "acceptor" else other, acceptor_uuid,
                                         "--accept", *(skew if role == "acceptor" else []),
                                         send=(1000, "a"), timeout=short))
    o = EndProcess(end_command(edge, go if role == "opener" else other, opener_uuid,
                               "--open", channel, *(skew if role == "opener" else []),
                               send=(1000, "o"), timeout=short))
    o_rc, _, o_err = o.finish(timeout=short + 30)
    a.finish(timeout=short + 30)
    paired = [line for line in edge.lines[mark:] if "Found pending stream pair" in line]
    assert o_rc == 1, o_err
    if role == "acceptor":
        # The edge never pairs a stream under the id the acceptor names, so the opener never
        # hears back.
        assert not paired
        assert "timed out waiting for the open response" in o_err, o_err
    else:
        # The edge paired the channel, but the opener waits for a stream the edge never opened.
        assert paired
        assert "timed out waiting for the edge's stream" in o_err, o_err
