"""The periodic refresh of the real edge against the stand-in Authorization Manager (periods
divided by the test-only time divisor): changed authorizations reach new opens while open sessions
go on; a new name is stored; new CA certificates and a renewed certificate are stored and end the
process with status 0; renewal happens at 60 days left and not at 61."""
import asyncio
import datetime

import pytest
from cryptography import x509

from services_harness import CHANNEL, CHANNEL2, END_A, END_B, Ends, authorization, establish, \
    open_request, wait_until

pytestmark = pytest.mark.timeout(240)

CHANNEL3 = "7c3f2e4a-9d5f-4a0b-9c8d-3e4f5a6b7c8d"


def days_left(pem: str) -> float:
    cert = x509.load_pem_x509_certificate(pem.encode())
    now = datetime.datetime.now(datetime.timezone.utc)
    return (cert.not_valid_after_utc - now).total_seconds() / 86400


def test_changed_authorizations_apply_to_new_opens_while_open_sessions_continue(edge, am):
    edge.start()
    edge.wait_ready()

    async def scenario():
        ends = Ends(edge)
        try:
            a = await ends.connect(END_A)
            b = await ends.connect(END_B)
            rid, a_sid, b_sid = await establish(a, b)
            # The Authorization Manager withdraws the channel and publishes another one.
            am.set(channel_authorizations=[authorization(CHANNEL3, port=22)])

            sent = 0
            # Traffic keeps the session from being idle while the first cycle comes round.
            while not edge.matching(r"Periodic refresh: updated \(edges_changed=true, "
                                    r"auths_changed=true\)"):
                a.client.send(a_sid, b"k" * 100)
                sent += 100
                await b.client.read_until(b_sid, lambda st: len(st.data) >= sent)
                await asyncio.sleep(0.3)
            edge.wait_for(rf"Updating Channel Authorization: .*{CHANNEL3}", 5)

            # A new open of the withdrawn channel is refused; the responder hears nothing.
            a.send_control(open_request(CHANNEL, "inst-again"))
            edge.wait_for(rf"\[CHANNEL SESSION\] \[ERROR\] Channel UUID not found: {CHANNEL}", 10)
            # The newly published channel opens.
            rid3, a3, b3 = await establish(a, b, instance="inst-3", channel=CHANNEL3)
            assert edge.status()["active_sessions"] == 2
            # The session opened under the old list still carries bytes both ways.
            a.client.send(a_sid, b"after")
            await b.client.read_until(b_sid, lambda st: st.data.endswith(b"after"))
            b.client.send(b_sid, b"back")
            await a.client.read_until(a_sid, lambda st: st.data.endswith(b"back"))
            # Steady traffic kept the first session from ever counting as idle.
            assert not edge.matching(r"Forcibly removed session|All timed-out sessions")
        finally:
            await ends.close_all()

    asyncio.run(scenario())
    cache = (edge.home / "api_cache.json").read_text()
    assert CHANNEL3 in cache and CHANNEL not in cache and CHANNEL2 not in cache

    # A cycle in which nothing changed logs no update line.
    edge.wait_for(r"Checking own registration at", 30, count=3)
    assert len(edge.matching(r"Periodic refresh: updated")) == 1


def test_registration_check_stores_a_new_name_and_restarts_for_new_ca_certificates(edge, am):
    uuid = edge.record()["edge_uuid"]
    am.set(registration_check={"edge_name": "renamed edge"})
    edge.start()
    edge.wait_ready()
    edge.wait_for(r"\[BASE WEBTRANSPORT\] \[INFO\] Edge name updated: 'edge-1' -> 'renamed edge'",
                  30)
    assert wait_until(lambda: edge.record()["edge_name"] == "renamed edge", 5)
    edge.wait_for(r"Periodic refresh: updated", 20)
    assert edge.proc.poll() is None, "a new name alone does not restart the edge"

    new_ca = am.client_ca.cert_pem + am.server_ca.cert_pem
    am.set(registration_check={"edge_name": "renamed edge", "ca_certificates": new_ca})
    assert edge.wait_exit(60) == 0
    edge.wait_for(r"\[BASE WEBTRANSPORT\] \[INFO\] CA certificates updated from Authorization "
                  r"Manager, restarting to apply\.\.\.", 5)
    record = edge.record()
    assert record["ca_cert_pem"] == new_ca
    assert record["edge_uuid"] == uuid and record["edge_name"] == "renamed edge"


def test_renewal_at_60_days_left_and_not_at_61(edge, am):
    # 61 days and some hours left: only the expiry line.
    am.set(edge_cert_days=61.5)
    edge.register(fresh=True)
    edge.start()
    edge.wait_ready()
    edge.wait_for(r"\[BASE WEBTRANSPORT\] \[INFO\] Client certificate expires in 61 days", 30)
    edge.wait_for(r"Periodic refresh: updated", 20)
    assert not edge.matching("requesting renewal")
    assert not am.requests("renewal")
    assert edge.proc.poll() is None
    edge.stop()

    # 60 days and some hours left: renewed, stored, and the process ends with status 0.
    am.set(edge_cert_days=60.5, renewal_cert_days=365)
    uuid = edge.register(fresh=True)
    old = edge.record()
    edge.start()
    edge.wait_ready()
    assert edge.wait_exit(60) == 0
    edge.wait_for(r"\[BASE WEBTRANSPORT\] \[INFO\] Certificate expires in 60 days \(threshold: "
                  r"60\), requesting renewal\.\.\.", 5)
    edge.wait_for(r"\[BASE WEBTRANSPORT\] \[INFO\] Received new certificate and private key from "
                  r"renewal", 5)
    edge.wait_for(r"\[BASE WEBTRANSPORT\] \[INFO\] Registration updated with renewed certificate, "
                  r"restarting to apply\.\.\.", 5)
    renewals = am.requests("renewal")
    assert len(renewals) == 1
    assert renewals[0]["method"] == "PUT" and renewals[0]["body"] == ""
    assert "authorization" not in {k.lower() for k, _ in renewals[0]["headers"]}

    record = edge.record()
    assert record["edge_cert_pem"] == am.registrations()[uuid]["certificate"]
    assert record["edge_cert_pem"] != old["edge_cert_pem"]
    assert record["edge_key_encrypted"] != old["edge_key_encrypted"]
    assert days_left(record["edge_cert_pem"]) > 364
    assert record["edge_uuid"] == uuid and record["auth_manager_endpoint"] == am.url

    # The restarted edge serves with the renewed certificate and sees no need to renew.
    edge.start()
    edge.wait_ready()
    edge.wait_for(r"Client certificate expires in 36[45] days", 30)
    assert len(am.requests("renewal")) == 1


def test_opt_in_refresh_printing_shows_only_the_changes(edge, am):
    edge.write_levels("DebugLogging:\n  AuthorizationUpdates: changes\n")
    edge.start()
    edge.wait_ready()
    edge.wait_for(r"^Channel authorizations: 2 loaded, 2 new, 0 changed, 0 removed, 0 unchanged$", 5)
    am.set(channel_authorizations=[authorization(CHANNEL, port=9090),
                                   authorization(CHANNEL3, port=22)])
    edge.wait_for(r"^Channel authorizations: 2 loaded, 1 new, 1 changed, 1 removed, 0 unchanged$",
                  120)
    assert len(edge.matching(rf"^New Channel Authorization: .*{CHANNEL3}")) == 1
    assert len(edge.matching(rf"^Changed Channel Authorization: .*{CHANNEL}.*Some\(9090\).*"
                             r"\(was: .*Some\(8080\)")) == 1
    assert len(edge.matching(rf"^Removed Channel Authorization: .*{CHANNEL2}")) == 1
    assert not edge.matching("Updating Channel Authorization")
