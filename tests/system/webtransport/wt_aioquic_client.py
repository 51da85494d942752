"""aioquic as an independent WebTransport client (draft-02 style, as aioquic speaks it)."""
import asyncio
import ssl
from typing import Optional

from aioquic.asyncio.client import connect
from aioquic.asyncio.protocol import QuicConnectionProtocol
from aioquic.h3.connection import H3_ALPN, FrameType, H3Connection, H3Stream
from aioquic.h3.events import HeadersReceived, WebTransportStreamDataReceived
from aioquic.quic.configuration import QuicConfiguration
from aioquic.quic.events import ConnectionTerminated, StopSendingReceived, StreamReset


class StreamState:
    def __init__(self):
        self.data = bytearray()
        self.ended = False
        self.changed = asyncio.Event()


class WtClient(QuicConnectionProtocol):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.h3 = H3Connection(self._quic, enable_webtransport=True)
        self.session_id: Optional[int] = None
        self.status: Optional[bytes] = None
        self.session_ready = asyncio.get_running_loop().create_future()
        self.streams: dict[int, StreamState] = {}
        self.server_opened: list[int] = []
        self.new_stream = asyncio.Event()
        self.terminated = asyncio.get_running_loop().create_future()
        self.resets: dict[int, int] = {}  # stream id -> error code the server reset it with
        self.stop_sending: dict[int, int] = {}  # stream id -> error code of the server's STOP_SENDING

    def stream(self, stream_id: int) -> StreamState:
        st = self.streams.get(stream_id)
        if st is None:
            st = self.streams[stream_id] = StreamState()
            if stream_id % 4 == 1:
                self.server_opened.append(stream_id)
                self.new_stream.set()
        return st

    def quic_event_received(self, event):
        if isinstance(event, StreamReset):
            self.resets[event.stream_id] = event.error_code
            if event.stream_id in self.streams:
                self.streams[event.stream_id].changed.set()
        if isinstance(event, StopSendingReceived):
            self.stop_sending[event.stream_id] = event.error_code
            if event.stream_id in self.streams:
                self.streams[event.stream_id].changed.set()
            if event.stream_id == self.session_id and not self.session_ready.done():
                self.session_ready.set_exception(
                    ConnectionError(f"session stream reset: {event.error_code:#x}"))
        if isinstance(event, ConnectionTerminated):
            if not self.terminated.done():
                self.terminated.set_result(event)
            if not self.session_ready.done():
                self.session_ready.set_exception(
                    ConnectionError(f"terminated: {event.error_code:#x} {event.reason_phrase}"))
            for st in self.streams.values():
                st.changed.set()
            self.new_stream.set()
        for ev in self.h3.handle_event(event):
            if isinstance(ev, HeadersReceived) and ev.stream_id == self.session_id:
                headers = dict(ev.headers)
                self.status = headers.get(b":status")
                if not self.session_ready.done():
                    self.session_ready.set_result(headers)
            elif isinstance(ev, WebTransportStreamDataReceived):
                st = self.stream(ev.stream_id)
                st.data += ev.data
                if ev.stream_ended:
                    st.ended = True
                st.changed.set()

    async def open_session(self, authority: bytes, path: bytes = b"/", timeout: float = 10):
        sid = self._quic.get_next_available_stream_id()
        self.session_id = sid
        self.h3.send_headers(sid, [
            (b":method", b"CONNECT"), (b":protocol", b"webtransport"), (b":scheme", b"https"),
            (b":authority", authority), (b":path", path),
            (b"sec-webtransport-http3-draft02", b"1")])
        self.transmit()
        return await asyncio.wait_for(self.session_ready, timeout)

    def open_stream(self) -> int:
        sid = self.h3.create_webtransport_stream(self.session_id, is_unidirectional=False)
        # aioquic reads what comes back on a stream it opened as HTTP/3 frames; mark it as the
        # WebTransport stream it is so the server's raw bytes reach us as stream data.
        st = H3Stream(sid)
        st.frame_type = FrameType.WEBTRANSPORT_STREAM
        st.session_id = self.session_id
        self.h3._stream[sid] = st
        self.stream(sid)
        return sid

    def send(self, stream_id: int, data: bytes, end: bool = False):
        self._quic.send_stream_data(stream_id, data, end)
        self.transmit()

    async def wait_server_stream(self, index: int, timeout: float = 10) -> int:
        async def waiter():
            while len(self.server_opened) <= index:
                if self.terminated.done():
                    raise ConnectionError("connection terminated")
                self.new_stream.clear()
                await self.new_stream.wait()
            return self.server_opened[index]
        return await asyncio.wait_for(waiter(), timeout)

    async def read_until(self, stream_id: int, predicate, timeout: float = 30) -> bytes:
        st = self.stream(stream_id)

        async def waiter():
            while not predicate(st):
                if self.terminated.done():
                    raise ConnectionError("connection terminated")
                st.changed.clear()
                await st.changed.wait()
            return bytes(st.data)
        return await asyncio.wait_for(waiter(), timeout)


def client_configuration(ca_file, cert_file=None, key_file=None) -> QuicConfiguration:
    config = QuicConfiguration(is_client=True, alpn_protocols=H3_ALPN,
                               max_datagram_frame_size=65536, server_name="localhost")
    config.verify_mode = ssl.CERT_REQUIRED
    config.load_verify_locations(str(ca_file))
    if cert_file:
        config.load_cert_chain(str(cert_file), str(key_file))
    return config


def wt_connect(host: str, port: int, configuration: QuicConfiguration):
    return connect(host, port, configuration=configuration, create_protocol=WtClient,
                   wait_connected=True)
