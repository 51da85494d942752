"""Run the stand-in Authorization Manager as a program:

    python3 tools/stand_in_am --port 8443 --admin-port 8444 --state-dir /tmp/am

It writes into the state directory: server_ca.pem (give it to the edge as SSL_CERT_FILE to make
the server "system trusted"), client_ca.pem, registration_cert.pem / registration_key.pem (the
registration identity), server_cert.pem, and stand_in_am.json with the URLs once it listens.
"""
import argparse
import json
import os
import pathlib
import signal
import sys
import threading

if __package__ in (None, ""):
    # Run as "python3 tools/stand_in_am": make the package importable by its name.
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
    __package__ = "stand_in_am"

from stand_in_am.server import StandInAM  # noqa: E402


def main() -> int:
    ap = argparse.ArgumentParser(prog="stand_in_am", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=8443)
    ap.add_argument("--admin-port", type=int, default=None,
                    help="plain-HTTP JSON admin interface on the same host (default: port + 1)")
    ap.add_argument("--state-dir", required=True)
    ap.add_argument("--server-cert", choices=("trusted", "self-signed"), default="trusted")
    ap.add_argument("--protection-code", default=None)
    ap.add_argument("--config", default=None,
                    help="JSON object of initial settings (channel_authorizations, ...)")
    args = ap.parse_args()
    if args.host not in ("127.0.0.1", "::1", "localhost"):
        ap.error("the stand-in listens on loopback only")
    admin_port = args.admin_port if args.admin_port is not None else args.port + 1
    am = StandInAM(args.state_dir, host=args.host, port=args.port, admin_port=admin_port,
                   server_cert=args.server_cert)
    if args.protection_code is not None:
        am.set(protection_code=args.protection_code)
    if args.config:
        am.set(**json.loads(args.config))
    am.start()
    info = {"url": am.url, "admin_url": f"http://{args.host}:{am.admin_port}/admin/",
            "pid": os.getpid(), "server_ca_file": str(am.server_ca_file),
            "registration_cert_file": str(am.registration_cert_file),
            "registration_key_file": str(am.registration_key_file)}
    (pathlib.Path(args.state_dir) / "stand_in_am.json").write_text(json.dumps(info, indent=2))
    print(f"stand-in Authorization Manager listening on {am.url} (admin {info['admin_url']})",
          flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    am.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
