"""`init`: the protection code prompt, the registration run of the edge program next to the
utility, and how its end becomes the utility's exit status."""
import os
import pathlib
import select
import shutil
import signal
import subprocess
import termios
import time

import pytest

PROMPT = "Protection code (leave empty if none): "
INIT = ["init", "--auth-manager-endpoint", "https://am.test:9443", "--edge-address", "198.51.100.7",
        "--edge-port", "8443"]


def expected_argv(name="testhost", endpoint="https://am.test:9443", address="198.51.100.7",
                  port="8443"):
    return ["init", "--edge-name", name, "--auth-manager-endpoint", endpoint, "--edge-address",
            address, "--edge-port", port]


def test_registration_run_gets_the_nine_arguments_and_the_code(utility):
    r = utility.run(*INIT, "--edge-name", "gw 1; rm -rf /", input=b"s3cret\n",
                    extra_env={"MC_TEST_MARKER": "inherited"})
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode() == PROMPT + "\n"
    assert r.stderr == b""
    rec = utility.edge_record()
    assert rec["argv"] == expected_argv(name="gw 1; rm -rf /")
    assert rec["code"] == "s3cret"
    assert "s3cret" not in " ".join(rec["argv"])  # never on a command line
    assert rec["marker"] == "inherited"
    assert rec["cwd"] == str(utility.workdir)
    assert rec["stdin_tty"] is False


@pytest.mark.parametrize("answer, code", [
    (b"\n", None),
    (b"   \n", None),
    (b" \t \r\n", None),
    (b"", None),                        # end of input at once
    (b"  two words \n", "two words"),
    (b"no-newline", "no-newline"),
    (b"\xff\xfe\n", None),              # not text: counts as a failed read
])
def test_code_is_trimmed_and_only_set_when_not_empty(utility, answer, code):
    # A variable exported in the operator's shell never stands in for the answer.
    r = utility.run(*INIT, input=answer, extra_env={"EDGE_PROTECTION_CODE": "stale"})
    assert r.returncode == 0, r.stderr
    rec = utility.edge_record()
    assert rec["has_code"] is (code is not None)
    assert rec["code"] == code


def test_overlong_code_is_refused(utility):
    r = utility.run(*INIT, input=b"x" * (64 * 1024 + 1) + b"\n")
    assert r.returncode == 1
    assert r.stderr.decode() == "Error: protection code longer than 65536 bytes\n"
    assert utility.edge_record() is None


@pytest.mark.parametrize("typed, passed", [("8443", "8443"), ("08443", "8443"), ("0", "0"),
                                           ("65535", "65535")])
def test_port_is_passed_in_plain_decimal(utility, typed, passed):
    args = INIT[:-1] + [typed]
    r = utility.run(*args, input=b"\n")
    assert r.returncode == 0, r.stderr
    assert utility.edge_record()["argv"] == expected_argv(port=passed)


def test_options_after_equals_and_in_any_order(utility):
    r = utility.run("init", "--edge-port=443", "--edge-address=[2001:db8::1]", "--edge-name=",
                    "--auth-manager-endpoint=https://am", input=b"\n")
    assert r.returncode == 0, r.stderr
    assert utility.edge_record()["argv"] == expected_argv(
        name="", endpoint="https://am", address="[2001:db8::1]", port="443")


@pytest.mark.parametrize("output, status, name", [
    (b"gw-7\n", 0, "gw-7"),
    (b"  gw-8 \n", 1, "gw-8"),       # hostname's exit status is not looked at
    (b"\n", 0, "edge"),
    (b"gw-\xff\n", 0, "edge"),
    (None, 0, "edge"),               # no hostname program on the search path
])
def test_default_edge_name_comes_from_hostname(utility, output, status, name):
    utility.hostname(output, status)
    r = utility.run(*INIT, input=b"\n")
    assert r.returncode == 0, r.stderr
    assert utility.edge_record()["argv"] == expected_argv(name=name)


def test_input_after_the_code_is_left_for_the_edge(utility):
    r = utility.run(*INIT, input=b"s3cret\nyes\n", extra_env={"STANDIN_ASK": "1"})
    assert r.returncode == 0, r.stderr
    rec = utility.edge_record()
    assert rec["code"] == "s3cret"
    assert rec["answer"] == "yes\n"
    assert r.stdout.decode() == PROMPT + "\nAccept this server? "


@pytest.mark.parametrize("how, status", [("0", 0), ("1", 1), ("3", 1), ("255", 1), ("kill", 1)])
def test_exit_status_follows_the_registration_run(utility, how, status):
    r = utility.run(*INIT, input=b"\n", extra_env={"STANDIN_EXIT": how})
    assert r.returncode == status
    assert r.stderr == b""  # no message of the utility's own
    assert utility.edge_record() is not None


def test_edge_program_missing_or_not_executable(utility):
    utility.edge.chmod(0o644)
    r = utility.run(*INIT, input=b"\n")
    assert r.returncode == 1
    assert r.stderr.decode() == "Failed to run edge binary: Permission denied (os error 13)\n"

    utility.edge.unlink()
    r = utility.run(*INIT, input=b"\n")
    assert r.returncode == 1
    assert r.stdout.decode() == PROMPT + "\n"
    assert r.stderr.decode() == (
        "Failed to run edge binary: No such file or directory (os error 2)\n")


def test_edge_program_is_found_beside_the_real_file_not_the_link(utility, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    link = elsewhere / "mossyconduit-edge-utility"
    link.symlink_to(utility.binary)
    # A decoy beside the link must not be run.
    shutil.copy2(utility.edge, elsewhere / "mossyconduit-edge")
    (elsewhere / "mossyconduit-edge").write_text("#!/bin/sh\nexit 9\n")
    r = utility.run(*INIT, input=b"\n", binary=link)
    assert r.returncode == 0, r.stderr
    assert utility.edge_record()["argv"] == expected_argv()


# --- on a terminal -------------------------------------------------------------------------------

class Terminal:
    """The utility on the slave side of a pseudo-terminal that is its controlling terminal."""

    def __init__(self, utility, args, extra_env=None):
        self.master, self.slave = os.openpty()
        self.original = termios.tcgetattr(self.slave)
        setsid = shutil.which("setsid")
        assert setsid
        self.proc = subprocess.Popen(
            [setsid, "--ctty", str(utility.binary), *args], stdin=self.slave, stdout=self.slave,
            stderr=self.slave, env=utility.environment(extra_env), cwd=utility.workdir)
        self.seen = b""

    def read_until(self, text: str, timeout: float = 20) -> str:
        deadline = time.monotonic() + timeout
        want = text.encode()
        while want not in self.seen:
            left = deadline - time.monotonic()
            assert left > 0, f"no {text!r} in {self.seen!r}"
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                try:
                    self.seen += os.read(self.master, 4096)
                except OSError:
                    break
        return self.seen.decode(errors="replace")

    def lflag(self) -> int:
        return termios.tcgetattr(self.slave)[3]

    def wait_for_echo(self, on: bool, timeout: float = 20) -> None:
        deadline = time.monotonic() + timeout
        while bool(self.lflag() & termios.ECHO) != on:
            assert time.monotonic() < deadline, f"echo never turned {'on' if on else 'off'}"
            time.sleep(0.01)

    def type(self, data: bytes) -> None:
        os.write(self.master, data)

    def finish(self, timeout: float = 30) -> int:
        rc = self.proc.wait(timeout=timeout)
        try:
            while select.select([self.master], [], [], 0.2)[0]:
                chunk = os.read(self.master, 4096)
                if not chunk:
                    break
                self.seen += chunk
        except OSError:
            pass
        return rc

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)
        os.close(self.slave)


@pytest.fixture
def terminal(utility):
    opened = []

    def open_terminal(args, extra_env=None):
        t = Terminal(utility, args, extra_env)
        opened.append(t)
        return t

    yield open_terminal
    for t in opened:
        t.close()


def test_code_is_typed_without_echo_and_the_terminal_is_restored(utility, terminal):
    t = terminal(INIT, {"STANDIN_ASK": "1"})
    assert t.original[3] & termios.ECHO
    t.read_until(PROMPT)
    t.wait_for_echo(False)
    assert t.lflag() & termios.ICANON, "line editing stays on"
    t.type(b"s3cret\n")
    # The edge program talks to the operator on the same terminal, with echo back on.
    t.read_until("Accept this server? ")
    t.type(b"yes\n")
    assert t.finish() == 0
    out = t.seen.decode()
    assert "s3cret" not in out
    assert out.startswith(PROMPT + "\r\n")
    assert "yes" in out  # typed while echo was on again
    rec = utility.edge_record()
    assert rec["code"] == "s3cret"
    assert rec["stdin_tty"] is True and rec["echo"] is True
    assert rec["answer"] == "yes\n"
    assert termios.tcgetattr(t.slave) == t.original


def test_ctrl_c_at_the_prompt_restores_echo(utility, terminal):
    t = terminal(INIT)
    t.read_until(PROMPT)
    t.wait_for_echo(False)
    t.type(b"part")
    t.type(bytes([t.original[6][termios.VINTR][0]]))
    assert t.finish() == -signal.SIGINT
    assert termios.tcgetattr(t.slave) == t.original
    assert utility.edge_record() is None


def test_ctrl_c_during_the_registration_run_is_the_edges_to_handle(utility, terminal):
    t = terminal(INIT, {"STANDIN_ASK": "1"})
    t.read_until(PROMPT)
    t.wait_for_echo(False)
    t.type(b"\n")
    t.read_until("Accept this server? ")
    t.type(bytes([t.original[6][termios.VINTR][0]]))
    # The stand-in dies of the interrupt; the utility survives it and reports a failed run.
    assert t.finish() == 1
    assert termios.tcgetattr(t.slave)[3] & termios.ECHO
