"""Fixtures for the utility's system tests.

The real utility binary runs against stand-ins: a `systemctl` first on PATH that records its
arguments and answers as told, a `hostname` that prints what it is told, an edge program next to a
copy of the utility that records how it was started, and a real Unix socket at the status socket
path, which each test gets through a private mount namespace with a temporary directory bound over
/run.
"""
from __future__ import annotations

import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import threading
import time

import pytest

SOCKET_NAME = "mossyconduit-edge.sock"
SOCKET_PATH = "/run/mossyconduit-edge/" + SOCKET_NAME

SYSTEMCTL_STUB = '''#!{python}
import json, os, signal, sys
control = {control!r}
args = sys.argv[1:]
with open(os.path.join(control, "calls.jsonl"), "a") as f:
    f.write(json.dumps(args) + "\\n")
verb = args[0] if args else ""

def part(kind):
    path = os.path.join(control, verb + "." + kind)
    return open(path, "rb").read() if os.path.exists(path) else None

out, err = part("out"), part("err")
if out:
    sys.stdout.buffer.write(out)
    sys.stdout.buffer.flush()
if err:
    sys.stderr.buffer.write(err)
    sys.stderr.buffer.flush()
if part("vanish") is not None:
    os.unlink({self_path!r})
if part("kill") is not None:
    os.kill(os.getpid(), signal.SIGKILL)
rc = part("rc")
sys.exit(int(rc) if rc else 0)
'''

HOSTNAME_STUB = '''#!{python}
import sys
sys.stdout.buffer.write({output!r})
sys.exit({status})
'''

EDGE_STANDIN = '''#!{python}
import json, os, signal, sys, termios
record = {{
    "argv": sys.argv[1:],
    "has_code": "EDGE_PROTECTION_CODE" in os.environ,
    "code": os.environ.get("EDGE_PROTECTION_CODE"),
    "marker": os.environ.get("MC_TEST_MARKER"),
    "cwd": os.getcwd(),
    "stdin_tty": os.isatty(0),
}}
if record["stdin_tty"]:
    record["echo"] = bool(termios.tcgetattr(0)[3] & termios.ECHO)
if os.environ.get("STANDIN_ASK"):
    sys.stdout.write("Accept this server? ")
    sys.stdout.flush()
    record["answer"] = os.read(0, 4096).decode()
with open(os.environ["STANDIN_RECORD"], "w") as f:
    json.dump(record, f)
how = os.environ.get("STANDIN_EXIT", "0")
if how == "kill":
    os.kill(os.getpid(), signal.SIGKILL)
sys.exit(int(how))
'''


def _write_exec(path: pathlib.Path, text: str) -> None:
    path.write_text(text)
    path.chmod(0o755)


class Systemctl:
    """Controls and reads the stand-in systemctl."""

    def __init__(self, bin_dir: pathlib.Path, control: pathlib.Path):
        self.path = bin_dir / "systemctl"
        self.control = control
        control.mkdir()
        _write_exec(self.path, SYSTEMCTL_STUB.format(python=sys.executable, control=str(control),
                                                     self_path=str(self.path)))

    def answer(self, verb: str, out: bytes | str = b"", err: bytes | str = b"", rc: int = 0,
               kill: bool = False, vanish: bool = False) -> None:
        """What the stand-in prints and how it ends when called with `verb`."""
        for kind, data in (("out", out), ("err", err)):
            (self.control / f"{verb}.{kind}").write_bytes(
                data.encode() if isinstance(data, str) else data)
        (self.control / f"{verb}.rc").write_text(str(rc))
        for kind, on in (("kill", kill), ("vanish", vanish)):
            if on:
                (self.control / f"{verb}.{kind}").write_text("")

    def remove(self) -> None:
        self.path.unlink()

    def calls(self) -> list[list[str]]:
        log = self.control / "calls.jsonl"
        if not log.exists():
            return []
        return [json.loads(line) for line in log.read_text().splitlines()]


class StatusSocket:
    """A real Unix socket in the run directory that the utility sees at the status socket path.

    Each connection gets `reply` (when set); the server then closes its sending side, waits for
    the client to close and remembers what the client sent.
    """

    def __init__(self, run_dir: pathlib.Path):
        self.dir = run_dir / "mossyconduit-edge"
        self.path = self.dir / SOCKET_NAME
        self.received: list[bytes] = []
        self._sock: socket.socket | None = None
        self._thread: threading.Thread | None = None
        self._hold_open = False
        self._reply = b""

    def serve(self, reply: bytes | str, hold_open: bool = False) -> None:
        self._reply = reply.encode() if isinstance(reply, str) else reply
        self._hold_open = hold_open
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.bind(str(self.path))
        self._sock.listen(8)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def wait_received(self, count: int = 1, timeout: float = 10.0) -> list[bytes]:
        """What the first `count` clients sent. The utility may exit before this server has seen
        its close, so the record is waited for rather than read at once."""
        deadline = time.monotonic() + timeout
        while len(self.received) < count and time.monotonic() < deadline:
            time.sleep(0.01)
        return self.received

    def leave_stale_file(self) -> None:
        """A socket file with nobody listening, as an edge that died leaves behind."""
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(str(self.path))
        s.close()

    def _run(self) -> None:
        assert self._sock is not None
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(30)
                got = b""
                try:
                    if self._reply:
                        conn.sendall(self._reply)
                    if not self._hold_open:
                        conn.shutdown(socket.SHUT_WR)
                    while chunk := conn.recv(4096):
                        got += chunk
                except OSError:
                    pass  # a client that gave up early
                self.received.append(got)

    def close(self) -> None:
        if self._sock is not None:
            self._sock.shutdown(socket.SHUT_RDWR)
            self._sock.close()
        if self._thread is not None:
            self._thread.join(timeout=10)


class Utility:
    """One test's installation: stand-ins, a private run directory and ways to run the utility."""

    def __init__(self, binary: pathlib.Path, tmp: pathlib.Path):
        self.tmp = tmp
        self.bin_dir = tmp / "bin"
        self.bin_dir.mkdir()
        self.run_dir = tmp / "run"
        (self.run_dir / "mossyconduit-edge").mkdir(parents=True)
        self.systemctl = Systemctl(self.bin_dir, tmp / "systemctl-control")
        self.socket = StatusSocket(self.run_dir)
        self.hostname("testhost\n")
        # A copy installed the way the product is: the edge program beside the utility.
        self.install_dir = tmp / "opt" / "bin"
        self.install_dir.mkdir(parents=True)
        self.binary = self.install_dir / "mossyconduit-edge-utility"
        shutil.copy2(binary, self.binary)
        self.edge = self.install_dir / "mossyconduit-edge"
        _write_exec(self.edge, EDGE_STANDIN.format(python=sys.executable))
        self.record_path = tmp / "edge-record.json"
        self.workdir = tmp / "work"
        self.workdir.mkdir()

    def hostname(self, output: bytes | str | None, status: int = 0) -> None:
        """What the stand-in hostname prints; None removes it from the search path."""
        path = self.bin_dir / "hostname"
        if output is None:
            path.unlink(missing_ok=True)
            return
        data = output.encode() if isinstance(output, str) else output
        _write_exec(path, HOSTNAME_STUB.format(python=sys.executable, output=data, status=status))

    def environment(self, extra: dict[str, str] | None = None) -> dict[str, str]:
        env = {"PATH": str(self.bin_dir), "LANG": "C.UTF-8",
               "STANDIN_RECORD": str(self.record_path)}
        # Under a sanitizer build the run's report settings go along, so that a report from the
        # utility lands where the run collects them instead of only in its captured output.
        env.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
        env.update(extra or {})
        return env

    def run(self, *args: str, extra_env: dict[str, str] | None = None, input: bytes = b"",
            binary: pathlib.Path | None = None) -> subprocess.CompletedProcess:
        """Runs the utility in a private mount namespace where /run is this test's run dir."""
        unshare, mount = shutil.which("unshare"), shutil.which("mount")
        assert unshare and mount, "unshare and mount are needed"
        script = f'{mount} --bind "$0" /run && exec "$@"'
        cmd = [unshare, "-m", "--", "/bin/sh", "-c", script, str(self.run_dir),
               str(binary or self.binary), *args]
        return subprocess.run(cmd, input=input, capture_output=True, timeout=60,
                              env=self.environment(extra_env), cwd=self.workdir)

    def edge_record(self) -> dict | None:
        if not self.record_path.exists():
            return None
        return json.loads(self.record_path.read_text())


@pytest.fixture
def utility(build_dir, tmp_path):
    binary = build_dir / "utility" / "mossyconduit-edge-utility"
    assert binary.exists(), f"{binary} is not built"
    u = Utility(binary, tmp_path)
    yield u
    u.socket.close()
