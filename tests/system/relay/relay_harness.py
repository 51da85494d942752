"""The relay over real QUIC for system tests: a PKI made per run, the relay test server with a set
of channel authorizations, and ends driven through aioquic."""
import asyncio
import json
import pathlib

from webtransport.wt_aioquic_client import client_configuration, wt_connect
from webtransport.wt_pki import CA, write_pair
from webtransport.wt_server_process import ServerProcess

AUTHORIZATIONS = [
    {"channel_uuid": "11111111-1111-4111-8111-111111111111", "initiator_end_uuid": "end-a",
     "responder_end_uuid": "end-b", "protocol": 6, "destination_port": 8080},
    {"channel_uuid": "22222222-2222-4222-8222-222222222222", "initiator_end_uuid": "end-a",
     "responder_end_uuid": "end-b", "protocol": 17, "destination_port": None},
]
CHANNEL = AUTHORIZATIONS[0]["channel_uuid"]
CHANNEL2 = AUTHORIZATIONS[1]["channel_uuid"]


class Pki:
    def __init__(self, directory: pathlib.Path):
        self.dir = directory
        self.ca = CA("End CA")
        self.ca_file = directory / "ca.crt"
        self.ca_file.write_bytes(self.ca.cert_pem())
        self.server_cert, self.server_key = write_pair(
            directory, "server",
            self.ca.issue("edge", dns=["localhost"], ips=["127.0.0.1", "::1"], server=True))
        self.ends = {}
        for uuid in ("end-a", "end-b", "end-c"):
            self.ends[uuid] = write_pair(directory, uuid, self.ca.issue(uuid, dns=[uuid]))


class RelayServer(ServerProcess):
    default_timeout = 15.0

    def __init__(self, binary: pathlib.Path, pki: Pki, directory: pathlib.Path, extra=()):
        auth_file = directory / "authorizations.json"
        auth_file.write_text(json.dumps(AUTHORIZATIONS))
        self.pki = pki
        super().__init__(
            [binary, "--cert", pki.server_cert, "--key", pki.server_key, "--ca", pki.ca_file,
             "--authorizations", auth_file, "--port", "0", *extra],
            "relay test server")


class End:
    """One aioquic end: its WebTransport session to the edge (or relay test server) and the control
    stream the server opened."""

    def __init__(self, client, uuid):
        self.client = client
        self.uuid = uuid
        self.control = None
        self._consumed = 0

    async def start(self):
        await self.client.open_session(b"localhost", b"/")
        # The relay opens the control stream first (the first server-initiated bidirectional
        # stream, id 1) and says nothing on it until there is a message, so it is looked for in
        # the QUIC layer rather than waited for as data.
        self.control = await self.peer_stream(1)

    async def peer_stream(self, stream_id: int, timeout: float = 10) -> int:
        """Waits until the relay has opened the stream, and starts tracking its data."""
        deadline = asyncio.get_running_loop().time() + timeout
        while stream_id not in self.client._quic._streams:
            if asyncio.get_running_loop().time() > deadline:
                raise TimeoutError(f"stream {stream_id} never opened by the edge")
            await asyncio.sleep(0.01)
        self.client.stream(stream_id)
        return stream_id

    def send_control(self, text: str):
        self.client.send(self.control, text.encode())

    async def next_message(self, timeout: float = 10) -> str:
        def complete(st):
            return b"\r\n\r\n" in st.data[self._consumed:]
        data = await self.client.read_until(self.control, complete, timeout)
        end = data.index(b"\r\n\r\n", self._consumed) + 4
        message = data[self._consumed:end].decode()
        self._consumed = end
        return message

    async def no_message(self, wait: float = 0.5) -> bool:
        await asyncio.sleep(wait)
        return b"\r\n\r\n" not in self.client.stream(self.control).data[self._consumed:]


class EndFactory:
    def __init__(self, server: RelayServer):
        self.server = server
        self._contexts = []

    async def connect(self, uuid: str) -> End:
        cert, key = self.server.pki.ends[uuid]
        config = client_configuration(self.server.pki.ca_file, cert, key)
        ctx = wt_connect("127.0.0.1", self.server.port, config)
        client = await ctx.__aenter__()
        self._contexts.append(ctx)
        end = End(client, uuid)
        await end.start()
        return end

    async def close_all(self):
        for ctx in reversed(self._contexts):
            try:
                await ctx.__aexit__(None, None, None)
            except Exception:
                pass
        self._contexts.clear()
