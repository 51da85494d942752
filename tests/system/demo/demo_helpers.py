"""Helpers of the demo tests: what runs, and what the host shows at the fixed paths."""
import os
import pathlib


def processes_in_namespace(ns: str) -> list[str]:
    """Command lines of the processes whose mount namespace is `ns` ("mnt:[N]")."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if os.readlink(entry / "ns" / "mnt") == ns:
                found.append((entry / "cmdline").read_bytes().replace(b"\0", b" ").decode())
        except OSError:
            pass  # gone meanwhile, or a zombie
    return found


def processes_mentioning(text: str) -> list[str]:
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit() or entry.name == str(os.getpid()):
            continue
        try:
            cmdline = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode()
        except OSError:
            continue
        if text in cmdline:
            found.append(cmdline)
    return found


def host_view(paths) -> dict:
    """What the host shows at the demo's fixed paths: listings and contents."""
    view = {}
    for path in map(pathlib.Path, paths):
        if path.is_dir():
            view[str(path)] = sorted(str(p) for p in path.rglob("*"))
        elif path.exists():
            view[str(path)] = path.read_bytes()
        else:
            view[str(path)] = None
    return view
