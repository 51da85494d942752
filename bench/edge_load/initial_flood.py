"""QUIC Initial packets at a steady rate, each opening a new connection (a fresh destination
connection ID), from peers that never answer: the unauthenticated load of the flood scenario.

    python3 initial_flood.py --port P --rate R --seconds S (--spoofed | --real)

--spoofed sends every Initial from a different source address and port in 127.0.0.0/8 (a raw
socket writes the IP header; root only): the edge's answers go nowhere, as to a forged address.
--real sends them all from one UDP socket on 127.0.0.1, as one host flooding from its own address.

The Initials carry one real ClientHello (made once by aioquic: key shares, ALPN h3, transport
parameters), protected anew for each destination ID as QUIC v1 prescribes, so the edge does the
whole work of a first flight for each one it admits. They are all built before the first is
sent; then "READY" is printed, a line on stdin starts the sending, and "SENT <json>" reports it.
"""
import argparse
import hashlib
import hmac
import json
import os
import socket
import struct
import sys
import time

from aioquic import tls
from aioquic.h3.connection import H3_ALPN
from aioquic.quic.configuration import QuicConfiguration
from aioquic.quic.connection import QuicConnection
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

INITIAL_SALT_V1 = bytes.fromhex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a")
PN_LEN = 4


def hkdf_expand_label(secret: bytes, label: bytes, length: int) -> bytes:
    full = b"tls13 " + label
    info = struct.pack("!HB", length, len(full)) + full + b"\x00"
    return hmac.new(secret, info + b"\x01", hashlib.sha256).digest()[:length]


def client_initial_keys(dcid: bytes):
    initial = hmac.new(INITIAL_SALT_V1, dcid, hashlib.sha256).digest()
    secret = hkdf_expand_label(initial, b"client in", 32)
    return (hkdf_expand_label(secret, b"quic key", 16), hkdf_expand_label(secret, b"quic iv", 12),
            hkdf_expand_label(secret, b"quic hp", 16))


def varint(n: int) -> bytes:
    if n < 0x40:
        return bytes([n])
    if n < 0x4000:
        return struct.pack("!H", 0x4000 | n)
    return struct.pack("!I", 0x80000000 | n)


def client_hello() -> tuple[bytes, bytes]:
    """(the ClientHello handshake message, the source connection ID it names)."""
    config = QuicConfiguration(is_client=True, alpn_protocols=H3_ALPN, server_name="localhost")
    quic = QuicConnection(configuration=config)
    quic.connect(("127.0.0.1", 4433), now=time.time())
    return bytes(quic._crypto_streams[tls.Epoch.INITIAL].sender._buffer), quic.host_cid


def initial_packet(hello: bytes, scid: bytes) -> bytes:
    dcid = os.urandom(8)
    key, iv, hp = client_initial_keys(dcid)
    frames = b"\x06" + varint(0) + varint(len(hello)) + hello
    header_fixed = (bytes([0xC0 | (PN_LEN - 1)]) + struct.pack("!I", 1) + bytes([len(dcid)]) + dcid
                    + bytes([len(scid)]) + scid + varint(0))
    # Padding (zero bytes) so that the datagram is 1200 bytes, as a client's first Initial must be.
    overhead = len(header_fixed) + 2 + PN_LEN + 16
    frames += b"\x00" * max(0, 1200 - overhead - len(frames))
    pn = 0
    length = struct.pack("!H", 0x4000 | (PN_LEN + len(frames) + 16))
    header = header_fixed + length + pn.to_bytes(PN_LEN, "big")
    nonce = iv[:-PN_LEN] + bytes(a ^ b for a, b in zip(iv[-PN_LEN:], pn.to_bytes(PN_LEN, "big")))
    sealed = AESGCM(key).encrypt(nonce, frames, header)
    pn_offset = len(header) - PN_LEN
    sample = sealed[4 - PN_LEN:4 - PN_LEN + 16]
    mask = Cipher(algorithms.AES(hp), modes.ECB()).encryptor().update(sample)
    out = bytearray(header + sealed)
    out[0] ^= mask[0] & 0x0F
    for i in range(PN_LEN):
        out[pn_offset + i] ^= mask[1 + i]
    return bytes(out)


def ip_udp(src: bytes, sport: int, dport: int, payload: bytes) -> bytes:
    udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    # Total length and checksum are filled in by the kernel for raw IPPROTO_RAW sockets.
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 0, 0, 0, 64, socket.IPPROTO_UDP, 0, src,
                     socket.inet_aton("127.0.0.1"))
    return ip + udp


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--rate", type=int, required=True)
    p.add_argument("--seconds", type=float, required=True)
    kind = p.add_mutually_exclusive_group(required=True)
    kind.add_argument("--spoofed", action="store_true")
    kind.add_argument("--real", action="store_true")
    args = p.parse_args()

    hello, scid = client_hello()
    count = int(args.rate * args.seconds)
    packets = [initial_packet(hello, scid) for _ in range(count)]
    if args.spoofed:
        sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
        datagrams = []
        for pkt in packets:
            src = bytes([127, 1 + os.urandom(1)[0] % 254]) + os.urandom(2)
            sport = 1024 + int.from_bytes(os.urandom(2), "big") % 60000
            datagrams.append(ip_udp(src, sport, args.port, pkt))
        target = ("127.0.0.1", 0)
    else:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", 0))
        datagrams = packets
        target = ("127.0.0.1", args.port)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
    print("READY", flush=True)
    sys.stdin.readline()

    sent = failed = 0
    tick = 0.005  # sends in small batches, 200 a second
    start = time.monotonic()
    while sent + failed < count:
        due = min(count, int((time.monotonic() - start) * args.rate) + 1)
        while sent + failed < due:
            try:
                sock.sendto(datagrams[sent + failed], target)
                sent += 1
            except OSError:
                failed += 1
        time.sleep(tick)
    elapsed = time.monotonic() - start
    print("SENT " + json.dumps({"sent": sent, "failed": failed, "seconds": elapsed}), flush=True)


if __name__ == "__main__":
    main()
