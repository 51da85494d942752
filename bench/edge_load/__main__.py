"""bench/edge_load: the edge under load. The real edge (service run, registered with the stand-in
Authorization Manager, in a private mount namespace; run as root), ends with certificates of their
own on the project's client stack (edge_load_end), channel authorizations, and scenarios from
the registry in framework.py. Prints one table with goals and conditions and writes JSON. Prints
figures; asserts nothing.

    MC_BUILD_DIR=build python3 bench/edge_load [--only a,b] [--ends N] [--channels K]
                                              [--seconds S] [--json FILE]

Build first: cmake --build build --target mossyconduit-edge edge_load_end relay_bench
"""
import argparse
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import framework  # noqa: E402
import scenarios_load  # noqa: E402,F401 - registers its scenarios

try:  # scenarios of connection scale, when present
    import scenarios_scale  # noqa: F401
except ImportError:
    pass
import scenarios_flood  # noqa: E402,F401 - registers the flood scenario


def main():
    p = argparse.ArgumentParser(prog="bench/edge_load", description=__doc__.split("\n")[0])
    p.add_argument("--only", default="", help="comma-separated scenarios (default: all): "
                   + ", ".join(framework.SCENARIOS))
    p.add_argument("--ends", type=int, default=20, help="bulk ends N (default 20)")
    p.add_argument("--channels", type=int, default=100, help="bulk channels K (default 100)")
    p.add_argument("--seconds", type=float, default=8, help="measuring window (default 8)")
    p.add_argument("--direct-mb", type=int, default=500, help="MB of the direct transfer")
    p.add_argument("--json", default="edge_load.json", help="JSON output (default edge_load.json)")
    p.add_argument("--nice", type=int, default=0, help="run the edge and the generators at this "
                   "nice value (e.g. -10 on a machine busy with other work)")
    p.add_argument("--perf", default="", help="record the edge with perf into this file")
    p.add_argument("--baseline", default="", help="another mossyconduit-edge binary, measured "
                   "by the same scenarios in the same run for a side-by-side comparison")
    p.add_argument("--scale-ends", default="1000,5000",
                   help="idle_memory: numbers of ends, comma-separated (default 1000,5000)")
    p.add_argument("--idle-hold", type=float, default=12,
                   help="idle_memory: seconds the ends sit idle (default 12; longer gives the "
                   "idle CPU figure more keep-alive rounds and leaves time to profile)")
    p.add_argument("--round-ends", type=int, default=2000, help="memory_rounds: ends per round")
    p.add_argument("--storm-ends", type=int, default=5000, help="storm: ends at once")
    p.add_argument("--handshake-ends", type=int, default=2000,
                   help="handshakes: ends that connect, leave and come back with tickets")
    args = p.parse_args()
    build = pathlib.Path(os.environ.get("MC_BUILD_DIR", framework.ROOT / "build")).resolve()
    for need in ("edge/mossyconduit-edge", "bench/edge_load_end", "edge/tests/relay/relay_bench"):
        if not (build / need).exists():
            sys.exit(f"{build / need} is not built (cmake --build {build} --target "
                     "mossyconduit-edge edge_load_end relay_bench)")
    if os.geteuid() != 0:
        sys.exit("edge_load runs the edge in a private mount namespace: run it as root")
    names = [n for n in args.only.split(",") if n] or list(framework.SCENARIOS)
    unknown = [n for n in names if n not in framework.SCENARIOS]
    if unknown:
        sys.exit(f"unknown scenario(s) {', '.join(unknown)}; known: "
                 + ", ".join(framework.SCENARIOS))
    selected = [framework.SCENARIOS[n] for n in names]
    bench = framework.Bench(args, build, selected)
    before = bench.conditions()
    print(f"edge_load: {before['cores']} cores, load average {before['load_average_1m']}, "
          f"scenarios {', '.join(names)}", flush=True)
    started = time.monotonic()
    try:
        bench.start()
        perf = None
        if args.perf:
            perf = subprocess.Popen(["perf", "record", "-F", "499", "--call-graph", "dwarf",
                                     "-o", args.perf, "-p", str(bench.edge.proc.pid)], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        for sc in selected:
            print(f"  {sc.name}: {sc.about}", flush=True)
            for label in bench.edges:
                bench.use(label)
                t = time.monotonic()
                try:
                    sc.run(bench)
                except Exception as e:  # noqa: BLE001 - one failure does not hide the rest
                    bench.row(sc.name, f"FAILED: {e}"[:200], "", False)
                    bench.results[sc.name] = {"error": str(e)}
                print(f"    {label}: {time.monotonic() - t:.0f} s, load average "
                      f"{os.getloadavg()[0]:.1f}", flush=True)
            bench.use("edge")
        if perf:
            perf.send_signal(signal.SIGINT)
            perf.wait()
    finally:
        edge_stderr = bench.stop()
    after = bench.conditions()
    bench.print_table(before, after)
    out = {"conditions": {"before": before, "after": after}, "rows": bench.rows_by["edge"],
           "results": bench.results_by["edge"], "seconds": time.monotonic() - started}
    if "baseline" in bench.edges:
        out["baseline"] = {"binary": str(bench.binaries["baseline"]),
                           "rows": bench.rows_by["baseline"],
                           "results": bench.results_by["baseline"]}
    pathlib.Path(args.json).write_text(json.dumps(out, indent=1))
    print(f"\nJSON: {args.json}; {time.monotonic() - started:.0f} s")
    if edge_stderr.strip():
        print("edge stderr (tail):\n" + edge_stderr[-1000:])


if __name__ == "__main__":
    main()
