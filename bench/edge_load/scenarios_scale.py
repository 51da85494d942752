"""Connection scale scenarios of bench/edge_load: memory and CPU per idle end, memory given back
after rounds of ends coming and going, and a storm of ends connecting at once.

Every end has a certificate of its own and its own UDP socket in the generator (edge_load_end
raises its own open-file limit for that); the edge needs nothing raised: it serves every end from
one UDP socket and keeps no file per connection. Where the generator may not raise its hard limit
(no CAP_SYS_RESOURCE), more ends than fit under it are spread over several generators, each sending
from a loopback address of its own (127.0.0.1, 127.0.0.2, ...: one address has some 28,000
ephemeral ports), which step through the rounds together.
"""
import math
import resource
import threading
import time

from framework import percentile, proc_sample, scenario  # noqa: F401


def _ends_per_generator():
    return max(1000, resource.getrlimit(resource.RLIMIT_NOFILE)[1] - 1024)


def _sizes(args):
    return [int(n) for n in str(getattr(args, "scale_ends", "1000,5000")).split(",") if n]


def _ends(bench, count):
    return [bench.end_spec(f"scale-{i}") for i in range(count)]


def _run_rounds(bench, count, rounds, hold_s, settle_s, concurrency, **extra):
    """Runs the generator's scale mode; returns the edge's samples at each mark and its result.
    `extra` goes into the plan: resume (each round after the first resumes with the tickets of
    the round before), tickets_in / tickets_out (files of tickets, one hex line per end)."""
    samples = {"start": proc_sample(bench.edge.proc.pid)}

    def on_mark(name):
        samples[name] = proc_sample(bench.edge.proc.pid)

    ends = _ends(bench, count)
    parts = math.ceil(count / _ends_per_generator())
    plan = {"mode": "scale", "ends": ends, "channels": [], "rounds": rounds,
            "hold_s": hold_s, "settle_s": settle_s, "concurrency": concurrency, **extra}
    if parts == 1:
        result = bench.generate(plan, on_mark).wait(timeout=1800)
        return samples, result
    assert not ({"tickets_in", "tickets_out"} & set(extra)), "tickets with one generator only"
    size = math.ceil(count / parts)
    seen: dict[str, int] = {}
    lock = threading.Lock()
    gens = []

    def on_part_mark(name):
        with lock:
            seen[name] = seen.get(name, 0) + 1
            if seen[name] < parts:
                return
        on_mark(name)
        for g in gens:
            g.go()

    for k in range(parts):
        part = dict(plan, ends=ends[k * size:(k + 1) * size], barrier=True,
                    local_host=f"127.0.0.{k + 1}", concurrency=max(1, concurrency // parts))
        gens.append(bench.generate(part, on_part_mark))
    # A generator that fails leaves the others waiting at a barrier: they are stopped too.
    while any(g.proc.poll() is None for g in gens):
        failed = [g for g in gens if g.proc.poll() not in (None, 0)]
        if failed:
            for g in gens:
                if g.proc.poll() is None:
                    g.proc.kill()
            failed[0].wait(timeout=10)  # raises with its stderr
        time.sleep(0.5)
    results = [g.wait(timeout=60) for g in gens]
    merged = {"connect_s": [max(r["connect_s"][i] for r in results) for i in range(rounds)],
              "resumed": [sum(r["resumed"][i] for r in results) for i in range(rounds)],
              "generators": len(gens)}
    return samples, merged


@scenario("idle_memory")
def idle_memory(bench):
    """Memory and CPU per connected idle end, handshake CPU per session, at growing numbers of ends."""
    rows = {}
    for n in _sizes(bench.args):
        samples, result = _run_rounds(bench, n, rounds=1, hold_s=12, settle_s=3, concurrency=64)
        base, up, closed, settled = (samples["start"], samples["round-1-connected"],
                                     samples["round-1-closed"], samples["round-1-settled"])
        hold_s = closed.t - up.t
        rows[n] = {"rss_base_kb": base.rss_kb, "rss_connected_kb": up.rss_kb,
                   "rss_settled_kb": settled.rss_kb,
                   "kb_per_end": (up.rss_kb - base.rss_kb) / n,
                   "handshake_cpu_ms": (up.cpu_s - base.cpu_s) * 1000 / n,
                   "connect_s": result["connect_s"][0],
                   "idle_cores": (closed.cpu_s - up.cpu_s) / hold_s, "hold_s": hold_s}
        r = rows[n]
        bench.row(f"RSS per connected idle end ({n} ends)", f"{r['kb_per_end']:.1f} KB",
                  "<= 40 KB", r["kb_per_end"] <= 40,
                  f"edge RSS {base.rss_kb / 1024:.0f} -> {up.rss_kb / 1024:.0f} MB, "
                  f"{settled.rss_kb / 1024:.0f} MB after they left")
        bench.row(f"edge CPU per admitted session ({n} ends)",
                  f"{r['handshake_cpu_ms']:.2f} ms", "<= 0.5 ms", r["handshake_cpu_ms"] <= 0.5,
                  f"{n} ends connected in {r['connect_s']:.1f} s, 64 handshakes at a time")
        bench.row(f"edge CPU with {n} idle ends", f"{r['idle_cores']:.3f} core", "<= 0.05 core",
                  r["idle_cores"] <= 0.05, f"over {hold_s:.0f} s (keep-alive every 10 s)")
    bench.results["idle_memory"] = rows


@scenario("memory_rounds")
def memory_rounds(bench):
    """RSS after rounds of ends connecting and leaving: is memory given back?"""
    n = getattr(bench.args, "round_ends", 2000)
    rounds = 6
    samples, result = _run_rounds(bench, n, rounds=rounds, hold_s=1, settle_s=4, concurrency=64)
    base = samples["start"].rss_kb
    after = [samples[f"round-{k}-settled"].rss_kb for k in range(1, rounds + 1)]
    peak = [samples[f"round-{k}-connected"].rss_kb for k in range(1, rounds + 1)]
    bound = 1.5 * base + 64 * 1024
    bench.results["memory_rounds"] = {"ends": n, "base_kb": base, "connected_kb": peak,
                                      "settled_kb": after, "bound_kb": bound}
    bench.row(f"RSS after {n} ends connect and leave, {rounds} rounds",
              " -> ".join(f"{kb / 1024:.0f}" for kb in [base] + after) + " MB",
              "each <= 1.5 x base + 64 MB", max(after) <= bound,
              "connected: " + ", ".join(f"{kb / 1024:.0f}" for kb in peak) + " MB")


@scenario("storm")
def storm(bench):
    """A storm: many ends connecting at once (as after an edge restart)."""
    n = getattr(bench.args, "storm_ends", 5000)
    samples, result = _run_rounds(bench, n, rounds=1, hold_s=1, settle_s=1, concurrency=n)
    took = result["connect_s"][0]
    cpu = samples["round-1-connected"].cpu_s - samples["start"].cpu_s
    bench.results["storm"] = {"ends": n, "connect_s": took, "edge_cpu_s": cpu}
    bench.row(f"storm: {n} ends connecting at once", f"all in {took:.1f} s", "all within 10 s",
              took <= 10, f"edge CPU {cpu:.1f} s; no end failed (the generator stops on any)")


@scenario("handshakes")
def handshakes(bench):
    """Edge CPU per admission: full handshakes, then the same ends coming back with tickets."""
    n = getattr(bench.args, "handshake_ends", 2000)
    samples, result = _run_rounds(bench, n, rounds=2, hold_s=2, settle_s=2, concurrency=64,
                                  resume=True)
    full = (samples["round-1-connected"].cpu_s - samples["start"].cpu_s) * 1000 / n
    resumed = (samples["round-2-connected"].cpu_s - samples["round-1-settled"].cpu_s) * 1000 / n
    took = result["connect_s"]
    bench.results["handshakes"] = {"ends": n, "full_ms": full, "resumed_ms": resumed,
                                   "resumed": result["resumed"], "connect_s": took}
    bench.row(f"edge CPU per admission, full handshake ({n} ends)", f"{full:.2f} ms",
              "<= 0.5 ms", full <= 0.5, f"{n} ends in {took[0]:.1f} s, 64 at a time")
    bench.row(f"edge CPU per admission, resumed with a ticket ({n} ends)", f"{resumed:.2f} ms",
              "below the full one", resumed < full,
              f"{result['resumed'][1]} of {n} resumed, in {took[1]:.1f} s, 64 at a time")


@scenario("storm_resumed")
def storm_resumed(bench):
    """A storm after an edge restart: every end comes back at once with the ticket it was given
    before the restart (ticket keys follow the edge's private key, so they outlive the process)."""
    n = getattr(bench.args, "storm_ends", 5000)
    tickets = bench.work / f"tickets-{bench.label}.txt"
    _run_rounds(bench, n, rounds=1, hold_s=1, settle_s=1, concurrency=64,
                tickets_out=str(tickets))
    bench.edge.stop()  # killed, as in a crash; a stop on SIGTERM keeps the same key too
    bench.edge.start(divisor=None, nice=bench.args.nice)
    bench.edge.wait_ready()
    samples, result = _run_rounds(bench, n, rounds=1, hold_s=1, settle_s=1, concurrency=n,
                                  tickets_in=str(tickets))
    took = result["connect_s"][0]
    cpu = samples["round-1-connected"].cpu_s - samples["start"].cpu_s
    back = result["resumed"][0]
    bench.results["storm_resumed"] = {"ends": n, "connect_s": took, "edge_cpu_s": cpu,
                                      "resumed": back}
    bench.row(f"storm after a restart: {n} ends with tickets at once", f"all in {took:.1f} s",
              "all within 10 s", took <= 10,
              f"{back} of {n} resumed; edge CPU {cpu:.1f} s "
              f"({cpu * 1000 / n:.2f} ms per end); no end failed")
