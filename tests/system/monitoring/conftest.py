"""Fixtures for the monitoring tests: a registered edge with its metrics listener, and a real
Prometheus server scraping it (helpers in monitoring_harness.py)."""
import pytest

from services.services_harness import CHANNEL, CHANNEL2, Edge, authorization
from stand_in_am import StandInAM


@pytest.fixture
def am(tmp_path):
    server = StandInAM(tmp_path / "am").start()
    server.set(channel_authorizations=[authorization(CHANNEL, port=8080),
                                       authorization(CHANNEL2, protocol=17)])
    yield server
    server.stop()


@pytest.fixture
def edge(tmp_path, build_dir, am):
    """A registered edge, not started yet."""
    binary = (build_dir / "edge" / "mossyconduit-edge").resolve()
    if not binary.exists():
        pytest.fail(f"edge program not built: {binary}")
    e = Edge(tmp_path / "edge", binary, am)
    e.register()
    yield e
    e.stop()
