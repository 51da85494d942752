#!/usr/bin/env python3
"""One-hop throughput of our QUIC + HTTP/3 + WebTransport stack beside ngtcp2's own example
client and server (gtlsclient / gtlsserver, the same ngtcp2 and GnuTLS), measured in the same run.
Prints figures and their ratio; asserts nothing.

    MC_BUILD_DIR=build python3 bench/webtransport_throughput.py [--mb 500] [--rounds 3]

Ours: the reference end (mossyconduit-end) opens a channel on the WebTransport test server in
sink mode and sends N MB on one stream; the server reports how long the bytes took to arrive.
ngtcp2: gtlsclient downloads an N MB file from gtlsserver over HTTP/3 (with flow-control windows
set like ours: 2 MiB per stream, 16 MiB per connection); wall time of the client.
"""
import argparse
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "system" / "webtransport"))
from wt_pki import CA, write_pair  # noqa: E402

CHANNEL = "11111111-1111-4111-8111-111111111111"


def start_and_read_port(cmd):
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline()
    m = re.match(r"READY (\d+)", line)
    if not m:
        proc.kill()
        raise RuntimeError(f"server did not start: {line!r}")
    return proc, int(m.group(1))


def ours(build: pathlib.Path, d: pathlib.Path, size: int) -> float:
    server, port = start_and_read_port(
        [str(build / "edge/tests/webtransport/wt_test_server"), "--cert", str(d / "server.crt"),
         "--key", str(d / "server.key"), "--ca", str(d / "ca.crt"), "--port", "0", "--channels"])
    try:
        subprocess.run(
            [str(build / "tools/mossyconduit-end"), "--edge", f"127.0.0.1:{port}",
             "--cert", str(d / "end.crt"), "--key", str(d / "end.key"), "--ca", str(d / "ca.crt"),
             "--open", CHANNEL, "--send-bytes", str(size), "--timeout", "300"],
            check=True, capture_output=True, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            line = server.stdout.readline()
            m = re.match(r"SINK (\d+) ([\d.]+)", line)
            if m:
                assert int(m.group(1)) == size
                return size / float(m.group(2)) / 1e6
        raise RuntimeError("no SINK line")
    finally:
        server.terminate()
        server.wait()


def ngtcp2(d: pathlib.Path, size: int) -> float:
    htdocs = d / "htdocs"
    htdocs.mkdir(exist_ok=True)
    blob = htdocs / "blob"
    if not blob.exists() or blob.stat().st_size != size:
        with open(blob, "wb") as f:
            chunk = os.urandom(1 << 20)
            for _ in range(size // len(chunk)):
                f.write(chunk)
            f.write(chunk[: size % len(chunk)])
    port = 20000 + os.getpid() % 20000
    server = subprocess.Popen(
        ["gtlsserver", "-q", "-d", str(htdocs), "--max-data=16777216",
         "--max-stream-data-bidi-remote=2097152", "127.0.0.1", str(port),
         str(d / "server.key"), str(d / "server.crt")],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        start = time.monotonic()
        subprocess.run(
            ["gtlsclient", "-q", "--exit-on-all-streams-close", "--no-quic-dump",
             "--no-http-dump", "--max-data=16777216", "--max-stream-data-bidi-local=2097152",
             "127.0.0.1", str(port), f"https://127.0.0.1:{port}/blob"],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            stdin=subprocess.DEVNULL, timeout=300)
        return size / (time.monotonic() - start) / 1e6
    finally:
        server.terminate()
        server.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=500)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    build = pathlib.Path(os.environ.get("MC_BUILD_DIR", ROOT / "build")).resolve()
    size = args.mb * 1_000_000
    have_ngtcp2 = shutil.which("gtlsserver") and shutil.which("gtlsclient")
    with tempfile.TemporaryDirectory() as tmp:
        d = pathlib.Path(tmp)
        ca = CA()
        (d / "ca.crt").write_bytes(ca.cert_pem())
        write_pair(d, "server", ca.issue("edge", dns=["localhost"], ips=["127.0.0.1"],
                                         server=True))
        write_pair(d, "end", ca.issue("end", dns=["end-a"]))
        ours_runs, ngtcp2_runs = [], []
        for r in range(args.rounds):
            ours_runs.append(ours(build, d, size))
            line = f"round {r + 1}: ours {ours_runs[-1]:.1f} MB/s"
            if have_ngtcp2:
                ngtcp2_runs.append(ngtcp2(d, size))
                line += f", ngtcp2 gtlsclient/gtlsserver {ngtcp2_runs[-1]:.1f} MB/s"
            print(line, flush=True)
        ours_med = statistics.median(ours_runs)
        print(f"one-hop {args.mb} MB, median of {args.rounds}: ours {ours_med:.1f} MB/s")
        if ngtcp2_runs:
            ng_med = statistics.median(ngtcp2_runs)
            print(f"ngtcp2 examples: {ng_med:.1f} MB/s; ratio ours/ngtcp2 = {ours_med / ng_med:.2f}")
        else:
            print("gtlsclient/gtlsserver not installed (Debian ngtcp2-client, ngtcp2-server): "
                  "no comparison")


if __name__ == "__main__":
    main()
