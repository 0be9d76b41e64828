"""What the benchmarks share: a throw-away environment, and running measuring code
on a pseudo-terminal or without one."""

from __future__ import annotations

import json
import os
import pty
import select
import subprocess
import sys
import tempfile
from pathlib import Path


def fake_environment() -> Path:
    """A directory holding a complete .venv whose python and pip succeed at once."""
    root = Path(tempfile.mkdtemp(prefix="korvi-bench-"))
    bin_dir = root / ".venv" / "bin"
    bin_dir.mkdir(parents=True)
    for name in ("python", "pip"):
        exe = bin_dir / name
        exe.write_text("#!/bin/sh\nexit 0\n")
        exe.chmod(0o755)
    return root


def run_in_pty(code: str, cwd: Path) -> dict:
    """Run `python -c code` with a pseudo-terminal as its standard streams.

    The code writes its measurements as JSON to the file named by $BENCH_RESULT;
    what it shows on the terminal is read and dropped (its end is shown on failure).
    """
    fd_result, result_path = tempfile.mkstemp(suffix=".json")
    os.close(fd_result)
    env = dict(os.environ, BENCH_RESULT=result_path)
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.chdir(cwd)
            os.execve(sys.executable, [sys.executable, "-c", code], env)
        finally:
            os._exit(127)
    tail = b""
    while True:
        ready, _, _ = select.select([fd], [], [], 1.0)
        if ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # the terminal's other side closed
                break
            if not chunk:
                break
            tail = (tail + chunk)[-4096:]
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.stderr.write(tail.decode(errors="replace"))
        raise SystemExit(f"benchmark child failed with status {status}")
    with open(result_path) as f:
        result = json.load(f)
    os.unlink(result_path)
    return result


def run_plain(code: str, cwd: Path) -> dict:
    """Run `python -c code` with standard output not a terminal (discarded);
    returns the measurements it wrote, as run_in_pty does."""
    fd_result, result_path = tempfile.mkstemp(suffix=".json")
    os.close(fd_result)
    env = dict(os.environ, BENCH_RESULT=result_path)
    subprocess.run([sys.executable, "-c", code], cwd=cwd, env=env, check=True,
                   stdout=subprocess.DEVNULL)
    with open(result_path) as f:
        result = json.load(f)
    os.unlink(result_path)
    return result
