"""A channel through the real edge with the UDP impairment relay between the ends and the edge:
the reference end (mossyconduit-end) on both sides pipes a file into the channel and the channel
into a file, so a transfer can be checked byte for byte and timed."""
import dataclasses
import hashlib
import json
import os
import pathlib
import re
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent

MB = 1 << 20


@dataclasses.dataclass
class Condition:
    name: str
    args: tuple  # udp_impairment.py options


# The conditions the edge and the ends must come through: each alone, so a failure names it.
CONDITIONS = [
    Condition("loss 1 %", ("--loss", "0.01")),
    Condition("loss 5 %", ("--loss", "0.05")),
    Condition("delay 50 ms +- 10 ms", ("--delay-ms", "50", "--jitter-ms", "10")),
    Condition("duplication 1 %", ("--duplicate", "0.01")),
    Condition("rate 100 Mbit/s", ("--rate-mbit", "100", "--queue-ms", "50")),
    Condition("blackout 5 s towards the edge", ("--blackout", "up", "--blackout-after-bytes",
                                                str(4 * MB), "--blackout-s", "5")),
    Condition("blackout 5 s towards the ends", ("--blackout", "down", "--blackout-after-bytes",
                                                str(4 * MB), "--blackout-s", "5")),
]
CLEAN = Condition("clean link", ())


class Impairment:
    """udp_impairment.py as a child process in front of the edge's port."""

    def __init__(self, target_port: int, seed: int, args: tuple):
        self.seed = seed
        self.proc = subprocess.Popen(
            [sys.executable, str(HERE / "udp_impairment.py"), "--target",
             f"127.0.0.1:{target_port}", "--seed", str(seed), *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        m = re.fullmatch(r"listening (\d+)\n", line)
        assert m, f"impairment relay did not start: {line!r} {self.proc.stderr.read()}"
        self.port = int(m.group(1))

    def stop(self) -> dict:
        if self.proc.poll() is None:
            self.proc.terminate()
        out, _ = self.proc.communicate(timeout=10)
        lines = [l for l in out.splitlines() if l.startswith("{")]
        return json.loads(lines[-1]) if lines else {}


@dataclasses.dataclass
class Transfer:
    seconds: float
    to_responder: int
    to_initiator: int
    initiator_status: int
    responder_status: int
    initiator_err: str
    responder_err: str
    intact: bool


def payload(path: pathlib.Path, size: int, seed: int) -> str:
    """A file of `size` pseudo-random bytes; returns its SHA-256."""
    import random
    rng = random.Random(seed)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, MB)
            f.write(rng.randbytes(n))
            left -= n
    return hashlib.sha256(path.read_bytes()).hexdigest()


def run_channel(end_binary: pathlib.Path, edge, port: int, channel: str, initiator: str,
                responder: str, work: pathlib.Path, a_bytes: int, b_bytes: int,
                timeout: float = 240) -> Transfer:
    """Responder first, then the initiator; both pipe their file and collect what arrives."""
    work.mkdir(parents=True, exist_ok=True)
    a_in, b_in = work / "initiator.in", work / "responder.in"
    a_out, b_out = work / "initiator.out", work / "responder.out"
    a_sum = payload(a_in, a_bytes, 1)
    b_sum = payload(b_in, b_bytes, 2)
    ca = edge.ends_dir / "ca.pem"

    def start(uuid, role_args, stdin, stdout, stderr):
        cert, key = edge.end_files(uuid)
        return subprocess.Popen(
            [str(end_binary), "--edge", f"127.0.0.1:{port}", "--cert", str(cert), "--key",
             str(key), "--ca", str(ca), "--pipe", "--timeout", str(int(timeout)), *role_args],
            stdin=open(stdin, "rb"), stdout=open(stdout, "wb"), stderr=open(stderr, "w"))

    started = time.monotonic()
    b = start(responder, ["--accept"], b_in, b_out, work / "responder.err")
    # The responder must be registered before the open request names it.
    deadline = time.monotonic() + 30
    while edge.status().get("connected_ends", 0) < 1 and time.monotonic() < deadline:
        time.sleep(0.05)
    a = start(initiator, ["--open", channel], a_in, a_out, work / "initiator.err")
    try:
        a_status = a.wait(timeout=timeout + 30)
        b_status = b.wait(timeout=60)
    finally:
        for p in (a, b):
            if p.poll() is None:
                p.kill()
                p.wait()
    seconds = time.monotonic() - started
    intact = (hashlib.sha256(b_out.read_bytes()).hexdigest() == a_sum
              and hashlib.sha256(a_out.read_bytes()).hexdigest() == b_sum)
    return Transfer(seconds, b_out.stat().st_size, a_out.stat().st_size, a_status, b_status,
                    (work / "initiator.err").read_text(), (work / "responder.err").read_text(),
                    intact)


def end_record(am, channel: str):
    """The body of the session log's "end" record for the channel, once the edge sent it."""
    for request in am.requests("ingest"):
        for line in request["body"].splitlines():
            if '"event":"end"' in line and channel in line:
                return json.loads(line)["body"]
    return None
