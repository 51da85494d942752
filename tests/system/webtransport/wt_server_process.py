"""A test server program run for system tests: it prints "READY <port>" once it listens (any lines
before that are kept as log), then its log, which a reader thread collects for the test to wait on."""
import re
import subprocess
import threading
import time

import network_loops


class ServerProcess:
    default_timeout = 10.0

    def __init__(self, args, name: str):
        args = [*args, *network_loops.server_args(args)]
        self.proc = subprocess.Popen(
            [str(a) for a in args],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
        self.lines: list[str] = []
        self._cond = threading.Condition()
        first = ""
        while True:
            first = self.proc.stdout.readline()
            if not first or first.startswith("READY"):
                break
            self.lines.append(first.rstrip("\n"))
        m = re.match(r"READY (\d+)", first)
        if not m:
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError(f"{name} did not start: {first!r}; its output:\n"
                               + "\n".join(self.lines))
        self.port = int(m.group(1))
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()

    def wait_for(self, pattern: str, timeout: float | None = None, count: int = 1) -> list[str]:
        """Waits until `count` log lines match the regex; returns the matching lines."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + (self.default_timeout if timeout is None else timeout)
        with self._cond:
            while True:
                found = [line for line in self.lines if rx.search(line)]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"no {count} line(s) matching {pattern!r}; log:\n" + "\n".join(self.lines))
                self._cond.wait(left)

    def matching(self, pattern: str) -> list[str]:
        rx = re.compile(pattern)
        with self._cond:
            return [line for line in self.lines if rx.search(line)]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
