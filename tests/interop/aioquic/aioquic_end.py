#!/usr/bin/env python3
"""An end on aioquic for the interoperability tests, built on the aioquic client and end of the
system tests: it connects to an edge with its client certificate, speaks the control protocol,
opens (--open) or accepts (--accept) one channel, sends a generated payload while it receives the
peer's, checks what arrived by SHA-256, closes the channel and the connection, and prints one JSON
line with what it sent and received. Exit status 0 when all of that worked, 1 on any failure (the
reason on standard error), 2 on bad usage."""
import argparse
import asyncio
import hashlib
import json
import pathlib
import sys
import uuid

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "system"))

import aioquic  # noqa: E402

from relay.relay_harness import End  # noqa: E402
from webtransport.wt_aioquic_client import client_configuration, wt_connect  # noqa: E402

STACK = f"aioquic {aioquic.__version__}"
H3_NO_ERROR = 0x100


class Failure(Exception):
    pass


def payload(seed: str, length: int) -> bytes:
    """Block i is SHA-256(seed || i as 8 bytes big-endian), the blocks concatenated and cut at the
    length: the same bytes every stack's end produces from the same seed."""
    s = seed.encode()
    blocks = (hashlib.sha256(s + i.to_bytes(8, "big")).digest() for i in range((length + 31) // 32))
    return b"".join(blocks)[:length]


def header(message: str, name: str):
    for line in message.split("\n"):
        line = line[:-1] if line.endswith("\r") else line
        if line.startswith(name + ": "):
            return line[len(name) + 2:].strip()
    return None


def status(message: str) -> int:
    words = message.split("\r\n", 1)[0].split()
    if len(words) < 2 or words[0] != "MossyConduit/1.1" or not words[1].isdigit():
        return 0
    return int(words[1])


async def next_matching(end: End, what: str, want, timeout: float) -> str:
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while True:
        left = deadline - loop.time()
        if left <= 0:
            raise Failure(f"timed out waiting for {what}")
        try:
            m = await end.next_message(timeout=left)
        except asyncio.TimeoutError:
            raise Failure(f"timed out waiting for {what}") from None
        except ConnectionError as e:
            raise Failure(f"connection ended while waiting for {what}: {e}") from None
        if want(m):
            return m


async def exchange(end: End, sid: int, args, report: dict):
    """Queues the payload (aioquic sends it as flow control allows) and reads the peer's until
    its end, both at once on the event loop."""
    data = payload(args.send_seed, args.send_bytes)
    end.client.send(sid, data, end=True)
    report["sent_bytes"] = len(data)
    report["sent_sha256"] = hashlib.sha256(data).hexdigest()
    try:
        received = await end.client.read_until(sid, lambda st: st.ended, args.timeout)
    except asyncio.TimeoutError:
        raise Failure("timed out receiving the channel's data") from None
    except ConnectionError as e:
        raise Failure(f"receive failed: {e}") from None
    report["received_bytes"] = len(received)
    report["received_sha256"] = hashlib.sha256(received).hexdigest()
    if (len(received), report["received_sha256"]) != (args.expect_bytes, args.expect_sha256):
        raise Failure(f"received {len(received)} bytes with SHA-256 {report['received_sha256']}, "
                      f"expected {args.expect_bytes} bytes with SHA-256 {args.expect_sha256}")


async def run_opener(end: End, args, report: dict):
    instance = args.instance_id or str(uuid.uuid4())
    end.send_control(
        f"POST /channel/{args.open} MossyConduit/1.1\r\nAuthorization: Bearer <blank>\r\n"
        f"Channel-Instance-Id: {instance}\r\n\r\n")
    m = await next_matching(
        end, "the open response",
        lambda m: header(m, "Request") == "OpenChannel"
        and header(m, "Channel-Instance-Id") == instance, args.timeout)
    if status(m) != 200:
        raise Failure(f"channel refused (status {status(m)})")
    try:
        sid = await end.peer_stream(int(header(m, "Send-Stream-Id") or "x"), args.timeout)
    except ValueError:
        raise Failure(f"open response with a bad Send-Stream-Id: {m!r}") from None
    except TimeoutError as e:
        raise Failure(str(e)) from None
    print(f"aioquic end: channel open on stream {sid}", file=sys.stderr)
    await exchange(end, sid, args, report)
    end.send_control(f"DELETE /channel/{args.open}/{instance} MossyConduit/1.1\r\n"
                     "Authorization: Bearer <blank>\r\n\r\n")
    m = await next_matching(
        end, "the close response",
        lambda m: header(m, "Request") == "CloseChannel" or status(m) == 404, args.timeout)
    if status(m) != 200 or header(m, "Channel-Instance-Id") != instance:
        raise Failure(f"close not confirmed: {m!r}")
    print("aioquic end: channel closed", file=sys.stderr)


async def run_acceptor(end: End, args, report: dict):
    m = await next_matching(end, "an open request", lambda m: m.startswith("POST /channel/"),
                            args.timeout)
    instance = header(m, "Channel-Instance-Id")
    if instance is None:
        raise Failure("open request without Channel-Instance-Id")
    sid = end.client.open_stream()
    end.client.send(sid, b"")  # puts the stream header on the wire: the edge sees the stream
    end.send_control(
        f"MossyConduit/1.1 200 OK\r\nRequest: OpenChannel\r\nChannel-Instance-Id: {instance}\r\n"
        f"Send-Stream-Id: {sid}\r\nRecv-Stream-Id: {sid}\r\n\r\n")
    print(f"aioquic end: channel open on stream {sid}", file=sys.stderr)
    closing = asyncio.ensure_future(next_matching(
        end, "the close request", lambda m: m.startswith("DELETE /channel/"), args.timeout))
    try:
        await exchange(end, sid, args, report)
        await closing
    finally:
        closing.cancel()
    # Answered only now that the data both ways is through: the close must not overtake it.
    end.send_control(f"MossyConduit/1.1 200 OK\r\nRequest: CloseChannel\r\n"
                     f"Channel-Instance-Id: {instance}\r\n\r\n")
    print("aioquic end: channel closed", file=sys.stderr)


async def finish_control(end: End):
    """Finishes our direction of the control stream and waits for the edge to finish its own,
    which it does once it has handled all we sent."""
    end.client.send(end.control, b"", end=True)
    try:
        await end.client.read_until(end.control, lambda st: st.ended, 5)
    except (asyncio.TimeoutError, ConnectionError):
        print("aioquic end: the edge did not finish the control stream", file=sys.stderr)


async def run(args, report: dict):
    host, _, port = args.edge.rpartition(":")
    config = client_configuration(args.ca, args.cert, args.key)
    config.server_name = args.server_name
    try:
        ctx = wt_connect(host.strip("[]"), int(port), config)
        client = await ctx.__aenter__()
    except ConnectionError as e:
        raise Failure(f"connect failed: {e}") from None
    try:
        end = End(client, "")
        try:
            await end.start()
        except (ConnectionError, asyncio.TimeoutError, TimeoutError) as e:
            raise Failure(f"connect failed: {e!r}") from None
        print(f"aioquic end: connected, control stream {end.control}", file=sys.stderr)
        if args.accept:
            await run_acceptor(end, args, report)
        else:
            await run_opener(end, args, report)
        await finish_control(end)
    finally:
        client.close(error_code=H3_NO_ERROR)
        await ctx.__aexit__(None, None, None)


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--edge", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--ca", required=True)
    p.add_argument("--server-name", default="localhost")
    role = p.add_mutually_exclusive_group(required=True)
    role.add_argument("--open", metavar="CHANNEL")
    role.add_argument("--accept", action="store_true")
    p.add_argument("--instance-id")
    p.add_argument("--send-bytes", type=int, default=0)
    p.add_argument("--send-seed", default="")
    p.add_argument("--expect-bytes", type=int, default=0)
    p.add_argument("--expect-sha256", default="")
    p.add_argument("--timeout", type=float, default=60)
    args = p.parse_args()
    report = {"stack": STACK, "role": "acceptor" if args.accept else "opener", "sent_bytes": 0,
              "sent_sha256": "", "received_bytes": 0, "received_sha256": ""}
    error = None
    try:
        # A little past the deadline of each wait inside, which says what it waited for.
        asyncio.run(asyncio.wait_for(run(args, report), args.timeout + 5))
    except Failure as e:
        error = str(e)
    except asyncio.TimeoutError:
        error = "timed out"
    print(json.dumps(report, separators=(",", ":")), flush=True)
    if error:
        print(f"aioquic end: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
