"""The flood scenario of bench/edge_load: QUIC Initials from peers that never answer, at increasing
rates, beside one ping-pong channel and one bulk channel, against the same run without them.

Two kinds of flood (initial_flood.py): spoofed, every Initial from another address and port of
127.0.0.0/8 (answers go nowhere, so no Retry is ever answered); and from one real source, all
from 127.0.0.1. Each step runs the bulk channel for the measuring window, the ping-pong and the
flood inside it; between steps the edge is let drop the connections the flood left half open
(its handshake time-out), so that a step does not pay for the one before. A control step sends
the largest flood to a socket beside the edge that drops it unread: what the flood costs the
machine (the flooder, the kernel) without the edge's part, for reading the other steps on a
machine of few cores.

The edge's CPU per Initial is its CPU in the window beyond what the quiet run spent per relayed
byte, for the bytes this step relayed, divided by the Initials sent.
"""
import json
import pathlib
import socket
import subprocess
import sys
import time

from framework import percentile, scenario
from scenarios_load import gen_note, run_bulk

FLOOD_TOOL = pathlib.Path(__file__).resolve().parent / "initial_flood.py"
STEPS = [("quiet", "", 0), ("control: spoofed, to a socket dropping it,", "--spoofed", 5000),
         ("spoofed", "--spoofed", 1000), ("spoofed", "--spoofed", 5000),
         ("real source", "--real", 1000), ("real source", "--real", 5000)]
CHANNELS = {"ping": [("ping-a", "ping-b")], "flood_bulk": [("flood-bulk-a", "flood-bulk-b")]}
P = "mossyconduit_edge_"


class Flooder:
    """initial_flood.py with its Initials built, waiting for go()."""

    def __init__(self, port: int, kind: str, rate: int, seconds: float):
        self.proc = subprocess.Popen(
            [sys.executable, str(FLOOD_TOOL), "--port", str(port), "--rate", str(rate),
             "--seconds", str(seconds), kind],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if line.strip() != "READY":
            raise RuntimeError(f"initial_flood did not start: {line} {self.proc.stderr.read()}")

    def go(self):
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()

    def wait(self) -> dict:
        out, err = self.proc.communicate(timeout=120)
        for line in out.splitlines():
            if line.startswith("SENT "):
                return json.loads(line[5:])
        raise RuntimeError(f"initial_flood failed: {err[-1000:]}")


def _connections(bench) -> float:
    return bench.edge.metrics().get(f"{P}quic_connections", float("nan"))


def _settle(bench, baseline: float, timeout: float = 30):
    """Waits until the flood's half-open connections are gone."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and _connections(bench) > baseline:
        time.sleep(0.5)


def _counters(bench) -> dict:
    m = bench.edge.metrics()
    return {"retries": m.get(f"{P}address_validations_total", 0),
            "handshake_timeouts": m.get(f'{P}handshakes_failed_total{{reason="handshake_timeout"}}',
                                        0),
            "budget_drops": m.get(f'{P}udp_datagrams_dropped_total{{reason="handshake_budget"}}', 0)}


def _step(bench, kind: str, rate: int, seconds: float, port: int) -> dict:
    flooder = Flooder(port, kind, rate, seconds) if rate else None
    before = _counters(bench)
    peak = {"connections": 0.0}

    def beside():
        if flooder:
            flooder.go()
        ping = bench.generate(bench.plan("pingpong", "ping", warmup_s=0.5,
                                         duration_s=seconds - 1.5, interval_ms=2,
                                         message_bytes=64))
        result = ping.wait()
        peak["connections"] = _connections(bench)
        return result

    gen, bulk, ping = run_bulk(bench, "flood_bulk", seconds, beside=beside)
    sent = flooder.wait() if flooder else {"sent": 0, "failed": 0, "seconds": 0}
    after = _counters(bench)
    rtt = ping["rtt_ms"]
    return {"rate": rate, "sent": sent, "edge": gen.edge_window, "generator": gen.gen_window,
            "note": gen_note(gen, "bulk generator"),
            "bulk_mb_s": sum(bulk["bytes"]) / bulk["window_s"] / 1e6,
            "ping_p50_ms": percentile(rtt, 50), "ping_p99_ms": percentile(rtt, 99),
            "ping_max_ms": max(rtt), "ping_samples": len(rtt),
            "connections_at_end": peak["connections"],
            **{k: after[k] - before[k] for k in after}}


@scenario("flood", channels=lambda args: CHANNELS)
def flood(bench):
    """QUIC Initials (spoofed, and from one real source) beside a ping-pong and a bulk channel."""
    seconds = bench.args.seconds
    steps = {}
    baseline = None
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sink.bind(("127.0.0.1", 0))
    for name, kind, rate in STEPS:
        port = sink.getsockname()[1] if name.startswith("control") else bench.edge.port
        steps[f"{name} {rate}"] = s = _step(bench, kind, rate, seconds, port)
        if baseline is None:
            baseline = s["connections_at_end"]
        # The half-open connections the step left time out (and are counted) before the next.
        timeouts = _counters(bench)["handshake_timeouts"]
        _settle(bench, baseline)
        s["handshake_timeouts"] += _counters(bench)["handshake_timeouts"] - timeouts
    sink.close()
    bench.results["flood"] = steps
    quiet = steps["quiet 0"]
    q_cpu = quiet["edge"]["cpu_s"] / quiet["edge"]["seconds"]
    q_cpu_per_mb = q_cpu / quiet["bulk_mb_s"]
    bench.row("flood: quiet run, ping-pong p50 / p99, bulk",
              f"{quiet['ping_p50_ms']:.2f} / {quiet['ping_p99_ms']:.2f} ms, "
              f"{quiet['bulk_mb_s']:.0f} MB/s", "", None,
              f"edge CPU {q_cpu:.2f} of a core. {quiet['note']}")
    for key, s in steps.items():
        if s["rate"] == 0:
            continue
        w = s["edge"]
        extra_cpu = (w["cpu_s"] / w["seconds"] - q_cpu_per_mb * s["bulk_mb_s"]) * w["seconds"]
        per_initial_us = extra_cpu / max(s["sent"]["sent"], 1) * 1e6
        s["edge_cpu_per_initial_us"] = per_initial_us
        p99_ratio = s["ping_p99_ms"] / quiet["ping_p99_ms"]
        bulk_share = s["bulk_mb_s"] / quiet["bulk_mb_s"]
        goal = s["rate"] >= 5000 and not key.startswith("control")
        bench.row(f"flood {key}/s: ping-pong p99 (x quiet), bulk (share of quiet)",
                  f"{s['ping_p99_ms']:.2f} ms ({p99_ratio:.1f} x), {s['bulk_mb_s']:.0f} MB/s "
                  f"({bulk_share:.0%})",
                  "p99 <= 3 x, bulk >= 70 %" if goal else "",
                  (p99_ratio <= 3 and bulk_share >= 0.7) if goal else None,
                  f"edge CPU per Initial {per_initial_us:.0f} us (edge {w['cpu_s'] / w['seconds']:.2f}"
                  f" of a core); {s['sent']['sent']} sent, {s['retries']:.0f} Retry, "
                  f"{s['handshake_timeouts']:.0f} half-open timed out, {s['budget_drops']:.0f} "
                  f"dropped over the turn budget, {s['connections_at_end']:.0f} connections at "
                  f"the end, socket drops {w['udp_drops']}. {s['note']}")
