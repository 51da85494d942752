"""The real edge in a private mount namespace, registered with the stand-in Authorization Manager,
with aioquic ends connecting to it over QUIC, for the tests of the edge's running services
(session reaper, session log, periodic refresh and renewal, status socket)."""
import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import threading
import time

import network_loops
from stand_in_am import StandInAM
from relay.relay_harness import End
from webtransport.wt_aioquic_client import client_configuration, wt_connect

MACHINE_ID = "9c1d7e3a5b2f4c6e8d0a1b3c5e7f9a2d"

_MOUNT_SCRIPT = (
    'set -e; mount --bind "$1" /opt; mount --bind "$2" /run; '
    'mount --bind "$3" /etc/machine-id; cd "$4"; shift 4; exec "$@"'
)
# The same with /opt read-only, as on a machine whose installation directory cannot be written.
_READ_ONLY_OPT_SCRIPT = _MOUNT_SCRIPT.replace(
    'mount --bind "$1" /opt;', 'mount --bind "$1" /opt; mount -o remount,bind,ro /opt;')

CHANNEL = "5a1f0c2e-7b3d-4e8f-9a6b-1c2d3e4f5a6b"
CHANNEL2 = "6b2e1d3f-8c4e-4f9a-8b7c-2d3e4f5a6b7c"
END_A = "0e8d4c2a-1b3f-4a5e-8c7d-9f0a1b2c3d4e"
END_B = "1f9e5d3b-2c4a-4b6f-9d8e-0a1b2c3d4e5f"

# Divides every period of the reaper and the refresh (test-only setting of the edge).
TIME_DIVISOR = 10


def free_udp_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def authorization(channel, initiator=END_A, responder=END_B, protocol=6, port=None) -> dict:
    """A channel authorization as the Authorization Manager publishes it."""
    record = {"uuid": channel, "client": initiator, "resource": responder, "protocol": protocol}
    if port is not None:
        record["destination_port"] = port
    return record


class Edge:
    """One registered edge: its sandbox, its record, and (once started) its process."""

    def __init__(self, root: pathlib.Path, binary: pathlib.Path, am: StandInAM):
        self.binary = binary
        self.am = am
        self.opt = root / "opt"
        self.home = self.opt / "mossyconduit-edge"
        self.run_dir = root / "run"
        self.workdir = root / "work"
        self.machine_id = root / "machine-id"
        self.ends_dir = root / "ends"
        for d in (self.home, self.run_dir / "mossyconduit-edge", self.workdir, self.ends_dir):
            d.mkdir(parents=True, exist_ok=True)
        self.machine_id.write_text(MACHINE_ID + "\n")
        shutil.copy(am.registration_cert_file, self.home / "registration_cert.pem")
        shutil.copy(am.registration_key_file, self.home / "registration_key.pem")
        self.port = free_udp_port()
        self.proc = None
        self.lines: list[str] = []
        self._cond = threading.Condition()
        (self.ends_dir / "ca.pem").write_text(am.client_ca.cert_pem)

    # ----- files -------------------------------------------------------------------------------

    @property
    def record_file(self) -> pathlib.Path:
        return self.home / "registration.json"

    @property
    def status_socket(self) -> pathlib.Path:
        return self.run_dir / "mossyconduit-edge" / "mossyconduit-edge.sock"

    def record(self) -> dict:
        return json.loads(self.record_file.read_text())

    @property
    def config_file(self) -> pathlib.Path:
        return self.workdir / "mossyconduit-edge.yaml"

    def write_levels(self, yaml_text: str):
        self.config_file.write_text(network_loops.with_network_loops(yaml_text))

    # ----- processes ---------------------------------------------------------------------------

    def command(self, args, read_only_opt: bool = False):
        script = _READ_ONLY_OPT_SCRIPT if read_only_opt else _MOUNT_SCRIPT
        return ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sandbox",
                str(self.opt), str(self.run_dir), str(self.machine_id), str(self.workdir),
                str(self.binary), *args]

    def env(self, divisor=TIME_DIVISOR) -> dict:
        env = {k: v for k, v in os.environ.items()
               if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR", "EDGE_PROTECTION_CODE",
                            "MCE_TEST_TIME_DIVISOR")}
        env["SSL_CERT_FILE"] = str(self.am.server_ca_file)
        if divisor is not None:
            env["MCE_TEST_TIME_DIVISOR"] = str(divisor)
        return env

    def register(self, fresh: bool = False):
        """Registers with the stand-in; `fresh` drops an earlier registration first (an init run
        leaves an existing registration alone)."""
        if fresh and self.record_file.exists():
            self.record_file.unlink()
        result = subprocess.run(
            self.command(["init", "--auth-manager-endpoint", self.am.url, "--edge-name", "edge-1",
                          "--edge-address", "127.0.0.1", "--edge-port", str(self.port)]),
            stdin=subprocess.DEVNULL, capture_output=True, text=True, env=self.env(), timeout=60)
        assert result.returncode == 0, result.stdout + result.stderr
        assert self.record().get("edge_uuid"), result.stdout + result.stderr
        return self.record()["edge_uuid"]

    def start(self, divisor=TIME_DIVISOR, read_only_opt: bool = False):
        self.lines = []
        network_loops.apply_to_file(self.config_file)
        self.proc = subprocess.Popen(self.command([], read_only_opt), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=self.env(divisor))
        threading.Thread(target=self._pump, args=(self.proc,), daemon=True).start()
        return self

    def _pump(self, proc):
        for line in proc.stdout:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_for(self, pattern: str, timeout: float = 30, count: int = 1) -> list[str]:
        """The first `count` output lines matching the regular expression."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [line for line in self.lines if rx.search(line)]
                if len(found) >= count:
                    return found[:count]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {count} line(s) matching {pattern!r}; output:\n"
                                         + "\n".join(self.lines[-200:]))
                self._cond.wait(min(left, 0.5))

    def matching(self, pattern: str) -> list[str]:
        rx = re.compile(pattern)
        with self._cond:
            return [line for line in self.lines if rx.search(line)]

    def wait_ready(self, timeout: float = 60):
        self.wait_for(r"Status server listening on", timeout)
        self.wait_for(r"\[BASE WEBTRANSPORT\] \[INFO\] Listening on port", timeout)
        # The UDP socket is bound right after the line; give the loop a moment to reach accept.
        time.sleep(0.3)

    def wait_exit(self, timeout: float = 60) -> int:
        return self.proc.wait(timeout=timeout)

    def stop(self) -> str:
        if self.proc is None:
            return ""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        return self.proc.stderr.read()

    # ----- the status socket ---------------------------------------------------------------------

    def status(self) -> dict:
        # Test directories are deep; the socket is reached through a descriptor of its directory
        # to stay within the length limit of socket paths.
        dir_fd = os.open(self.status_socket.parent, os.O_RDONLY | os.O_DIRECTORY)
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(5)
                s.connect(f"/proc/self/fd/{dir_fd}/{self.status_socket.name}")
                data = b""
                while chunk := s.recv(4096):
                    data += chunk
        finally:
            os.close(dir_fd)
        text = data.decode()
        assert " " not in text and "\n" not in text, text
        return json.loads(text)

    # ----- ends ------------------------------------------------------------------------------------

    def end_files(self, uuid: str):
        cert, key = self.ends_dir / f"{uuid}.crt", self.ends_dir / f"{uuid}.key"
        if not cert.exists():
            issued = self.am.issue_end_cert(uuid)
            cert.write_text(issued["cert"])
            key.write_text(issued["key"])
        return cert, key


class Ends:
    """Connects ends to an edge and closes them all at the end."""

    def __init__(self, edge: Edge):
        self.edge = edge
        self._contexts = []

    async def connect(self, uuid: str) -> End:
        cert, key = self.edge.end_files(uuid)
        config = client_configuration(self.edge.ends_dir / "ca.pem", cert, key)
        ctx = wt_connect("127.0.0.1", self.edge.port, config)
        client = await ctx.__aenter__()
        self._contexts.append(ctx)
        end = End(client, uuid)
        await end.start()
        return end

    async def close_all(self):
        for ctx in reversed(self._contexts):
            try:
                await ctx.__aexit__(None, None, None)
            except Exception:
                pass
        self._contexts.clear()


# ----- the control protocol as the ends speak it ----------------------------------------------------

def header(message: str, name: str) -> str:
    m = re.search(rf"^{re.escape(name)}: (.*?)\r$", message, re.M)
    assert m, f"no {name} in {message!r}"
    return m.group(1)


def open_request(channel, instance):
    return (f"POST /channel/{channel} MossyConduit/1.1\r\nAuthorization: Bearer <blank>\r\n"
            f"Channel-Instance-Id: {instance}\r\n\r\n")


def close_request(channel, instance):
    return (f"DELETE /channel/{channel}/{instance} MossyConduit/1.1\r\n"
            "Authorization: Bearer <blank>\r\n\r\n")


def close_response(instance):
    return (f"MossyConduit/1.1 200 OK\r\nRequest: CloseChannel\r\nChannel-Instance-Id: {instance}"
            "\r\n\r\n")


def open_response(instance, sid):
    return (f"MossyConduit/1.1 200 OK\r\nRequest: OpenChannel\r\nChannel-Instance-Id: {instance}"
            f"\r\nSend-Stream-Id: {sid}\r\nRecv-Stream-Id: {sid}\r\n\r\n")


async def establish(a: End, b: End, instance="inst-a", channel=CHANNEL):
    """A opens the channel, B accepts it on a stream of its own. Returns (B's instance id, A's
    stream id, B's stream id)."""
    a.send_control(open_request(channel, instance))
    forwarded = await b.next_message()
    rid = header(forwarded, "Channel-Instance-Id")
    assert forwarded == open_request(channel, rid)
    b_sid = b.client.open_stream()
    b.client.send(b_sid, b"")
    b.send_control(open_response(rid, b_sid))
    answer = await a.next_message()
    assert header(answer, "Request") == "OpenChannel", answer
    a_sid = await a.peer_stream(int(header(answer, "Send-Stream-Id")))
    assert answer == open_response(instance, a_sid)
    return rid, a_sid, b_sid


def wait_until(predicate, timeout: float = 20, interval: float = 0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            return value
        time.sleep(interval)
