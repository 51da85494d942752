"""An end is the end its verified leaf certificate names, against aioquic ends that send more than
their own path: certificates appended after the leaf (another end's real one, one the end made
itself, one from another CA the server trusts) name nobody."""
import asyncio

import pytest

from wt_aioquic_client import client_configuration, wt_connect
from wt_pki import CA

pytestmark = pytest.mark.timeout(120)


async def hello_of(port, ca_file, cert, key) -> bytes:
    """The HELLO line naming the end as the server identified it."""
    async with wt_connect("127.0.0.1", port, client_configuration(ca_file, cert, key)) as client:
        await client.open_session(f"localhost:{port}".encode())
        ctrl = await client.wait_server_stream(0)
        return await client.read_until(ctrl, lambda st: b"\n" in st.data)


def test_certificates_after_the_leaf_name_nobody(wt_server_factory, pki, tmp_path):
    other_ca = CA("Other trusted CA")
    cas = tmp_path / "two-cas.crt"
    cas.write_bytes(pki.ca.cert_pem() + other_ca.cert_pem())
    server = wt_server_factory("--ca", cas)

    x_cert, x_key = pki.ca.issue("x", dns=["x-1"])
    (tmp_path / "x.key").write_bytes(x_key)
    made_by_x = CA("made by x")
    appended = {
        "the victim's real certificate": pki.ca.issue("victim", dns=["victim-1"])[0],
        "a self-made certificate naming the victim":
            made_by_x.issue("victim", dns=["victim-1"])[0] + made_by_x.cert_pem(),
        "a certificate of another trusted CA naming the victim":
            other_ca.issue("victim", dns=["victim-1"])[0],
    }
    chains = {}
    for i, (name, extra) in enumerate(appended.items()):
        chains[name] = tmp_path / f"x-chain-{i}.crt"
        chains[name].write_bytes(x_cert + extra)
    two_names = pki.client(dns=["u-1", "u-2"])

    async def scenario():
        hellos = {name: await hello_of(server.port, cas, chain, tmp_path / "x.key")
                  for name, chain in chains.items()}
        return hellos, await hello_of(server.port, cas, *two_names)

    hellos, two = asyncio.run(scenario())
    assert hellos == {name: b"HELLO x-1\n" for name in chains}
    assert two == b"HELLO u-2\n"
    # The appended certificates are not even read: only the leaf's names are logged.
    assert server.matching(r"Client SAN DNS: x-1$") and not server.matching(r"victim-1")
    assert len(server.matching(r"Client Certificate Checking$")) == len(chains) + 1
