"""Small helpers the Authorization Manager system tests import by name (conftest.py is not
importable by name once several test directories are collected together)."""
import socket

# The diagnostic log's time stamp at the start of every edge log line.
STAMP = r"\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] "


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
