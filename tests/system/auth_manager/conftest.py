"""Fixtures for the edge against the stand-in Authorization Manager over real HTTPS.

The edge keeps its files in /opt/mossyconduit-edge and derives its key from /etc/machine-id. Each
sandbox runs the real program in a private mount namespace with temporary directories bound over
/opt, /run and /etc/machine-id, so nothing on the host is touched and tests can run side by side.
"""
import json
import os
import pathlib
import queue
import shutil
import socket
import subprocess
import threading
import time

import pytest

import network_loops
from am_test_support import STAMP, free_port  # noqa: F401
from stand_in_am import StandInAM

MACHINE_ID = "3f6a0c1e9b2d4e7f8a5c6b1d0e9f2a73"

_MOUNT_SCRIPT = (
    'set -e; mount --bind "$1" /opt; mount --bind "$2" /run; '
    'mount --bind "$3" /etc/machine-id; cd "$4"; shift 4; exec "$@"'
)


class Sandbox:
    def __init__(self, root: pathlib.Path, binary: pathlib.Path, am: StandInAM):
        self.binary = binary
        self.am = am
        self.opt = root / "opt"
        self.home = self.opt / "mossyconduit-edge"
        self.run_dir = root / "run"
        self.workdir = root / "work"
        self.machine_id = root / "machine-id"
        for d in (self.home, self.run_dir / "mossyconduit-edge", self.workdir):
            d.mkdir(parents=True, exist_ok=True)
        self.machine_id.write_text(MACHINE_ID + "\n")
        # The installation's registration identity, at the edge's default paths.
        shutil.copy(am.registration_cert_file, self.home / "registration_cert.pem")
        shutil.copy(am.registration_key_file, self.home / "registration_key.pem")
        self.edge_port = free_port()

    @property
    def record_file(self) -> pathlib.Path:
        return self.home / "registration.json"

    @property
    def cache_file(self) -> pathlib.Path:
        return self.home / "api_cache.json"

    def record(self) -> dict:
        return json.loads(self.record_file.read_text()) if self.record_file.exists() else {}

    def env(self, trusted: bool = True, **extra) -> dict:
        env = {k: v for k, v in os.environ.items()
               if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR", "EDGE_PROTECTION_CODE")}
        if trusted:
            env["SSL_CERT_FILE"] = str(self.am.server_ca_file)
        env.update(extra)
        return env

    def command(self, args):
        return ["unshare", "-m", "--propagation", "private", "sh", "-c", _MOUNT_SCRIPT, "sandbox",
                str(self.opt), str(self.run_dir), str(self.machine_id), str(self.workdir),
                str(self.binary), *args]

    def init_args(self, endpoint=None, *extra):
        return ["init", "--auth-manager-endpoint", endpoint or self.am.url, "--edge-name", "edge-1",
                "--edge-address", "127.0.0.1", "--edge-port", str(self.edge_port), *extra]

    def run(self, args, env=None, input=None, timeout=60):
        return subprocess.run(self.command(args), input=input if input is not None else "",
                              capture_output=True, text=True, env=env or self.env(),
                              timeout=timeout)

    def register(self, *extra, endpoint=None, env=None):
        result = self.run(self.init_args(endpoint, *extra), env=env)
        assert result.returncode == 0, result.stdout + result.stderr
        assert self.record().get("edge_uuid"), result.stdout + result.stderr
        return result

    def write_levels(self, yaml_text: str):
        (self.workdir / "mossyconduit-edge.yaml").write_text(
            network_loops.with_network_loops(yaml_text))

    def start(self, env=None):
        network_loops.apply_to_file(self.workdir / "mossyconduit-edge.yaml")
        proc = subprocess.Popen(self.command([]), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=env or self.env())
        edge = RunningEdge(proc)
        self._started.append(edge)
        return edge


class RunningEdge:
    """A started service run whose standard output is collected line by line."""

    def __init__(self, proc: subprocess.Popen):
        self.proc = proc
        self.lines: list[str] = []
        self._cond = threading.Condition()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_for(self, text: str, timeout: float = 30) -> str:
        """The first output line that contains `text`; fails the test after the deadline."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    if text in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._alive_output()):
                    raise AssertionError(f"no line with {text!r}; output:\n" +
                                         "\n".join(self.lines))
                self._cond.wait(min(left, 0.5))

    def _alive_output(self) -> bool:
        return self.proc.stdout is not None and not self.proc.stdout.closed

    def matching(self, text: str) -> list[str]:
        with self._cond:
            return [line for line in self.lines if text in line]

    def stop(self) -> str:
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        return self.proc.stderr.read()


@pytest.fixture(scope="session")
def edge_binary(build_dir) -> pathlib.Path:
    path = (pathlib.Path(build_dir) / "edge" / "mossyconduit-edge").resolve()
    assert path.exists(), f"edge program not built: {path}"
    return path


@pytest.fixture
def am(tmp_path):
    server = StandInAM(tmp_path / "am").start()
    yield server
    server.stop()


@pytest.fixture
def sandbox(tmp_path, edge_binary, am):
    box = Sandbox(tmp_path / "edge", edge_binary, am)
    box._started = []
    yield box
    for edge in box._started:
        edge.stop()
