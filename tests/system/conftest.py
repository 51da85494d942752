"""Shared fixtures for the system tests: where the built programs are."""
import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("MC_BUILD_DIR", ROOT / "build"))


@pytest.fixture(scope="session")
def build_dir() -> pathlib.Path:
    return BUILD


@pytest.fixture
def roomy_client_hello(monkeypatch):
    """aioquic builds a ClientHello that offers a ticket in a fixed 1024-byte scratch buffer; the
    edge's tickets (about 600 bytes: they carry the end's certificate) do not fit beside the rest.
    Other clients have no such bound."""
    import aioquic.tls
    real = aioquic.tls.Buffer

    def roomy(capacity=None, data=None):
        return real(data=data) if data is not None else real(capacity=max(capacity, 8192))

    monkeypatch.setattr(aioquic.tls, "Buffer", roomy)

# Test helpers importable from every test directory.
import sys  # noqa: E402

for extra in (ROOT / "tools", ROOT / "tests" / "system"):
    if str(extra) not in sys.path:
        sys.path.insert(0, str(extra))
