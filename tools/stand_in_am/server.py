"""Stand-in Authorization Manager: HTTPS with client certificates, every request the edge makes,
state that a test or the demo can set and read, and a record of every request received.

Use it in-process:

    am = StandInAM(state_dir).start()
    am.url                      # https://127.0.0.1:<port>
    am.set(channel_authorizations=[...])
    am.script("edges", status=401, body="token expired")
    am.requests("edges")

or as a program (see __main__.py), driven through the JSON admin port.
"""
from __future__ import annotations

import json
import pathlib
import socket
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer, ThreadingHTTPServer
from socketserver import ThreadingMixIn

from . import pki

# Route names used by scripts, the request record and the admin interface.
ROUTES = ("token_get", "token_put", "edges", "channel_authorizations", "registration",
          "registration_check", "renewal", "ingest")

DEFAULT_CONFIG = {
    # None: the edge list is made of the registered edges; a list: sent as given.
    "edges": None,
    "channel_authorizations": [],
    # None: no protection code is required; a text: X-Protection-Code must equal it.
    "protection_code": None,
    # Lists and the registration check answer 401 without a valid bearer token.
    "require_token": True,
    # Validity in days of edge certificates issued at registration and renewal.
    "edge_cert_days": 365,
    "renewal_cert_days": 365,
    # "issue": certificate, key and CA; "no_ca": certificate and key only;
    # "cert_only": certificate only; "none": an empty object.
    "renewal": "issue",
    # Overrides of the registration-check answer, e.g. {"edge_name": "x", "ca_certificates": "..."}.
    "registration_check": {},
}


def _route(method: str, path: str) -> tuple[str | None, str | None]:
    """Map a request to its route; leading slashes are collapsed so that an endpoint stored with a
    trailing "/" still reaches the route (the raw path is recorded unchanged)."""
    # Not urlsplit: a path that starts with "//" would be read as a host name.
    p = "/" + path.split("?", 1)[0].split("#", 1)[0].lstrip("/")
    if p == "/auth/token":
        return ({"GET": "token_get", "PUT": "token_put"}.get(method), None)
    if p == "/api/edge" and method == "GET":
        return "edges", None
    if p == "/api/channel-authorization" and method == "GET":
        return "channel_authorizations", None
    if p == "/api/registration/edge" and method == "POST":
        return "registration", None
    if p.startswith("/api/registration/edge/"):
        uuid = p[len("/api/registration/edge/"):]
        return ({"GET": "registration_check", "PUT": "renewal"}.get(method), uuid)
    if p == "/log/api/v1/mossyconduit/ingest" and method == "POST":
        return "ingest", None
    return None, None


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "StandInAM/1.0"

    def log_message(self, format, *args):  # noqa: A002 - keep test output quiet
        pass

    def _handle(self):
        self.server.am._dispatch(self)

    do_GET = do_PUT = do_POST = do_DELETE = _handle


class _TLSServer(ThreadingHTTPServer):
    """Handshakes run on the per-connection thread, so a silent client never blocks accept."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, am, address):
        self.am = am
        self._open = set()
        self._open_lock = threading.Lock()
        super().__init__(address, _Handler)

    def sever_connections(self):
        """Closes the connections still open (kept alive by clients), as a stopped server's
        would be: shutdown() only stops accepting new ones."""
        with self._open_lock:
            open_now = list(self._open)
        for sock in open_now:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def finish_request(self, request, client_address):
        with self._open_lock:
            self._open.add(request)
        try:
            self._serve_connection(request, client_address)
        finally:
            with self._open_lock:
                self._open.discard(request)

    def _serve_connection(self, request, client_address):
        request.settimeout(30)
        conn = {"peer": client_address[1], "handshake": False, "requests": 0, "client_cert": False}
        self.am._note_connection(conn)
        try:
            tls = self.am._ssl_context.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError) as exc:
            conn["error"] = str(exc)
            return
        conn["handshake"] = True
        conn["client_cert"] = tls.getpeercert(binary_form=True) is not None
        tls.am_conn = conn
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except (OSError, ssl.SSLError):
            pass
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass


class _AdminHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # noqa: A002
        pass

    def do_GET(self):
        if self.path.rstrip("/") in ("/admin/state", "/state"):
            return self._reply(200, self.server.am.state())
        self._reply(404, {"error": "unknown admin path"})

    def do_POST(self):
        op = self.path.strip("/").removeprefix("admin/")
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b"{}"
        try:
            kwargs = json.loads(raw or b"{}")
            result = self.server.am.admin(op, kwargs)
        except (KeyError, TypeError, ValueError) as exc:
            return self._reply(400, {"error": f"{type(exc).__name__}: {exc}"})
        self._reply(200, {"result": result})

    def _reply(self, status, obj):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class _AdminServer(ThreadingMixIn, HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, am, address):
        self.am = am
        super().__init__(address, _AdminHandler)


class StandInAM:
    def __init__(self, state_dir, host: str = "127.0.0.1", port: int = 0,
                 admin_port: int | None = None, server_cert: str = "trusted"):
        self.state_dir = pathlib.Path(state_dir)
        self.state_dir.mkdir(parents=True, exist_ok=True)
        self.host = host
        self._port = port
        self._admin_port = admin_port
        self._lock = threading.RLock()
        self.client_ca = pki.Authority.load_or_create(self.state_dir, "client_ca",
                                                      "MossyConduit Test Client CA")
        self.server_ca = pki.Authority.load_or_create(self.state_dir, "server_ca",
                                                      "MossyConduit Test Server CA")
        self._write_registration_identity()
        self.config = json.loads(json.dumps(DEFAULT_CONFIG))
        self._scripts: list[dict] = []
        self._requests: list[dict] = []
        self._connections: list[dict] = []
        self._log_records: list = []
        self._registrations: dict[str, dict] = {}
        self._tokens: dict[str, str] = {}  # token -> "valid" | "expired"
        self._token_seq = 0
        self._cookie_seq = 0
        self._server = None
        self._admin = None
        self.set_server_cert(server_cert)

    # ----- lifecycle -------------------------------------------------------------------------

    def start(self) -> "StandInAM":
        self._server = _TLSServer(self, (self.host, self._port))
        threading.Thread(target=self._server.serve_forever, daemon=True,
                         name="stand-in-am").start()
        if self._admin_port is not None:
            self._admin = _AdminServer(self, (self.host, self._admin_port))
            threading.Thread(target=self._admin.serve_forever, daemon=True,
                             name="stand-in-am-admin").start()
        return self

    def stop(self) -> None:
        for srv in (self._server, self._admin):
            if srv is not None:
                srv.shutdown()
                srv.server_close()
        if self._server is not None:
            self._server.sever_connections()
        self._server = self._admin = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def port(self) -> int:
        return self._server.server_address[1]

    @property
    def admin_port(self) -> int | None:
        return self._admin.server_address[1] if self._admin else None

    @property
    def url(self) -> str:
        return f"https://{self.host}:{self.port}"

    # ----- identities ------------------------------------------------------------------------

    @property
    def server_ca_file(self) -> pathlib.Path:
        """Point SSL_CERT_FILE here to make the server certificate "system trusted"."""
        return self.state_dir / "server_ca.pem"

    @property
    def registration_cert_file(self) -> pathlib.Path:
        return self.state_dir / "registration_cert.pem"

    @property
    def registration_key_file(self) -> pathlib.Path:
        return self.state_dir / "registration_key.pem"

    def _write_registration_identity(self) -> None:
        if self.registration_cert_file.exists() and self.registration_key_file.exists():
            return
        ident = self.client_ca.issue("registration-identity", client=True, days=3650)
        ident.write(self.registration_cert_file, self.registration_key_file)

    def set_server_cert(self, mode: str = "trusted") -> str:
        """Install a new server certificate: "trusted" (issued by the server CA) or "self-signed".
        Returns its PEM. Later handshakes present the new certificate."""
        if mode == "trusted":
            ident = self.server_ca.issue("localhost", dns=["localhost"], ips=["127.0.0.1"],
                                         server=True)
        elif mode == "self-signed":
            ident = pki.self_signed("MossyConduit Stand-in AM")
        else:
            raise ValueError(f"unknown server certificate mode {mode!r}")
        cert_file, key_file = self.state_dir / "server_cert.pem", self.state_dir / "server_key.pem"
        ident.write(cert_file, key_file)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert_file, key_file)
        # Optional at the TLS level so that a probe without a certificate completes its
        # handshake; every route then insists on one.
        ctx.verify_mode = ssl.CERT_OPTIONAL
        ctx.load_verify_locations(cadata=self.client_ca.cert_pem)
        with self._lock:
            self._ssl_context = ctx
            self.server_cert_pem = ident.cert_pem
        return ident.cert_pem

    def issue_end_cert(self, uuid: str, days: float = 365) -> dict:
        """A client certificate for an end: its UUID is the DNS name of the SAN."""
        ident = self.client_ca.issue(uuid, dns=[uuid], client=True, server=True, days=days)
        return {"cert": ident.cert_pem, "key": ident.key_pem, "ca": self.client_ca.cert_pem}

    # ----- state a test sets and reads ----------------------------------------------------------

    def set(self, **config) -> dict:
        with self._lock:
            for key, value in config.items():
                if key not in DEFAULT_CONFIG:
                    raise KeyError(f"unknown setting {key}")
                self.config[key] = value
            return dict(self.config)

    def script(self, route: str, status: int | None = None, body=None, delay: float = 0,
               times: int | None = 1, content_type: str = "application/json") -> None:
        """Answer the next `times` requests of a route (None: all of them) with this status and
        body after `delay` seconds. status None only delays and then answers normally."""
        if route not in ROUTES:
            raise KeyError(f"unknown route {route}")
        with self._lock:
            self._scripts.append({"route": route, "status": status, "body": body,
                                  "delay": delay, "times": times, "content_type": content_type})

    def clear_scripts(self) -> None:
        with self._lock:
            self._scripts.clear()

    def expire_tokens(self) -> None:
        """Every token issued so far is answered with a 401 saying it expired."""
        with self._lock:
            for t in self._tokens:
                self._tokens[t] = "expired"

    def requests(self, route: str | None = None) -> list[dict]:
        with self._lock:
            return [dict(r) for r in self._requests if route is None or r["route"] == route]

    def clear_requests(self) -> None:
        with self._lock:
            self._requests.clear()
            self._connections.clear()

    def connections(self) -> list[dict]:
        with self._lock:
            return [dict(c) for c in self._connections]

    def log_records(self) -> list:
        with self._lock:
            return list(self._log_records)

    def registrations(self) -> dict:
        with self._lock:
            return json.loads(json.dumps(self._registrations))

    def tokens(self) -> dict:
        with self._lock:
            return dict(self._tokens)

    def state(self) -> dict:
        with self._lock:
            return {"url": self.url if self._server else None, "config": self.config,
                    "scripts": list(self._scripts), "requests": self.requests(),
                    "connections": self.connections(), "log_records": self.log_records(),
                    "registrations": self.registrations(), "tokens": self.tokens(),
                    "server_cert_pem": self.server_cert_pem}

    def admin(self, op: str, kwargs: dict):
        """The admin port's operations, by name, with JSON arguments."""
        ops = {
            "set": self.set, "script": self.script, "clear_scripts": self.clear_scripts,
            "expire_tokens": self.expire_tokens, "requests": self.requests,
            "clear_requests": self.clear_requests, "connections": self.connections,
            "log_records": self.log_records, "registrations": self.registrations,
            "issue_end_cert": self.issue_end_cert, "set_server_cert": self.set_server_cert,
            "state": self.state,
        }
        return ops[op](**kwargs)

    # ----- request handling ------------------------------------------------------------------

    def _note_connection(self, conn: dict) -> None:
        with self._lock:
            self._connections.append(conn)

    def _dispatch(self, h: _Handler) -> None:
        length = int(h.headers.get("Content-Length") or 0)
        body = h.rfile.read(length) if length else b""
        # http.server collapses a leading "//" in h.path; the request line keeps what was sent.
        parts = h.requestline.split(" ")
        raw_path = parts[1] if len(parts) >= 2 else h.path
        route, arg = _route(h.command, raw_path)
        der = h.connection.getpeercert(binary_form=True)
        record = {
            "time": time.time(), "method": h.command, "path": raw_path, "route": route,
            "headers": [[k, v] for k, v in h.headers.items()],
            "body": body.decode("utf-8", "replace"), "client": pki.peer_names(der),
        }
        conn = getattr(h.connection, "am_conn", None)
        with self._lock:
            self._requests.append(record)
            if conn is not None:
                conn["requests"] += 1
        if route is None:
            return self._send(h, 404, {"error_reason": "no such route"})
        if der is None:
            return self._send(h, 403, {"error_reason": "client certificate required"})
        scripted = self._take_script(route)
        if scripted is not None:
            if scripted["delay"]:
                time.sleep(scripted["delay"])
            if scripted["status"] is not None:
                return self._send(h, scripted["status"], scripted["body"],
                                  scripted["content_type"])
        status, answer, *extra = getattr(self, "_on_" + route)(h, arg, body, record)
        self._send(h, status, answer, headers=extra[0] if extra else ())

    def _take_script(self, route: str) -> dict | None:
        with self._lock:
            for s in self._scripts:
                if s["route"] == route:
                    if s["times"] is not None:
                        s["times"] -= 1
                        if s["times"] <= 0:
                            self._scripts.remove(s)
                    return s
        return None

    def _send(self, h: _Handler, status: int, body, content_type="application/json",
              headers=()) -> None:
        if body is None:
            data = b""
        elif isinstance(body, (bytes, bytearray)):
            data = bytes(body)
        elif isinstance(body, str):
            data = body.encode()
        else:
            data = json.dumps(body).encode()
        try:
            h.send_response(status)
            if data:
                h.send_header("Content-Type", content_type)
            h.send_header("Content-Length", str(len(data)))
            for name, value in headers:
                h.send_header(name, value)
            h.end_headers()
            h.wfile.write(data)
        except OSError:
            pass

    def _new_token(self) -> str:
        with self._lock:
            self._token_seq += 1
            token = f"token-{self._token_seq}-{pki.new_uuid()[:8]}"
            self._tokens[token] = "valid"
            return token

    def _check_token(self, h: _Handler):
        """None when the request may go on, else the 401 answer."""
        if not self.config["require_token"]:
            return None
        auth = h.headers.get("Authorization") or ""
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
        with self._lock:
            kind = self._tokens.get(token) if token is not None else None
        if kind == "valid":
            return None
        if kind == "expired":
            return 401, {"error": "Token has expired"}
        return 401, {"error": "No token or invalid token"}

    def _on_token_get(self, h, arg, body, record):
        # A session cookie, as a load balancer in front of the real server may set one: the
        # edge's client must send it back on its later requests.
        with self._lock:
            self._cookie_seq += 1
            cookie = f"am_session={self._cookie_seq}"
        return 200, {"token": self._new_token()}, [("Set-Cookie", f"{cookie}; Path=/; Secure")]

    def _on_token_put(self, h, arg, body, record):
        auth = h.headers.get("Authorization") or ""
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
        with self._lock:
            known = token in self._tokens
        if not known:
            return 401, {"error": "Unknown token"}
        return 200, {"token": self._new_token()}

    def _edge_list(self) -> list:
        if self.config["edges"] is not None:
            return self.config["edges"]
        return [{"uuid": u, "edge_name": r["edge_name"],
                 "edge_address_or_hostname": r["edge_address_or_hostname"],
                 "edge_port": r["edge_port"]} for u, r in self._registrations.items()]

    def _on_edges(self, h, arg, body, record):
        denied = self._check_token(h)
        if denied:
            return denied
        with self._lock:
            return 200, {"edges": self._edge_list()}

    def _on_channel_authorizations(self, h, arg, body, record):
        denied = self._check_token(h)
        if denied:
            return denied
        with self._lock:
            return 200, {"channel_authorizations": self.config["channel_authorizations"]}

    def _on_registration(self, h, arg, body, record):
        required = self.config["protection_code"]
        if required is not None and h.headers.get("X-Protection-Code") != required:
            return 403, {"error_reason": "Invalid protection code"}
        try:
            req = json.loads(body)
            name = req["edge_name"]
            address = req["edge_address_or_hostname"]
            port = req["edge_port"]
        except (ValueError, KeyError, TypeError):
            return 400, {"error_reason": "Malformed registration request"}
        uuid = pki.new_uuid()
        ident = self._issue_edge(uuid, address, self.config["edge_cert_days"])
        with self._lock:
            self._registrations[uuid] = {"edge_name": name, "edge_address_or_hostname": address,
                                         "edge_port": port, "certificate": ident.cert_pem,
                                         "renewals": 0}
        return 200, {"edge": {"uuid": uuid, "edge_name": name,
                              "edge_address_or_hostname": address, "edge_port": port},
                     "certificate": ident.cert_pem, "private_key": ident.key_pem,
                     "ca_certificates": self.client_ca.cert_pem}

    def _issue_edge(self, uuid: str, address: str, days: float):
        ips, dns = [], [uuid, "localhost"]
        try:
            import ipaddress
            ipaddress.ip_address(address)
            ips.append(address)
        except ValueError:
            dns.append(address)
        return self.client_ca.issue(uuid, dns=dns, ips=ips, client=True, server=True, days=days)

    def _on_registration_check(self, h, arg, body, record):
        denied = self._check_token(h)
        if denied:
            return denied
        with self._lock:
            reg = self._registrations.get(arg)
            overrides = dict(self.config["registration_check"])
        if reg is None and not overrides:
            return 404, {"error_reason": "Edge not registered"}
        answer = {"uuid": arg, "edge_name": reg["edge_name"] if reg else None,
                  "ca_certificates": self.client_ca.cert_pem}
        answer.update(overrides)
        return 200, answer

    def _on_renewal(self, h, arg, body, record):
        mode = self.config["renewal"]
        if mode == "none":
            return 200, {}
        with self._lock:
            reg = self._registrations.get(arg)
        address = reg["edge_address_or_hostname"] if reg else "127.0.0.1"
        ident = self._issue_edge(arg, address, self.config["renewal_cert_days"])
        with self._lock:
            if reg is not None:
                reg["certificate"] = ident.cert_pem
                reg["renewals"] += 1
        answer = {"certificate": ident.cert_pem}
        if mode in ("issue", "no_ca"):
            answer["private_key"] = ident.key_pem
        if mode == "issue":
            answer["ca_certificates"] = self.client_ca.cert_pem
        return 200, answer

    def _on_ingest(self, h, arg, body, record):
        lines = [line for line in body.decode("utf-8", "replace").split("\n") if line.strip()]
        parsed = []
        for line in lines:
            try:
                parsed.append(json.loads(line))
            except ValueError:
                parsed.append({"unparsed": line})
        with self._lock:
            self._log_records.extend(parsed)
        return 200, {"accepted": len(parsed)}


def wait_port(host: str, port: int, timeout: float = 10) -> None:
    deadline = time.monotonic() + timeout
    while True:
        try:
            with socket.create_connection((host, port), timeout=1):
                return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
