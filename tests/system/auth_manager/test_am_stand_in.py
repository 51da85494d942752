"""The stand-in Authorization Manager itself, as other tests and the demo rely on it: the routes the
edge's later services use (registration check, renewal, session-log ingestion), client-certificate
enforcement, and the admin port of the program form."""
import json
import pathlib
import ssl
import subprocess
import sys
import urllib.request

import pytest
from cryptography import x509

from am_test_support import free_port

ROOT = pathlib.Path(__file__).resolve().parents[3]


def https(am, method, path, *, cert=None, key=None, body=None, headers=None):
    ctx = ssl.create_default_context(cafile=str(am.server_ca_file))
    if cert:
        ctx.load_cert_chain(cert, key)
    req = urllib.request.Request(am.url + path, method=method, data=body,
                                 headers=headers or {})
    try:
        with urllib.request.urlopen(req, context=ctx, timeout=10) as resp:
            return resp.status, resp.read().decode()
    except urllib.error.HTTPError as err:
        return err.code, err.read().decode()


@pytest.fixture
def edge_identity(am, tmp_path):
    """Registers an edge through the stand-in and returns (uuid, cert file, key file)."""
    status, text = https(am, "POST", "/api/registration/edge", cert=am.registration_cert_file,
                         key=am.registration_key_file,
                         body=json.dumps({"edge_dn": "e", "edge_name": "e", "description": "",
                                          "edge_address_or_hostname": "127.0.0.1",
                                          "edge_port": 4433}).encode())
    assert status == 200, text
    answer = json.loads(text)
    cert, key = tmp_path / "edge.pem", tmp_path / "edge.key"
    cert.write_text(answer["certificate"])
    key.write_text(answer["private_key"])
    return answer["edge"]["uuid"], cert, key


def test_requests_without_client_certificate_are_refused(am):
    status, text = https(am, "GET", "/auth/token")
    assert status == 403 and "client certificate required" in text


def test_registration_check_renewal_and_ingest(am, edge_identity):
    uuid, cert, key = edge_identity
    status, text = https(am, "GET", "/auth/token", cert=cert, key=key)
    token = json.loads(text)["token"]

    path = f"/api/registration/edge/{uuid}"
    assert https(am, "GET", path, cert=cert, key=key)[0] == 401
    status, text = https(am, "GET", path, cert=cert, key=key,
                         headers={"Authorization": f"Bearer {token}"})
    assert status == 200
    assert json.loads(text)["edge_name"] == "e"
    am.set(registration_check={"edge_name": "renamed"})
    status, text = https(am, "GET", path, cert=cert, key=key,
                         headers={"Authorization": f"Bearer {token}"})
    assert json.loads(text)["edge_name"] == "renamed"

    am.set(renewal_cert_days=30)
    status, text = https(am, "PUT", path, cert=cert, key=key)
    renewed = json.loads(text)
    assert status == 200 and set(renewed) == {"certificate", "private_key", "ca_certificates"}
    new_cert = x509.load_pem_x509_certificate(renewed["certificate"].encode())
    assert 29 <= (new_cert.not_valid_after_utc - new_cert.not_valid_before_utc).days <= 31
    am.set(renewal="cert_only")
    assert set(json.loads(https(am, "PUT", path, cert=cert, key=key)[1])) == {"certificate"}
    assert am.registrations()[uuid]["renewals"] == 2

    lines = b'{"a":1}\n{"b":2}\n'
    status, _ = https(am, "POST", "/log/api/v1/mossyconduit/ingest", cert=cert, key=key,
                      body=lines, headers={"Content-Type": "application/x-ndjson"})
    assert status == 200
    assert am.log_records() == [{"a": 1}, {"b": 2}]
    [ingest] = am.requests("ingest")
    assert ingest["client"]["cn"] == uuid


def test_expired_tokens_and_scripted_answers(am, edge_identity):
    _, cert, key = edge_identity
    token = json.loads(https(am, "GET", "/auth/token", cert=cert, key=key)[1])["token"]
    auth = {"Authorization": f"Bearer {token}"}
    assert https(am, "GET", "/api/edge", cert=cert, key=key, headers=auth)[0] == 200
    am.expire_tokens()
    status, text = https(am, "GET", "/api/edge", cert=cert, key=key, headers=auth)
    assert status == 401 and "expired" in text
    am.script("channel_authorizations", status=500, body="boom", times=2)
    for _ in range(2):
        assert https(am, "GET", "/api/channel-authorization", cert=cert, key=key) == (500, "boom")
    assert https(am, "GET", "/api/channel-authorization", cert=cert, key=key)[0] == 401


def test_program_form_with_admin_port(tmp_path):
    port = free_port()
    admin = free_port()
    proc = subprocess.Popen([sys.executable, str(ROOT / "tools" / "stand_in_am"), "--port",
                             str(port), "--admin-port", str(admin), "--state-dir",
                             str(tmp_path), "--protection-code", "pc"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        line = proc.stdout.readline()
        assert f"listening on https://127.0.0.1:{port}" in line, line
        info = json.loads((tmp_path / "stand_in_am.json").read_text())
        assert info["url"] == f"https://127.0.0.1:{port}"

        def call(op, **kwargs):
            req = urllib.request.Request(f"http://127.0.0.1:{admin}/admin/{op}",
                                         data=json.dumps(kwargs).encode(), method="POST")
            with urllib.request.urlopen(req, timeout=10) as resp:
                return json.loads(resp.read())["result"]

        config = call("set", channel_authorizations=[{"uuid": "c"}])
        assert config["protection_code"] == "pc"
        assert config["channel_authorizations"] == [{"uuid": "c"}]
        end = call("issue_end_cert", uuid="end-1")
        cert = x509.load_pem_x509_certificate(end["cert"].encode())
        san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
        assert san.get_values_for_type(x509.DNSName) == ["end-1"]
        assert call("requests") == []
    finally:
        proc.terminate()
        proc.wait(timeout=10)
    assert proc.returncode == 0
