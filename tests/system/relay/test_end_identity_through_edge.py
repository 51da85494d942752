"""The real edge identifies an end by its verified leaf certificate only: an end that appends
another end's real certificate (certificates are public) after its own is still itself. It cannot
open that end's channels, and its departure leaves that end's channels alone."""
import asyncio

import pytest

from relay.relay_harness import End
from services.services_harness import (CHANNEL, END_A, END_B, Ends, establish, open_request,
                                       wait_until)
from webtransport.wt_aioquic_client import client_configuration, wt_connect

pytestmark = pytest.mark.timeout(240)

END_C = "2a0f6e4c-3d5b-4c7a-8e9f-1b2c3d4e5f60"


def test_an_end_presenting_another_ends_certificate_after_its_own_is_itself(real_edge):
    c_cert, c_key = real_edge.end_files(END_C)
    a_cert, _ = real_edge.end_files(END_A)
    chain = real_edge.ends_dir / "c-then-a.crt"
    chain.write_text(c_cert.read_text() + a_cert.read_text())

    async def scenario():
        ends = Ends(real_edge)
        try:
            a = await ends.connect(END_A)
            b = await ends.connect(END_B)
            await establish(a, b)
            assert real_edge.status()["active_sessions"] == 1

            ctx = wt_connect("127.0.0.1", real_edge.port,
                             client_configuration(real_edge.ends_dir / "ca.pem", chain, c_key))
            x = End(await ctx.__aenter__(), END_C)
            try:
                await x.start()
                real_edge.wait_for(rf"\(end UUID: {END_C}\)$")
                # A's channel is not X's to open: refused, and nothing reaches B.
                x.send_control(open_request(CHANNEL, "from-x"))
                real_edge.wait_for(rf"Channel UUID not found: {CHANNEL}")
                assert await b.no_message()
            finally:
                await ctx.__aexit__(None, None, None)
            real_edge.wait_for(r"Connection closed: \d+, removing it from registrations", count=1)
            # X's departure is not A's: A's channel and registration stay.
            await asyncio.sleep(0.5)
            return real_edge.status()
        finally:
            await ends.close_all()

    assert asyncio.run(scenario()) == {"active_sessions": 1, "connected_ends": 2}
    # Only A's own connection named A.
    assert len(real_edge.matching(rf"Client SAN DNS: {END_A}$")) == 1
    assert wait_until(lambda: real_edge.status() == {"active_sessions": 0, "connected_ends": 0}, 15)
