#!/usr/bin/env python3
"""Single-channel relay goodput beside a one-hop direct transfer of the same client stack, in the
same run, and the relay's CPU seconds per GB. Prints figures; asserts nothing.

    MC_BUILD_DIR=build python3 bench/relay_goodput.py [--mb 200] [--rounds 3] [--stack cpp|aioquic|both]
        [--reference-build DIR]

--reference-build DIR: a build configured with -DMC_METRICS=OFF (counting compiled out; only its
relay_test_server is needed). The cpp relay rounds then alternate between that relay and this
build's, and both figures are printed: what the metrics cost on the relay path.

Client stacks:
  cpp      the project's own WebTransport client (relay_bench). Direct: one client sends N MB on
           a stream to a sink server (one hop). Relay: end A sends N MB through the relay to end
           B (two hops); each end and the relay run as processes of their own.
  aioquic  Python ends. Direct: N MB echoed by the WebTransport test server (the client sends and
           receives N MB). Relay: A sends N MB through the relay to B (the client process sends
           and receives N MB as well).
The relay is relay_test_server: the edge's relay on the edge's WebTransport server, without the
Authorization Manager around it.
"""
import argparse
import asyncio
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "system"))
sys.path.insert(0, str(ROOT / "tests" / "system" / "relay"))

import relay_harness as harness  # noqa: E402
from test_relay_channels import establish  # noqa: E402
from webtransport.wt_aioquic_client import client_configuration, wt_connect  # noqa: E402


def cpu_seconds(pid: int) -> float:
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start_ready(cmd) -> tuple[subprocess.Popen, int]:
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    m = re.match(r"READY (\d+)", proc.stdout.readline())
    if not m:
        proc.kill()
        raise RuntimeError(f"{cmd[0]} did not start")
    return proc, int(m.group(1))


def elapsed_of(cmd) -> float:
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=900)
    m = re.search(r"ELAPSED ([0-9.]+)", out.stdout)
    if out.returncode != 0 or not m:
        raise RuntimeError(f"{' '.join(map(str, cmd[:2]))} failed: {out.stderr}")
    return float(m.group(1))


# ----- the project's client stack ----------------------------------------------------------------

def relay_once(tool, pki, port, nbytes) -> float:
    """End B (accepting) and end A (opening, sending) as two processes; seconds from A's first
    byte to B's last."""
    common = ["--port", str(port), "--ca", str(pki.ca_file), "--bytes", str(nbytes)]
    b_cert, b_key = pki.ends["end-b"]
    a_cert, a_key = pki.ends["end-a"]
    b = subprocess.Popen([str(tool), "relay-accept", "--cert", str(b_cert), "--key", str(b_key),
                          *common], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if b.stdout.readline().strip() != "READY":
            raise RuntimeError("end B did not connect: " + b.stderr.read())
        a = subprocess.run([str(tool), "relay-open", "--cert", str(a_cert), "--key", str(a_key),
                            "--channel", harness.CHANNEL, *common],
                           capture_output=True, text=True, timeout=900)
        b_out, b_err = b.communicate(timeout=900)
    finally:
        if b.poll() is None:
            b.kill()
    start = re.search(r"START (\d+)", a.stdout)
    end = re.search(r"END (\d+)", b_out)
    if a.returncode != 0 or b.returncode != 0 or not start or not end:
        raise RuntimeError(f"relay round failed: {a.stderr} {b_err}")
    return (int(end.group(1)) - int(start.group(1))) / 1e9


def cpp_rounds(build, pki, relay, nbytes, rounds):
    tool = build / "edge/tests/relay/relay_bench"
    a_cert, a_key = pki.ends["end-a"]
    sink, sink_port = start_ready([str(tool), "sink", "--cert", str(pki.server_cert), "--key",
                                   str(pki.server_key), "--ca", str(pki.ca_file)])
    direct, relayed, cpu = [], [], []
    try:
        for _ in range(rounds):
            direct.append(elapsed_of([str(tool), "direct", "--port", str(sink_port), "--cert",
                                      str(a_cert), "--key", str(a_key), "--ca", str(pki.ca_file),
                                      "--bytes", str(nbytes)]))
            cpu0 = cpu_seconds(relay.proc.pid)
            relayed.append(relay_once(tool, pki, relay.port, nbytes))
            cpu.append(cpu_seconds(relay.proc.pid) - cpu0)
    finally:
        sink.terminate()
        sink.wait()
    return direct, relayed, cpu


# ----- aioquic ----------------------------------------------------------------------------------

async def aioquic_direct(port, pki, data: bytes) -> float:
    cert, key = pki.ends["end-a"]
    async with wt_connect("127.0.0.1", port, client_configuration(pki.ca_file, cert, key)) as cl:
        await cl.open_session(b"localhost")
        sid = cl.open_stream()
        start = time.monotonic()
        cl.send(sid, data, end=True)
        got = await cl.read_until(sid, lambda st: st.ended, timeout=900)
        elapsed = time.monotonic() - start
    assert got == data, "echo corrupted"
    return elapsed


async def aioquic_relay(server, data: bytes) -> tuple[float, float]:
    ends = harness.EndFactory(server)
    try:
        a = await ends.connect("end-a")
        b = await ends.connect("end-b")
        _, a_sid, b_sid = await establish(a, b)
        cpu0 = cpu_seconds(server.proc.pid)
        start = time.monotonic()
        a.client.send(a_sid, data, end=True)
        got = await b.client.read_until(b_sid, lambda st: st.ended, timeout=900)
        elapsed = time.monotonic() - start
        cpu = cpu_seconds(server.proc.pid) - cpu0
    finally:
        await ends.close_all()
    assert got == data, "relay corrupted"
    return elapsed, cpu


def aioquic_rounds(build, pki, relay, nbytes, rounds):
    echo, echo_port = start_ready(
        [str(build / "edge/tests/webtransport/wt_test_server"), "--cert", str(pki.server_cert),
         "--key", str(pki.server_key), "--ca", str(pki.ca_file), "--port", "0"])
    data = os.urandom(nbytes)
    direct, relayed, cpu = [], [], []
    try:
        for _ in range(rounds):
            direct.append(asyncio.run(aioquic_direct(echo_port, pki, data)))
            t, c = asyncio.run(aioquic_relay(relay, data))
            relayed.append(t)
            cpu.append(c)
    finally:
        echo.terminate()
        echo.wait()
    return direct, relayed, cpu


def counters_cost(build, reference, pki, work, nbytes, rounds):
    """Alternating rounds through the relay with counters and the reference without; per relay
    the best goodput and the CPU seconds per GB."""
    tool = build / "edge/tests/relay/relay_bench"
    relays = {"with metrics": harness.RelayServer(build / "edge/tests/relay/relay_test_server",
                                                  pki, work),
              "without (reference)": harness.RelayServer(
                  reference / "edge/tests/relay/relay_test_server", pki, work)}
    times = {k: [] for k in relays}
    cpu = {k: 0.0 for k in relays}
    try:
        for _ in range(rounds):
            for name, relay in relays.items():
                cpu0 = cpu_seconds(relay.proc.pid)
                times[name].append(relay_once(tool, pki, relay.port, nbytes))
                cpu[name] += cpu_seconds(relay.proc.pid) - cpu0
    finally:
        for relay in relays.values():
            relay.stop()
    mb = nbytes / 1_000_000
    print(f"[metrics cost] {mb:.0f} MB per round, {rounds} rounds each, alternating")
    for name in relays:
        print(f"[metrics cost]   {name:20} best {mb / min(times[name]):8.1f} MB/s, "
              f"median {mb / sorted(times[name])[len(times[name]) // 2]:8.1f} MB/s, "
              f"relay CPU per GB {cpu[name] / (mb * rounds / 1000):.2f} s")


def report(name, mb, rounds, direct, relayed, cpu):
    best_direct, best_relay = min(direct), min(relayed)
    print(f"[{name}] payload per round {mb} MB, {rounds} rounds")
    print(f"[{name}]   direct, one hop:        best {mb / best_direct:8.1f} MB/s")
    print(f"[{name}]   through the relay:      best {mb / best_relay:8.1f} MB/s")
    print(f"[{name}]   relay / direct goodput: {best_direct / best_relay:.2f}  (target >= 0.6)")
    print(f"[{name}]   relay CPU per GB:       {sum(cpu) / (mb * rounds / 1000):.2f} s")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mb", type=int, default=0, help="MB per round (default: 200 cpp, 20 aioquic)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--stack", choices=["cpp", "aioquic", "both"], default="both")
    parser.add_argument("--reference-build", type=pathlib.Path,
                        help="a build with -DMC_METRICS=OFF: compare the relay without counters")
    args = parser.parse_args()
    build = pathlib.Path(os.environ.get("MC_BUILD_DIR", ROOT / "build"))
    work = pathlib.Path(tempfile.mkdtemp(prefix="relay-bench-"))
    pki = harness.Pki(work)
    relay = harness.RelayServer(build / "edge/tests/relay/relay_test_server", pki, work)
    print(f"cores: {os.cpu_count()}, load average: {os.getloadavg()[0]:.1f}")
    if args.reference_build:
        relay.stop()
        counters_cost(build, args.reference_build, pki, work, (args.mb or 200) * 1_000_000,
                      args.rounds)
        print(f"load average after: {os.getloadavg()[0]:.1f}")
        return
    try:
        if args.stack in ("cpp", "both"):
            mb = args.mb or 200
            report("cpp", mb, args.rounds, *cpp_rounds(build, pki, relay, mb * 1_000_000,
                                                       args.rounds))
        if args.stack in ("aioquic", "both"):
            mb = args.mb or 20
            report("aioquic", mb, args.rounds, *aioquic_rounds(build, pki, relay, mb * 1_000_000,
                                                               args.rounds))
    finally:
        relay.stop()


if __name__ == "__main__":
    main()
