"""`status`: the service state from systemctl and the counts from the edge's status socket."""
import pytest

HINTS = (
    "  hint: /run/mossyconduit-edge/mossyconduit-edge.sock does not exist.\n"
    "        It's created by the service at start. Check that the\n"
    "        systemd unit has 'RuntimeDirectory=mossyconduit-edge' and\n"
    "        check the edge log for bind errors:\n"
    "          grep -i 'status socket' /opt/mossyconduit-edge/logs/edge.log\n"
)

STATUS_TEXT = ("\u25cf mossyconduit-edge.service - MossyConduit Edge\n"
               "     Active: active (running)\n")


@pytest.mark.parametrize("is_active, state", [
    ("active\n", "running"),
    ("inactive\n", "stopped"),
    ("failed\n", "stopped"),
    ("  failed  \n", "stopped"),
    ("activating\n", "unknown"),
    ("deactivating\n", "unknown"),
    ("", "unknown"),
])
def test_state_details_and_counts(utility, is_active, state):
    # systemctl's own exit status (3 for inactive) is not what decides the state.
    utility.systemctl.answer("is-active", out=is_active, err="noise on stderr\n", rc=3)
    utility.systemctl.answer("status", out=STATUS_TEXT, rc=3)
    utility.socket.serve('{"active_sessions":3,"connected_ends":2}')
    r = utility.run("status")
    assert r.returncode == 0
    assert r.stdout.decode() == (f"Daemon status: {state}\n{STATUS_TEXT}\n"
                                 "Active sessions: 3\nConnected ends: 2\n")
    assert r.stderr == b""
    assert utility.systemctl.calls() == [["is-active", "mossyconduit-edge"],
                                         ["status", "mossyconduit-edge", "--no-pager"]]
    # The utility only reads: the edge never receives anything.
    assert utility.socket.wait_received(1) == [b""]


def test_empty_details_print_no_line_and_bad_bytes_are_replaced(utility):
    utility.systemctl.answer("is-active", out="active\n")
    utility.socket.serve('{"active_sessions":0,"connected_ends":0}')
    r = utility.run("status")
    assert r.stdout.decode() == "Daemon status: running\nActive sessions: 0\nConnected ends: 0\n"

    utility.systemctl.answer("status", out=b"Memory: 1.2M\xff\xfe\n")
    r = utility.run("status")
    assert r.stdout.decode().startswith(
        "Daemon status: running\nMemory: 1.2M\ufffd\ufffd\n\nActive sessions: 0\n")


def test_details_fall_back_to_is_active_output_when_status_cannot_run(utility):
    # The stand-in removes itself after answering is-active, so `systemctl status` cannot start.
    utility.systemctl.answer("is-active", out="  activating \n", vanish=True)
    utility.socket.serve('{"active_sessions":1,"connected_ends":1}')
    r = utility.run("status")
    assert r.returncode == 0
    assert r.stdout.decode().startswith("Daemon status: unknown\nactivating\nActive sessions: 1\n")


def test_systemctl_missing(utility):
    utility.systemctl.remove()
    utility.socket.serve('{"active_sessions":5,"connected_ends":4}')
    r = utility.run("status")
    assert r.returncode == 0
    assert r.stdout.decode() == (
        "Daemon status: unknown\n"
        "Failed to run systemctl: No such file or directory (os error 2)\n"
        "Active sessions: 5\nConnected ends: 4\n")


@pytest.mark.parametrize("document, sessions, ends", [
    ('{"active_sessions":3}', 3, 0),
    ('{"connected_ends":7,"extra":{"x":1}}', 0, 7),
    ('[3,2]', 0, 0),
    ('null', 0, 0),
    ('{"active_sessions":-1,"connected_ends":2.5}', 0, 0),
    ('{"active_sessions":"3","connected_ends":true}', 0, 0),
    ('{"active_sessions":18446744073709551615,"connected_ends":1}', 18446744073709551615, 1),
    (' {"active_sessions":2,\n "connected_ends":1}\n', 2, 1),
])
def test_counts_fall_back_to_zero(utility, document, sessions, ends):
    utility.systemctl.answer("is-active", out="active\n")
    utility.socket.serve(document)
    r = utility.run("status")
    assert r.returncode == 0
    assert r.stdout.decode().endswith(f"Active sessions: {sessions}\nConnected ends: {ends}\n")
    assert r.stderr == b""


@pytest.mark.parametrize("document", ["not json", "", '{"active_sessions":3'])
def test_document_not_json_is_unavailable_without_hints(utility, document):
    utility.systemctl.answer("is-active", out="active\n")
    utility.socket.serve(document)
    r = utility.run("status")
    assert r.returncode == 0
    assert r.stdout.decode() == "Daemon status: running\n"
    err = r.stderr.decode()
    assert err.startswith("Active sessions: <unavailable> ([json.exception.parse_error")
    assert err.endswith(")\n") and err.count("\n") == 1


def test_run_directory_missing_prints_the_hints(utility):
    utility.systemctl.answer("is-active", out="inactive\n")
    utility.socket.dir.rmdir()
    r = utility.run("status")
    assert r.returncode == 0
    assert r.stdout.decode() == "Daemon status: stopped\n"
    assert r.stderr.decode() == (
        "Active sessions: <unavailable> (No such file or directory (os error 2))\n" + HINTS)


def test_socket_file_without_listener_gives_no_hints(utility):
    utility.systemctl.answer("is-active", out="failed\n")
    utility.socket.leave_stale_file()
    r = utility.run("status")
    assert r.returncode == 0
    assert r.stdout.decode() == "Daemon status: stopped\n"
    assert r.stderr.decode() == (
        "Active sessions: <unavailable> (Connection refused (os error 111))\n")


def test_edge_that_never_finishes_is_not_waited_for_forever(utility):
    utility.systemctl.answer("is-active", out="active\n")
    utility.socket.serve('{"active_sessions":1', hold_open=True)
    r = utility.run("status")
    assert r.returncode == 0
    assert r.stderr.decode() == (
        "Active sessions: <unavailable> "
        "(the edge did not finish its status document within 5000 ms)\n")


def test_oversized_document_is_refused(utility):
    utility.systemctl.answer("is-active", out="active\n")
    utility.socket.serve(b" " * (64 * 1024 + 1))
    r = utility.run("status")
    assert r.returncode == 0
    assert r.stderr.decode() == (
        "Active sessions: <unavailable> (status document longer than 65536 bytes)\n")
