"""Fixtures for the relay system tests (helpers in relay_harness.py)."""
import pytest

from relay_harness import Pki, RelayServer


@pytest.fixture(scope="module")
def relay_pki(tmp_path_factory):
    return Pki(tmp_path_factory.mktemp("relay-pki"))


@pytest.fixture
def relay_server(build_dir, relay_pki, tmp_path):
    binary = build_dir / "edge" / "tests" / "relay" / "relay_test_server"
    if not binary.exists():
        pytest.fail(f"{binary} not built")
    server = RelayServer(binary, relay_pki, tmp_path, ("--stream-pair-wait-ms", "3000"))
    yield server
    server.stop()
