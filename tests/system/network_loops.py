"""How many network loops the system tests ask of the edge and of the test servers.

MC_TEST_NETWORK_LOOPS=N makes every harness that starts an edge write `Network: NetworkLoops: N` into
its mossyconduit-edge.yaml, and the test servers get `--loops N`, so a whole suite can be run against
N loops. Unset, nothing is added and each program keeps its own default.
"""
import functools
import os
import pathlib
import re
import subprocess

VARIABLE = "MC_TEST_NETWORK_LOOPS"
MAX_LOOPS = 64

# The section that holds the setting: a text that has one already sets its own count.
_SECTION = re.compile(r"^Network[ \t]*:", re.M)


def requested() -> int | None:
    """The loop count the run asks for, or None when the variable is unset or empty."""
    text = os.environ.get(VARIABLE, "").strip()
    if not text:
        return None
    if not text.isdigit() or not 1 <= int(text) <= MAX_LOOPS:
        # A typo must not quietly test the default instead of what was asked for.
        raise ValueError(f"{VARIABLE}={text!r}: expected a whole number from 1 to {MAX_LOOPS}")
    return int(text)


def with_network_loops(yaml_text: str, loops: int | None = None) -> str:
    """The configuration text with `NetworkLoops` added; unchanged when no count is asked for or
    the text already sets one (a test that sets its own count keeps it)."""
    loops = requested() if loops is None else loops
    if loops is None or _SECTION.search(yaml_text):
        return yaml_text
    separator = "" if not yaml_text or yaml_text.endswith("\n") else "\n"
    return f"{yaml_text}{separator}Network:\n  NetworkLoops: {loops}\n"


def apply_to_file(path: pathlib.Path, loops: int | None = None) -> None:
    """Adds `NetworkLoops` to the configuration file (made when missing) when a count is asked
    for; leaves the file alone otherwise."""
    loops = requested() if loops is None else loops
    if loops is None:
        return
    path = pathlib.Path(path)
    text = path.read_text() if path.exists() else ""
    updated = with_network_loops(text, loops)
    if updated != text:
        path.write_text(updated)


def server_args(args=(), loops: int | None = None) -> list[str]:
    """`--loops N` for a test server's command line, unless no count is asked for or the command
    line already has its own."""
    loops = requested() if loops is None else loops
    if loops is None or "--loops" in [str(a) for a in args]:
        return []
    return ["--loops", str(loops)]


@functools.cache
def server_takes_loops(binary: pathlib.Path) -> bool:
    """Whether a test server program understands `--loops`. The servers stop at the first option
    they do not know and name it, so one run with `--loops` followed by a made-up option tells,
    without binding anything."""
    result = subprocess.run([str(binary), "--loops", "1", "--no-such-option-for-probing"],
                            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    return "--loops" not in result.stdout + result.stderr
