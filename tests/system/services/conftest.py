"""Fixtures for the tests of the edge's running services: a stand-in Authorization Manager and a
registered edge in its own mount namespace (helpers in services_harness.py)."""
import pathlib

import pytest

from services_harness import CHANNEL, CHANNEL2, Edge, authorization
from stand_in_am import StandInAM


@pytest.fixture(scope="session")
def edge_binary(build_dir) -> pathlib.Path:
    path = (pathlib.Path(build_dir) / "edge" / "mossyconduit-edge").resolve()
    assert path.exists(), f"edge program not built: {path}"
    return path


@pytest.fixture
def am(tmp_path):
    server = StandInAM(tmp_path / "am").start()
    server.set(channel_authorizations=[authorization(CHANNEL, port=8080),
                                       authorization(CHANNEL2, protocol=17)])
    yield server
    server.stop()


@pytest.fixture
def edge(tmp_path, edge_binary, am):
    """A registered edge, not started yet."""
    e = Edge(tmp_path / "edge", edge_binary, am)
    e.register()
    yield e
    e.stop()
