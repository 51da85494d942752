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
    """Every stack's end, built before the first test that needs one (a build takes minutes
    from empty caches, outside any test's time limit); a stack that cannot be built is reported
    by the tests that use it."""
    builder = Builder(build_dir)
    for stack in Builder.STACKS:
        try:
            builder.get(stack)
        except Exception:  # noqa: BLE001 - kept by the builder and raised again at each use
            pass
    return builder
