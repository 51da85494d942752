"""One registered, running edge and one stand-in Authorization Manager for all the impaired-network
tests of this directory (each test puts its own impairment relay in front of the edge)."""
import pathlib

import pytest

from services.services_harness import CHANNEL, Edge, authorization
from stand_in_am import StandInAM


@pytest.fixture(scope="module")
def impaired_am(tmp_path_factory):
    server = StandInAM(tmp_path_factory.mktemp("am")).start()
    server.set(channel_authorizations=[authorization(CHANNEL, port=8080)])
    yield server
    server.stop()


@pytest.fixture(scope="module")
def impaired_edge(tmp_path_factory, build_dir, impaired_am):
    binary = (pathlib.Path(build_dir) / "edge" / "mossyconduit-edge").resolve()
    assert binary.exists(), f"edge program not built: {binary}"
    edge = Edge(tmp_path_factory.mktemp("edge"), binary, impaired_am)
    edge.register()
    # The shipped periods: a test divisor would let the reaper take a channel idle in a blackout.
    edge.start(divisor=None)
    edge.wait_ready()
    yield edge
    edge.stop()


@pytest.fixture(scope="module")
def end_binary(build_dir) -> pathlib.Path:
    path = pathlib.Path(build_dir) / "tools" / "mossyconduit-end"
    assert path.exists(), f"reference end not built: {path}"
    return path
