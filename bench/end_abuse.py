#!/usr/bin/env python3
"""The relay's memory while one end floods its control stream, reading it or not. Prints figures;
asserts nothing.

    MC_BUILD_DIR=build python3 bench/end_abuse.py [--seconds 20] [--reference-build DIR]

Each run starts relay_test_server (the edge's relay on the edge's WebTransport server) and one end,
end_abuse_end, which for --seconds sends close requests for channels that do not exist (each one
answered with a 404 by the edge) alternating with packets that are no control message, as fast as
the relay takes them. In the well-behaved run the end reads its control stream and takes the
answers to each batch before sending the next; in the abusive run it never reads, and reconnects
whenever the edge closes it. Every half second the relay's resident
memory (RSS) is sampled; the table shows both runs side by side, then the connections the end
needed (each one beyond the first is one the edge closed), the messages it got in and the relay's
log size.

--reference-build DIR: also run the abusive end against DIR's relay_test_server (an older build),
for comparison.
"""
import argparse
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


def rss_kib(pid: int) -> int:
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def run(build: pathlib.Path, end_binary: pathlib.Path, pki, work: pathlib.Path, read: bool,
        seconds: int) -> dict:
    auth = work / "authorizations.json"
    auth.write_text("[]")
    log_path = work / f"relay-{'read' if read else 'noread'}-{build.name}.log"
    with open(log_path, "w") as log:
        relay = subprocess.Popen(
            [build / "edge" / "tests" / "relay" / "relay_test_server", "--cert", pki.server_cert,
             "--key", pki.server_key, "--ca", pki.ca_file, "--authorizations", auth, "--port", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        port = None
        while port is None:
            line = relay.stdout.readline()
            if not line:
                raise RuntimeError("relay_test_server did not start")
            m = re.match(r"READY (\d+)", line)
            if m:
                port = int(m.group(1))
        # The relay's log goes to a file from here on, so a full pipe never slows it down.
        copier = subprocess.Popen(["cat"], stdin=relay.stdout, stdout=log)
        cert, key = pki.ends["end-a"]
        end = subprocess.Popen(
            [end_binary, "--port", str(port), "--cert", cert, "--key", key, "--ca", pki.ca_file,
             "--seconds", str(seconds), "--read" if read else "--no-read"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        samples = []
        start = time.monotonic()
        while end.poll() is None:
            samples.append((time.monotonic() - start, rss_kib(relay.pid)))
            time.sleep(0.5)
        out = end.stdout.read()
        samples.append((time.monotonic() - start, rss_kib(relay.pid)))
        relay.terminate()
        relay.wait(10)
        copier.wait(10)
    m = re.search(r"CONNECTIONS (\d+) MESSAGES (\d+)", out)
    return {"samples": samples, "connections": int(m.group(1)) if m else None,
            "messages": int(m.group(2)) if m else None, "log_bytes": log_path.stat().st_size,
            "output": out.strip()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=20)
    parser.add_argument("--reference-build", type=pathlib.Path)
    a = parser.parse_args()
    build = pathlib.Path(os.environ.get("MC_BUILD_DIR", ROOT / "build")).resolve()
    end_binary = build / "bench" / "end_abuse_end"
    for needed in (end_binary, build / "edge" / "tests" / "relay" / "relay_test_server"):
        if not needed.exists():
            sys.exit(f"{needed} not built")
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        pki = harness.Pki(work)
        runs = {"reads": run(build, end_binary, pki, work, True, a.seconds),
                "never reads": run(build, end_binary, pki, work, False, a.seconds)}
        if a.reference_build:
            runs["never reads, reference"] = run(a.reference_build.resolve(), end_binary, pki,
                                                 work, False, a.seconds)
    names = list(runs)
    print("relay RSS (MiB) while one end floods its control stream")
    print(f"{'t (s)':>6}" + "".join(f"{n:>26}" for n in names))
    rows = max(len(r["samples"]) for r in runs.values())
    for i in range(0, rows, 4):
        cells = []
        t = None
        for n in names:
            s = runs[n]["samples"]
            if i < len(s):
                t = s[i][0] if t is None else t
                cells.append(f"{s[i][1] / 1024:>26.1f}")
            else:
                cells.append(f"{'':>26}")
        print(f"{t if t is not None else 0:>6.1f}" + "".join(cells))
    for n in names:
        r = runs[n]
        peak = max(k for _, k in r["samples"]) / 1024
        print(f"{n}: peak RSS {peak:.1f} MiB, final {r['samples'][-1][1] / 1024:.1f} MiB, "
              f"connections {r['connections']}, messages sent {r['messages']}, "
              f"relay log {r['log_bytes'] / 1e6:.1f} MB")


if __name__ == "__main__":
    main()
