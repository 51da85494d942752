"""Fixtures for the WebTransport endpoint tests: a PKI made per run and the test server."""
import pathlib
import re
import subprocess
import threading
import time

import pytest

from wt_pki import CA, write_pair


class Pki:
    def __init__(self, directory: pathlib.Path):
        self.dir = directory
        self.ca = CA("End CA")
        self.other_ca = CA("Stranger CA")
        self.ca_file = directory / "ca.crt"
        self.ca_file.write_bytes(self.ca.cert_pem())
        self.server_cert, self.server_key = write_pair(
            directory, "server",
            self.ca.issue("edge", dns=["localhost"], ips=["127.0.0.1", "::1"], server=True))
        self._n = 0

    def client(self, dns=(), ips=(), ca=None):
        self._n += 1
        issuer = ca or self.ca
        return write_pair(self.dir, f"client{self._n}", issuer.issue("end", dns=dns, ips=ips))


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return Pki(tmp_path_factory.mktemp("wt-pki"))


class TestServer:
    def __init__(self, binary: pathlib.Path, pki: Pki, extra=()):
        self.proc = subprocess.Popen(
            [str(binary), "--cert", str(pki.server_cert), "--key", str(pki.server_key),
             "--ca", str(pki.ca_file), "--port", "0", "--debug", *extra],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
        self.lines: list[str] = []
        self._cond = threading.Condition()
        first = self.proc.stdout.readline()
        m = re.match(r"READY (\d+)", first)
        if not m:
            self.proc.kill()
            raise RuntimeError(f"test server did not start: {first!r}")
        self.port = int(m.group(1))
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()

    def wait_for(self, pattern: str, timeout: float = 10.0, count: int = 1) -> list[str]:
        """Waits until `count` log lines match the regex; returns the matching lines."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [line for line in self.lines if rx.search(line)]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"no {count} line(s) matching {pattern!r}; log:\n" + "\n".join(self.lines))
                self._cond.wait(left)

    def matching(self, pattern: str) -> list[str]:
        rx = re.compile(pattern)
        with self._cond:
            return [line for line in self.lines if rx.search(line)]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def wt_server_factory(build_dir, pki):
    binary = build_dir / "edge" / "tests" / "webtransport" / "wt_test_server"
    if not binary.exists():
        pytest.fail(f"{binary} not built")
    started = []

    def start(*extra):
        server = TestServer(binary, pki, extra)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()
        assert server.proc.returncode == 0, "test server did not stop cleanly:\n" + "\n".join(
            server.lines)


@pytest.fixture
def wt_server(wt_server_factory):
    return wt_server_factory()
