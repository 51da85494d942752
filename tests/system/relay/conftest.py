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


# ----- the real edge, registered with the stand-in Authorization Manager ------------------------

@pytest.fixture
def edge_am(tmp_path):
    from services.services_harness import CHANNEL, CHANNEL2, authorization
    from stand_in_am import StandInAM
    server = StandInAM(tmp_path / "am").start()
    server.set(channel_authorizations=[authorization(CHANNEL, port=8080),
                                       authorization(CHANNEL2, protocol=17)])
    yield server
    server.stop()


@pytest.fixture
def real_edge(tmp_path, build_dir, edge_am):
    """A registered, running edge."""
    from services.services_harness import Edge
    binary = (build_dir / "edge" / "mossyconduit-edge").resolve()
    if not binary.exists():
        pytest.fail(f"edge program not built: {binary}")
    e = Edge(tmp_path / "edge", binary, edge_am)
    e.register()
    e.start()
    e.wait_ready()
    yield e
    e.stop()
