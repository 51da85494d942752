"""scripts/setup-deps adds bookworm-backports from the mirror the machine is configured with: it
reads the apt sources in both formats (one-line lists and deb822) from a private /etc/apt bound in a
mount namespace, and prints the source it would add."""
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]

DEB822 = """Types: deb deb-src
# a comment between fields
URIs: http://mirror.example/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://mirror.example/debian-security
Suites: bookworm-security
Components: main
"""

CASES = {
    "one-line list with options": (
        {"sources.list": "# local mirror\n"
         "deb [arch=amd64 signed-by=/usr/share/keyrings/local.gpg] http://10.0.0.5/debian bookworm main\n"
         "deb http://10.0.0.5/debian-security bookworm-security main\n"},
        "http://10.0.0.5/debian", "/usr/share/keyrings/local.gpg"),
    "deb822 file": ({"sources.list.d/debian.sources": DEB822},
                    "http://mirror.example/debian",
                    "/usr/share/keyrings/debian-archive-keyring.gpg"),
    "disabled stanza and inline key": (
        {"sources.list.d/a.sources": "Types: deb\nURIs: http://off/debian\nSuites: bookworm\n"
         "Enabled: no\nComponents: main\n\n"
         "Types: deb\nURIs: http://on/debian\nSuites: bookworm\nComponents: main\n"
         "Signed-By:\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n abc\n"},
        "http://on/debian", None),
    "comments and deb-src lines are ignored": (
        {"sources.list": "# deb http://old/debian bookworm main\ndeb-src http://src/debian bookworm main\n",
         "sources.list.d/m.list": "deb http://m/debian bookworm main\n"},
        "http://m/debian", None),
}


def print_source(tmp_path, files):
    apt = tmp_path / "apt"
    for name, text in files.items():
        (apt / name).parent.mkdir(parents=True, exist_ok=True)
        (apt / name).write_text(text)
    (apt / "sources.list.d").mkdir(parents=True, exist_ok=True)
    return subprocess.run(
        ["unshare", "-m", "--propagation", "private", "sh", "-c",
         f'mount --bind "{apt}" /etc/apt && exec bash "{ROOT}/scripts/setup-deps" '
         "--print-backports-source"],
        capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("case", CASES)
def test_backports_come_from_the_configured_mirror(tmp_path, case):
    files, uri, signed_by = CASES[case]
    r = print_source(tmp_path, files)
    assert r.returncode == 0, r.stderr
    fields = dict(line.split(": ", 1) for line in r.stdout.splitlines())
    assert fields["URIs"] == uri
    assert fields["Suites"] == "bookworm-backports"
    assert fields.get("Signed-By") == signed_by


def test_configured_backports_are_left_alone_and_no_source_is_an_error(tmp_path):
    r = print_source(tmp_path / "have", {
        "sources.list.d/debian.sources": DEB822,
        "sources.list": "deb http://m/debian bookworm-backports main\n"})
    assert r.returncode == 0 and r.stdout == "", r.stdout + r.stderr

    r = print_source(tmp_path / "none", {"sources.list": "deb-src http://m/debian bookworm main\n"})
    assert r.returncode != 0
    assert "no configured apt source serves 'bookworm'" in r.stderr


def test_no_host_name_is_written_into_the_project():
    r = subprocess.run(["git", "-C", str(ROOT), "grep", "-nE", r"deb\.debian\.org|ftp\.[a-z.]*debian"],
                       capture_output=True, text=True)
    assert r.stdout == "", r.stdout
