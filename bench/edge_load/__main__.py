"""bench/edge_load: the edge under load. The real edge (service run, registered with the stand-in
Authorization Manager, in a private mount namespace; run as root), ends with certificates of their
own on the project's client stack (edge_load_end) or on webtransport-go / quic-go (edge-load-go),
channel authorizations, and scenarios from the registry in framework.py. Prints one table with goals and conditions and writes JSON. Prints
figures; asserts nothing.

    MC_BUILD_DIR=build python3 bench/edge_load [--only a,b] [--ends N] [--channels K]
                                              [--seconds S] [--json FILE]
                                              [--generator own|go|both] [--baseline EDGE]
                                              [--loops N | --loops 1,2]

Build first: cmake --build build --target mossyconduit-edge edge_load_end relay_bench
(edge-load-go is built on first use into <build>/interop/bin with the machine's Go toolchain and
module proxy settings, as the interoperability tests build their Go end.)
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


def generator_commands(build: pathlib.Path, gens) -> dict[str, list[str]]:
    commands = {}
    for gen in gens:
        if gen == "own":
            commands[gen] = [str(build / "bench" / "edge_load_end")]
        else:
            sys.path.insert(0, str(framework.ROOT / "tests" / "interop"))
            import interop_peers
            try:
                commands[gen] = interop_peers.Builder(build).go_program("./loadgen", "edge-load-go")
            except (interop_peers.Unavailable, RuntimeError) as e:
                sys.exit(f"the go generator cannot be built: {e}")
    return commands


def loop_counts(text: str) -> list[int]:
    """--loops: one count, or several to run every scenario with each, side by side."""
    try:
        counts = [int(n) for n in text.split(",") if n.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r}: loop counts are whole numbers, e.g. 1,2")
    if not counts or any(not 1 <= n <= 64 for n in counts) or len(set(counts)) != len(counts):
        raise argparse.ArgumentTypeError(f"{text!r}: distinct loop counts from 1 to 64")
    return counts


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
    p.add_argument("--generator", choices=("own", "go", "both"), default="own",
                   help="the ends' stack: own (edge_load_end, the project's client), go "
                   "(edge-load-go, webtransport-go / quic-go), or both: every scenario with each, "
                   "side by side in one table (default own)")
    p.add_argument("--loops", type=loop_counts, default=[1],
                   help="the edge's NetworkLoops (default 1); several, comma-separated (1,2): "
                   "every scenario with each, side by side in one table, and the later counts "
                   "compared with the first")
    p.add_argument("--cross-loop-attempts", type=int, default=8,
                   help="cross_loop: channels made at most to find one of each kind (default 8)")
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
    gens = framework.GENERATORS if args.generator == "both" else (args.generator,)
    selected = [framework.SCENARIOS[n] for n in names
                if set(gens) & set(framework.SCENARIOS[n].generators)]
    for n in names:
        if framework.SCENARIOS[n] not in selected:
            print(f"  {n}: runs with {', '.join(framework.SCENARIOS[n].generators)} only; left out")
    bench = framework.Bench(args, build, selected, generator_commands(build, gens))
    before = bench.conditions()
    print(f"edge_load: {before['cores']} cores ({before['cores_allowed']} allowed), network "
          f"loops {', '.join(map(str, args.loops))}, load average {before['load_average_1m']}, "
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
            for label, gen in bench.columns:
                if gen not in sc.generators:
                    continue
                bench.use(label, gen, sc.name)
                t = time.monotonic()
                try:
                    sc.run(bench)
                except Exception as e:  # noqa: BLE001 - one failure does not hide the rest
                    bench.row(sc.name, f"FAILED: {e}"[:200], "", False)
                    bench.results[sc.name] = {"error": str(e)}
                who = bench.column_title((label, gen))
                print(f"    {who}: {time.monotonic() - t:.0f} s, load average "
                      f"{os.getloadavg()[0]:.1f}", flush=True)
            bench.use("edge", gens[0])
        if perf:
            perf.send_signal(signal.SIGINT)
            perf.wait()
    finally:
        edge_stderr = bench.stop()
    after = bench.conditions()
    bench.print_table(before, after)
    for line in loops_compared(bench):
        print(line)
    # "rows" and "results" are the first generator's; "generators" has each one's.
    def of(label):
        return {g: {"rows": bench.rows_by[(label, g)], "results": bench.results_by[(label, g)]}
                for g in gens}
    out = {"conditions": {"before": before, "after": after},
           "rows": bench.rows_by[("edge", gens[0])], "results": bench.results_by[("edge", gens[0])],
           "generators": of("edge"), "seconds": time.monotonic() - started}
    if "baseline" in bench.edges:
        out["baseline"] = {"binary": str(bench.binaries["baseline"]),
                           "rows": bench.rows_by[("baseline", gens[0])],
                           "results": bench.results_by[("baseline", gens[0])],
                           "generators": of("baseline")}
    if len(args.loops) > 1:
        out["network_loops"] = {label: {"loops": bench.loops_of[label], "generators": of(label)}
                                for label in bench.binaries}
    pathlib.Path(args.json).write_text(json.dumps(out, indent=1))
    print(f"\nJSON: {args.json}; {time.monotonic() - started:.0f} s")
    if edge_stderr.strip():
        print("edge stderr (tail):\n" + edge_stderr[-1000:])


def loops_compared(bench) -> list[str]:
    """This build's figures with each later loop count against the first, per generator, from
    the scenarios' results: the goals that are ratios between loop counts."""
    counts = bench.loop_counts
    if len(counts) < 2:
        return []
    lines = [f"\nnetwork loops compared ({counts[0]} loop{'s' if counts[0] > 1 else ''} = 1.00 x):"]

    def get(results, *path):
        for key in path:
            if not isinstance(results, dict) or key not in results:
                return None
            results = results[key]
        return results

    figures = [  # (what, path in results, goal, higher is better, goal test on the ratio)
        ("edge CPU per relayed GB, K bulk channels", ("bulk", "k", "cpu_s_per_gb"), "<= 1.10 x",
         lambda r: r <= 1.10),
        ("one channel's throughput", ("bulk", "one", "mb_s"), "not lower", lambda r: r >= 1.0),
        ("admissions per second of edge CPU, storm of resuming ends",
         ("storm_resumed", "admissions_per_cpu_s"), ">= 0.95 x", lambda r: r >= 0.95),
        ("admissions per second of edge CPU, storm of new ends",
         ("storm", "admissions_per_cpu_s"), "", None),
    ]
    for gen in bench.generators:
        first = bench.results_by[("edge", gen)]
        for loops in counts[1:]:
            other = bench.results_by[(f"edge@{loops}", gen)]
            for what, path, goal, test in figures:
                a, b = get(first, *path), get(other, *path)
                if a is None or b is None:
                    continue
                ratio = b / a if a else float("nan")
                ok = "" if test is None else (" yes" if test(ratio) else " NO")
                lines.append(f"  {what}, {loops} loops vs {counts[0]} ({gen}): {b:.2f} vs "
                             f"{a:.2f} = {ratio:.2f} x" + (f"  goal {goal}:{ok}" if goal else ""))
    return lines if len(lines) > 1 else []


if __name__ == "__main__":
    main()
