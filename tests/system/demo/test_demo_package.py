"""Installation: `cmake --install` gives the installed layout, and the .deb built by CPack installs
with dpkg (into a throwaway root), keeps an edited configuration on reinstall, and is removed and
purged cleanly. The unit file passes `systemd-analyze verify` where that tool exists."""
import os
import pathlib
import shutil
import subprocess

import pytest
import yaml

HOME = "opt/mossyconduit-edge"
PROGRAMS = ("mossyconduit-edge", "mossyconduit-edge-daemon", "mossyconduit-edge-utility")
UNIT = "lib/systemd/system/mossyconduit-edge.service"
DOCS = pathlib.Path(__file__).resolve().parents[3] / "docs"
PACKAGED = {f"{HOME}/bin/{p}" for p in PROGRAMS} | {
    f"{HOME}/mossyconduit-edge.yaml", UNIT, "usr/share/doc/mossyconduit-edge/README.md",
    "usr/share/mossyconduit-edge/grafana-dashboard.json",
    "usr/share/mossyconduit-edge/prometheus-alerts.yml"} | {
    f"usr/share/doc/mossyconduit-edge/docs/{part.name}" for part in DOCS.glob("*.md")}


def run(*cmd, **kw):
    r = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, timeout=300, **kw)
    assert r.returncode == 0, f"{cmd}:\n{r.stdout}\n{r.stderr}"
    return r


def files_under(root: pathlib.Path) -> set[str]:
    return {str(p.relative_to(root)) for p in root.rglob("*") if not p.is_dir()}


@pytest.fixture(scope="module")
def deb(build_dir, tmp_path_factory) -> pathlib.Path:
    if not shutil.which("cpack") or not shutil.which("dpkg-deb"):
        pytest.skip("cpack and dpkg-deb are needed")
    out = tmp_path_factory.mktemp("deb")
    run("cpack", "--config", pathlib.Path(build_dir) / "CPackConfig.cmake", "-G", "DEB",
        "-B", out, cwd=out)
    [package] = out.glob("mossyconduit-edge_*.deb")
    return package


class Root:
    """A throwaway dpkg root. Its database knows the package's dependencies as installed when
    this host has them installed, so dpkg checks them for real."""

    def __init__(self, path: pathlib.Path, deb: pathlib.Path):
        self.path = path
        self.admin = path / "var/lib/dpkg"
        (self.admin / "info").mkdir(parents=True)
        (self.admin / "updates").mkdir()
        (self.admin / "available").touch()
        stanzas = []
        for dep in dpkg_field(deb, "Depends").split(","):
            name = installed_provider(dep.split("(")[0].split("|")[0].strip())
            assert name, f"dependency {dep.strip()} is not installed here"
            r = subprocess.run(["dpkg-query", "-s", name], capture_output=True, text=True)
            stanza = r.stdout.split("\nConffiles:")[0].strip()
            stanzas.append(stanza)
            arch = dict(l.split(": ", 1) for l in stanza.splitlines() if ": " in l)
            for suffix in ("", ":" + arch.get("Architecture", "")):
                (self.admin / "info" / f"{name}{suffix}.list").touch()
        (self.admin / "status").write_text("\n\n".join(stanzas) + "\n\n")

    def dpkg(self, *args):
        # Maintainer scripts run without chroot, with DPKG_ROOT telling them where the root is.
        return run("dpkg", f"--root={self.path}", "--force-script-chrootless", *args)

    def status(self) -> str:
        return run("dpkg", f"--root={self.path}", "-s", "mossyconduit-edge").stdout


@pytest.fixture
def root(tmp_path, deb, require_root):
    return Root(tmp_path / "root", deb)


def installed_provider(name: str) -> str | None:
    """The installed package that is `name` or provides it."""
    rows = run("dpkg-query", "-W", "-f", "${Package}\t${Status}\t${Provides}\n").stdout
    for row in rows.splitlines():
        package, status, provides = (row.split("\t") + ["", ""])[:3]
        if not status.endswith(" installed"):
            continue
        provided = {p.split("(")[0].strip() for p in provides.split(",") if p.strip()}
        if package == name or name in provided:
            return package
    return None


def dpkg_field(deb, name) -> str:
    return run("dpkg-deb", "-f", deb, name).stdout.strip()


def test_cmake_install_gives_the_layout_and_writes_only_under_the_prefix(build_dir, tmp_path):
    dest = tmp_path / "dest"
    run("cmake", "--install", build_dir, "--prefix", "/opt/mossyconduit-edge",
        env={**os.environ, "DESTDIR": str(dest)})
    home = dest / HOME
    for program in PROGRAMS:
        assert os.access(home / "bin" / program, os.X_OK)
    assert (home / "mossyconduit-edge.yaml").is_file()
    # The unit and the README belong to the package only: a plain install never touches the
    # host's /lib/systemd or /usr/share.
    assert [p.name for p in dest.iterdir()] == ["opt"]


def test_package_contents_and_control(deb, build_dir):
    assert dpkg_field(deb, "Package") == "mossyconduit-edge"
    version = run(pathlib.Path(build_dir) / "edge" / "mossyconduit-edge", "version").stdout
    assert version == f"mossyconduit-edge version {dpkg_field(deb, 'Version')}\n"
    depends = dpkg_field(deb, "Depends")
    for lib in ("libngtcp2", "libnghttp3", "libgnutls30", "libssl3", "libcurl4", "hostname"):
        assert lib in depends
    listing = run("dpkg-deb", "-c", deb).stdout.splitlines()
    files = {line.split()[-1].removeprefix("./") for line in listing if not line.startswith("d")}
    assert files == PACKAGED
    control = run("dpkg-deb", "-I", deb, "conffiles").stdout.split()
    assert control == [f"/{HOME}/mossyconduit-edge.yaml"]


def test_installs_with_dpkg_and_the_files_work(root, deb):
    root.dpkg("-i", deb)
    assert "Status: install ok installed" in root.status()
    home = root.path / HOME
    assert {f for f in files_under(root.path) if not f.startswith("var/")} == PACKAGED
    for program in PROGRAMS:
        path = home / "bin" / program
        assert path.stat().st_mode & 0o777 == 0o755
    out = run(home / "bin" / "mossyconduit-edge", "version").stdout
    assert out.startswith("mossyconduit-edge version ")
    for program in ("mossyconduit-edge-daemon", "mossyconduit-edge-utility"):
        assert run(home / "bin" / program, "--version").stdout == f"{program} {out[18:]}"
    # The shipped configuration passes the installed check, every setting shown.
    check = run(home / "bin" / "mossyconduit-edge", "check-config", "--config",
                home / "mossyconduit-edge.yaml").stdout
    assert "no problems" in check and "ConnectionLimits.MaxEnds: " in check, check
    assert (home / "logs").is_dir()  # made by postinst for the daemon and the operator

    config = yaml.safe_load((home / "mossyconduit-edge.yaml").read_text())
    assert config["Directory"]["HomeDirectory"] == "/opt/mossyconduit-edge"
    assert config["LogRotation"]["Generations"] == 4
    assert set(config["DebugLogging"]) == {
        "BaseWebTransport", "ChannelSession", "PacketHandler", "AuthorizationUpdates"}

    unit = (root.path / UNIT).read_text()
    lines = unit.splitlines()
    assert ("ExecStart=/opt/mossyconduit-edge/bin/mossyconduit-edge-daemon "
            "--config /opt/mossyconduit-edge/mossyconduit-edge.yaml") in lines
    assert "RuntimeDirectory=mossyconduit-edge" in lines
    assert "WorkingDirectory=/opt/mossyconduit-edge" in lines


def test_reinstall_keeps_edited_config_and_purge_removes_what_the_edge_wrote(root, deb):
    root.dpkg("-i", deb)
    home = root.path / HOME
    edited = (home / "mossyconduit-edge.yaml").read_text().replace("Generations: 4",
                                                                   "Generations: 9")
    (home / "mossyconduit-edge.yaml").write_text(edited)
    root.dpkg("--force-confold", "-i", deb)
    assert (home / "mossyconduit-edge.yaml").read_text() == edited

    # What the edge and the daemon write, and what the operator puts there.
    (home / "registration.json").write_text("{}")
    (home / "api_cache.json").write_text("{}")
    for spool_file in ("session_log.spool", "session_log.spool.lock", "session_log.dead-letter"):
        (home / spool_file).write_text("record\n")
    (home / "logs" / "edge.log").write_text("line\n")
    (home / "registration_cert.pem").write_text("operator's file\n")

    root.dpkg("-r", "mossyconduit-edge")
    for program in PROGRAMS:
        assert not (home / "bin" / program).exists()
    assert not (root.path / UNIT).exists()
    # Removal keeps the configuration and the edge's identity.
    assert (home / "mossyconduit-edge.yaml").read_text() == edited
    assert (home / "registration.json").exists()

    root.dpkg("--purge", "mossyconduit-edge")
    for name in ("mossyconduit-edge.yaml", "registration.json", "api_cache.json", "logs",
                 "session_log.spool", "session_log.spool.lock", "session_log.dead-letter"):
        assert not (home / name).exists(), name
    assert (home / "registration_cert.pem").read_text() == "operator's file\n"


def test_systemd_accepts_the_unit(deb, tmp_path, require_root):
    if not shutil.which("systemd-analyze"):
        pytest.skip("systemd-analyze is not available")
    tree = tmp_path / "tree"
    run("dpkg-deb", "-x", deb, tree)
    # verify also checks that ExecStart's program exists: show it the package's /opt.
    r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                        'mount --bind "$1" /opt && exec systemd-analyze verify "$2"', "verify",
                        str(tree / "opt"), str(tree / UNIT)],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    complaints = [l for l in (r.stdout + r.stderr).splitlines() if "mossyconduit-edge" in l]
    assert complaints == []
