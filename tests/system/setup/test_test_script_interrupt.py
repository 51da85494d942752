"""scripts/test stops when it is interrupted: the command of the running stage is stopped with
everything it started, no later stage begins, and the status is not zero. The script runs from a
copy beside a CMake project whose build hangs, so that the signal arrives in the middle of a stage."""
import os
import pathlib
import shutil
import signal
import subprocess
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]

HANGING_PROJECT = """cmake_minimum_required(VERSION 3.20)
project(hang NONE)
add_custom_target(hang ALL COMMAND sh -c "echo $$ > hang.pid; exec sleep 300" VERBATIM)
"""


def running(pid: int) -> bool:
    try:
        state = pathlib.Path(f"/proc/{pid}/status").read_text()
    except FileNotFoundError:
        return False
    return "State:\tZ" not in state


@pytest.mark.parametrize("sig, status", [(signal.SIGTERM, 143), (signal.SIGINT, 130)])
def test_an_interrupt_stops_the_run_and_what_it_started(tmp_path, sig, status):
    (tmp_path / "scripts").mkdir()
    shutil.copy(ROOT / "scripts" / "test", tmp_path / "scripts" / "test")
    (tmp_path / "CMakeLists.txt").write_text(HANGING_PROJECT)
    build = tmp_path / "build"
    env = dict(os.environ, MC_SKIP_SETUP="1", MC_BUILD_DIR=str(build), MC_STAGES="main fuzz")
    env.pop("CI", None)
    proc = subprocess.Popen(["bash", str(tmp_path / "scripts" / "test")], cwd=tmp_path, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            start_new_session=True)
    try:
        pid_file = build / "hang.pid"
        for _ in range(600):
            if pid_file.exists() and pid_file.read_text().strip():
                break
            assert proc.poll() is None, proc.communicate()[0]
            time.sleep(0.1)
        else:
            pytest.fail("the build never started")
        build_step = int(pid_file.read_text())
        assert running(build_step)

        proc.send_signal(sig)
        out, _ = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()

    assert proc.returncode == status, out
    assert "interrupted" in out
    assert "== fuzzers" not in out  # the next stage never began
    assert " passed, " not in out  # nor the summary of a finished run
    for _ in range(50):
        if not running(build_step):
            break
        time.sleep(0.1)
    assert not running(build_step), "the build's command outlived the run"
