"""The shipped alert rules: valid for Prometheus (`promtool check rules`), and each alert fires on
an edge in trouble and stays quiet on one in good order (`promtool test rules` with the unit
tests beside the rules). Every metric they name is one the edge exports."""
import pathlib
import re
import shutil
import subprocess

PACKAGING = pathlib.Path(__file__).resolve().parents[3] / "packaging"
RULES = PACKAGING / "prometheus-alerts.yml"
EDGE_SOURCES = pathlib.Path(__file__).resolve().parents[3] / "edge" / "src" / "metrics"


def promtool(*args):
    tool = shutil.which("promtool")
    assert tool, "promtool is missing (Debian package prometheus, installed by scripts/setup-deps)"
    return subprocess.run([tool, *args], cwd=PACKAGING, capture_output=True, text=True,
                          timeout=120)


def test_promtool_accepts_the_rules_and_their_unit_tests_pass():
    check = promtool("check", "rules", RULES.name)
    assert check.returncode == 0, check.stdout + check.stderr
    test = promtool("test", "rules", "prometheus-alerts.test.yml")
    assert test.returncode == 0, test.stdout + test.stderr


def test_the_rules_name_only_metrics_the_edge_exports():
    exported = set(re.findall(r'name\("(\w+)"\)', (EDGE_SOURCES / "edge_metrics.cpp").read_text()))
    named = set(re.findall(r"mossyconduit_edge_(\w+)", RULES.read_text()))
    assert named, "no edge metric named in the rules"
    assert named <= exported, named - exported
