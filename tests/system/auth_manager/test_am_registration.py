"""The registration run (`mossyconduit-edge init ...`) end to end against the stand-in
Authorization Manager over real HTTPS: trust establishment, the request, the stored record, the
failure texts and exit statuses."""
import json
import os
import pty
import re
import select
import subprocess
import time
from email.utils import format_datetime

import pytest
from cryptography import x509

from am_test_support import STAMP, free_port
from stand_in_am import pki

PROMPT = "Do you accept this certificate? [y/N]: "


def expected_prompt(pem: str) -> str:
    cert = x509.load_pem_x509_certificate(pem.encode())
    return ("\n=== Untrusted Server Certificate ===\n"
            "  Issuer:         CN=MossyConduit Stand-in AM\n"
            "  Common Name:    MossyConduit Stand-in AM\n"
            "  SAN:            DNSName(localhost), IPAddress(7f:00:00:01)\n"
            f"  Valid From:     {format_datetime(cert.not_valid_before_utc)}\n"
            f"  Valid To:       {format_datetime(cert.not_valid_after_utc)}\n"
            "  Hash Algorithm: ECDSA with SHA-256\n"
            "====================================\n" + PROMPT)


def log_lines(stdout: str, level: str, text: str) -> list[str]:
    pattern = re.compile("^" + STAMP + re.escape(f"[BASE WEBTRANSPORT] [{level}] {text}"))
    return [line for line in stdout.splitlines() if pattern.match(line)]


def header(request: dict, name: str):
    values = [v for k, v in request["headers"] if k.lower() == name.lower()]
    assert len(values) <= 1
    return values[0] if values else None


def test_trusted_registration_stores_record_and_sends_exact_request(sandbox, am):
    endpoint = am.url + "/"  # stored as given; the request path gets a doubled slash
    result = sandbox.run(sandbox.init_args(endpoint))
    assert result.returncode == 0, result.stderr
    assert PROMPT not in result.stdout  # system trust: nothing to ask

    [request] = am.requests("registration")
    assert request["path"] == "//api/registration/edge"
    assert request["body"] == ('{"edge_dn":"edge-1","edge_name":"edge-1","description":"",'
                               '"edge_address_or_hostname":"127.0.0.1","edge_port":%d}'
                               % sandbox.edge_port)
    assert header(request, "Content-Type") == "application/json"
    assert header(request, "X-Protection-Code") is None
    assert request["client"]["cn"] == "registration-identity"

    [uuid] = am.registrations()
    reg = am.registrations()[uuid]
    record = sandbox.record()
    assert record["edge_uuid"] == uuid
    assert record["edge_name"] == "edge-1"
    assert record["auth_manager_endpoint"] == endpoint
    assert record["edge_cert_pem"] == reg["certificate"]
    assert record["ca_cert_pem"] == am.client_ca.cert_pem
    assert record["edge_port"] == sandbox.edge_port
    assert record["server_cert_pem"] is None
    assert record["edge_key_encrypted"] and "edge_key_pem" not in record
    assert "PRIVATE KEY" not in sandbox.record_file.read_text()

    assert log_lines(result.stdout, "INFO", f"Registering to Authorization Manager at {endpoint}")
    [success] = log_lines(result.stdout, "INFO", "Successfully registered to Authorization Manager: ")
    document = json.loads(success.split("Authorization Manager: ", 1)[1])
    assert document["edge"]["uuid"] == uuid and "private_key" not in document
    assert "PRIVATE KEY" not in result.stdout + result.stderr


def test_already_registered_edge_sends_nothing(sandbox, am):
    sandbox.register()
    before = sandbox.record_file.read_bytes()
    uuid = sandbox.record()["edge_uuid"]
    am.clear_requests()
    result = sandbox.run(["init", "--auth-manager-endpoint", "https://127.0.0.1:9",
                          "--edge-name", "other", "--edge-address", "a", "--edge-port", "1"])
    assert result.returncode == 0
    assert result.stdout == f"Edge is already registered with UUID: {uuid}\n"
    assert am.requests() == [] and am.connections() == []
    assert sandbox.record_file.read_bytes() == before


@pytest.mark.parametrize("option, env_code, sent", [
    (None, None, None),            # no code at all: no header
    ("", None, ""),                # an empty code is sent empty
    (None, "from-env", "from-env"),
    (None, "", None),              # an empty variable counts as unset
    ("from-option", "from-env", "from-option"),
    ("", "from-env", ""),          # an empty option is a code of its own
], ids=["absent", "empty-option", "env", "empty-env", "option-wins", "empty-option-wins"])
def test_protection_code_header(sandbox, am, option, env_code, sent):
    extra = [] if option is None else ["--protection-code", option]
    env = sandbox.env() if env_code is None else sandbox.env(EDGE_PROTECTION_CODE=env_code)
    result = sandbox.run(sandbox.init_args(None, *extra), env=env)
    assert result.returncode == 0, result.stderr
    [request] = am.requests("registration")
    assert header(request, "X-Protection-Code") == sent


def test_wrong_protection_code_is_refused_with_reason(sandbox, am):
    am.set(protection_code="s3cret")
    result = sandbox.run(sandbox.init_args(None, "--protection-code", "guess"))
    assert result.returncode == 1
    assert result.stderr == "Registration failed: 403 Forbidden - Invalid protection code\n"
    assert log_lines(result.stdout, "ERROR", "Failed to register to Authorization Manager: "
                                             "403 Forbidden - Invalid protection code")
    assert not sandbox.record().get("edge_uuid")
    # The right code registers.
    sandbox.register(env=sandbox.env(EDGE_PROTECTION_CODE="s3cret"))


@pytest.mark.parametrize("status, body, reason", [
    (500, {"error_reason": "database down"}, "database down"),
    (400, "plain text complaint", "plain text complaint"),
    (503, "", ""),
    (409, {"error_reason": 17}, '{"error_reason": 17}'),  # not a string: the whole body
], ids=["json-reason", "plain-body", "empty-body", "non-string-reason"])
def test_error_status_texts_and_exit_status(sandbox, am, status, body, reason):
    am.script("registration", status=status, body=body)
    result = sandbox.run(sandbox.init_args())
    phrase = {500: "500 Internal Server Error", 400: "400 Bad Request",
              503: "503 Service Unavailable", 409: "409 Conflict"}[status]
    assert result.returncode == 1
    assert result.stderr == f"Registration failed: {phrase} - {reason}\n"
    assert log_lines(result.stdout, "ERROR",
                     f"Failed to register to Authorization Manager: {phrase} - {reason}")
    assert not sandbox.record().get("edge_uuid")


@pytest.mark.parametrize("body", [
    "not json",
    {"edge": {"uuid": "u"}, "certificate": "c", "ca_certificates": "a"},        # no private_key
    {"edge": {"uuid": 5}, "certificate": "c", "private_key": "k", "ca_certificates": "a"},
], ids=["not-json", "missing-key", "uuid-not-string"])
def test_malformed_success_answer_stores_nothing(sandbox, am, body):
    am.script("registration", status=200, body=body)
    result = sandbox.run(sandbox.init_args())
    assert result.returncode == 1
    assert not log_lines(result.stdout, "INFO", "Successfully registered")
    assert log_lines(result.stdout, "ERROR", "Invalid registration response")
    assert not sandbox.record().get("edge_uuid")


def test_transport_error_and_probe_failure(sandbox, am):
    closed = f"https://127.0.0.1:{free_port()}"
    result = sandbox.run(sandbox.init_args(closed))
    assert result.returncode == 1
    assert log_lines(result.stdout, "ERROR", "Failed to probe server certificate: ")
    assert not log_lines(result.stdout, "INFO", "Registering to")

    # Pinned without a probe, the request itself fails: the transport error is logged.
    result = sandbox.run(sandbox.init_args(closed, "--accept-server-cert", am.server_cert_pem))
    assert result.returncode == 1
    assert log_lines(result.stdout, "ERROR", "Error registering to Authorization Manager: ")
    assert sandbox.record()["server_cert_pem"] == am.server_cert_pem
    assert not sandbox.record().get("edge_uuid")


def test_accept_server_cert_pins_without_probe(sandbox, am):
    am.set_server_cert("self-signed")
    pem = am.server_cert_pem
    result = sandbox.run(sandbox.init_args(None, "--accept-server-cert", pem), env=sandbox.env(
        trusted=False))
    assert result.returncode == 0, result.stdout + result.stderr
    assert PROMPT not in result.stdout
    # Only the registration connection: no probe handshake without a client certificate.
    assert [c["client_cert"] for c in am.connections()] == [True]
    record = sandbox.record()
    assert record["server_cert_pem"] == pem and record["edge_uuid"]


def test_pinned_certificate_mismatch_is_refused(sandbox, am):
    other = pki.self_signed("someone else").cert_pem
    result = sandbox.run(sandbox.init_args(None, "--accept-server-cert", other))
    assert result.returncode == 1
    [line] = log_lines(result.stdout, "ERROR", "Error registering to Authorization Manager: ")
    assert "Server certificate does not match the accepted certificate" in line
    assert am.requests() == []
    # The pin stays stored although the registration failed.
    assert sandbox.record()["server_cert_pem"] == other


def test_pin_of_non_pem_text_is_stored_then_fatal(sandbox, am):
    result = sandbox.run(sandbox.init_args(None, "--accept-server-cert", "not a certificate"))
    assert result.returncode == 1
    assert result.stderr.startswith("Failed to parse PEM")
    assert sandbox.record()["server_cert_pem"] == "not a certificate"
    assert am.requests() == []


def test_only_first_pem_block_is_pinned(sandbox, am):
    other = pki.self_signed("second block").cert_pem
    result = sandbox.run(sandbox.init_args(None, "--accept-server-cert",
                                           am.server_cert_pem + other))
    assert result.returncode == 0, result.stdout + result.stderr
    # The handshake succeeded against the first block; the value is stored as given.
    assert sandbox.record()["server_cert_pem"] == am.server_cert_pem + other


@pytest.mark.parametrize("answer, accepted", [
    ("y\n", True), ("YES\n", True), ("  yes  \n", True),
    ("ye\n", False), ("no\n", False), ("\n", False), ("", False),
], ids=["y", "YES", "spaced-yes", "ye", "no", "empty-line", "eof"])
def test_untrusted_certificate_dialogue_on_a_pipe(sandbox, am, answer, accepted):
    am.set_server_cert("self-signed")
    result = sandbox.run(sandbox.init_args(), env=sandbox.env(trusted=False), input=answer)
    assert result.stdout.startswith(expected_prompt(am.server_cert_pem))
    if accepted:
        assert result.returncode == 0, result.stdout + result.stderr
        record = sandbox.record()
        assert record["server_cert_pem"] == am.server_cert_pem and record["edge_uuid"]
    else:
        assert result.returncode == 1
        assert result.stdout == expected_prompt(am.server_cert_pem) + \
            "Certificate rejected by user.\n"
        assert sandbox.record() == {}
        # Two probe handshakes, no application data on either, and no request.
        assert am.requests() == []
        conns = am.connections()
        assert len(conns) == 2 and all(c["requests"] == 0 and not c["client_cert"]
                                       for c in conns)


def _run_on_pty(sandbox, args, env, answer: bytes):
    master, slave = pty.openpty()
    proc = subprocess.Popen(sandbox.command(args), stdin=slave, stdout=slave,
                            stderr=subprocess.PIPE, env=env, close_fds=True)
    os.close(slave)
    out = b""
    answered = False
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.5)
        if ready:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break  # the child closed the terminal
            if not chunk:
                break
            out += chunk
        if not answered and PROMPT.encode() in out:
            os.write(master, answer)
            answered = True
        if proc.poll() is not None and not ready:
            break
    proc.wait(timeout=30)
    os.close(master)
    return proc.returncode, out.decode().replace("\r\n", "\n"), answered


@pytest.mark.parametrize("answer, accepted", [(b"y\n", True), (b"n\n", False)],
                         ids=["accept", "reject"])
def test_untrusted_certificate_dialogue_on_a_terminal(sandbox, am, answer, accepted):
    am.set_server_cert("self-signed")
    rc, out, answered = _run_on_pty(sandbox, sandbox.init_args(), sandbox.env(trusted=False),
                                    answer)
    assert answered, out
    assert expected_prompt(am.server_cert_pem) in out
    if accepted:
        assert rc == 0, out
        assert sandbox.record()["server_cert_pem"] == am.server_cert_pem
        assert "Successfully registered to Authorization Manager" in out
    else:
        assert rc == 1
        assert "Certificate rejected by user.\n" in out
        assert am.requests() == []
        assert sandbox.record() == {}
