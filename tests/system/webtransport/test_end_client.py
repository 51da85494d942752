"""The reference end client mossyconduit-end through the relay test server: a channel opened by
one end and accepted by the other, carrying a counted transfer or stdin/stdout both ways."""
import os
import subprocess

import pytest

from relay.relay_harness import CHANNEL, Pki, RelayServer

pytestmark = pytest.mark.timeout(120)


@pytest.fixture(scope="module")
def end_pki(tmp_path_factory):
    return Pki(tmp_path_factory.mktemp("end-pki"))


@pytest.fixture
def relay(build_dir, end_pki, tmp_path):
    binary = build_dir / "edge" / "tests" / "relay" / "relay_test_server"
    if not binary.exists():
        pytest.fail(f"{binary} not built")
    server = RelayServer(binary, end_pki, tmp_path)
    yield server
    server.stop()


@pytest.fixture
def end_binary(build_dir):
    binary = build_dir / "tools" / "mossyconduit-end"
    if not binary.exists():
        pytest.fail(f"{binary} not built")
    return binary


def end_cmd(binary, pki, relay, uuid, *args):
    cert, key = pki.ends[uuid]
    return [str(binary), "--edge", f"127.0.0.1:{relay.port}", "--cert", str(cert), "--key",
            str(key), "--ca", str(pki.ca_file), "--server-name", "localhost", "--timeout", "60",
            *args]


def test_counted_transfer(end_binary, end_pki, relay):
    size = 20_000_000
    responder = subprocess.Popen(end_cmd(end_binary, end_pki, relay, "end-b", "--accept", "--sink"),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
    relay.wait_for(r"Control Channel established")
    initiator = subprocess.run(
        end_cmd(end_binary, end_pki, relay, "end-a", "--open", CHANNEL, "--send-bytes", str(size)),
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=90)
    r_out, r_err = responder.communicate(timeout=30)
    assert initiator.returncode == 0, initiator.stderr
    assert responder.returncode == 0, r_err
    assert f"sent {size} bytes" in initiator.stderr
    assert f"received {size} bytes" in r_err
    assert "channel closed" in initiator.stderr and "channel closed" in r_err
    relay.wait_for(rf"SESSION-LOG End {CHANNEL} {size} 0$")


def test_pipe_both_ways(end_binary, end_pki, relay, tmp_path):
    a_in = tmp_path / "a.in"
    b_in = tmp_path / "b.in"
    a_in.write_bytes(os.urandom(3_000_000))
    b_in.write_bytes(os.urandom(1_000_000) + b"end of b")
    b_out_file = tmp_path / "b.out"
    # The responder's output goes to a file: a pipe nobody drains yet would stall it.
    with open(b_in, "rb") as b_stdin, open(b_out_file, "wb") as b_stdout:
        responder = subprocess.Popen(end_cmd(end_binary, end_pki, relay, "end-b", "--accept"),
                                     stdin=b_stdin, stdout=b_stdout, stderr=subprocess.PIPE)
        relay.wait_for(r"Control Channel established")
        with open(a_in, "rb") as a_stdin:
            initiator = subprocess.run(
                end_cmd(end_binary, end_pki, relay, "end-a", "--open", CHANNEL, "--pipe"),
                stdin=a_stdin, capture_output=True, timeout=90)
        _, b_err = responder.communicate(timeout=30)
    assert initiator.returncode == 0, initiator.stderr.decode()
    assert responder.returncode == 0, b_err.decode()
    assert initiator.stdout == b_in.read_bytes()
    assert b_out_file.read_bytes() == a_in.read_bytes()


def test_unknown_ca_cannot_connect(end_binary, end_pki, relay, tmp_path):
    from webtransport.wt_pki import CA, write_pair

    stranger = CA("Stranger")
    cert, key = write_pair(tmp_path, "stranger", stranger.issue("end-a", dns=["end-a"]))
    result = subprocess.run(
        [str(end_binary), "--edge", f"127.0.0.1:{relay.port}", "--cert", str(cert), "--key",
         str(key), "--ca", str(end_pki.ca_file), "--open", CHANNEL, "--sink", "--timeout", "20"],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    assert result.returncode == 1
    assert "cannot connect" in result.stderr
