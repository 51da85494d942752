"""The frame of bench/edge_load: a stand-in Authorization Manager, the real edge registered with it
and started in a private mount namespace (as the system tests and scripts/demo do), ends with
certificates of their own, channel authorizations, the load generators, /proc
readers for the edge and the generator, and the table.

A scenario is a function registered with @scenario. Before the edge starts, every selected
scenario's `channels` callback declares the channels it needs (pairs of end names); the frame
issues the ends' certificates and publishes one authorization per channel. Then each scenario's
`run` callback drives generators through Bench.generate() and adds rows with Bench.row().

Two generators speak the same plan and report: "own", edge_load_end on the project's client stack,
and "go", edge-load-go on webtransport-go / quic-go (tests/interop/webtransport_go/loadgen, in the
module of the interoperability tests' Go end, whose control protocol code it shares), ends the
edge's own code has no part in. A scenario names the generators it runs with; each runs the
scenario on its own, so that a figure is always one generator's.
"""
import dataclasses
import json
import os
import pathlib
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import uuid as uuid_mod
from typing import Callable

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(ROOT / "tests" / "system"))
sys.path.insert(0, str(ROOT / "tests" / "system" / "services"))

from services_harness import Edge, authorization  # noqa: E402
from stand_in_am import StandInAM  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")


# ----- the scenario registry --------------------------------------------------------------------

@dataclasses.dataclass
class Scenario:
    name: str
    run: Callable
    channels: Callable  # (args) -> {group: [(initiator end, responder end), ...]}
    about: str
    generators: tuple[str, ...]


SCENARIOS: dict[str, Scenario] = {}


GENERATORS = ("own", "go")


def scenario(name: str, channels: Callable = lambda args: {},
             generators: tuple[str, ...] = GENERATORS):
    """Registers a scenario. `channels(args)` names the channels it needs by group; its run
    function receives the Bench and finds them with bench.channels(group). `generators`: the
    generators it makes sense with (a scenario left to one says why where it is registered)."""
    def register(fn):
        SCENARIOS[name] = Scenario(name, fn, channels, (fn.__doc__ or "").strip().split("\n")[0],
                                   generators)
        return fn
    return register


# ----- /proc readers --------------------------------------------------------------------------------

@dataclasses.dataclass
class ProcSample:
    t: float
    cpu_s: float        # user + system of all threads
    busiest_s: float    # user + system of the busiest thread (the network loop under load)
    wait_s: float       # time spent runnable but waiting for a core (schedstat)
    rss_kb: int
    # user + system of each network loop thread, by thread name ("mce-loop-1", ...; loop 0 is the
    # main thread)
    loops: dict[str, float] = dataclasses.field(default_factory=dict)


LOOP_THREAD = re.compile(r"mce-loop-\d+")


def proc_sample(pid: int) -> ProcSample | None:
    try:
        fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / CLK_TCK
        busiest = 0.0
        loops: dict[str, float] = {}
        main_thread = 0.0
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                name, _, rest = open(f"/proc/{pid}/task/{task}/stat").read().partition(" (")
                comm, _, tail = rest.rpartition(")")
                tf = tail.split()
            except OSError:
                continue
            used = (int(tf[11]) + int(tf[12])) / CLK_TCK
            busiest = max(busiest, used)
            if LOOP_THREAD.fullmatch(comm):
                loops[comm] = used
            if int(task) == pid:
                main_thread = used
        # Loop 0 runs on the main thread, which keeps the program's name (renaming it would rename
        # the process for ps and pgrep); the further loops' threads carry their names.
        loops.setdefault("mce-loop-0", main_thread)
        wait = 0.0
        try:
            wait = int(open(f"/proc/{pid}/schedstat").read().split()[1]) / 1e9
        except (OSError, IndexError, ValueError):
            pass
        rss = 0
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
        return ProcSample(time.monotonic(), cpu, busiest, wait, rss, loops)
    except OSError:
        return None


def udp_rcvbuf_errors() -> int:
    """The machine's count of UDP datagrams dropped for a full receive buffer (any socket: the
    edge's and the generators')."""
    lines = [line.split() for line in open("/proc/net/snmp") if line.startswith("Udp:")]
    return int(lines[1][lines[0].index("RcvbufErrors")])


def socket_inodes(pid: int) -> set[int]:
    """Inodes of the sockets the process holds open."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(int(target[8:-1]))
    except OSError:
        pass
    return inodes


def udp_socket_state(port: int, pid: int | None = None) -> tuple[int, int] | None:
    """(receive queue bytes, drops) of the UDP sockets bound to the port, from /proc/net/udp*,
    summed: an edge with several network loops binds one socket per loop to the same port.
    With a pid, only sockets that process holds count: an edge of an earlier run that is still
    going away may hold a socket on the same port, and its drops are not this run's."""
    inodes = socket_inodes(pid) if pid is not None else None
    found = None
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            lines = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            f = line.split()
            if int(f[1].rsplit(":", 1)[1], 16) != port or not f[2].endswith(":0000"):
                continue
            if inodes is not None and int(f[9]) not in inodes:
                continue
            queue, drops = found or (0, 0)
            found = (queue + int(f[4].split(":")[1], 16), drops + int(f[-1]))
            if inodes is None:
                return found  # without a pid, sockets of other processes would add in
    return found


class Monitor:
    """Samples a process and a UDP port every `period` seconds on a thread of its own."""

    def __init__(self, pid: int, port: int, period: float = 0.05):
        self.pid, self.port, self.period = pid, port, period
        self.max_queue = 0
        self.queue_samples: list[int] = []
        self.max_rss_kb = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self.start_proc = proc_sample(self.pid)
        state = udp_socket_state(self.port, self.pid)
        self.start_drops = state[1] if state else 0
        self._thread.start()
        return self

    def _run(self):
        while not self._stop.is_set():
            state = udp_socket_state(self.port, self.pid)
            if state:
                self.queue_samples.append(state[0])
                self.max_queue = max(self.max_queue, state[0])
            s = proc_sample(self.pid)
            if s:
                self.max_rss_kb = max(self.max_rss_kb, s.rss_kb)
            self._stop.wait(self.period)

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.end_proc = proc_sample(self.pid)
        state = udp_socket_state(self.port, self.pid)
        self.drops = (state[1] if state else 0) - self.start_drops

    def figures(self) -> dict:
        a, b = self.start_proc, self.end_proc
        seconds = b.t - a.t
        q = sorted(self.queue_samples) or [0]
        return {"seconds": seconds, "cpu_s": b.cpu_s - a.cpu_s,
                "busiest_thread_s": b.busiest_s - a.busiest_s,
                "run_wait_s": b.wait_s - a.wait_s, "rss_kb": b.rss_kb,
                "max_rss_kb": max(self.max_rss_kb, b.rss_kb),
                "udp_rx_queue_max": self.max_queue, "udp_rx_queue_p50": q[len(q) // 2],
                "udp_drops": self.drops, "loop_cpu_s": loop_cpu(a, b)}


def loop_cpu(a: ProcSample, b: ProcSample) -> dict[str, float]:
    """CPU seconds each network loop thread used between two samples of the edge, in loop order."""
    names = sorted(b.loops, key=lambda n: int(n.rsplit("-", 1)[1]))
    return {n: b.loops[n] - a.loops.get(n, 0.0) for n in names}


def loop_balance(cpu: dict[str, float]) -> str:
    """Each loop's CPU seconds and, with more than one loop, Jain's index over them."""
    seconds = " / ".join(f"{v:.1f}" for v in cpu.values())
    if len(cpu) < 2:
        return f"{seconds} s (one loop)"
    return f"{jain(cpu.values()):.3f} ({seconds} s)"


# ----- the generator ----------------------------------------------------------------------------

class Generator:
    """One generator process (the bench's current one: edge_load_end or edge-load-go). Its MARK lines call on_mark(name) as they arrive; the window
    between "window-start" and "window-end" is measured on the edge (and the generator itself)."""

    def __init__(self, bench: "Bench", plan: dict, on_mark: Callable[[str], None] | None = None):
        self.bench = bench
        self.plan = dict(plan, port=bench.edge.port, ca=str(bench.edge.ends_dir / "ca.pem"))
        self.on_mark = on_mark
        self.result: dict = {}
        self.edge_window: dict = {}
        # The edge's counters (/metrics) over the window: how many datagrams, calls and turns.
        self.edge_counters: dict[str, float] = {}
        self._counters_start: dict[str, float] = {}
        self.gen_window: dict = {}
        self.marks: dict[str, float] = {}
        self._monitor = None
        self._gen_start = None
        self._error = None

    def start(self):
        path = self.bench.work / f"plan-{next(self.bench.plan_seq)}.json"
        path.write_text(json.dumps(self.plan))
        cmd = [*self.bench.generator_command, str(path)]
        if self.bench.args.nice:
            cmd = ["nice", "-n", str(self.bench.args.nice), *cmd]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.PIPE if self.plan.get("barrier") else None,
                                     text=True, start_new_session=True)
        self._stderr: list[str] = []
        self._stderr_thread = threading.Thread(
            target=lambda: self._stderr.extend(self.proc.stderr), daemon=True)
        self._stderr_thread.start()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()
        return self

    def _read(self):
        try:
            for line in self.proc.stdout:
                line = line.strip()
                if line.startswith("MARK "):
                    name = line[5:]
                    self.marks[name] = time.monotonic()
                    if name == "window-start":
                        self._counters_start = self.bench.edge.metrics()
                        self._monitor = Monitor(self.bench.edge.proc.pid, self.bench.edge.port)
                        self._monitor.__enter__()
                        self._gen_start = proc_sample(self.proc.pid)
                    elif name == "window-end" and self._monitor:
                        gen_end = proc_sample(self.proc.pid)
                        self._monitor.__exit__(None, None, None)
                        self.edge_window = self._monitor.figures()
                        end = self.bench.edge.metrics()
                        self.edge_counters = {k: v - self._counters_start.get(k, 0)
                                              for k, v in end.items()}
                        if self._gen_start and gen_end:
                            self.gen_window = {"cpu_s": gen_end.cpu_s - self._gen_start.cpu_s,
                                               "seconds": gen_end.t - self._gen_start.t}
                    if self.on_mark:
                        self.on_mark(name)
                elif line.startswith("RESULT "):
                    self.result = json.loads(line[7:])
        except Exception as e:  # noqa: BLE001 - reported by wait()
            self._error = e

    def go(self):
        """Lets a generator started with "barrier" in its plan go on past its last mark."""
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()

    def wait(self, timeout: float = 600) -> dict:
        rc = self.proc.wait(timeout=timeout)
        self._thread.join(timeout=10)
        # The generator's last words may still be on their way from the pipe: a failure must
        # say what failed.
        self._stderr_thread.join(timeout=10)
        if rc != 0 or self._error or not self.result:
            raise RuntimeError(f"generator failed ({rc}): {''.join(self._stderr)[-2000:]} "
                               f"{self._error or ''}")
        return self.result

    def generator_bound(self) -> bool:
        """True when the generator used most of a core in the window: then it, not the edge,
        may have set the pace."""
        g = self.gen_window
        return bool(g) and g["cpu_s"] / max(g["seconds"], 1e-9) > 0.9


# ----- the bench ----------------------------------------------------------------------------------

def percentile(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    k = (len(v) - 1) * p / 100
    lo = int(k)
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (v[hi] - v[lo]) * (k - lo)


def jain(values):
    values = list(values)
    if not values or not any(values):
        return float("nan")
    return sum(values) ** 2 / (len(values) * sum(x * x for x in values))


class BenchEdge(Edge):
    """The registered edge, its output going to a file as under the daemon: a pipe read by this
    script could fill and hold the edge's loop up in a write."""

    loops = 1

    def start(self, divisor=None, nice=0):
        # The edge's counters (Retry packets, refusals, failed handshakes) are read from its
        # metrics listener.
        if not getattr(self, "metrics_port", None):
            self.metrics_port = free_port()
        self.write_levels(f"Metrics:\n  Listen: 127.0.0.1:{self.metrics_port}\n"
                          f"Network:\n  NetworkLoops: {self.loops}\n")
        self.log_file = self.workdir / "edge.log"
        out = open(self.log_file, "w")
        cmd = self.command([])
        if nice:
            cmd = ["nice", "-n", str(nice), *cmd]
        # A session of its own, as under a service manager (and, with autogrouping, a share of
        # the CPU of its own beside other work on the machine).
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out,
                                     stderr=subprocess.STDOUT, env=self.env(divisor),
                                     start_new_session=True)
        out.close()
        return self

    def wait_ready(self, timeout: float = 60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = self.log_file.read_text(errors="replace")
            if "Status server listening on" in text and "Listening on port" in text:
                time.sleep(0.3)
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        raise RuntimeError("the edge did not start:\n" + self.log_file.read_text()[-2000:])

    def metrics(self) -> dict[str, float]:
        """The edge's counters, by name with their labels ('name{label="v"}'); empty when the
        listener does not answer."""
        try:
            opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
            with opener.open(f"http://127.0.0.1:{self.metrics_port}/metrics", timeout=5) as r:
                text = r.read().decode()
        except OSError:
            return {}
        out = {}
        for line in text.splitlines():
            if line and not line.startswith("#"):
                key, _, value = line.rpartition(" ")
                try:
                    out[key] = float(value)
                except ValueError:
                    pass
        return out

    def counter(self, name: str) -> float | None:
        """The sum of a counter over its labels, whatever the prefix; None when the edge has no
        such counter (a build from before it)."""
        values = [v for k, v in self.metrics().items()
                  if k.split("{", 1)[0] == name or k.split("{", 1)[0].endswith("_" + name)]
        return sum(values) if values else None

    def stop(self) -> str:
        if self.proc is None:
            return ""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        text = self.log_file.read_text(errors="replace")
        return "\n".join(line for line in text.splitlines()[-200:]
                         if "[ERROR]" in line or "[CRITICAL]" in line)


class Bench:
    def __init__(self, args, build: pathlib.Path, selected: list[Scenario],
                 generators: dict[str, list[str]] | None = None):
        self.args = args
        self.build = build
        # Generator name -> command (the plan file goes last).
        self.generators = generators or {"own": [str(build / "bench" / "edge_load_end")]}
        self.gen = next(iter(self.generators))
        self.selected = selected
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="edge-load-"))
        # One edge per label: "edge" (this build) and, with --baseline, "baseline" (another
        # build of the edge, measured by the same scenarios in the same run, turn about); with
        # several loop counts, each of them once more per count after the first ("edge@2").
        builds = {"edge": (build / "edge" / "mossyconduit-edge").resolve()}
        if getattr(args, "baseline", ""):
            builds["baseline"] = pathlib.Path(args.baseline).resolve()
        self.loop_counts: list[int] = list(getattr(args, "loops", None) or [1])
        self.binaries: dict[str, pathlib.Path] = {}
        self.loops_of: dict[str, int] = {}
        for name, binary in builds.items():
            for k, loops in enumerate(self.loop_counts):
                label = name if k == 0 else f"{name}@{loops}"
                self.binaries[label] = binary
                self.loops_of[label] = loops
        self.edges: dict[str, BenchEdge] = {}
        self.label = "edge"
        self.scenario = ""
        # A column per edge and generator: its rows and results.
        self.columns = [(label, gen) for label in self.binaries for gen in self.generators]
        self.rows_by: dict[tuple[str, str], list[dict]] = {c: [] for c in self.columns}
        self.results_by: dict[tuple[str, str], dict] = {c: {} for c in self.columns}
        self.plan_seq = iter(range(1_000_000))
        self._channels: dict[str, list[dict]] = {}
        self._ends: dict[str, str] = {}  # end name -> UUID
        self.am = None
        self.edge = None

    # ----- ends and channels --------------------------------------------------------------------

    def end_uuid(self, name: str) -> str:
        if name not in self._ends:
            self._ends[name] = str(uuid_mod.uuid4())
        return self._ends[name]

    def end_entry(self, name: str) -> dict:
        # Every edge trusts the same client CA: the first edge's files serve them all.
        cert, key = self.edges["edge"].end_files(self.end_uuid(name))
        return {"cert": str(cert), "key": str(key)}

    def channels(self, group: str) -> list[dict]:
        return self._channels[group]

    def plan(self, mode: str, group: str, **params) -> dict:
        """A generator plan for the channels of a group: their ends (by index) and UUIDs."""
        chans = self.channels(group)
        names: list[str] = []
        for c in chans:
            for n in (c["initiator"], c["responder"]):
                if n not in names:
                    names.append(n)
        return {"mode": mode, "ends": [self.end_entry(n) for n in names],
                "channels": [{"uuid": c["uuid"], "initiator": names.index(c["initiator"]),
                              "responder": names.index(c["responder"])} for c in chans],
                **params}

    def generate(self, plan: dict, on_mark=None) -> Generator:
        return Generator(self, plan, on_mark).start()

    # ----- results ------------------------------------------------------------------------------

    def use(self, label: str, gen: str | None = None, scenario: str = ""):
        """Points the scenarios at one of the edges and one of the generators."""
        self.label = label
        self.edge = self.edges[label]
        self.gen = gen or self.gen
        self.scenario = scenario

    @property
    def generator_command(self) -> list[str]:
        return self.generators[self.gen]

    @property
    def rows(self) -> list[dict]:
        return self.rows_by[(self.label, self.gen)]

    @property
    def results(self) -> dict:
        return self.results_by[(self.label, self.gen)]

    def row(self, figure: str, measured: str, goal: str = "", reached: bool | None = None,
            note: str = ""):
        self.rows.append({"scenario": self.scenario, "figure": figure, "measured": measured,
                          "goal": goal, "reached": reached, "note": note})

    # ----- life -----------------------------------------------------------------------------------

    def start(self):
        self.am = StandInAM(self.work / "am").start()
        for label, binary in self.binaries.items():
            self.edges[label] = BenchEdge(self.work / label, binary, self.am)
            self.edges[label].loops = self.loops_of[label]
        self.edge = self.edges["edge"]
        auths = []
        for sc in self.selected:
            for group, pairs in sc.channels(self.args).items():
                entries = []
                for initiator, responder in pairs:
                    ch = {"uuid": str(uuid_mod.uuid4()), "initiator": initiator,
                          "responder": responder}
                    entries.append(ch)
                    auths.append(authorization(ch["uuid"], self.end_uuid(initiator),
                                               self.end_uuid(responder), port=8080))
                self._channels[group] = entries
        for name in self._ends:
            self.end_entry(name)  # issue every certificate before timing anything
        self.am.set(channel_authorizations=auths)
        for edge in self.edges.values():
            edge.register()
            edge.start(divisor=None, nice=self.args.nice)
        for edge in self.edges.values():
            edge.wait_ready()
        self.loops_running = {}
        for label, edge in self.edges.items():
            # An edge that does not know the setting runs one loop whatever it was asked for:
            # its column would then be another one-loop column under a wrong title.
            sample = proc_sample(edge.proc.pid)
            running = len(sample.loops) if sample else 0
            self.loops_running[label] = running
            if running != edge.loops:
                print(f"  warning: {label} was asked for {edge.loops} network loop(s) and runs "
                      f"{running} (threads named mce-loop-N)", flush=True)
        return self

    def stop(self):
        stderr = ""
        for label, edge in self.edges.items():
            err = edge.stop()
            if err.strip():
                stderr += f"[{label}] {err[-1000:]}\n"
        if self.am:
            self.am.stop()
        return stderr

    def conditions(self) -> dict:
        return {"cores": os.cpu_count(), "cores_allowed": len(os.sched_getaffinity(0)),
                "network_loops": self.loop_counts,
                "load_average_1m": round(os.getloadavg()[0], 2),
                "cpu": _cpu_model(), "date": time.strftime("%Y-%m-%d %H:%M:%S"),
                "loops_running": getattr(self, "loops_running", {}),
                "N_bulk_ends": self.args.ends, "K_channels": self.args.channels,
                "nice": self.args.nice}

    @staticmethod
    def build_of(label: str) -> str:
        """"edge" or "baseline": which binary a column's edge runs."""
        return label.split("@", 1)[0]

    def column_title(self, column: tuple[str, str]) -> str:
        label, gen = column
        name = self.build_of(label)
        if len(self.loop_counts) > 1:
            loops = self.loops_of[label]
            name = f"{name} {loops} loop{'s' if loops > 1 else ''}"
            return name if len(self.generators) == 1 else f"{name} {gen}"
        if len(self.generators) == 1:
            return "measured" if label == "edge" else label
        return gen if label == "edge" else f"{label} {gen}"

    def table_lines(self) -> list[tuple[dict, dict]]:
        """The table's lines in the order the rows were added: (the first row of each, that
        row in each column); a row is matched by its scenario and its place within it, so that a
        scenario one generator leaves out does not shift the others' rows."""
        lines: dict[tuple[str, int], dict] = {}
        for column in self.columns:
            seen: dict[str, int] = {}
            for r in self.rows_by[column]:
                k = seen.get(r["scenario"], 0)
                seen[r["scenario"]] = k + 1
                lines.setdefault((r["scenario"], k), {})[column] = r
        return [(next(iter(cells.values())), cells) for cells in lines.values()]

    def print_table(self, conditions_before: dict, conditions_after: dict):
        print()
        print(f"edge_load: {conditions_before['cores']} cores ({conditions_before['cpu']}), "
              f"load average {conditions_before['load_average_1m']} before, "
              f"{conditions_after['load_average_1m']} after; N={self.args.ends} bulk ends, "
              f"K={self.args.channels} channels; network loops "
              + ", ".join(map(str, self.loop_counts))
              + f" (the edge may run on {conditions_before['cores_allowed']} cores)")
        if "baseline" in self.binaries:
            print(f"baseline: {self.binaries['baseline']} (same scenarios, turn about)")
        if len(self.generators) > 1:
            print("generators: " + ", ".join(f"{g} ({pathlib.Path(c[0]).name})"
                                            for g, c in self.generators.items())
                  + "; each column one generator's figures")
        lines = self.table_lines()
        titles = {c: self.column_title(c) for c in self.columns}
        fw = max([len(first["figure"]) for first, _ in lines] + [len("figure")])
        gw = max([len(first["goal"]) for first, _ in lines] + [len("goal")])
        cw = {c: max([len(cells[c]["measured"]) for _, cells in lines if c in cells]
                     + [len(titles[c])]) for c in self.columns}
        head = f"{'figure':<{fw}} | " + "".join(f"{titles[c]:<{cw[c]}} | " for c in self.columns)
        head += f"{'goal':<{gw}} | ok"
        print(head)
        print("-" * len(head))
        # "ok" is this build's: one mark per generator and loop count.
        mine = [c for c in self.columns if self.build_of(c[0]) == "edge"]
        for first, cells in lines:
            line = f"{first['figure']:<{fw}} | "
            line += "".join(f"{cells[c]['measured'] if c in cells else '':<{cw[c]}} | "
                            for c in self.columns)
            ok = " / ".join({True: "yes", False: "NO", None: ""}[cells[c]["reached"]]
                            if c in cells else "-" for c in mine)
            print(line + f"{first['goal']:<{gw}} | {ok.strip(' /') and ok}")
            for c in self.columns:
                if c in cells and cells[c]["note"]:
                    own_only = (c[0] == "edge" and len(self.generators) == 1
                                and len(self.loop_counts) == 1)
                    who = "" if own_only else f"{titles[c]}: "
                    print(f"{'':<{fw}}   {who}{cells[c]['note']}")


def _cpu_model() -> str:
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return re.sub(r"\s+", " ", line.split(":", 1)[1].strip())
    except OSError:
        pass
    return "unknown"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
