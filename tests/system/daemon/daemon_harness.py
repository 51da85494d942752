"""Harness for driving the real mossyconduit-edge-daemon with a stand-in edge program.

Each test gets its own installation in a temporary directory:
    bin/mossyconduit-edge-daemon   a copy of the built daemon
    bin/mossyconduit-edge          the stand-in edge (a shell script, see EDGE_SCRIPT)
    home/                          HomeDirectory: working directory of the edge, logs/ below it
    mossyconduit-edge.yaml         the configuration file
"""
import datetime
import os
import pathlib
import re
import shutil
import signal
import subprocess
import time

import pytest

DAEMON = "mossyconduit-edge-daemon"
EDGE = "mossyconduit-edge"
USAGE = "Usage: mossyconduit-edge-daemon --config <path/to/mossyconduit-edge.yaml>\n"

# Runs the line of ./plan that belongs to this start (the last line once the plan is used up)
# in the working directory the daemon gave it; counts its starts in ./starts and records its
# process id in ./pids, so that tests see how often, where and as which process it ran. Run as
# "check-config" (the daemon's check before a reload) it records its arguments in ./checks and runs
# ./check when there is one, else passes.
EDGE_SCRIPT = """#!/bin/sh
if [ "$1" = check-config ]; then
  echo "$*" >> checks
  [ -f check ] && . ./check
  exit 0
fi
n=$(($(cat starts 2>/dev/null || echo 0) + 1))
echo "$n" > starts
echo "$$" >> pids
line=$(sed -n "${n}p" plan)
[ -n "$line" ] || line=$(tail -n 1 plan)
eval "$line"
"""

RECORD = re.compile(
    r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})Z (ERROR| WARN| INFO) "
    r"(mossyconduit_edge_daemon_linux(?:::supervisor|::signal)?): (.*)$"
)

# Shortened waits for the tests (milliseconds); the shipped ones are seconds to days.
FAST = {"monitor": 50, "restart_unit": 50, "stop_timeout": 1000}


class Daemon:
    def __init__(self, root: pathlib.Path, build_dir: pathlib.Path):
        self.root = root
        self.bin = root / "bin"
        self.home = root / "home"
        self.logs = self.home / "logs"
        self.config = root / "mossyconduit-edge.yaml"
        self.stderr_path = root / "daemon.stderr"
        self.bin.mkdir()
        self.home.mkdir()
        built = build_dir / "daemon" / DAEMON
        if not built.exists():
            pytest.fail(f"{built} is not built")
        shutil.copy2(built, self.bin / DAEMON)
        self.edge = self.bin / EDGE
        self.edge.write_text(EDGE_SCRIPT)
        self.edge.chmod(0o755)
        self.write_config(f"Directory:\n  HomeDirectory: {self.home}\n")
        self.proc = None

    def write_config(self, text: str) -> None:
        self.config.write_text(text)

    def plan(self, *lines: str) -> None:
        (self.home / "plan").write_text("".join(line + "\n" for line in lines))

    def start(self, periods=None, env=None, args=None, cwd=None):
        full_env = dict(os.environ)
        full_env.pop("MOSSYCONDUIT_EDGE_DAEMON_LOG", None)
        merged = dict(FAST)
        merged.update(periods or {})
        full_env["MOSSYCONDUIT_EDGE_DAEMON_TEST_PERIODS"] = ",".join(
            f"{k}={v}" for k, v in merged.items())
        full_env.update(env or {})
        argv = [str(self.bin / DAEMON)] + (args if args is not None else ["--config", str(self.config)])
        self.stderr_file = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(argv, cwd=cwd or self.root, env=full_env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.stderr_file)
        return self.proc

    def run(self, args, timeout=20, env=None, cwd=None):
        """Runs the daemon to its end; returns (status, stderr)."""
        self.start(args=args, env=env, cwd=cwd)
        status = self.proc.wait(timeout=timeout)
        return status, self.stderr()

    def stderr(self) -> str:
        return self.stderr_path.read_text() if self.stderr_path.exists() else ""

    def lines(self):
        path = self.logs / "daemon.log"
        return path.read_text().splitlines() if path.exists() else []

    def records(self):
        """Every daemon.log line, checked against the line format, as "LEVEL target: message"
        with the time stamp cut off."""
        out = []
        for line in self.lines():
            m = RECORD.match(line)
            assert m, f"malformed daemon.log line: {line!r}"
            out.append(line[len(m.group(1)) + 2:])
        return out

    def times(self, message_part: str):
        """Time stamps of the records whose line contains `message_part`."""
        stamps = []
        for line in self.lines():
            m = RECORD.match(line)
            if m and message_part in m.group(4):
                stamps.append(datetime.datetime.fromisoformat(m.group(1)))
        return stamps

    def wait_until(self, condition, timeout=20.0, what="condition"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if condition():
                return
            if self.proc is not None and self.proc.poll() is not None:
                if condition():
                    return
                raise AssertionError(f"daemon ended ({self.proc.returncode}) before {what}; "
                                     f"stderr: {self.stderr()!r}; log: {self.lines()}")
            time.sleep(0.02)
        raise AssertionError(f"timed out waiting for {what}; log: {self.lines()}")

    def wait_for_record(self, text: str, count=1, timeout=20.0):
        self.wait_until(lambda: sum(r.endswith(": " + text) for r in self.records()) >= count,
                        timeout, f"{count} x {text!r}")

    def wait_for_file(self, name: str, timeout=20.0):
        self.wait_until(lambda: (self.home / name).exists(), timeout, f"home/{name}")

    def starts(self) -> int:
        return len(self.edge_pids())

    def edge_pids(self):
        """Process ids of the stand-in's starts so far; a line still being written is left out."""
        path = self.home / "pids"
        if not path.exists():
            return []
        return [int(line) for line in path.read_text().split("\n")[:-1]]

    def stop(self, sig=signal.SIGTERM, timeout=30) -> int:
        self.proc.send_signal(sig)
        return self.proc.wait(timeout=timeout)

    def cleanup(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for pid in self.edge_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        if getattr(self, "stderr_file", None):
            self.stderr_file.close()


def supervisor(message: str, level="INFO") -> str:
    return f"{level:>5} mossyconduit_edge_daemon_linux::supervisor: {message}"


def main(message: str, level="INFO") -> str:
    return f"{level:>5} mossyconduit_edge_daemon_linux: {message}"


def signal_record(message: str) -> str:
    return f" INFO mossyconduit_edge_daemon_linux::signal: {message}"


def process_gone(pid: int) -> bool:
    """True when the process no longer runs (a zombie waiting for its reaper counts as gone)."""
    try:
        state = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return True
    return state in ("Z", "X")
