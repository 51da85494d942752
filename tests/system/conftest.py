"""Shared fixtures for the system tests: where the built programs are."""
import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("MC_BUILD_DIR", ROOT / "build"))


@pytest.fixture(scope="session")
def build_dir() -> pathlib.Path:
    return BUILD

# Test helpers importable from every test directory.
import sys  # noqa: E402

for extra in (ROOT / "tools", ROOT / "tests" / "system"):
    if str(extra) not in sys.path:
        sys.path.insert(0, str(extra))
