"""A real Prometheus server (the Debian package's binary) scraping one target every second, and
the plain HTTP helpers the monitoring tests use."""
import json
import pathlib
import shutil
import socket
import subprocess
import time
import urllib.parse
import urllib.request


def free_tcp_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_get(url: str, timeout: float = 5) -> tuple[int, dict, str]:
    with urllib.request.urlopen(url, timeout=timeout) as resp:
        return resp.status, dict(resp.headers), resp.read().decode()


def parse_exposition(text: str) -> dict[str, float]:
    """Sample lines of a text exposition: series (name and labels, as written) -> value."""
    samples = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            series, value = line.rsplit(" ", 1)
            samples[series] = float(value)
    return samples


class Prometheus:
    def __init__(self, directory: pathlib.Path, target: str):
        binary = shutil.which("prometheus")
        if binary is None:
            raise AssertionError("prometheus is not installed (scripts/setup-deps installs it)")
        directory.mkdir(parents=True, exist_ok=True)
        self.port = free_tcp_port()
        self.url = f"http://127.0.0.1:{self.port}"
        config = directory / "prometheus.yml"
        config.write_text(
            "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
            "scrape_configs:\n  - job_name: edge\n    static_configs:\n"
            f"      - targets: ['{target}']\n")
        self.log = open(directory / "prometheus.log", "w")
        self.proc = subprocess.Popen(
            [binary, f"--config.file={config}", f"--storage.tsdb.path={directory / 'data'}",
             f"--web.listen-address=127.0.0.1:{self.port}", "--log.level=warn"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        self.directory = directory

    def wait_ready(self, timeout: float = 60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                break
            try:
                if http_get(f"{self.url}/-/ready", 2)[0] == 200:
                    return self
            except OSError:
                pass
            time.sleep(0.2)
        raise AssertionError("Prometheus did not become ready:\n"
                             + (self.directory / "prometheus.log").read_text())

    def query(self, expression: str) -> dict[str, float]:
        """An instant query: the result's series, each as its labels without job and instance
        (text `k=v,...`, sorted), with its value."""
        status, _, body = http_get(f"{self.url}/api/v1/query?"
                                   + urllib.parse.urlencode({"query": expression}))
        answer = json.loads(body)
        assert status == 200 and answer["status"] == "success", body
        out = {}
        for item in answer["data"]["result"]:
            labels = {k: v for k, v in item["metric"].items()
                      if k not in ("job", "instance", "__name__")}
            key = ",".join(f"{k}={v}" for k, v in sorted(labels.items()))
            out[key] = float(item["value"][1])
        return out

    def wait_query(self, expression: str, expected: dict[str, float], timeout: float = 30):
        """Polls the query until it gives exactly the expected series and values."""
        deadline = time.monotonic() + timeout
        got = None
        while time.monotonic() < deadline:
            got = self.query(expression)
            if got == expected:
                return got
            time.sleep(0.3)
        raise AssertionError(f"{expression}: expected {expected}, Prometheus has {got}; "
                             f"its scrapes: {self.scrape_health()}")

    def scrape_health(self) -> list:
        """Each target's health, last error and last scrape time."""
        _, _, body = http_get(f"{self.url}/api/v1/targets")
        return [{k: t.get(k) for k in ("health", "lastError", "lastScrape", "lastScrapeDuration")}
                for t in json.loads(body)["data"]["activeTargets"]]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
