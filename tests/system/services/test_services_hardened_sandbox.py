"""The edge, its daemon and the utility inside a sandbox built like the shipped unit's
(packaging/mossyconduit-edge.service), with the tools at hand: a private mount namespace in which
every file system is read-only but the installation home and the runtime directory (strict system
protection), an empty private /tmp, /home and /root hidden, a /dev with only the basic devices, a
read-only /proc/sys, no new privileges, the capability bounding set cut down to
CAP_NET_BIND_SERVICE, and umask 077. The unit's seccomp and address-family filters are not
rebuilt here (no tool at hand applies them)."""
import pathlib
import re
import shutil
import signal
import subprocess
import time

import network_loops
from services_harness import Edge

_DEVICES = "null zero full random urandom"

# $1 opt, $2 run, $3 machine-id, $4 working directory, then the program and its arguments.
SANDBOX_SCRIPT = (
    'set -e; mount --bind "$1" /opt; mount --bind "$2" /run; mount --bind "$3" /etc/machine-id; '
    'cd "$4"; shift 4; '
    # Device nodes are staged under the new /run before /dev is replaced.
    f'mkdir -p /run/.dev; for d in {_DEVICES}; do touch /run/.dev/$d; '
    'mount --bind /dev/$d /run/.dev/$d; done; '
    # Every mount read-only, but the writable places the unit names.
    "for m in $(awk '{print $2}' /proc/self/mounts | sort -u); do case \"$m\" in "
    '/opt|/opt/*|/run|/run/*|/proc|/proc/*|/sys|/sys/*|/dev|/dev/*) ;; '
    '*) mount -o remount,bind,ro "$m" 2>/dev/null || true ;; esac; done; '
    'mount --bind /proc/sys /proc/sys; mount -o remount,bind,ro /proc/sys; '
    'if [ -d /opt/mossyconduit-edge/bin ]; then mount --bind /opt/mossyconduit-edge/bin '
    '/opt/mossyconduit-edge/bin; mount -o remount,bind,ro /opt/mossyconduit-edge/bin; fi; '
    'mount -t tmpfs -o mode=1777 tmpfs /tmp; '
    'mount -t tmpfs -o ro tmpfs /home; mount -t tmpfs -o ro tmpfs /root; '
    'mount -t tmpfs -o mode=755 tmpfs /dev; '
    f'for d in {_DEVICES}; do touch /dev/$d; mount --bind /run/.dev/$d /dev/$d; done; '
    # The sandbox must really hold: a writable system directory fails the run.
    'for p in / /usr /etc /var; do if touch "$p/.sandbox-probe" 2>/dev/null; then '
    'rm -f "$p/.sandbox-probe"; echo "sandbox: $p is writable" >&2; exit 97; fi; done; '
    'umask 077; '
    'exec setpriv --no-new-privs --bounding-set -all,+net_bind_service --inh-caps -all -- "$@"'
)

CAP_NET_BIND_SERVICE = 1 << 10


def sandboxed(edge: Edge, workdir, program, *args):
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", SANDBOX_SCRIPT, "sandbox",
            str(edge.opt), str(edge.run_dir), str(edge.machine_id), str(workdir), str(program),
            *args]


def sandbox_env(edge: Edge) -> dict:
    """The edge's test environment, with the stand-in's CA where the sandbox can see it."""
    env = edge.env()
    ca = edge.home / "am-ca.pem"
    shutil.copy(env["SSL_CERT_FILE"], ca)
    env["SSL_CERT_FILE"] = "/opt/mossyconduit-edge/am-ca.pem"
    return env


def process_status(pid: int) -> dict:
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def assert_confined(pid: int):
    status = process_status(pid)
    assert status["NoNewPrivs"] == "1"
    assert int(status["CapBnd"], 16) == CAP_NET_BIND_SERVICE
    assert int(status["CapEff"], 16) & ~CAP_NET_BIND_SERVICE == 0


def test_the_edge_serves_inside_the_sandbox(edge):
    edge.command = lambda args, read_only_opt=False: sandboxed(edge, edge.workdir, edge.binary,
                                                               *args)
    env = sandbox_env(edge)
    edge.env = lambda divisor=None: env
    edge.start()
    edge.wait_ready()
    assert_confined(edge.proc.pid)
    assert edge.status()["active_sessions"] == 0


def test_daemon_edge_and_utility_work_inside_the_sandbox(edge, build_dir):
    bin_dir = edge.home / "bin"
    bin_dir.mkdir()
    for program in ["daemon/mossyconduit-edge-daemon", "edge/mossyconduit-edge",
                    "utility/mossyconduit-edge-utility"]:
        shutil.copy2(build_dir / program, bin_dir)
    (edge.home / "mossyconduit-edge.yaml").write_text(network_loops.with_network_loops(
        "Directory:\n  HomeDirectory: /opt/mossyconduit-edge\n"
        "LogRotation:\n  Generations: 4\n  MaxFileMiB: 1\n"))
    home = "/opt/mossyconduit-edge"
    env = sandbox_env(edge)
    daemon = subprocess.Popen(
        sandboxed(edge, edge.home, f"{home}/bin/mossyconduit-edge-daemon", "--config",
                  f"{home}/mossyconduit-edge.yaml"),
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    edge_log = edge.home / "logs" / "edge.log"
    try:
        deadline = time.monotonic() + 60
        while not (edge_log.exists() and "Listening on port" in edge_log.read_text()):
            assert daemon.poll() is None, daemon.stderr.read()
            assert time.monotonic() < deadline, edge_log.read_text() if edge_log.exists() else ""
            time.sleep(0.1)
        assert_confined(daemon.pid)
        assert edge.status()["active_sessions"] == 0
        # Files the daemon creates are its own alone.
        assert (edge.home / "logs" / "daemon.log").stat().st_mode & 0o077 == 0

        for args, expected in [(["--version"], "mossyconduit-edge-utility version "),
                               (["status"], "Active sessions: 0\n")]:
            run = subprocess.run(
                sandboxed(edge, edge.home, f"{home}/bin/mossyconduit-edge-utility", *args),
                stdin=subprocess.DEVNULL, capture_output=True, text=True, env=env, timeout=60)
            assert expected in run.stdout, (args, run.stdout, run.stderr)
        version = subprocess.run(
            sandboxed(edge, edge.home, f"{home}/bin/mossyconduit-edge", "version", "--verbose"),
            stdin=subprocess.DEVNULL, capture_output=True, text=True, env=env, timeout=60)
        assert version.returncode == 0 and "ngtcp2: " in version.stdout, version.stderr

        daemon.send_signal(signal.SIGTERM)
        assert daemon.wait(timeout=30) == 0
    finally:
        if daemon.poll() is None:
            daemon.kill()
            daemon.wait()
    assert "All services stopped" in (edge.home / "logs" / "daemon.log").read_text()


UNIT = pathlib.Path(__file__).resolve().parents[3] / "packaging" / "mossyconduit-edge.service"


def test_the_shipped_unit_is_valid_and_its_exposure_at_most_2_5(build_dir, tmp_path):
    report = subprocess.run(["systemd-analyze", "security", "--offline=true", str(UNIT)],
                            capture_output=True, text=True, timeout=60)
    match = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", report.stdout)
    assert match, report.stdout + report.stderr
    assert float(match.group(1)) <= 2.5, report.stdout
    # verify checks that ExecStart names an executable: lay the daemon where the unit expects it.
    staged = tmp_path / "bin"
    staged.mkdir()
    shutil.copy2(build_dir / "daemon" / "mossyconduit-edge-daemon", staged)
    verify = subprocess.run(
        ["unshare", "-m", "--propagation", "private", "sh", "-c",
         'set -e; mount -t tmpfs tmpfs /opt; mkdir -p /opt/mossyconduit-edge; '
         'mount --bind "$1" /opt/mossyconduit-edge; exec systemd-analyze verify "$2"',
         "verify", str(tmp_path), str(UNIT)],
        capture_output=True, text=True, timeout=60)
    assert (verify.returncode, verify.stderr) == (0, ""), verify.stderr
