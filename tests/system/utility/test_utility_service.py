"""`start` and `stop` through systemctl."""
import pytest

VERBS = [("start", "Service started successfully"), ("stop", "Service stopped successfully")]


@pytest.mark.parametrize("verb, text", VERBS)
def test_success(utility, verb, text):
    # What systemctl prints on success is not shown.
    utility.systemctl.answer(verb, out="chatter\n", err="warning\n", rc=0)
    r = utility.run(verb)
    assert r.returncode == 0
    assert r.stdout.decode() == text + "\n"
    assert r.stderr == b""
    assert utility.systemctl.calls() == [[verb, "mossyconduit-edge"]]


@pytest.mark.parametrize("verb", ["start", "stop"])
@pytest.mark.parametrize("how", [{"rc": 1}, {"rc": 5}, {"kill": True}])
def test_refusal_shows_systemctls_own_error_untrimmed(utility, verb, how):
    message = ("Failed to %s mossyconduit-edge.service: Access denied\n"
               "See system logs and 'systemctl status mossyconduit-edge.service' for details.\n"
               % verb)
    utility.systemctl.answer(verb, out="not shown\n", err=message, **how)
    r = utility.run(verb)
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.decode() == "Error: " + message + "\n"


@pytest.mark.parametrize("verb", ["start", "stop"])
def test_silent_failure_still_says_how_systemctl_ended(utility, verb):
    utility.systemctl.answer(verb, rc=4)
    r = utility.run(verb)
    assert r.returncode == 1
    assert r.stderr.decode() == f"Error: systemctl {verb} mossyconduit-edge exited with status 4\n"

    utility.systemctl.answer(verb, kill=True)
    r = utility.run(verb)
    assert r.returncode == 1
    assert r.stderr.decode() == f"Error: systemctl {verb} mossyconduit-edge was killed by signal 9\n"


@pytest.mark.parametrize("verb", ["start", "stop"])
def test_systemctl_missing(utility, verb):
    utility.systemctl.remove()
    r = utility.run(verb)
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.decode() == (
        "Error: Failed to run systemctl: No such file or directory (os error 2)\n")


def test_error_output_that_is_not_text_is_shown_with_replacements(utility):
    utility.systemctl.answer("stop", err=b"bad \xc3\x28 byte\n", rc=1)
    r = utility.run("stop")
    assert r.returncode == 1
    assert r.stderr.decode() == "Error: bad \ufffd( byte\n\n"
