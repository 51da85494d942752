"""The service run's start-up against the stand-in Authorization Manager: the first token, the 401
rule, the two lists with their parsing rules, the API cache and the fallback to it."""
import json
import re

import pytest

from am_test_support import STAMP, free_port

DEBUG_LEVELS = "DebugLogging:\n  BaseWebTransport: 1\n"
UPDATING = "Updating Channel Authorization: "
CACHE_SAVED = "API cache saved to /opt/mossyconduit-edge/api_cache.json"
LOADED_FROM_CACHE = "channel authorizations from file cache"
NO_CACHE = "No file cache available, starting with empty data"

AUTHS = [
    {"uuid": "c-443", "client": "i-1", "resource": "r-1", "protocol": 6, "destination_port": 443},
    {"uuid": "c-zero", "client": "i-2", "resource": "r-2", "protocol": 17, "destination_port": 0},
    {"uuid": "c-null", "client": "i-3", "resource": "r-3", "protocol": 1, "destination_port": None},
    {"uuid": "c-absent", "client": "i-4", "resource": "r-4", "protocol": 300, "extra": "ignored"},
    {"uuid": "c-wrap", "client": "i-5", "resource": "r-5", "protocol": 6,
     "destination_port": 65536},
]
EDGES = [{"uuid": "u-1", "edge_name": "n-1", "edge_address_or_hostname": "10.0.0.1",
          "edge_port": 70000}]


def updating_line(channel, initiator, responder, protocol, port):
    shown = f"Some({port})" if port is not None else "None"
    return (f'{UPDATING}ChannelAuthorization {{ channel_uuid: "{channel}", initiator_end_uuid: '
            f'"{initiator}", responder_end_uuid: "{responder}", protocol: {protocol}, '
            f"destination_port: {shown} }}")


def log_line(level, text):
    return re.compile("^" + STAMP + re.escape(f"[BASE WEBTRANSPORT] [{level}] {text}") + "$")


def assert_logged(edge, level, text):
    pattern = log_line(level, text)
    assert any(pattern.match(line) for line in edge.lines), \
        f"missing [{level}] {text!r} in:\n" + "\n".join(edge.lines)


def bearer(request):
    return dict((k.lower(), v) for k, v in request["headers"]).get("authorization")


def cookie(request):
    return dict((k.lower(), v) for k, v in request["headers"]).get("cookie")


def started(sandbox, wait_for):
    edge = sandbox.start()
    edge.wait_for(wait_for)
    return edge


def test_start_up_fetches_lists_with_token_and_writes_cache(sandbox, am):
    am.set(channel_authorizations=AUTHS, edges=EDGES)
    sandbox.register(endpoint=am.url + "/")
    sandbox.write_levels(DEBUG_LEVELS)
    am.clear_requests()
    edge = started(sandbox, CACHE_SAVED)
    edge.wait_for(UPDATING + 'ChannelAuthorization { channel_uuid: "c-wrap"')

    # The token URL drops the trailing slash; the list URLs keep the endpoint as stored.
    token_get, edges_get, auths_get = am.requests()[:3]
    assert (token_get["method"], token_get["path"]) == ("GET", "/auth/token")
    assert bearer(token_get) is None
    assert edges_get["path"] == "//api/edge?revoked=false&valid=true"
    assert auths_get["path"] == "//api/channel-authorization?revoked=false&valid=true"
    [token] = am.tokens()
    assert bearer(edges_get) == bearer(auths_get) == f"Bearer {token}"
    assert edges_get["client"]["cn"] == sandbox.record()["edge_uuid"]
    # The cookie set with the token comes back on the client's later requests.
    assert cookie(token_get) is None
    assert cookie(edges_get) == cookie(auths_get) == "am_session=1"

    assert_logged(edge, "INFO", f"Obtaining token via {am.url}/auth/token")
    assert_logged(edge, "INFO", f"Successfully obtained token via {am.url}/auth/token")
    assert_logged(edge, "INFO", f"Getting edges from Authorization Manager at {am.url}//api/edge"
                                "?revoked=false&valid=true")
    assert_logged(edge, "DEBUG", "Edge UUID: u-1, Name: n-1, AddressOrHostname: 10.0.0.1, "
                                 "Port: 70000")
    for auth, shown in [("c-443", "Some(443)"), ("c-zero", "Some(0)"), ("c-null", "None"),
                        ("c-absent", "None"), ("c-wrap", "Some(65536)")]:
        [line] = [a for a in AUTHS if a["uuid"] == auth]
        assert_logged(edge, "DEBUG", f"Channel Authorization - Channel UUID: {auth}, Initiator "
                                     f"End UUID: {line['client']}, Responder End UUID: "
                                     f"{line['resource']}, Protocol: {line['protocol']}, "
                                     f"Destination Port: {shown}")

    # The map is filled in list order with the parsed values.
    assert edge.matching(UPDATING) == [
        updating_line("c-443", "i-1", "r-1", 6, 443),
        updating_line("c-zero", "i-2", "r-2", 17, None),
        updating_line("c-null", "i-3", "r-3", 1, None),
        updating_line("c-absent", "i-4", "r-4", 44, None),
        updating_line("c-wrap", "i-5", "r-5", 6, 0),
    ]

    text = sandbox.cache_file.read_text()
    assert not text.endswith("\n") and text.startswith('{\n  "edges": [\n    {\n      "uuid"')
    cache = json.loads(text)
    assert cache == {
        "edges": [{"uuid": "u-1", "edge_endpoint": "https://u-1:70000",
                   "edge_address_or_hostname": "10.0.0.1", "edge_port": 4464}],
        "channel_authorizations": [
            {"channel_uuid": "c-443", "initiator_end_uuid": "i-1", "responder_end_uuid": "r-1",
             "protocol": 6, "destination_port": 443},
            {"channel_uuid": "c-zero", "initiator_end_uuid": "i-2", "responder_end_uuid": "r-2",
             "protocol": 17, "destination_port": None},
            {"channel_uuid": "c-null", "initiator_end_uuid": "i-3", "responder_end_uuid": "r-3",
             "protocol": 1, "destination_port": None},
            {"channel_uuid": "c-absent", "initiator_end_uuid": "i-4", "responder_end_uuid": "r-4",
             "protocol": 44, "destination_port": None},
            {"channel_uuid": "c-wrap", "initiator_end_uuid": "i-5", "responder_end_uuid": "r-5",
             "protocol": 6, "destination_port": 0},
        ],
    }
    assert list(cache["channel_authorizations"][0]) == [
        "channel_uuid", "initiator_end_uuid", "responder_end_uuid", "protocol", "destination_port"]
    assert list(cache["edges"][0]) == ["uuid", "edge_endpoint", "edge_address_or_hostname",
                                       "edge_port"]


def test_expired_token_is_refreshed_then_request_repeated(sandbox, am):
    am.set(channel_authorizations=AUTHS[:1])
    sandbox.register()
    am.clear_requests()
    am.script("edges", status=401, body="Token has EXPIRED")
    edge = started(sandbox, CACHE_SAVED)
    assert_logged(edge, "INFO", "Received 401 from edge endpoint, attempting authentication...")
    assert_logged(edge, "INFO", "401 response (token expired): Token has EXPIRED")
    assert_logged(edge, "INFO", f"Refreshing token via {am.url}/auth/token")
    assert_logged(edge, "INFO", "Successfully refreshed token")
    routes = [r["route"] for r in am.requests()]
    assert routes == ["token_get", "edges", "token_put", "edges", "channel_authorizations"]
    first_token, second_token = list(am.tokens())
    edges_1, put, edges_2 = [r for r in am.requests() if r["route"] in ("edges", "token_put")]
    assert bearer(edges_1) == bearer(put) == f"Bearer {first_token}"
    assert bearer(edges_2) == f"Bearer {second_token}"
    assert json.loads(sandbox.cache_file.read_text())["channel_authorizations"][0][
        "channel_uuid"] == "c-443"


def test_second_401_fails_without_third_attempt_and_cache_is_not_written(sandbox, am):
    am.set(channel_authorizations=AUTHS[:1])
    sandbox.register()
    am.clear_requests()
    am.script("channel_authorizations", status=401, body='{"error":"bad token"}', times=2)
    edge = started(sandbox, NO_CACHE)
    assert_logged(edge, "INFO", '401 response (no token or invalid): {"error":"bad token"}')
    assert_logged(edge, "ERROR", "Failed to retrieve channel authorizations after authentication: "
                                 "401 Unauthorized")
    assert_logged(edge, "WARN", "Initial API fetch failed, attempting to load from file cache...")
    assert_logged(edge, "INFO", "No API cache file found at /opt/mossyconduit-edge/api_cache.json")
    assert len(am.requests("channel_authorizations")) == 2
    assert not sandbox.cache_file.exists()
    assert edge.matching(UPDATING) == []


def test_no_token_at_start_then_401_obtains_one(sandbox, am):
    """A failed first token leaves the holder empty: the first list request goes without an
    Authorization header, gets 401, and with nothing to refresh a token is obtained."""
    sandbox.register()
    am.clear_requests()
    am.script("token_get", status=500, body="down")
    edge = started(sandbox, CACHE_SAVED)
    assert_logged(edge, "ERROR", f"Token request failed at {am.url}/auth/token: "
                                 "500 Internal Server Error")
    assert_logged(edge, "INFO", "401 response (no token or invalid): "
                                '{"error": "No token or invalid token"}')
    routes = [r["route"] for r in am.requests()]
    assert routes == ["token_get", "edges", "token_get", "edges", "channel_authorizations"]
    assert bearer(am.requests("edges")[0]) is None
    assert not edge.matching("Refreshing token")


def test_failed_refresh_falls_back_to_obtain(sandbox, am):
    sandbox.register()
    am.clear_requests()
    am.script("edges", status=401, body="expired")
    am.script("token_put", status=200, body={"token": 5})  # not a string: no token
    edge = started(sandbox, CACHE_SAVED)
    assert_logged(edge, "ERROR", 'Token not found in refresh response: {"token": 5}')
    routes = [r["route"] for r in am.requests()]
    assert routes == ["token_get", "edges", "token_put", "token_get", "edges",
                      "channel_authorizations"]


@pytest.mark.parametrize("body", [
    "not json",
    {"edges": {}},
    {"edges": [{"uuid": "u", "edge_name": "n", "edge_address_or_hostname": "a",
                "edge_port": -1}]},
    {"edges": [{"uuid": "u", "edge_address_or_hostname": "a", "edge_port": 1}]},
], ids=["not-json", "not-array", "negative-port", "missing-name"])
def test_malformed_edge_list_fails_the_whole_fetch(sandbox, am, body):
    am.set(channel_authorizations=AUTHS[:1])
    sandbox.register()
    am.script("edges", status=200, body=body)
    edge = started(sandbox, NO_CACHE)
    assert_logged(edge, "INFO", "Successfully retrieved edges from Authorization Manager")
    assert edge.matching("Invalid edge list response from Authorization Manager: ")
    # The authorizations that did arrive are used; the cache is not written.
    edge.wait_for(UPDATING)
    assert edge.matching(UPDATING) == [updating_line("c-443", "i-1", "r-1", 6, 443)]
    assert not sandbox.cache_file.exists()


def _write_cache(sandbox, edges, auths):
    sandbox.cache_file.write_text(json.dumps({"edges": edges, "channel_authorizations": auths},
                                             indent=2))


CACHED_EDGES = [{"uuid": "cached-edge", "edge_endpoint": "https://cached-edge:1",
                 "edge_address_or_hostname": "h", "edge_port": 1}]
CACHED_AUTHS = [{"channel_uuid": "cached-1", "initiator_end_uuid": "a", "responder_end_uuid": "b",
                 "protocol": 6}]  # no destination_port: none


def test_cache_fallback_when_authorization_manager_is_down(sandbox, am):
    sandbox.register()
    _write_cache(sandbox, CACHED_EDGES, CACHED_AUTHS)
    before = sandbox.cache_file.read_bytes()
    am.stop()
    edge = started(sandbox, LOADED_FROM_CACHE)
    assert any("Error obtaining token at" in line for line in edge.lines)
    assert_logged(edge, "WARN", "Initial API fetch failed, attempting to load from file cache...")
    assert_logged(edge, "INFO", "Loaded API cache from /opt/mossyconduit-edge/api_cache.json")
    assert_logged(edge, "INFO", "Loaded 1 edges and 1 channel authorizations from file cache")
    edge.wait_for(UPDATING)
    assert edge.matching(UPDATING) == [updating_line("cached-1", "a", "b", 6, None)]
    assert sandbox.cache_file.read_bytes() == before


def test_edge_fetch_failing_takes_edges_from_cache_and_authorizations_from_server(sandbox, am):
    am.set(channel_authorizations=AUTHS[:1])
    sandbox.register()
    _write_cache(sandbox, CACHED_EDGES, CACHED_AUTHS)
    before = sandbox.cache_file.read_bytes()
    am.script("edges", status=503, body="busy")
    edge = started(sandbox, LOADED_FROM_CACHE)
    assert_logged(edge, "ERROR", "Failed to retrieve edges from Authorization Manager: "
                                 "503 Service Unavailable")
    edge.wait_for(UPDATING)
    assert edge.matching(UPDATING) == [updating_line("c-443", "i-1", "r-1", 6, 443)]
    assert sandbox.cache_file.read_bytes() == before


@pytest.mark.parametrize("text", [
    '{\n  "edges": [\n    {\n      "uuid": "cut',                        # cut short by a crash
    '{"edges": [], "channel_authorizations": [{"channel_uuid": "x"}]}',  # missing keys
], ids=["truncated", "missing-keys"])
def test_broken_cache_is_reported_and_treated_as_absent(sandbox, am, text):
    sandbox.register()
    sandbox.cache_file.write_text(text)
    am.stop()
    edge = started(sandbox, NO_CACHE)
    assert edge.matching("[BASE WEBTRANSPORT] [ERROR] Failed to parse API cache file: ")
    assert sandbox.cache_file.read_text() == text


def test_pinned_server_rotating_its_certificate_is_refused(sandbox, am):
    am.set_server_cert("self-signed")
    sandbox.register("--accept-server-cert", am.server_cert_pem, env=sandbox.env(trusted=False))
    # Even a certificate that chains to a trusted root is refused once another one is pinned.
    am.set_server_cert("trusted")
    am.clear_requests()
    edge = started(sandbox, NO_CACHE)
    [line] = edge.matching("Error obtaining token at")
    assert "Server certificate does not match the accepted certificate" in line
    assert am.requests() == []



@pytest.mark.parametrize("drop, message", [
    ("auth_manager_endpoint", "Error: The registration record has no Authorization Manager "
                              "endpoint"),
    ("edge_cert_pem", "Error: No registration certificate"),
    ("edge_key_encrypted", "Error: No registration private key"),
], ids=["no-endpoint", "no-certificate", "no-key"])
def test_record_that_cannot_serve_stops_start_up(sandbox, am, drop, message):
    sandbox.register()
    record = sandbox.record()
    record[drop] = None
    sandbox.record_file.write_text(json.dumps(record, indent=2))
    am.clear_requests()
    edge = sandbox.start()
    edge.proc.wait(timeout=30)
    stderr = edge.stop()
    assert edge.proc.returncode == 1
    assert stderr.splitlines()[-1] == message
    assert am.requests() == []
