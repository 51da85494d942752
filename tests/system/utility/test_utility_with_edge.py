"""`init` with the real edge program beside the utility: the registration run's own checks and
exit status reach the operator unchanged."""
import shutil

import pytest


@pytest.fixture
def real_edge(utility, build_dir):
    edge = build_dir / "edge" / "mossyconduit-edge"
    if not edge.exists():
        pytest.skip("the edge program is not built")
    utility.edge.unlink()
    shutil.copy2(edge, utility.edge)
    return utility


@pytest.mark.parametrize("options, message", [
    (["--edge-port", "0"], 'Error: "Edge port is not specified or invalid."'),
    (["--edge-port", "8443", "--edge-name="], 'Error: "Edge name is not specified."'),
])
def test_registration_run_refusal_is_shown_and_fails_init(real_edge, options, message):
    r = real_edge.run("init", "--auth-manager-endpoint", "https://127.0.0.1:9", "--edge-address",
                      "127.0.0.1", *options, input=b"s3cret\n")
    assert r.returncode == 1
    assert r.stdout.decode().startswith("Protection code (leave empty if none): \n")
    assert message in r.stderr.decode()
    assert "s3cret" not in (r.stdout + r.stderr).decode()
