"""Fixtures of the interoperability tests: the ends of each stack, built once per run, and a real
edge registered with the stand-in Authorization Manager."""
import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
for extra in (ROOT / "tools", ROOT / "tests" / "system", ROOT / "tests" / "interop"):
    if str(extra) not in sys.path:
        sys.path.insert(0, str(extra))

from interop_peers import Builder  # noqa: E402


@pytest.fixture(scope="session")
def build_dir() -> pathlib.Path:
    return pathlib.Path(os.environ.get("MC_BUILD_DIR", ROOT / "build"))


@pytest.fixture(scope="session")
def peers(build_dir) -> Builder:
    return Builder(build_dir)
