"""Fixtures for the WebTransport endpoint tests: a PKI made per run and the test server."""
import pathlib

import pytest

from wt_pki import CA, write_pair
from wt_server_process import ServerProcess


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

    def other_server(self, name: str):
        """Another edge's certificate and key files, from the same CA."""
        return write_pair(self.dir, name, self.ca.issue(
            "edge", dns=["localhost"], ips=["127.0.0.1", "::1"], server=True))

    def client(self, dns=(), ips=(), ca=None):
        self._n += 1
        issuer = ca or self.ca
        return write_pair(self.dir, f"client{self._n}", issuer.issue("end", dns=dns, ips=ips))


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return Pki(tmp_path_factory.mktemp("wt-pki"))


class TestServer(ServerProcess):
    def __init__(self, binary: pathlib.Path, pki: Pki, extra=()):
        super().__init__(
            [binary, "--cert", pki.server_cert, "--key", pki.server_key, "--ca", pki.ca_file,
             "--port", "0", "--debug", *extra],
            "test server")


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
