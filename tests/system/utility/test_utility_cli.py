"""The utility's command line: usage text, help, parser errors and exit statuses."""
import pytest

USAGE = (
    "Usage: mossyconduit-edge-utility <command> [options]\n"
    "\n"
    "Commands:\n"
    "  init      Register this edge with the Authorization Manager\n"
    "              --auth-manager-endpoint <URL>   (required)\n"
    "              --edge-address <host|ip>        (required)\n"
    "              --edge-port <port>              (required)\n"
    "              --edge-name <name>              (optional, defaults to hostname)\n"
    "            (Protection code will be prompted interactively)\n"
    "  status    Show edge and daemon status (incl. active sessions / connected ends)\n"
    "  start     Start the daemon\n"
    "  stop      Stop the daemon\n"
    "  check-config  Check the configuration file: each problem with its line and column,\n"
    "              then the effective value of every setting (--config <path>)\n"
    "\n"
    "Use '<command> --help' for more information on a specific command.\n"
)

INIT = ["init", "--auth-manager-endpoint", "https://am.test", "--edge-address", "edge.test"]


@pytest.mark.parametrize("args", [[], ["--config", "/tmp/x.yaml"], ["--config=/tmp/x.yaml"]])
def test_no_command_prints_the_usage_text_and_exits_1(utility, args):
    r = utility.run(*args)
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.decode() == USAGE
    assert utility.systemctl.calls() == []


@pytest.mark.parametrize("args", [["--help"], ["-h"], ["help"], ["--config", "x", "help"]])
def test_program_help_goes_to_stdout_with_status_0(utility, args):
    r = utility.run(*args)
    assert r.returncode == 0, r.stderr
    assert r.stderr == b""
    out = r.stdout.decode()
    for text in ("MossyConduit Edge Utility \u2014 Registration, status, and daemon management",
                 "--config CONFIG", "/opt/mossyconduit-edge/mossyconduit-edge.yaml",
                 "Path to mossyconduit-edge.yaml config file",
                 "Register this edge with the Authorization Manager",
                 "Show edge status (registration, daemon, stats)", "Start the daemon",
                 "Stop the daemon"):
        assert text in out
    # The commands are listed in their order.
    positions = [out.index(f"  {c} ") for c in ("init", "status", "start", "stop")]
    assert positions == sorted(positions)


@pytest.mark.parametrize("args", [["init", "--help"], ["help", "init"], ["init", "-h"]])
def test_init_help_shows_the_host_name_as_default(utility, args):
    utility.hostname("gw-7\n")
    r = utility.run(*args)
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode()
    assert "--edge-name EDGE_NAME=gw-7" in out
    for text in ("Name of this edge (defaults to hostname)", "AUTH_MANAGER_ENDPOINT",
                 "Authorization Manager endpoint URL", "EDGE_ADDRESS", "Edge address or hostname",
                 "EDGE_PORT", "Edge port"):
        assert text in out
    assert utility.edge_record() is None


@pytest.mark.parametrize("args", [
    ["bogus"],
    ["--bogus", "status"],
    ["status", "--config", "/tmp/x.yaml"],  # --config belongs to the program
    ["status", "extra"],
    ["start", "stop"],
    ["--config"],
    INIT,                                    # no --edge-port
    INIT + ["--edge-port", "70000"],
    INIT + ["--edge-port", "-1"],
    INIT + ["--edge-port", "0x10"],
    INIT + ["--edge-port", "443", "--edge-port", "444"],
    INIT + ["--edge-port"],
    ["init", "--edge-address", "a", "--edge-port", "1"],
])
def test_parser_errors_exit_2_and_run_nothing(utility, args):
    r = utility.run(*args, input=b"code\n")
    assert r.returncode == 2, r.stderr
    assert r.stdout == b""
    err = r.stderr.decode()
    assert err.startswith("error: ")
    assert "Usage: mossyconduit-edge-utility" in err
    assert utility.systemctl.calls() == []
    assert utility.edge_record() is None


def test_environment_does_not_stand_in_for_options(utility):
    r = utility.run(*INIT, extra_env={"EDGE_PORT": "8443", "CONFIG": "/tmp/x.yaml"})
    assert r.returncode == 2
    assert "--edge-port" in r.stderr.decode()


def test_config_before_the_command_behaves_like_the_command_alone(utility):
    utility.systemctl.answer("is-active", out="active\n")
    utility.systemctl.answer("status", out="details\n")
    utility.socket.serve('{"active_sessions":1,"connected_ends":2}')
    plain = utility.run("status")
    with_config = utility.run("--config", "/nonexistent/x.yaml", "status")
    assert plain.returncode == with_config.returncode == 0
    assert plain.stdout == with_config.stdout
    assert plain.stderr == with_config.stderr
    calls = utility.systemctl.calls()
    assert calls[:2] == calls[2:]
