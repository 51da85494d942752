"""A UDP impairment relay for tests: it sits between QUIC clients and a server and, per direction,
drops, delays with jitter (which reorders), duplicates and rate-limits datagrams, and can black
out a direction for a while. Every random choice comes from one seeded generator, so a failing
run can be replayed with its seed (given the same arrival order of datagrams).

Each client address gets its own upstream socket, so the server sees one address per client, as
it would without the relay. With --rebind-every-bytes the relay plays a NAT that forgets its
mappings: each time that many more bytes went towards the server, every client's next datagram
leaves from a new upstream socket (a new source port, as a NAT maps a client anew when it next
sends) and the old one is closed, so the server must follow each client to its new address (QUIC
connection migration) or lose it.

    python3 udp_impairment.py --target 127.0.0.1:4433 --seed 7 --loss 0.05
    -> prints "listening <port>" once ready; on SIGTERM or SIGINT prints one JSON line of counts
"""
import argparse
import dataclasses
import heapq
import json
import random
import select
import signal
import socket
import sys
import time


@dataclasses.dataclass
class Direction:
    """What happens to datagrams going one way."""
    loss: float = 0.0            # probability a datagram is dropped
    delay_ms: float = 0.0        # one-way delay
    jitter_ms: float = 0.0       # uniform +- around the delay: datagrams overtake each other
    duplicate: float = 0.0       # probability a datagram is sent twice (the copy delayed anew)
    rate_bps: float = 0.0        # link rate; 0 = unlimited. Beyond it datagrams queue ...
    queue_ms: float = 50.0       # ... up to this much waiting, then the tail is dropped
    blackout_after_bytes: int = 0  # once this many bytes went this way ...
    blackout_s: float = 0.0        # ... nothing passes for this long (0 = no blackout)

    # counts
    received: int = 0
    sent: int = 0
    dropped: int = 0
    duplicated: int = 0
    queue_drops: int = 0
    blackout_drops: int = 0
    bytes_sent: int = 0
    # Datagrams that went through a client's upstream socket made by a rebinding (up: sent from
    # it, down: the server's answers that arrived on it).
    after_rebind: int = 0

    def counts(self) -> dict:
        return {k: getattr(self, k) for k in ("received", "sent", "dropped", "duplicated",
                                              "queue_drops", "blackout_drops", "bytes_sent",
                                              "after_rebind")}


class ImpairmentRelay:
    def __init__(self, listen: tuple, target: tuple, seed: int, to_server: Direction,
                 to_client: Direction, rebind_every_bytes: int = 0):
        self.rng = random.Random(seed)
        self.target = target
        self.dirs = {"up": to_server, "down": to_client}
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.listener.bind(listen)
        self.listener.setblocking(False)
        self._bigger_buffers(self.listener)
        self.port = self.listener.getsockname()[1]
        self.upstream: dict[tuple, socket.socket] = {}     # client address -> its socket
        self.client_of: dict[int, tuple] = {}              # upstream fd -> client address
        self.rebound: set[tuple] = set()                    # clients whose socket was replaced
        self.rebind_due: set[tuple] = set()                 # ... and those whose next one is
        self.rebind_every = rebind_every_bytes
        self.next_rebind = rebind_every_bytes
        self.rebinds = 0
        self.poller = select.epoll()
        self.poller.register(self.listener.fileno(), select.EPOLLIN)
        self.queue: list = []      # (due, seq, socket, data, address)
        self.seq = 0
        self.link_free = {"up": 0.0, "down": 0.0}   # when the rate-limited link is idle again
        self.blackout_until = {"up": None, "down": None}
        self.bytes_seen = {"up": 0, "down": 0}
        self.running = True

    @staticmethod
    def _bigger_buffers(sock):
        for opt in (socket.SO_RCVBUF, socket.SO_SNDBUF):
            try:
                sock.setsockopt(socket.SOL_SOCKET, opt, 4 << 20)
            except OSError:
                pass

    def _upstream_for(self, client: tuple) -> socket.socket:
        sock = self.upstream.get(client)
        if sock is None:
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.bind(("127.0.0.1", 0))
            sock.setblocking(False)
            self._bigger_buffers(sock)
            self.upstream[client] = sock
            self.client_of[sock.fileno()] = client
            self.poller.register(sock.fileno(), select.EPOLLIN)
        return sock

    def _rebind(self, client: tuple):
        """The client's mapping forgotten: the old socket closed (what the server still sends to
        its port is lost), a new one bound on a new port."""
        sock = self.upstream.pop(client)
        self.poller.unregister(sock.fileno())
        del self.client_of[sock.fileno()]
        sock.close()
        self._upstream_for(client)
        self.rebound.add(client)
        self.rebinds += 1

    def _schedule(self, way: str, now: float, client: tuple, data: bytes):
        d = self.dirs[way]
        d.received += 1
        self.bytes_seen[way] += len(data)
        if d.blackout_s and d.blackout_after_bytes and self.blackout_until[way] is None \
                and self.bytes_seen[way] >= d.blackout_after_bytes:
            self.blackout_until[way] = now + d.blackout_s
        until = self.blackout_until[way]
        if until is not None and now < until:
            d.blackout_drops += 1
            return
        if d.loss and self.rng.random() < d.loss:
            d.dropped += 1
            return
        copies = 1
        if d.duplicate and self.rng.random() < d.duplicate:
            copies = 2
            d.duplicated += 1
        for _ in range(copies):
            depart = now
            if d.rate_bps:
                start = max(now, self.link_free[way])
                if start - now > d.queue_ms / 1000:
                    d.queue_drops += 1
                    continue
                depart = start + len(data) * 8 / d.rate_bps
                self.link_free[way] = depart
            delay = d.delay_ms
            if d.jitter_ms:
                delay += self.rng.uniform(-d.jitter_ms, d.jitter_ms)
            due = depart + max(0.0, delay) / 1000
            self.seq += 1
            heapq.heappush(self.queue, (due, self.seq, way, client, data))

    def _release_due(self, now: float):
        while self.queue and self.queue[0][0] <= now:
            _, _, way, client, data = heapq.heappop(self.queue)
            if way == "up":
                sock, address = self._upstream_for(client), self.target
            else:
                sock, address = self.listener, client
            try:
                sock.sendto(data, address)
                d = self.dirs[way]
                d.sent += 1
                d.bytes_sent += len(data)
                if way == "up" and client in self.rebound:
                    d.after_rebind += 1
            except (BlockingIOError, OSError):
                self.dirs[way].queue_drops += 1

    def run(self):
        while self.running:
            now = time.monotonic()
            self._release_due(now)
            timeout = -1 if not self.queue else max(0.0, self.queue[0][0] - time.monotonic())
            try:
                events = self.poller.poll(timeout if timeout >= 0 else 0.2)
            except InterruptedError:
                continue
            for fd, _ in events:
                for _ in range(64):   # drain a burst before looking at the clock again
                    try:
                        if fd == self.listener.fileno():
                            data, client = self.listener.recvfrom(65536)
                            if self.rebind_every and self.bytes_seen["up"] >= self.next_rebind:
                                self.rebind_due = set(self.upstream)
                                self.next_rebind += self.rebind_every
                            if client in self.rebind_due:
                                self.rebind_due.discard(client)
                                self._rebind(client)
                            self._upstream_for(client)
                            self._schedule("up", time.monotonic(), client, data)
                        else:
                            client = self.client_of[fd]
                            data, _ = self.upstream[client].recvfrom(65536)
                            if client in self.rebound:
                                self.dirs["down"].after_rebind += 1
                            self._schedule("down", time.monotonic(), client, data)
                    except (BlockingIOError, KeyError):
                        break

    def counts(self) -> dict:
        return {**{way: d.counts() for way, d in self.dirs.items()}, "rebinds": self.rebinds}


def _address(text: str) -> tuple:
    host, _, port = text.rpartition(":")
    return host, int(port)


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--listen", type=_address, default=("127.0.0.1", 0))
    p.add_argument("--target", type=_address, required=True)
    p.add_argument("--seed", type=int, default=1)
    for name, kind in (("loss", float), ("delay-ms", float), ("jitter-ms", float),
                       ("duplicate", float), ("rate-mbit", float), ("queue-ms", float)):
        p.add_argument(f"--{name}", type=kind, default=None, help="both directions")
    p.add_argument("--blackout", choices=("up", "down"), help="the direction to black out")
    p.add_argument("--blackout-after-bytes", type=int, default=1 << 20)
    p.add_argument("--blackout-s", type=float, default=5.0)
    p.add_argument("--rebind-every-bytes", type=int, default=0,
                   help="give every client a new upstream port each time this many more bytes "
                        "went towards the server (0: never)")
    args = p.parse_args(argv)

    def direction(way: str) -> Direction:
        d = Direction()
        if args.loss is not None:
            d.loss = args.loss
        if args.delay_ms is not None:
            d.delay_ms = args.delay_ms
        if args.jitter_ms is not None:
            d.jitter_ms = args.jitter_ms
        if args.duplicate is not None:
            d.duplicate = args.duplicate
        if args.rate_mbit is not None:
            d.rate_bps = args.rate_mbit * 1e6
        if args.queue_ms is not None:
            d.queue_ms = args.queue_ms
        if args.blackout == way:
            d.blackout_after_bytes = args.blackout_after_bytes
            d.blackout_s = args.blackout_s
        return d

    relay = ImpairmentRelay(args.listen, args.target, args.seed, direction("up"),
                            direction("down"), args.rebind_every_bytes)

    def stop(*_):
        relay.running = False
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print(f"listening {relay.port}", flush=True)
    relay.run()
    print(json.dumps(relay.counts()), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
