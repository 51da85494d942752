#!/usr/bin/env python3
"""Goodput of one channel through the real edge over impaired links, beside the clean link measured
in the same run. Prints figures; asserts nothing.

    MC_BUILD_DIR=build python3 bench/impaired_goodput.py [--mb 20] [--rounds 1] [--only NAME]

Set-up as in tests/system/impaired: the stand-in Authorization Manager, a registered edge, and two
reference ends (mossyconduit-end --pipe) that each send N MiB at the same time; between the ends
and the edge the UDP impairment relay (tests/system/impaired/udp_impairment.py), which also runs
on the clean link, so its own cost is in every figure. Goodput = bytes delivered one way / time
from the responder's start to both ends' exit (connection set-up and close included), the
mean of the two directions. Run as root (the edge runs in a private mount namespace).
"""
import argparse
import os
import pathlib
import statistics
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "system"))
sys.path.insert(0, str(ROOT / "tools"))

from impaired.impaired_harness import CLEAN, CONDITIONS, MB, Impairment, run_channel  # noqa: E402
from services.services_harness import CHANNEL, END_A, END_B, Edge, authorization  # noqa: E402
from stand_in_am import StandInAM  # noqa: E402


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--mb", type=int, default=20, help="MiB each way")
    p.add_argument("--rounds", type=int, default=1)
    p.add_argument("--only", action="append", default=[], help="a condition name to run")
    p.add_argument("--seed", type=int, default=1)
    args = p.parse_args()

    build = pathlib.Path(os.environ.get("MC_BUILD_DIR", ROOT / "build")).resolve()
    edge_binary = build / "edge" / "mossyconduit-edge"
    end_binary = build / "tools" / "mossyconduit-end"
    conditions = [CLEAN] + [c for c in CONDITIONS if not args.only or c.name in args.only]
    nbytes = args.mb * MB

    print(f"cores: {os.cpu_count()}, load average before: "
          f"{' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(f"{args.mb} MiB each way at once, {args.rounds} round(s) per condition, seed {args.seed}")
    with tempfile.TemporaryDirectory(prefix="mc-impaired-bench-") as tmp:
        tmp = pathlib.Path(tmp)
        am = StandInAM(tmp / "am").start()
        am.set(channel_authorizations=[authorization(CHANNEL)])
        edge = Edge(tmp / "edge", edge_binary, am)
        try:
            edge.register()
            edge.start(divisor=None)
            edge.wait_ready()
            clean = None
            print(f"{'condition':<34} {'goodput MB/s':>12} {'of clean':>9} {'seconds':>8}")
            for c in conditions:
                rates, times = [], []
                for r in range(args.rounds):
                    relay = Impairment(edge.port, args.seed + r, c.args)
                    try:
                        t = run_channel(end_binary, edge, relay.port, CHANNEL, END_A, END_B,
                                        tmp / "run", nbytes, nbytes)
                    finally:
                        relay.stop()
                    if not (t.intact and t.initiator_status == 0 and t.responder_status == 0):
                        print(f"{c.name:<34} transfer failed:\n{t.initiator_err}{t.responder_err}")
                        break
                    rates.append(nbytes / t.seconds / 1e6)
                    times.append(t.seconds)
                if not rates:
                    continue
                rate = statistics.median(rates)
                if c is CLEAN:
                    clean = rate
                share = f"{100 * rate / clean:.0f} %" if clean else "-"
                print(f"{c.name:<34} {rate:>12.2f} {share:>9} {statistics.median(times):>8.1f}",
                      flush=True)
        finally:
            edge.stop()
            am.stop()
    print(f"load average after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
