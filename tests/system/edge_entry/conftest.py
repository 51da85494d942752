"""Fixtures for driving the real edge program with its fixed paths redirected.

The edge uses fixed paths (/opt/mossyconduit-edge, /run/mossyconduit-edge, /etc/machine-id). Each
sandbox runs the program in a private mount namespace (we are root) with temporary directories
bound over /opt and /run and a temporary file over /etc/machine-id, so tests never touch the real
ones and can run side by side.
"""
import os
import pathlib
import queue
import subprocess
import threading
import time

import pytest

import network_loops

MACHINE_ID = "5b0e9c3a2f714d6e8a1c0b9d7e6f5a41"

_MOUNT_SCRIPT = (
    'set -e; mount --bind "$1" /opt; mount --bind "$2" /run; '
    'mount --bind "$3" /etc/machine-id; cd "$4"; shift 4; exec "$@"'
)


class EdgeSandbox:
    def __init__(self, root: pathlib.Path, binary: pathlib.Path):
        self.binary = binary
        self.opt = root / "opt"
        self.home = self.opt / "mossyconduit-edge"
        self.run_dir = root / "run"
        self.workdir = root / "work"
        self.machine_id = root / "machine-id"
        for d in (self.home, self.run_dir / "mossyconduit-edge", self.workdir):
            d.mkdir(parents=True, exist_ok=True)
        self.machine_id.write_text(MACHINE_ID + "\n")

    @property
    def record(self) -> pathlib.Path:
        return self.home / "registration.json"

    def command(self, args):
        return ["unshare", "-m", "--propagation", "private", "sh", "-c", _MOUNT_SCRIPT, "sandbox",
                str(self.opt), str(self.run_dir), str(self.machine_id), str(self.workdir),
                str(self.binary), *args]

    def run(self, args, env=None, timeout=60):
        return subprocess.run(self.command(args), stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, env=env, timeout=timeout)

    def start(self, args=(), env=None):
        network_loops.apply_to_file(self.workdir / "mossyconduit-edge.yaml")
        return RunningEdge(subprocess.Popen(
            self.command(list(args)), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True, env=env))

    def write_levels(self, yaml_text: str):
        (self.workdir / "mossyconduit-edge.yaml").write_text(
            network_loops.with_network_loops(yaml_text))

    def write_record(self, text: str):
        # Replaced in one step, as the edge itself does, so a reader never sees half a file.
        tmp = self.home / ".registration.json.test"
        tmp.write_text(text)
        os.replace(tmp, self.record)


class RunningEdge:
    """A started edge whose standard output is read line by line in the background."""

    def __init__(self, proc: subprocess.Popen):
        self.proc = proc
        self.lines: "queue.Queue[str]" = queue.Queue()
        self.seen = []
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line)

    def wait_for_line(self, predicate, timeout: float):
        """The first new stdout line that matches, or None when the deadline passes."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                return None
            self.seen.append(line)
            if predicate(line):
                return line

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        return self.proc.stderr.read()


@pytest.fixture(scope="session")
def edge_binary(build_dir) -> pathlib.Path:
    path = pathlib.Path(build_dir) / "edge" / "mossyconduit-edge"
    assert path.exists(), f"edge program not built: {path}"
    return path


@pytest.fixture
def sandbox(tmp_path, edge_binary) -> EdgeSandbox:
    return EdgeSandbox(tmp_path, edge_binary)


@pytest.fixture
def running_edges():
    """Edges started by a test; each is stopped afterwards, whatever the outcome."""
    started = []
    yield started
    for edge in started:
        edge.stop()
