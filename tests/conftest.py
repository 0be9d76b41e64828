"""Shared helpers: run korvi as a command, fake programs first on PATH, a pseudo-terminal."""

from __future__ import annotations

import os
import pty
import select
import subprocess
import sys
import time
from pathlib import Path

import pytest

KORVI = [sys.executable, "-m", "korvi"]

# The fixture projects that the end-to-end tests copy and run korvi on carry
# tests of their own, run only inside their projects.
collect_ignore = ["fixtures", "projects"]


def run_korvi(*args: str, cwd: str | os.PathLike | None = None,
              env: dict[str, str] | None = None, input: str | None = None,
              timeout: float = 120) -> subprocess.CompletedProcess:
    """Run `python -m korvi ARGS` with captured text output."""
    return subprocess.run([*KORVI, *args], cwd=cwd, env=env, input=input,
                          capture_output=True, text=True, timeout=timeout)


def run_in_pty(argv: list[str], cwd: str | os.PathLike | None = None,
               env: dict[str, str] | None = None, input: bytes | None = None,
               timeout: float = 60, input_when=None) -> tuple[int, bytes]:
    """Run argv with a pseudo-terminal as stdin, stdout and stderr; return (status, raw bytes).

    `input` is typed at once, or once `input_when()` is true when that is given
    (b"\x03" then is Ctrl-C at that moment)."""
    pid, fd = pty.fork()
    if pid == 0:  # child
        try:
            if cwd is not None:
                os.chdir(cwd)
            os.execvpe(argv[0], argv, env if env is not None else os.environ)
        finally:
            os._exit(127)
    if input and input_when is None:
        os.write(fd, input)
        input = None
    out = bytearray()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if input and input_when():
            os.write(fd, input)
            input = None
        ready, _, _ = select.select([fd], [], [], 0.05 if input else 0.5)
        if ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # EIO: the child closed the terminal
                break
            if not chunk:
                break
            out += chunk
    else:
        os.kill(pid, 9)
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.waitstatus_to_exitcode(status), bytes(out)


class FakeBin:
    """A directory first on PATH holding fake programs."""

    def __init__(self, path: Path):
        self.path = path

    def add(self, name: str, script: str) -> Path:
        """Write an executable `name` with the given text (a shebang line is added when missing)."""
        exe = self.path / name
        if not script.startswith("#!"):
            script = "#!/bin/sh\n" + script
        exe.write_text(script)
        exe.chmod(0o755)
        return exe

    def logger(self, name: str, log: Path, status: int = 0, stdout: str = "") -> Path:
        """A program that appends its argument list (one JSON array per line) to `log`."""
        return self.add(name, f"""#!{sys.executable}
import json, sys
with open({str(log)!r}, "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\\n")
sys.stdout.write({stdout!r})
sys.exit({status})
""")


@pytest.fixture
def fakebin(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> FakeBin:
    d = tmp_path / "fakebin"
    d.mkdir()
    monkeypatch.setenv("PATH", f"{d}{os.pathsep}{os.environ['PATH']}")
    return FakeBin(d)


def read_log(log: Path) -> list[list[str]]:
    import json
    if not log.exists():
        return []
    return [json.loads(line) for line in log.read_text().splitlines()]
