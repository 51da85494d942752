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
import os
import resource
import threading
import time

from framework import (loop_balance, loop_cpu, percentile, proc_sample,  # noqa: F401
                       scenario, udp_rcvbuf_errors, udp_socket_state)


def _ends_per_generator():
    return max(1000, resource.getrlimit(resource.RLIMIT_NOFILE)[1] - 1024)


def _sizes(args):
    return [int(n) for n in str(getattr(args, "scale_ends", "1000,5000")).split(",") if n]


def _ends(bench, count):
    return [bench.end_entry(f"scale-{i}") for i in range(count)]


def _run_rounds(bench, count, rounds, hold_s, settle_s, concurrency, **extra):
    """Runs the generator's scale mode; returns the edge's samples at each mark and its result.
    `extra` goes into the plan: resume (each round after the first resumes with the tickets of
    the round before), tickets_in / tickets_out (files of tickets, one hex line per end)."""
    samples = {"start": proc_sample(bench.edge.proc.pid)}
    gens = []
    gen_cpu: dict[str, float] = {}  # the generators' CPU seconds from their start, at each mark
    gen_rss: dict[str, int] = {}  # and their RSS together

    def on_mark(name):
        samples[name] = proc_sample(bench.edge.proc.pid)
        gen = [s for s in (proc_sample(g.proc.pid) for g in gens) if s]
        gen_cpu[name] = sum(s.cpu_s for s in gen)
        gen_rss[name] = sum(s.rss_kb for s in gen)
    samples["generators_cpu_s"] = gen_cpu
    samples["generators_rss_kb"] = gen_rss

    ends = _ends(bench, count)
    parts = math.ceil(count / _ends_per_generator())
    plan = {"mode": "scale", "ends": ends, "channels": [], "rounds": rounds,
            "hold_s": hold_s, "settle_s": settle_s, "concurrency": concurrency, **extra}
    if parts == 1:
        gens.append(bench.generate(plan, on_mark))
        result = gens[0].wait(timeout=1800)
        result["failures"] = _failures(gens)
        return samples, result
    assert not ({"tickets_in", "tickets_out"} & set(extra)), "tickets with one generator only"
    size = math.ceil(count / parts)
    seen: dict[str, int] = {}
    lock = threading.Lock()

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
              "connected_at_ms": [sorted(t for r in results for t in r["connected_at_ms"][i])
                                  for i in range(rounds)],
              "generators": len(gens), "failures": _failures(gens)}
    for key in ("resumed", *_END_COUNTS):
        merged[key] = [sum(r[key][i] for r in results) for i in range(rounds)]
    return samples, merged


def _failures(gens):
    """The first failed attempts the generators reported (what the ends saw)."""
    return [line.strip() for g in gens for line in g._stderr if "attempt" in line][:30]


# What became of the ends in each round, as the generator counts them.
_END_COUNTS = ("connected", "failed", "retried", "never_connected", "closed_by_edge")


def _ends_note(result, k=0):
    """The ends' fate in round k: how many connected, failed attempts, retried, never came back,
    closed by the edge while held; and when they were back (from the round's start)."""
    at = sorted(result["connected_at_ms"][k])
    back = (f"back after {percentile(at, 50) / 1000:.1f} / {percentile(at, 90) / 1000:.1f} / "
            f"{percentile(at, 99) / 1000:.1f} / {at[-1] / 1000:.1f} s (p50/p90/p99/last)"
            if at else "none back")
    return (f"{result['connected'][k]} connected, {result['failed'][k]} attempts failed, "
            f"{result['retried'][k]} ends retried, {result['never_connected'][k]} never "
            f"connected, {result['closed_by_edge'][k]} closed by the edge while held; {back}")


@scenario("idle_memory")
def idle_memory(bench):
    """Memory and CPU per connected idle end, handshake CPU per session, at growing numbers of ends."""
    rows = {}
    hold = getattr(bench.args, "idle_hold", 12)
    for n in _sizes(bench.args):
        samples, result = _run_rounds(bench, n, rounds=1, hold_s=hold, settle_s=3, concurrency=64)
        base, up, closed, settled = (samples["start"], samples["round-1-connected"],
                                     samples["round-1-closed"], samples["round-1-settled"])
        hold_s = closed.t - up.t
        rows[n] = {"rss_base_kb": base.rss_kb, "rss_connected_kb": up.rss_kb,
                   "rss_settled_kb": settled.rss_kb,
                   "kb_per_end": (up.rss_kb - base.rss_kb) / n,
                   "handshake_cpu_ms": (up.cpu_s - base.cpu_s) * 1000 / n,
                   "connect_s": result["connect_s"][0],
                   "idle_cores": (closed.cpu_s - up.cpu_s) / hold_s, "hold_s": hold_s,
                   "generators_cpu_s": samples["generators_cpu_s"]["round-1-connected"]
                   - samples["generators_cpu_s"]["round-1-start"],
                   "generators_kb_per_end": (samples["generators_rss_kb"]["round-1-connected"]
                                             - samples["generators_rss_kb"]["round-1-start"]) / n,
                   "failures": result["failures"],
                   **{k: result[k][0] for k in _END_COUNTS}}
        r = rows[n]
        bench.row(f"RSS per connected idle end ({n} ends)", f"{r['kb_per_end']:.1f} KB",
                  "<= 40 KB", r["kb_per_end"] <= 40,
                  f"edge RSS {base.rss_kb / 1024:.0f} -> {up.rss_kb / 1024:.0f} MB, "
                  f"{settled.rss_kb / 1024:.0f} MB after they left; the generators' own: "
                  f"{r['generators_kb_per_end']:.0f} KB per end connected")
        bench.row(f"edge CPU per admitted session ({n} ends)",
                  f"{r['handshake_cpu_ms']:.2f} ms", "<= 0.5 ms", r["handshake_cpu_ms"] <= 0.5,
                  f"in {r['connect_s']:.1f} s, 64 handshakes at a time, generators' CPU "
                  f"{r['generators_cpu_s']:.0f} s, load average {os.getloadavg()[0]:.1f}; "
                  + _ends_note(result))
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


def _counters(bench):
    """What may pace a storm besides the edge's CPU, as counters to take a difference of."""
    m = bench.edge.metrics()
    sock = udp_socket_state(bench.edge.port, bench.edge.proc.pid)

    def total(prefix):
        return sum(v for k, v in m.items() if k.startswith(prefix))
    return {"retries": total("mossyconduit_edge_address_validations_total"),
            "refused": total("mossyconduit_edge_connections_refused_total"),
            "failed": total("mossyconduit_edge_handshakes_failed_total"),
            "edge_socket_drops": sock[1] if sock else 0,
            "rcvbuf_errors": udp_rcvbuf_errors()}


def _storm(bench, n, key, figure, **extra):
    """Every end connects at once; one row with what paced it."""
    before = _counters(bench)
    samples, result = _run_rounds(bench, n, rounds=1, hold_s=1, settle_s=1, concurrency=n,
                                  **extra)
    took = result["connect_s"][0]
    cpu = samples["round-1-connected"].cpu_s - samples["round-1-start"].cpu_s
    gen = samples["generators_cpu_s"]
    gen_cpu = gen["round-1-connected"] - gen["round-1-start"]
    after = _counters(bench)
    delta = {k: after[k] - before[k] for k in before}
    back = result["resumed"][0]
    all_back = result["connected"][0] == n
    per_loop = loop_cpu(samples["round-1-start"], samples["round-1-connected"])
    admissions = result["connected"][0] / cpu if cpu > 0 else float("nan")
    bench.results[key] = {"ends": n, "connect_s": took, "edge_cpu_s": cpu,
                          "admissions_per_cpu_s": admissions, "loop_cpu_s": per_loop,
                          "failures": result["failures"],
                          "generators_cpu_s": gen_cpu, "resumed": back,
                          **{k: result[k][0] for k in _END_COUNTS}, **delta}
    load = os.getloadavg()[0]
    bench.row(figure, f"all in {took:.1f} s" if all_back else
              f"{result['connected'][0]} of {n} in {took:.1f} s", "all within 10 s",
              all_back and took <= 10,
              f"edge CPU {cpu:.1f} s ({cpu * 1000 / n:.2f} ms per end), generators' CPU "
              f"{gen_cpu:.1f} s, load average {load:.1f}; {back} resumed; "
              f"{delta['retries']:.0f} Retry, {delta['refused']:.0f} refused, "
              f"{delta['failed']:.0f} failed handshakes; UDP drops: "
              f"{delta['edge_socket_drops']} at the edge's socket, {delta['rcvbuf_errors']} on "
              f"the machine; {_ends_note(result)}")
    bench.row(f"{figure}: admissions per second of edge CPU; per-loop CPU balance",
              f"{admissions:.0f}; {loop_balance(per_loop)}")


@scenario("storm")
def storm(bench):
    """A storm: many ends connecting at once (as after an edge restart)."""
    n = getattr(bench.args, "storm_ends", 5000)
    _storm(bench, n, "storm", f"storm: {n} ends connecting at once")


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


# The own generator only: its tickets outlive the generator's process (a file of them), which
# quic-go's session cache does not offer; "handshakes" resumes within one process with either.
@scenario("storm_resumed", generators=("own",))
def storm_resumed(bench):
    """A storm after an edge restart: every end comes back at once with the ticket it was given
    before the restart (ticket keys follow the edge's private key, so they outlive the process)."""
    n = getattr(bench.args, "storm_ends", 5000)
    tickets = bench.work / f"tickets-{bench.label}-{bench.gen}.txt"
    _run_rounds(bench, n, rounds=1, hold_s=1, settle_s=1, concurrency=64,
                tickets_out=str(tickets))
    bench.edge.stop()  # killed, as in a crash; a stop on SIGTERM keeps the same key too
    bench.edge.start(divisor=None, nice=bench.args.nice)
    bench.edge.wait_ready()
    _storm(bench, n, "storm_resumed", f"storm after a restart: {n} ends with tickets at once",
           tickets_in=str(tickets))
