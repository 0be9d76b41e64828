"""Shared helpers: run korvi as a command, fake programs first on PATH, a pseudo-terminal,
trees for clean, and a project whose linters are fakes."""

from __future__ import annotations

import contextlib
import io
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import datetime
import json
import time
from pathlib import Path
from typing import TYPE_CHECKING, Any

import pytest

if TYPE_CHECKING:
    from korvi.venv import VirtualEnvironment

KORVI = [sys.executable, "-m", "korvi"]

# The signals that end korvi, which tests send to a korvi they start.
ENDING_SIGNALS = (signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGTERM)


def default_signals() -> None:
    """Give a child the ending signals at their defaults and unblocked, whatever the
    suite inherited: under nohup SIGHUP arrives ignored, in a background job of a
    non-interactive shell SIGINT and SIGQUIT do, and korvi rightly keeps an ignored
    signal ignored. Runs between fork and exec (a `preexec_fn`)."""
    for sig in ENDING_SIGNALS:
        signal.signal(sig, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, ENDING_SIGNALS)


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
            default_signals()  # a Ctrl-C typed into the terminal must reach it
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
    if not log.exists():
        return []
    return [json.loads(line) for line in log.read_text().splitlines()]


def toml_string(value: str) -> str:
    """A TOML basic string: JSON's escapes are TOML's, and DEL is escaped too."""
    return json.dumps(value, ensure_ascii=False).replace("\x7f", "\\u007f")


def dump(doc: dict[str, Any]) -> str:
    """A small TOML writer: tables, strings, numbers, booleans, dates and times, lists,
    inline tables."""
    def value(v: Any) -> str:
        if isinstance(v, str):
            return toml_string(v)
        if isinstance(v, bool):
            return str(v).lower()
        if isinstance(v, int | float):
            return repr(v)
        if isinstance(v, datetime.date | datetime.time):
            return v.isoformat()
        if isinstance(v, list):
            return "[" + ", ".join(value(x) for x in v) + "]"
        if isinstance(v, dict):
            return "{" + ", ".join(f"{toml_string(k)} = {value(x)}" for k, x in v.items()) + "}"
        raise TypeError(v)

    def table(path: list[str], t: dict[str, Any]) -> list[str]:
        lines = [f"[{'.'.join(toml_string(p) for p in path)}]"] if path else []
        lines += [f"{toml_string(k)} = {value(v)}" for k, v in t.items() if not isinstance(v, dict)]
        for k, v in t.items():
            if isinstance(v, dict):
                lines += table([*path, k], v)
        return lines

    return "\n".join(table([], doc)) + "\n"


SHIMS = Path(__file__).parent / "shims"


@pytest.fixture(scope="session")
def faults(tmp_path_factory) -> dict[str, str]:
    """The environment that preloads tests/shims/faults.c into a child."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build the fault shim")
    lib = tmp_path_factory.mktemp("shim") / "faults.so"
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", str(lib), str(SHIMS / "faults.c"),
                    "-ldl"], check=True)
    env = dict(os.environ)
    env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD"), str(lib)]))
    return env


# --- trees for clean ------------------------------------------------------------------

CLEAN = "from korvi.build import clean; clean()"


def snapshot(root: Path) -> set[tuple[str, str]]:
    """Every path below root (links not followed) with its kind."""
    found = set()
    for dirpath, dirnames, filenames in os.walk(os.fsencode(root)):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            kind = "link" if os.path.islink(full) else "dir" if os.path.isdir(full) else "file"
            found.add((os.fsdecode(os.path.relpath(full, os.fsencode(root))), kind))
    return found


def make(root: Path, files: list[str] = (), dirs: list[str] = (),
         links: dict[str, str] | None = None) -> None:
    for d in dirs:
        (root / d).mkdir(parents=True, exist_ok=True)
    for f in files:
        (root / f).parent.mkdir(parents=True, exist_ok=True)
        (root / f).write_text("x")
    for name, target in (links or {}).items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        os.symlink(target, root / name)


def nest(top: Path, depth: int, sides: bool = False) -> None:
    """top/d/d/.../d, `depth` levels below top, made through descriptors (the
    path grows past what one path name may hold); with `sides`, a file and a
    small side directory at every level too."""
    top.mkdir(parents=True)
    fd = os.open(top, os.O_RDONLY)
    try:
        for _ in range(depth):
            if sides:
                os.close(os.open("f", os.O_CREAT | os.O_WRONLY, dir_fd=fd))
                os.mkdir("side", dir_fd=fd)
                side = os.open("side", os.O_RDONLY, dir_fd=fd)
                os.close(os.open("g", os.O_CREAT | os.O_WRONLY, dir_fd=side))
                os.close(side)
            os.mkdir("d", dir_fd=fd)
            below = os.open("d", os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = below
    finally:
        os.close(fd)


# --- a project with fake linters (the lint and signal tests) ---------------------------

FAKES = Path(__file__).parent / "fakes"
# The fake linters whose behaviour Lab.linters sets, the fake `korvi` among them.
TOOLS = ["ruff", "basedpyright", "dodgy", "pyroma", "korvi"]
PYPROJECT = '[project]\nname = "sample"\nversion = "0.1.0"\n'


class Lab:
    """A project directory (the working directory) with a .venv made by the fake
    python, a fake `korvi` first on PATH, and a log of every fake call."""

    def __init__(self, root: Path, fakebin: FakeBin, monkeypatch: pytest.MonkeyPatch):
        self.fakebin = fakebin
        self.monkeypatch = monkeypatch
        fake = f"#!{sys.executable}\n" + (FAKES / "python").read_text().split("\n", 1)[1]
        fakebin.add("python", fake)
        fakebin.add("korvi", fake)
        self.log = root / "log"
        self.marks = root / "marks"
        self.marks.mkdir()
        self.path = root / "project"
        self.path.mkdir()
        (self.path / "pyproject.toml").write_text(PYPROJECT)
        monkeypatch.chdir(self.path)
        monkeypatch.delenv("FAKE_FAIL", raising=False)
        monkeypatch.delenv("FAKE_LINT", raising=False)
        monkeypatch.delenv("PYTHONPATH", raising=False)
        subprocess.run(["python", "-m", "venv", str(self.path / ".venv")], check=True)
        monkeypatch.setenv("FAKE_LOG", str(self.log))

    def linters(self, **tools: dict) -> None:
        """How each fake linter behaves (keys as tests/fakes/python reads them);
        every one marks its start and its end in self.marks."""
        spec = {name: {"marks": str(self.marks), **how} for name, how in tools.items()}
        self.monkeypatch.setenv("FAKE_LINT", json.dumps(spec))

    def venv(self) -> VirtualEnvironment:
        """The environment, its construction neither printed nor logged."""
        from korvi.venv import VirtualEnvironment

        with contextlib.redirect_stdout(io.StringIO()):
            venv = VirtualEnvironment(".venv")
        self.log.unlink(missing_ok=True)
        return venv

    def done(self) -> set[str]:
        return {p.stem for p in self.marks.glob("*.done")}

    def linter_calls(self) -> dict[str, list[str]]:
        """The arguments each linter was started with, by tool name."""
        calls = {}
        for call in read_log(self.log):
            if Path(call[0]).name == "korvi":
                calls["korvi"] = call[1:]
            elif call[1:2] == ["-um"]:
                calls[call[2]] = call[3:]
        return calls


@pytest.fixture
def lab(tmp_path: Path, fakebin: FakeBin, monkeypatch: pytest.MonkeyPatch) -> Lab:
    return Lab(tmp_path, fakebin, monkeypatch)


def alive_pid(pid: int) -> bool:
    """Running, or at least not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False
