#!/usr/bin/env python3
"""Single-channel relay goodput beside a one-hop direct transfer, with the same client stack
(aioquic) in the same run, and the relay's CPU seconds per GB. Prints figures; asserts nothing.

    MC_BUILD_DIR=build python3 bench/relay_goodput.py [--mb 50] [--rounds 3]

Direct: one aioquic client sends N MB on a stream to the WebTransport test server, which echoes
it back (the client sends and receives N MB). Relay: end A sends N MB through the relay to end B
(the client stack sends and receives N MB as well, across two QUIC connections and the relay).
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


async def direct_round(port, pki, data: bytes) -> float:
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


async def relay_round(server, data: bytes) -> tuple[float, float]:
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mb", type=int, default=50)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    build = pathlib.Path(os.environ.get("MC_BUILD_DIR", ROOT / "build"))
    work = pathlib.Path(tempfile.mkdtemp(prefix="relay-bench-"))
    pki = harness.Pki(work)
    data = os.urandom(args.mb * 1_000_000)

    echo = subprocess.Popen(
        [str(build / "edge/tests/webtransport/wt_test_server"), "--cert", str(pki.server_cert),
         "--key", str(pki.server_key), "--ca", str(pki.ca_file), "--port", "0"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    echo_port = int(re.match(r"READY (\d+)", echo.stdout.readline()).group(1))
    relay = harness.RelayServer(build / "edge/tests/relay/relay_test_server", pki, work)
    try:
        direct, relayed, cpu = [], [], []
        for _ in range(args.rounds):
            direct.append(asyncio.run(direct_round(echo_port, pki, data)))
            t, c = asyncio.run(relay_round(relay, data))
            relayed.append(t)
            cpu.append(c)
    finally:
        echo.terminate()
        relay.stop()
    mb = args.mb
    best_direct, best_relay = min(direct), min(relayed)
    print(f"payload per round: {mb} MB, rounds: {args.rounds}, cores: {os.cpu_count()}, "
          f"load: {os.getloadavg()[0]:.1f}")
    print(f"direct (one hop, echo):      best {mb / best_direct:7.1f} MB/s")
    print(f"relay  (two hops, one way):  best {mb / best_relay:7.1f} MB/s")
    print(f"relay / direct goodput:      {best_direct / best_relay:.2f}  (target >= 0.6)")
    print(f"relay CPU per GB relayed:    {sum(cpu) / (mb * args.rounds / 1000):.2f} s")


if __name__ == "__main__":
    main()
