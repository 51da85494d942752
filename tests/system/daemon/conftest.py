"""Fixture `daemon`: a private installation with the real daemon and a stand-in edge."""
import pytest

from daemon_harness import Daemon


@pytest.fixture
def daemon(tmp_path, build_dir):
    d = Daemon(tmp_path, build_dir)
    yield d
    d.cleanup()
