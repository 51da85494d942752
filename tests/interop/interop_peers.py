"""The independent ends of the interoperability tests: where each stack's end comes from, how it
is built into the build tree (once per test run), and how it is started.

Every end takes the same command line (see any of them) and prints one JSON line with what it
sent and received. Toolchains and their caches stay inside the build directory: Go's module and
build caches and Cargo's home and target directories live under <build>/interop. Packages come
through the sources this machine is configured with (Go's proxy settings, Cargo's configuration),
which the builds read and never name."""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent


class Unavailable(Exception):
    """The stack's toolchain cannot be had here: its pairs are skipped with this reason."""


class Peer:
    def __init__(self, stack: str, command: list[str], build_seconds: float):
        self.stack = stack
        self.command = command
        self.build_seconds = build_seconds


def _version_tuple(text: str) -> tuple:
    return tuple(int(x) for x in re.findall(r"\d+", text)[:3])


def _find(tool: str, extra: list[str]) -> str | None:
    found = shutil.which(tool)
    if found:
        return found
    for path in extra:
        if os.access(path, os.X_OK):
            return path
    return None


def _run(cmd, env, cwd, what: str):
    result = subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True, timeout=1800)
    if result.returncode != 0:
        raise RuntimeError(f"{what} failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
    return result


class Builder:
    """Builds each stack's end at most once per test run, on first use."""

    STACKS = ("aioquic", "webtransport-go v0.10", "webtransport-go v0.11", "wtransport 0.7")

    def __init__(self, build_dir: pathlib.Path):
        self.root = pathlib.Path(build_dir).resolve() / "interop"
        self.bin = self.root / "bin"
        self._lock = threading.Lock()
        self._done: dict[str, Peer | Exception] = {}

    def get(self, stack: str) -> Peer:
        with self._lock:
            if stack not in self._done:
                started = time.monotonic()
                try:
                    command = self._build(stack)
                    self._done[stack] = Peer(stack, command, time.monotonic() - started)
                except (Unavailable, RuntimeError) as e:
                    self._done[stack] = e
            outcome = self._done[stack]
        if isinstance(outcome, Exception):
            raise outcome
        return outcome

    def _build(self, stack: str) -> list[str]:
        self.bin.mkdir(parents=True, exist_ok=True)
        if stack == "aioquic":
            return self._aioquic()
        if stack.startswith("webtransport-go"):
            return self._webtransport_go(stack.split()[-1])
        if stack == "wtransport 0.7":
            return self._wtransport()
        raise ValueError(stack)

    # ----- aioquic: the Python end on the system tests' aioquic client ---------------------------

    def _aioquic(self) -> list[str]:
        try:
            import aioquic  # noqa: F401
        except ImportError as e:
            raise Unavailable(f"aioquic is not installed ({e}); scripts/setup-deps installs it")
        return [sys.executable, str(HERE / "aioquic" / "aioquic_end.py")]

    # ----- webtransport-go: one module, built against v0.10 (go.mod) and v0.11 (go.v0.11.mod) --

    GO_MODFILES = {"v0.10": "go.mod", "v0.11": "go.v0.11.mod"}

    def _webtransport_go(self, version: str) -> list[str]:
        return self.go_program(".", f"webtransport-go-{version}-end", version)

    def go_program(self, package: str, name: str, version: str = "v0.10") -> list[str]:
        """Builds a program of the webtransport-go module (`package`, relative to it) against
        that version's dependencies into bin/<name>; returns its command."""
        go = _find("go", ["/usr/local/go/bin/go", "/usr/lib/go-1.23/bin/go"])
        if go is None:
            raise Unavailable("no Go toolchain (go) found; scripts/setup-deps installs one")
        src = HERE / "webtransport_go"
        modfile = src / self.GO_MODFILES[version]
        need = re.search(r"^go (\S+)", modfile.read_text(), re.M).group(1)
        cache = self.root / "go"
        # The machine's Go settings (proxy, checksum database, private modules) stay as they are;
        # only the caches move into the build tree.
        env = dict(os.environ, GOMODCACHE=str(cache / "mod"), GOCACHE=str(cache / "build"),
                   GOPATH=str(cache / "path"),
                   GOFLAGS=f"{os.environ.get('GOFLAGS', '')} -modcacherw -buildvcs=false".strip())
        have = subprocess.run([go, "env", "GOVERSION"], env=env, capture_output=True,
                              text=True).stdout.strip()
        if _version_tuple(have) < _version_tuple(need):
            # An older Go may fetch the toolchain the module asks for from the module proxy
            # (into the module cache above, inside the build tree). Named exactly: with -modfile
            # "auto" would go by go.mod's line, not the one of the file given.
            release = need if need.count(".") >= 2 else need + ".0"
            env["GOTOOLCHAIN"] = f"go{release}"
        self.bin.mkdir(parents=True, exist_ok=True)
        out = self.bin / name
        cmd = [go, "build", "-trimpath", f"-modfile={modfile.name}", "-o", str(out), package]
        try:
            _run(cmd, env, src, f"building {name} on webtransport-go {version}")
        except RuntimeError as e:
            if "GOTOOLCHAIN" in env and env["GOTOOLCHAIN"] != os.environ.get("GOTOOLCHAIN"):
                raise Unavailable(f"{have} is older than the go {need} that webtransport-go "
                                  f"{version} needs, and the newer toolchain could not be "
                                  f"fetched: {str(e).strip().splitlines()[-1]}")
            raise
        return [str(out)]

    # ----- wtransport: a Cargo package, dev profile ------------------------------------------------

    def _wtransport(self) -> list[str]:
        default_home = pathlib.Path(os.environ.get("CARGO_HOME", pathlib.Path.home() / ".cargo"))
        cargo = _find("cargo", [str(default_home / "bin" / "cargo")])
        if cargo is None:
            raise Unavailable("no Rust toolchain (cargo) found; install one with rustup")
        home = self.root / "cargo-home"
        home.mkdir(parents=True, exist_ok=True)
        # A Cargo home of our own keeps the registry cache in the build tree; the machine's
        # Cargo configuration (registry sources, mirrors) lives in the default home, so it
        # comes along.
        for name in ("config.toml", "config"):
            if (default_home / name).is_file():
                shutil.copy(default_home / name, home / name)
        env = dict(os.environ, CARGO_HOME=str(home), CARGO_TARGET_DIR=str(self.root / "cargo-target"))
        env["PATH"] = f"{pathlib.Path(cargo).parent}{os.pathsep}{env.get('PATH', '')}"
        src = HERE / "wtransport"
        try:
            _run([cargo, "build", "--locked", "--quiet"], env, src, "building the wtransport end")
        except RuntimeError as e:
            if "requires rustc" in str(e):
                raise Unavailable(f"the Rust toolchain is too old for wtransport 0.7: "
                                  f"{re.search(r'.*requires rustc.*', str(e)).group(0).strip()}")
            raise
        out = self.bin / "wtransport-end"
        shutil.copy(self.root / "cargo-target" / "debug" / "wtransport-end", out)
        return [str(out)]
