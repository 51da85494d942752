"""Scenarios of interactive latency, fairness and cost per byte under load."""
import os
import subprocess
import time

from framework import Generator, jain, loop_balance, percentile, proc_sample, scenario


def bulk_pairs(args, count):
    """`count` channels spread round robin over the pairs of the N bulk ends."""
    pairs = max(1, args.ends // 2)
    return [(f"bulk-{2 * (k % pairs)}", f"bulk-{2 * (k % pairs) + 1}") for k in range(count)]


PING = {"ping": [("ping-a", "ping-b")]}


def ping_figures(result):
    rtt = result["rtt_ms"]
    return percentile(rtt, 50), percentile(rtt, 99), max(rtt), len(rtt)


def gen_note(gen: Generator, what="generator"):
    if gen.generator_bound():
        g = gen.gen_window
        return (f"{what} used {g['cpu_s'] / g['seconds']:.2f} of a core: it, not the edge, may "
                "have set the pace")
    return ""


P = "mossyconduit_edge_"


def traffic(gen: Generator, nbytes: int) -> dict:
    """What moved through the edge's socket in the window, from its counters and the socket's
    drop count: datagrams per MB relayed each way, the short ones (ACK-only and other control
    packets) per full-size one, datagrams per receive and per send call (GRO/GSO batches), receive
    calls per loop turn, and kernel drops as a share of the datagrams that arrived. A figure the
    edge has no counter for (an older build as the baseline) is None."""
    c, w = gen.edge_counters, gen.edge_window

    def get(name):
        return c.get(P + name)

    rx, tx = get("udp_datagrams_received_total"), get("udp_datagrams_sent_total")
    drops = w.get("udp_drops", 0)
    mb = nbytes / 1e6 if nbytes else float("nan")

    def ratio(a, b):
        return a / b if a is not None and b else None

    rx_short, tx_short = get("udp_short_datagrams_received_total"), get(
        "udp_short_datagrams_sent_total")
    return {
        "datagrams_received": rx, "datagrams_sent": tx, "drops": drops,
        "drops_pct": ratio(100 * drops, (rx or 0) + drops),
        "rx_per_mb": ratio(rx, mb), "tx_per_mb": ratio(tx, mb),
        "rx_short_per_long": ratio(rx_short, (rx or 0) - (rx_short or 0)),
        "tx_short_per_long": ratio(tx_short, (tx or 0) - (tx_short or 0)),
        "rx_per_call": ratio(rx, get("udp_receive_calls_total")),
        "tx_per_call": ratio(tx, get("udp_send_calls_total")),
        "calls_per_turn": ratio(get("udp_receive_calls_total"), get("udp_receive_turns_total")),
        "budget_spent_pct": ratio(100 * (get("udp_receive_turns_budget_spent_total") or 0),
                                  get("udp_receive_turns_total")),
    }


def fmt(v, form=".2f"):
    return "-" if v is None else format(v, form)


def drop_figure(t: dict) -> str:
    return f"{t['drops']:,} ({fmt(t['drops_pct'])} % of datagrams)"


def traffic_rows(bench, t: dict, what: str):
    """The rows of traffic(): per MB, per datagram, per call and per turn."""
    bench.row(f"{what}: datagrams per relayed MB in / out; short (ACK-only) per full-size in / out",
              f"{fmt(t['rx_per_mb'], '.0f')} / {fmt(t['tx_per_mb'], '.0f')}; "
              f"{fmt(t['rx_short_per_long'])} / {fmt(t['tx_short_per_long'])}")
    bench.row(f"{what}: datagrams per receive call (GRO) / per send call (GSO); receive calls "
              "per loop turn, turns ending on the budget",
              f"{fmt(t['rx_per_call'])} / {fmt(t['tx_per_call'])}; "
              f"{fmt(t['calls_per_turn'], '.1f')}, {fmt(t['budget_spent_pct'], '.0f')} %")


def edge_cpu_per_gb(window, nbytes):
    return window["cpu_s"] / (nbytes / 1e9) if nbytes else float("nan")


@scenario("pingpong", channels=lambda args: PING)
def pingpong(bench):
    """64-byte ping-pong through one channel, nothing else running."""
    gen = bench.generate(bench.plan("pingpong", "ping", warmup_s=1, duration_s=bench.args.seconds,
                                    interval_ms=2, message_bytes=64))
    p50, p99, mx, n = ping_figures(gen.wait())
    bench.results["pingpong"] = {"rtt_p50_ms": p50, "rtt_p99_ms": p99, "rtt_max_ms": mx,
                                 "samples": n, "edge": gen.edge_window}
    bench.row("ping-pong 64 B alone: p50 / p99 / max", f"{p50:.3f} / {p99:.3f} / {mx:.2f} ms",
              "p50 <= 0.3 ms, p99 <= 1 ms", p50 <= 0.3 and p99 <= 1)


def run_bulk(bench, group, seconds, beside=None):
    """A bulk generator over a group; `beside(bulk_gen)` runs inside its window."""
    started = []

    def on_mark(name):
        if name == "window-start":
            started.append(time.monotonic())

    gen = bench.generate(bench.plan("bulk", group, warmup_s=3, duration_s=seconds), on_mark)
    other = None
    if beside:
        while not started and gen.proc.poll() is None:
            time.sleep(0.02)
        other = beside()
    result = gen.wait()
    return gen, result, other


@scenario("pingpong_bulk", channels=lambda args: {**PING, "bulk": bulk_pairs(args, args.channels)})
def pingpong_beside_bulk(bench):
    """64-byte ping-pong beside K channels of bulk data (on other ends)."""
    secs = bench.args.seconds
    ping_holder = {}

    def ping():
        g = bench.generate(bench.plan("pingpong", "ping", warmup_s=0.5, duration_s=secs - 1.5,
                                      interval_ms=2, message_bytes=64))
        ping_holder["gen"] = g
        return g.wait()

    gen, result, ping_result = run_bulk(bench, "bulk", secs + 1, beside=ping)
    p50, p99, mx, n = ping_figures(ping_result)
    w = gen.edge_window
    t = traffic(gen, sum(result["bytes"]))
    bench.results["pingpong_bulk"] = {"rtt_p50_ms": p50, "rtt_p99_ms": p99, "rtt_max_ms": mx,
                                      "samples": n, "edge": w, "traffic": t,
                                      "bulk_bytes": sum(result["bytes"]),
                                      "generator": gen.gen_window}
    bench.row(f"ping-pong 64 B beside {len(result['bytes'])} bulk channels: p50 / p99 / max",
              f"{p50:.2f} / {p99:.2f} / {mx:.1f} ms", "p50 <= 2 ms, p99 <= 10 ms",
              p50 <= 2 and p99 <= 10, gen_note(gen, "bulk generator"))
    bench.row("edge UDP drops, ping-pong beside bulk", drop_figure(t), "< 0.5 %",
              t["drops_pct"] is not None and t["drops_pct"] < 0.5)


@scenario("bulk", channels=lambda args: {"bulk": bulk_pairs(args, args.channels),
                                         "bulk1": bulk_pairs(args, 1)})
def bulk(bench):
    """K bulk channels alone against one channel on the same ends: goodput, fairness, CPU/GB."""
    secs = bench.args.seconds
    gen_k, res_k, _ = run_bulk(bench, "bulk", secs)
    gen_1, res_1, _ = run_bulk(bench, "bulk1", secs)
    k_bytes, one_bytes = res_k["bytes"], res_1["bytes"]
    wk, w1 = gen_k.edge_window, gen_1.edge_window
    cpu_k, cpu_1 = edge_cpu_per_gb(wk, sum(k_bytes)), edge_cpu_per_gb(w1, sum(one_bytes))
    per = sorted(b / res_k["window_s"] / 1e6 for b in k_bytes)
    fairness = jain(k_bytes)
    tk, t1 = traffic(gen_k, sum(k_bytes)), traffic(gen_1, sum(one_bytes))
    bench.results["bulk"] = {
        "k": {"bytes": k_bytes, "window_s": res_k["window_s"], "edge": wk, "traffic": tk,
              "generator": gen_k.gen_window, "cpu_s_per_gb": cpu_k, "jain": fairness},
        "one": {"bytes": one_bytes, "window_s": res_1["window_s"], "edge": w1, "traffic": t1,
                "generator": gen_1.gen_window, "cpu_s_per_gb": cpu_1,
                "mb_s": sum(one_bytes) / res_1["window_s"] / 1e6}}
    k = len(k_bytes)
    bench.row(f"{k} bulk channels: total goodput, per channel min / median / max",
              f"{sum(k_bytes) / res_k['window_s'] / 1e6:.0f} MB/s; {per[0]:.2f} / "
              f"{per[len(per) // 2]:.2f} / {per[-1]:.2f} MB/s", "", None, gen_note(gen_k))
    bench.row(f"fairness over the {k} bulk channels (Jain's index)", f"{fairness:.3f}",
              ">= 0.95", fairness >= 0.95)
    bench.row("edge CPU per relayed GB, 1 channel", f"{cpu_1:.2f} s "
              f"({sum(one_bytes) / res_1['window_s'] / 1e6:.0f} MB/s)")
    bench.row(f"edge CPU per relayed GB, {k} channels", f"{cpu_k:.2f} s "
              f"({sum(k_bytes) / res_k['window_s'] / 1e6:.0f} MB/s)")
    bench.row(f"edge CPU per relayed GB, {k} channels vs 1 channel",
              f"{cpu_k:.2f} s vs {cpu_1:.2f} s = {cpu_k / cpu_1:.2f} x", "<= 1.25 x",
              cpu_k / cpu_1 <= 1.25,
              f"1 channel: {sum(one_bytes) / res_1['window_s'] / 1e6:.0f} MB/s. "
              + gen_note(gen_1))
    line_rate = sum(k_bytes) / res_k["window_s"]
    ms_of_queue = wk["udp_rx_queue_max"] / line_rate * 1000 if line_rate else float("nan")
    bench.row(f"edge UDP receive queue max / drops, {k} bulk channels",
              f"{wk['udp_rx_queue_max'] / 1e6:.2f} MB ({ms_of_queue:.1f} ms) / {drop_figure(tk)}",
              "a few ms of line rate; drops only as a congestion signal", ms_of_queue <= 10,
              f"edge busiest thread {wk['busiest_thread_s'] / wk['seconds']:.2f} of a core, "
              f"waiting to run {wk['run_wait_s'] / wk['seconds']:.2f} s/s")
    loops = wk["loop_cpu_s"]
    bench.row(f"per-loop CPU balance, {k} bulk channels (Jain's index over loops; CPU s each)",
              loop_balance(loops), ">= 0.9 (more than one loop)",
              jain(loops.values()) >= 0.9 if len(loops) > 1 else None)
    bench.row(f"edge UDP drops, {k} bulk channels, as a share of datagrams",
              f"{fmt(tk['drops_pct'])} %", "< 0.5 %",
              tk["drops_pct"] is not None and tk["drops_pct"] < 0.5)
    traffic_rows(bench, tk, f"{k} bulk channels")
    traffic_rows(bench, t1, "1 channel")


def _direct_cpu(bench, nbytes):
    """The same client stack one hop: a sender process to a sink process. CPU of each."""
    tool = bench.build / "edge/tests/relay/relay_bench"
    d = bench.work / "direct"
    d.mkdir(exist_ok=True)
    server = bench.am.client_ca.issue("localhost", dns=["localhost"], ips=["127.0.0.1"],
                                      server=True)
    server.write(d / "sink.pem", d / "sink.key")
    ca = d / "ca.pem"
    ca.write_text(bench.am.client_ca.cert_pem)
    end_files = bench.end_entry("bulk-0")
    sink = subprocess.Popen([str(tool), "sink", "--cert", str(d / "sink.pem"), "--key",
                             str(d / "sink.key"), "--ca", str(ca)], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        port = int(sink.stdout.readline().split()[1])
        before = proc_sample(sink.pid)
        sender = subprocess.Popen([str(tool), "direct", "--port", str(port), "--cert",
                                   end_files["cert"], "--key", end_files["key"], "--ca", str(ca),
                                   "--bytes", str(nbytes)], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        _, status, usage = os.wait4(sender.pid, 0)
        sender.returncode = os.waitstatus_to_exitcode(status)
        out = sender.stdout.read()
        after = proc_sample(sink.pid)
        if sender.returncode != 0:
            raise RuntimeError("direct sender failed: " + sender.stderr.read())
        elapsed = float(out.split("ELAPSED")[1].split()[0])
        return {"sender_cpu_s": usage.ru_utime + usage.ru_stime,
                "receiver_cpu_s": after.cpu_s - before.cpu_s, "bytes": nbytes,
                "elapsed_s": elapsed}
    finally:
        sink.terminate()
        sink.wait()


# The own generator only: the direct transfer it is set against runs on the project's client
# stack (relay_bench), and a relay figure from other ends would compare two stacks, not the hop.
@scenario("relay_vs_direct", channels=lambda args: {"bulk1": bulk_pairs(args, 1)},
          generators=("own",))
def relay_vs_direct(bench):
    """One channel: the edge's CPU per GB against a direct sender + receiver of the same stack."""
    secs = bench.args.seconds
    nbytes = bench.args.direct_mb * 1_000_000
    direct = _direct_cpu(bench, nbytes)
    gen, res, _ = run_bulk(bench, "bulk1", secs)
    relay_gb = sum(res["bytes"]) / 1e9
    relay = gen.edge_window["cpu_s"] / relay_gb
    s, r = direct["sender_cpu_s"] / (nbytes / 1e9), direct["receiver_cpu_s"] / (nbytes / 1e9)
    ratio = relay / (s + r)
    bench.results["relay_vs_direct"] = {"direct": direct, "relay_cpu_s_per_gb": relay,
                                        "relay_mb_s": sum(res["bytes"]) / res["window_s"] / 1e6,
                                        "direct_mb_s": nbytes / direct["elapsed_s"] / 1e6,
                                        "edge": gen.edge_window, "ratio": ratio}
    bench.row("one channel: relay CPU/GB vs direct sender + receiver CPU/GB",
              f"{relay:.2f} vs {s:.2f} + {r:.2f} = {ratio:.2f} x", "<= 0.9 x", ratio <= 0.9,
              f"relay {sum(res['bytes']) / res['window_s'] / 1e6:.0f} MB/s, direct "
              f"{nbytes / direct['elapsed_s'] / 1e6:.0f} MB/s")


CROSS_LOOP_COUNTER = "relay_channels_cross_loop_total"


@scenario("cross_loop", channels=lambda args: {"bulk1": bulk_pairs(args, 1)})
def cross_loop(bench):
    """One channel whose ends sit on different loops against one whose ends share a loop: CPU/GB.
    Which it is, the edge's counter of channels across loops tells; the ends connect anew until
    one of each kind has been measured (a bounded number of tries)."""
    loops = bench.edge.loops
    if loops < 2:
        bench.row("one channel across loops vs within one loop, edge CPU per GB",
                  "n/a (one loop)", "<= 1.15 x")
        return
    if bench.edge.counter(CROSS_LOOP_COUNTER) is None:
        bench.row("one channel across loops vs within one loop, edge CPU per GB",
                  f"n/a (the edge counts no {CROSS_LOOP_COUNTER})", "<= 1.15 x")
        return
    secs = max(2.0, bench.args.seconds / 2)
    found: dict[str, dict] = {}
    tries = 0
    while len(found) < 2 and tries < bench.args.cross_loop_attempts:
        tries += 1
        before = bench.edge.counter(CROSS_LOOP_COUNTER)
        gen, res, _ = run_bulk(bench, "bulk1", secs)
        kind = "across" if bench.edge.counter(CROSS_LOOP_COUNTER) > before else "within"
        if kind not in found:
            nbytes = sum(res["bytes"])
            found[kind] = {"cpu_s_per_gb": edge_cpu_per_gb(gen.edge_window, nbytes),
                           "mb_s": nbytes / res["window_s"] / 1e6, "edge": gen.edge_window}
    bench.results["cross_loop"] = {**found, "tries": tries}
    if len(found) < 2:
        bench.row("one channel across loops vs within one loop, edge CPU per GB",
                  f"only {', '.join(found)} loops in {tries} tries", "<= 1.15 x", None)
        return
    a, w = found["across"], found["within"]
    ratio = a["cpu_s_per_gb"] / w["cpu_s_per_gb"]
    bench.results["cross_loop"]["ratio"] = ratio
    bench.row("one channel across loops vs within one loop, edge CPU per GB",
              f"{a['cpu_s_per_gb']:.2f} s vs {w['cpu_s_per_gb']:.2f} s = {ratio:.2f} x",
              "<= 1.15 x", ratio <= 1.15,
              f"{a['mb_s']:.0f} vs {w['mb_s']:.0f} MB/s; {tries} channels made")


@scenario("setup", channels=lambda args: {"setup": bulk_pairs(args, args.channels)})
def setup(bench):
    """Channel set-up latency (open request sent -> open response received)."""
    rows = {}
    # An unmeasured round first: the first opens on a fresh edge also pay for its first session
    # log deliveries and allocations, which would fall on whichever edge runs first.
    bench.generate(bench.plan("setup", "setup", concurrency=50)).wait()
    for width in (1, 50):
        gen = bench.generate(bench.plan("setup", "setup", concurrency=width))
        ms = gen.wait()["setup_ms"]
        rows[width] = {"p50_ms": percentile(ms, 50), "p99_ms": percentile(ms, 99),
                       "max_ms": max(ms), "samples": len(ms), "edge": gen.edge_window}
    bench.results["setup"] = rows
    one, fifty = rows[1], rows[50]
    bench.row("channel set-up, one at a time: p50 / p99",
              f"{one['p50_ms']:.2f} / {one['p99_ms']:.2f} ms", "p99 <= 2 ms",
              one["p99_ms"] <= 2)
    bench.row("channel set-up, 50 at a time: p50 / p99",
              f"{fifty['p50_ms']:.2f} / {fifty['p99_ms']:.2f} ms", "p99 <= 15 ms",
              fifty["p99_ms"] <= 15)


STALL = {"stall": [("stall-a", "stall-b"),    # the stalled channel
                   ("stall-a", "stall-b"),    # on the same two ends
                   ("stall-c", "stall-d")]}   # on other ends


@scenario("stall", channels=lambda args: STALL)
def stall(bench):
    """A stalled channel (its responder never reads) beside channels on the same and on other
    ends: the throughput they keep."""
    gen = bench.generate(bench.plan("stall", "stall", warmup_s=2, duration_s=bench.args.seconds / 2))
    r = gen.wait()
    before = [b / r["before_s"] for b in r["before"]]
    during = [b / r["during_s"] for b in r["during"]]
    same, other = during[1] / before[1], during[2] / before[2]
    bench.results["stall"] = {"before_mb_s": [b / 1e6 for b in before],
                              "during_mb_s": [b / 1e6 for b in during],
                              "kept_same_ends": same, "kept_other_ends": other}
    bench.row("stall isolation: throughput kept, same ends / other ends",
              f"{same:.2f} / {other:.2f}", ">= 0.95", min(same, other) >= 0.95,
              f"before {before[1] / 1e6:.0f} / {before[2] / 1e6:.0f} MB/s, during "
              f"{during[1] / 1e6:.0f} / {during[2] / 1e6:.0f} MB/s; the stalled channel moved "
              f"{during[0]:.0f} B/s")
