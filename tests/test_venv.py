"""korvi.venv: the step runner, its two displays, and the virtual environment."""

from __future__ import annotations

import contextlib
import io
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

from conftest import FakeBin, default_signals, read_log, run_in_pty, run_korvi
from korvi.venv import SPINNER_FRAMES, VirtualEnvironment, get_venv

pytestmark = pytest.mark.threads

FAKES = Path(__file__).parent / "fakes"
FRAMES = [chr(c) for c in (0x280B, 0x2819, 0x2839, 0x2838, 0x283C,
                           0x2834, 0x2826, 0x2827, 0x2807, 0x280F)]


@pytest.fixture
def log(fakebin: FakeBin, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """A fake `python` first on PATH; every fake call is logged here."""
    template = (FAKES / "python").read_text().split("\n", 1)[1]
    fakebin.add("python", f"#!{sys.executable}\n{template}")
    path = tmp_path / "log"
    monkeypatch.setenv("FAKE_LOG", str(path))
    monkeypatch.delenv("FAKE_FAIL", raising=False)
    return path


@pytest.fixture
def project(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    d = tmp_path / "project"
    d.mkdir()
    monkeypatch.chdir(d)
    return d


@pytest.fixture
def venv(log: Path, project: Path) -> VirtualEnvironment:
    """A complete environment made by the fakes; the log starts empty and the
    construction's progress lines are not part of any test's output."""
    with contextlib.redirect_stdout(io.StringIO()):
        env = VirtualEnvironment(".venv")
    log.unlink()
    return env


def make_complete(root: Path) -> Path:
    """A .venv in `root` made the way the fake python makes one."""
    subprocess.run(["python", "-m", "venv", str(root / ".venv")], check=True)
    return root / ".venv"


CREATE = "Creating virtual environment...\n"
PIP_STEPS = "Ensuring pip is installed...\nUpgrading pip...\n"


def pip_calls(path: Path) -> list[list[str]]:
    return [[str(path / "bin" / "python"), "-um", "ensurepip"],
            [str(path / "bin" / "pip"), "install", "--upgrade", "pip"]]


# --- the module -------------------------------------------------------------------

def test_spinner_frames():
    assert SPINNER_FRAMES == FRAMES


# --- construction: which steps run, on which paths ----------------------------------

def no_venv(root: Path) -> None:
    pass


def complete(root: Path) -> None:
    make_complete(root)


def without_pip(root: Path) -> None:
    (make_complete(root) / "bin" / "pip").unlink()


def dangling_python(root: Path) -> None:
    python = make_complete(root) / "bin" / "python"
    target = root / "gone"
    target.write_text("")
    python.unlink()
    python.symlink_to(target)
    target.unlink()


@pytest.mark.parametrize("state, creates", [
    (no_venv, True), (complete, False), (without_pip, True), (dangling_python, True),
])
def test_construction_runs_creation_only_when_incomplete(state, creates, log, project, capsys):
    state(project)
    if log.exists():
        log.unlink()
    venv = VirtualEnvironment(".venv")
    path = project / ".venv"
    assert (venv.path, venv.python, venv.pip) == (
        str(path), str(path / "bin" / "python"), str(path / "bin" / "pip"))
    assert venv.exists
    create = [[str(Path(os.environ["PATH"].split(os.pathsep)[0]) / "python"),
               "-m", "venv", "--system-site-packages", "--upgrade", str(path)]]
    assert read_log(log) == (create if creates else []) + pip_calls(path)
    assert capsys.readouterr() == ((CREATE if creates else "") + PIP_STEPS, "")


def test_symlinked_venv_resolves_to_its_target(log, project, tmp_path):
    target = tmp_path / "elsewhere" / "env"
    target.parent.mkdir()
    (project / ".venv").symlink_to(target)  # dangling: the target is made by the creation step
    venv = get_venv()
    assert venv.path == str(target)
    assert venv.python == str(target / "bin" / "python")
    assert read_log(log)[0][-1] == str(target)
    assert read_log(log)[1:] == pip_calls(target)
    # Once it exists, a second look through the link finds it complete.
    log.unlink()
    assert get_venv().path == str(target)
    assert read_log(log) == pip_calls(target)


def test_python_and_pip_are_not_resolved(log, project, tmp_path):
    env = make_complete(project)
    real = tmp_path / "real-python"
    (env / "bin" / "python").rename(real)
    (env / "bin" / "python").symlink_to(real)
    assert VirtualEnvironment(str(env)).python == str(env / "bin" / "python")


def test_relative_path_and_get_venv_follow_the_working_directory(log, project, monkeypatch):
    other = project / "sub"
    other.mkdir()
    monkeypatch.chdir(other)
    assert get_venv().path == str(other / ".venv")
    assert VirtualEnvironment("../x/../.venv").path == str(project / ".venv")


@pytest.mark.parametrize("remove", ["directory", "python", "pip"])
def test_exists_needs_all_three(venv, remove):
    assert venv.exists
    if remove == "directory":
        os.rename(venv.path, venv.path + ".moved")
    else:
        os.unlink(getattr(venv, remove))
    assert not venv.exists


def test_missing_python_on_path(project, tmp_path, monkeypatch, capsys):
    empty = tmp_path / "empty"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))
    with pytest.raises(FileNotFoundError) as err:
        VirtualEnvironment(".venv")
    assert err.value.filename == "python"
    assert str(err.value) == "[Errno 2] No such file or directory: 'python'"
    assert capsys.readouterr() == (CREATE, "")


def test_failing_step_during_construction(log, project, monkeypatch, capsys):
    monkeypatch.setenv("FAKE_FAIL", "--upgrade pip")
    with pytest.raises(subprocess.CalledProcessError) as err:
        VirtualEnvironment(".venv")
    pip = str(project / ".venv" / "bin" / "pip")
    assert err.value.returncode == 3
    assert err.value.cmd == (pip, "install", "--upgrade", "pip")
    assert (err.value.output, err.value.stderr) == ("fake out\n", "fake err\n")
    assert capsys.readouterr() == (CREATE + PIP_STEPS + "fake out\n\n", "fake err\n\n")
    assert "returned non-zero exit status 3" in str(err.value)


# --- the steps' argument lists ---------------------------------------------------

TOOLS = ["ruff", "vulture", "basedpyright", "dodgy", "pyroma"]


@pytest.mark.parametrize("call, action, args", [
    (lambda v: v.install(), "Installing requirements",
     ["install", "--quiet", "--editable", "."]),
    (lambda v: v.install("test", "docs"), "Installing requirements",
     ["install", "--quiet", "--editable", ".[test,docs]"]),
    (lambda v: v.install("docs"), "Installing requirements",
     ["install", "--quiet", "--editable", ".[docs]"]),
    (lambda v: v.ensure_lint_tools([]), "Installing lint tools", ["install", *TOOLS]),
    (lambda v: v.ensure_lint_tools(["dev", "test"]), "Installing lint tools",
     ["install", *TOOLS, "-e", ".[dev,test]"]),
    (lambda v: v.ensure_build_tools(), "Installing build tools", ["install", "build", "wheel"]),
    (lambda v: v.ensure_test_tools(), "Installing test tools", ["install", "-e", ".[test]"]),
])
def test_step_arguments(venv, log, capsys, call, action, args):
    assert call(venv) is None
    assert read_log(log) == [[venv.pip, *args]]
    assert capsys.readouterr() == (action + "...\n", "")


def test_ensure_pip_always_runs_both_steps(venv, log, capsys):
    venv.ensure_pip()
    venv.ensure()  # complete: nothing to do
    assert read_log(log) == pip_calls(Path(venv.path))
    assert capsys.readouterr() == (PIP_STEPS, "")


def test_steps_write_one_line_each_to_a_file(log, project, tmp_path):
    out = tmp_path / "out.txt"
    code = "from korvi.venv import get_venv\nget_venv().ensure_build_tools()\n"
    with open(out, "w") as f:
        subprocess.run([sys.executable, "-c", code], stdout=f, check=True)
    assert out.read_bytes() == (CREATE + PIP_STEPS + "Installing build tools...\n").encode()


# --- the step runner without a terminal --------------------------------------------

FAIL = ["sh", "-c", "printf out; printf 'err\\n' >&2; exit 4"]


def test_chronic_success_is_silent(venv, capsys):
    result = venv._chronic("sh", "-c", "echo out; echo err >&2")
    assert isinstance(result, subprocess.CompletedProcess)
    assert (result.args, result.returncode, result.stdout, result.stderr) == (
        ("sh", "-c", "echo out; echo err >&2"), 0, "out\n", "err\n")
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize("check", [True, False])
def test_chronic_failure_prints_then_raises(venv, capsys, check):
    if check:
        with pytest.raises(subprocess.CalledProcessError) as err:
            venv._chronic(*FAIL)
        failed = err.value
        assert (failed.cmd, failed.output, failed.stdout) == (tuple(FAIL), "out", "out")
    else:
        failed = venv._chronic(*FAIL, check=False)
        assert failed.args == tuple(FAIL)
    assert (failed.returncode, failed.stderr) == (4, "err\n")
    assert capsys.readouterr() == ("out\n", "err\n\n")


def test_chronic_failure_with_only_standard_error(venv, capsys):
    with pytest.raises(subprocess.CalledProcessError) as err:
        venv._chronic("sh", "-c", "echo oops >&2; exit 1")
    assert (err.value.returncode, err.value.output, err.value.stderr) == (1, "", "oops\n")
    assert capsys.readouterr() == ("", "oops\n\n")


@pytest.mark.parametrize("chronic", [True, False])
def test_spinner_without_terminal(venv, capsys, chronic):
    ok = venv._spinner("Doing it", "sh", "-c", "echo fine", chronic=chronic)
    assert (ok.args, ok.returncode, ok.stdout) == (("sh", "-c", "echo fine"), 0, "fine\n")
    assert capsys.readouterr() == ("Doing it...\n", "")
    if chronic:
        with pytest.raises(subprocess.CalledProcessError):
            venv._spinner("Failing", *FAIL, chronic=True)
        assert capsys.readouterr() == ("Failing...\nout\n", "err\n\n")
    else:
        failed = venv._spinner("Failing", *FAIL)
        assert (failed.returncode, failed.stdout, failed.stderr) == (4, "out", "err\n")
        assert capsys.readouterr() == ("Failing...\n", "")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL])
def test_child_ended_by_a_signal(venv, capsys, sig):
    script = f"echo before; kill -{int(sig)} $$"
    assert venv._spinner("S", "sh", "-c", script).returncode == -sig
    with pytest.raises(subprocess.CalledProcessError) as err:
        venv._chronic("sh", "-c", script)
    assert (err.value.returncode, err.value.output) == (-sig, "before\n")
    assert f"died with <Signals.{sig.name}: {int(sig)}>" in str(err.value)
    assert capsys.readouterr().out == "S...\nbefore\n\n"


def test_missing_program_after_the_progress_line(venv, capsys):
    with pytest.raises(FileNotFoundError) as err:
        venv._spinner("Looking", "no-such-program-korvi", chronic=True)
    assert err.value.filename == "no-such-program-korvi"
    assert capsys.readouterr() == ("Looking...\n", "")


def test_program_not_executable(venv, tmp_path):
    script = tmp_path / "plain"
    script.write_text("#!/bin/sh\n")
    with pytest.raises(PermissionError) as err:
        venv._chronic(str(script))
    assert err.value.filename == str(script)


# Output as the host's text mode makes it, written by the child to both streams:
# what `run(capture_output=True)` and a step return must equal what
# subprocess.run(text=True) gives, strict and with replacement. The large
# cases put what matters after many reads: the capture grows as they arrive.
TEXT_CASES = {
    "empty": "b''",
    "line ends": r"b'a\r\nb\rc\r\r\n\n\r'",
    "non-ASCII": "'é ⠋ \U0001F600\\n'.encode()",
    "large ASCII": "b'x' * 3_000_000",
    "large, CR at the end": "b'x' * 3_000_000 + b'\\r'",
    "large, CR LF lines": r"(b'y' * 62 + b'\r\n') * 100_000",
    "large, non-ASCII at the end": "b'x' * 3_000_000 + '⠋'.encode()",
    "large, CR LF astride 64 KiB": r"b'z' * 65535 + b'\r\n' * 70_000",
    "undecodable": r"b'ok \xff\r\n'",
    "undecodable after large ASCII": r"b'x' * 3_000_000 + b'\xe2\xa0'",
}


def writes(payload: str) -> list[str]:
    """A child that writes `payload` (a Python expression) to both of its outputs."""
    return [sys.executable, "-c",
            f"import sys\ndata = {payload}\n"
            "sys.stdout.buffer.write(data); sys.stdout.flush()\n"
            "sys.stderr.buffer.write(data)\n"]


def host_text(argv: list[str], errors: str) -> tuple[str, str] | type[BaseException]:
    try:
        r = subprocess.run(argv, capture_output=True, text=True, errors=errors)
    except UnicodeDecodeError:
        return UnicodeDecodeError
    return r.stdout, r.stderr


@pytest.mark.parametrize("payload", TEXT_CASES.values(), ids=TEXT_CASES.keys())
def test_captured_text_is_the_hosts(venv, capsys, payload):
    argv = writes(payload)
    try:
        captured = venv.run(*argv[1:], capture_output=True)
        strict = (captured.stdout, captured.stderr)
    except UnicodeDecodeError:
        strict = UnicodeDecodeError
    assert strict == host_text(argv, "strict")
    step = venv._chronic(*argv)
    assert (step.stdout, step.stderr) == host_text(argv, "replace")
    assert capsys.readouterr() == ("", "")
    assert_no_children()


def assert_no_children() -> None:
    with pytest.raises(ChildProcessError):
        os.waitpid(-1, os.WNOHANG)


UNDECODABLE = [sys.executable, "-c",
               "import sys\n"
               "sys.stdout.buffer.write(b'ok \\xff\\n'); sys.stdout.flush()\n"
               "sys.stderr.buffer.write(b'\\xfe err\\n')\n"
               "sys.exit(int(sys.argv[1]))\n"]


@pytest.mark.parametrize("step, shown", [
    pytest.param(lambda venv, *argv: venv._chronic(*argv), "", id="_chronic"),
    pytest.param(lambda venv, *argv: venv._spinner("Step", *argv, chronic=True), "Step...\n",
                 id="_spinner"),
    pytest.param(lambda venv, *argv: venv.run(*argv[1:], chronic=True), "", id="run chronic"),
])
def test_step_with_undecodable_output(venv, capsys, step, shown):
    # A child that succeeded: the step succeeds, whatever it printed.
    ok = step(venv, *UNDECODABLE, "0")
    assert (ok.returncode, ok.stdout, ok.stderr) == (0, "ok \ufffd\n", "\ufffd err\n")
    assert capsys.readouterr() == (shown, "")
    # A child that failed: its output shown with U+FFFD, and the error raised with it.
    with pytest.raises(subprocess.CalledProcessError) as err:
        step(venv, *UNDECODABLE, "3")
    failed = err.value
    assert (failed.returncode, failed.output, failed.stderr) == (3, "ok \ufffd\n", "\ufffd err\n")
    assert capsys.readouterr() == (shown + "ok \ufffd\n\n", "\ufffd err\n\n")


@pytest.mark.parametrize("status, out, err", [
    pytest.param(0, CREATE + PIP_STEPS + "Installing requirements...\n", "", id="pip succeeds"),
    pytest.param(2, CREATE + PIP_STEPS + "pip says \ufffd\n\n", "\ufffd warned\n\n", id="pip fails"),
])
def test_command_with_undecodable_pip_output(log, project, monkeypatch, status, out, err):
    (project / "pyproject.toml").write_text('[project]\nname = "demo"\nversion = "1"\n')
    monkeypatch.setenv("FAKE_LINT", json.dumps(
        {"pip": {"stdout": "pip says \udcff\n", "stderr": "\udcfe warned\n", "status": status}}))
    result = run_korvi("requirements")
    assert result.stdout == out
    if status == 0:
        assert (result.returncode, result.stderr) == (0, "")
    else:
        assert result.returncode == 1
        assert result.stderr.startswith(err + "Traceback (most recent call last):\n")
        assert result.stderr.endswith(f"'--upgrade', 'pip')' returned non-zero exit status {status}.\n")


@pytest.mark.parametrize("status", [0, 3])
def test_run_capture_output_stays_strict(venv, capfd, status):
    with pytest.raises(UnicodeDecodeError):
        venv.run(*UNDECODABLE[1:], str(status), capture_output=True)
    assert capfd.readouterr() == ("", "")
    assert_no_children()


def test_large_output_on_both_streams_is_captured_whole(venv):
    size = 50 * 1000 * 1000
    code = textwrap.dedent(f"""
        import os, threading
        def write(fd, byte):
            block = byte * 65536
            left = {size}
            while left:
                left -= os.write(fd, block[:min(left, len(block))])
        t = threading.Thread(target=write, args=(2, b"e"))
        t.start()
        write(1, b"o")
        t.join()
        """)
    start = time.monotonic()
    result = venv._chronic(sys.executable, "-c", code)
    assert time.monotonic() - start < 30
    assert len(result.stdout) == size and len(result.stderr) == size
    assert result.stdout.count("o") == size and result.stderr.count("e") == size


def test_chronic_env_is_the_complete_environment(venv, tmp_path):
    result = venv._chronic("env", env={"ONLY": "this", "PATH": os.environ["PATH"]})
    assert sorted(result.stdout.splitlines()) == ["ONLY=this", f"PATH={os.environ['PATH']}"]
    # The program is looked up on the given environment's PATH.
    hidden = tmp_path / "hidden"
    hidden.mkdir()
    FakeBin(hidden).add("only-here", "echo found\n")
    assert venv._chronic("only-here", env={"PATH": str(hidden)}).stdout == "found\n"
    with pytest.raises(FileNotFoundError):
        venv._chronic("only-here")
    with pytest.raises(ValueError):
        venv._chronic("env", env={"A=B": "x"})


# --- run ---------------------------------------------------------------------------

ENV_DUMP = "import json, os; print(json.dumps(dict(os.environ)))"


def test_run_passes_output_through(venv, log, capfd):
    code = "import sys; print('to out'); print('to err', file=sys.stderr); sys.exit(5)"
    result = venv.run("-c", code)
    assert result.args == [venv.python, "-c", code]
    assert (result.returncode, result.stdout, result.stderr) == (5, None, None)
    assert capfd.readouterr() == ("to out\n", "to err\n")


def test_run_pytest_arguments(venv, log, capfd):
    venv.run("-um", "pytest", "-vv", "tests")  # the fake hands -um to nothing: status 0
    assert read_log(log) == [[venv.python, "-um", "pytest", "-vv", "tests"]]


def test_run_chronic(venv, capfd):
    ok = venv.run("-c", "print('quiet')", chronic=True)
    assert ok.args == (venv.python, "-c", "print('quiet')")
    assert (ok.returncode, ok.stdout, ok.stderr) == (0, "quiet\n", "")
    assert capfd.readouterr() == ("", "")
    with pytest.raises(subprocess.CalledProcessError) as err:
        venv.run("-c", "print('loud'); raise SystemExit(2)", chronic=True)
    assert err.value.cmd == (venv.python, "-c", "print('loud'); raise SystemExit(2)")
    assert capfd.readouterr() == ("loud\n\n", "")


def test_run_capture_output_never_raises(venv, capfd):
    code = "import sys; print('o'); print('e', file=sys.stderr); sys.exit(3)"
    result = venv.run("-c", code, capture_output=True)
    assert result.args == [venv.python, "-c", code]
    assert (result.returncode, result.stdout, result.stderr) == (3, "o\n", "e\n")
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("mode", [{"chronic": True}, {"capture_output": True}])
def test_run_env_adds_to_the_environment(venv, monkeypatch, mode):
    monkeypatch.setenv("KORVI_REPLACED", "old")
    seen = json.loads(venv.run("-c", ENV_DUMP, env={"KORVI_ADDED": "1", "KORVI_REPLACED": "new"},
                               **mode).stdout)
    expected = dict(os.environ, KORVI_ADDED="1", KORVI_REPLACED="new")
    seen.pop("LC_CTYPE", None), expected.pop("LC_CTYPE", None)  # the interpreter may set it
    assert seen == expected


def test_run_with_missing_python(venv):
    os.unlink(venv.python)
    with pytest.raises(FileNotFoundError) as err:
        venv.run("-c", "pass")
    assert err.value.filename == venv.python


def test_run_from_threads_inherits_only_standard_streams(venv):
    # An inheritable descriptor in this process must still not reach the children.
    leak_r, leak_w = os.pipe()
    os.set_inheritable(leak_r, True)
    os.set_inheritable(leak_w, True)
    code = ("import os, sys\n"
            "open_fds = []\n"
            "for fd in range(3, 256):\n"
            "    try:\n"
            "        os.fstat(fd)\n"
            "        open_fds.append(fd)\n"
            "    except OSError:\n"
            "        pass\n"
            "import time; time.sleep(0.3)\n"
            "print(sys.argv[1], open_fds)\n")
    results: dict[int, subprocess.CompletedProcess] = {}
    errors: list[BaseException] = []

    def work(i: int) -> None:
        try:
            results[i] = venv.run("-c", code, str(i), capture_output=True)
        except BaseException as e:  # surfaced below
            errors.append(e)

    try:
        threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
        start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - start
    finally:
        os.close(leak_r)
        os.close(leak_w)
    assert not errors
    assert {i: (r.returncode, r.stdout) for i, r in results.items()} == {
        i: (0, f"{i} []\n") for i in range(8)}
    assert elapsed < 8 * 0.3  # the children ran side by side


# --- on a terminal -------------------------------------------------------------------

MARK = b"<<step>>"


def spinner_in_pty(project: Path, call: str) -> tuple[bytes, dict]:
    """Construct the environment, then run `call` (an expression using `venv`)
    on a pseudo-terminal. Returns what the step wrote and its outcome."""
    code = textwrap.dedent(f"""
        import json, os, sys
        from korvi.venv import VirtualEnvironment
        venv = VirtualEnvironment(".venv")
        sys.stdout.write({MARK.decode()!r})
        sys.stdout.flush()
        try:
            r = {call}
            outcome = {{"returncode": r.returncode, "stdout": r.stdout, "stderr": r.stderr,
                        "args": list(r.args)}}
        except Exception as e:
            outcome = {{"error": type(e).__name__, "returncode": getattr(e, "returncode", None),
                        "stdout": getattr(e, "stdout", None), "stderr": getattr(e, "stderr", None),
                        "filename": getattr(e, "filename", None)}}
        with open("outcome.json", "w") as f:
            json.dump(outcome, f)
        """)
    status, raw = run_in_pty([sys.executable, "-c", code], cwd=project)
    assert status == 0, raw
    assert raw.count(MARK) == 1, raw
    return raw.split(MARK, 1)[1], json.loads((project / "outcome.json").read_text())


def status_line(action: str, frame: int, first: bool = False) -> bytes:
    return ("" if first else "\r").encode() + f"{action}: [{FRAMES[frame]}]".encode()


def clearing(width: int) -> bytes:
    return b"\r" + b" " * width + b"\r"


@pytest.mark.parametrize("action, blanks", [
    ("Upgrading pip", 18), ("", 5), ("Größe", 10),
])
def test_terminal_fast_step_draws_one_frame(log, project, action, blanks):
    raw, outcome = spinner_in_pty(project, f"venv._spinner({action!r}, 'true', chronic=True)")
    assert raw == status_line(action, 0, first=True) + clearing(blanks)
    assert outcome == {"returncode": 0, "stdout": "", "stderr": "", "args": ["true"]}


def frames_drawn(raw: bytes, action: str) -> list[str]:
    """The frames of the status lines in `raw`, which must be the first line,
    its redraws and the clearing text, and nothing else."""
    end = clearing(len(action) + 5)
    assert raw.endswith(end), raw[-200:]
    draws = raw[:-len(end)].decode().split("\r")
    frames = [d.removeprefix(f"{action}: [").removesuffix("]") for d in draws]
    assert draws == [f"{action}: [{f}]" for f in frames], draws[:20]
    return frames


def test_terminal_frames_advance_in_order(log, project):
    raw, outcome = spinner_in_pty(project, "venv._spinner('Slow', 'sleep', '1.6', chronic=True)")
    assert outcome["returncode"] == 0
    frames = frames_drawn(raw, "Slow")
    assert len(frames) >= 11, frames
    assert frames == [FRAMES[i % 10] for i in range(len(frames))]


@pytest.mark.parametrize("out, err, shown, text", [
    (r"out\n", r"err\n", b"out\r\n\r\nerr\r\n\r\n", ("out\n", "err\n")),
    # Undecodable bytes are shown as U+FFFD, and the error still raised.
    (r"ok \377\n", r"\376 err\n", "ok \ufffd\r\n\r\n\ufffd err\r\n\r\n".encode(),
     ("ok \ufffd\n", "\ufffd err\n")),
])
def test_terminal_failing_step(log, project, out, err, shown, text):
    script = f"printf '{out}'; printf '{err}' >&2; exit 6"
    raw, outcome = spinner_in_pty(project, f"venv._spinner('Step', 'sh', '-c', {script!r}, "
                                           "chronic=True)")
    assert raw == status_line("Step", 0, first=True) + clearing(9) + shown
    assert outcome == {"error": "CalledProcessError", "returncode": 6,
                       "stdout": text[0], "stderr": text[1], "filename": None}


def test_terminal_step_with_undecodable_output_succeeds(log, project):
    raw, outcome = spinner_in_pty(project, r"venv._spinner('Step', 'printf', r'ok\377', "
                                           "chronic=True)")
    assert raw == status_line("Step", 0, first=True) + clearing(9)
    assert outcome == {"returncode": 0, "stdout": "ok\ufffd", "stderr": "",
                       "args": ["printf", r"ok\377"]}


def test_terminal_non_chronic_failure_is_quiet(log, project):
    raw, outcome = spinner_in_pty(project, "venv._spinner('Step', 'sh', '-c', 'echo x; exit 6')")
    assert raw == status_line("Step", 0, first=True) + clearing(9)
    assert outcome["returncode"] == 6 and outcome["stdout"] == "x\n"


def test_terminal_missing_program_leaves_the_line(log, project):
    raw, outcome = spinner_in_pty(project, "venv._spinner('Step', 'no-such-korvi-tool')")
    assert raw == status_line("Step", 0, first=True)
    assert outcome["error"] == "FileNotFoundError"
    assert outcome["filename"] == "no-such-korvi-tool"


def test_terminal_large_output(log, project):
    raw, outcome = spinner_in_pty(
        project, "venv._spinner('Big', 'head', '-c', '8000000', '/dev/zero', chronic=True)")
    frames = frames_drawn(raw, "Big")
    assert frames == [FRAMES[i % 10] for i in range(len(frames))]
    assert outcome["returncode"] == 0 and outcome["stdout"] == "\0" * 8_000_000


# --- Ctrl-C ------------------------------------------------------------------------

@pytest.mark.parametrize("call", [
    "venv._spinner('Wait', 'sh', '-c', 'echo $$ > child.pid; exec sleep 60', chronic=True)",
    "venv._chronic('sh', '-c', 'echo $$ > child.pid; exec sleep 60')",
    "venv.run('-c', 'import os, time; open(\"child.pid\", \"w\").write(str(os.getpid())); "
    "time.sleep(60)')",
    "venv.run('-c', 'import os, time; open(\"child.pid\", \"w\").write(str(os.getpid())); "
    "time.sleep(60)', capture_output=True)",
])
def test_interrupt_ends_and_reaps_the_child(log, project, call):
    code = textwrap.dedent(f"""
        import os, sys
        from korvi.venv import VirtualEnvironment
        venv = VirtualEnvironment(".venv")
        try:
            {call}
        except KeyboardInterrupt:
            pid = int(open("child.pid").read())
            try:
                os.kill(pid, 0)
                print("child still there")
            except ProcessLookupError:
                print("child gone")
            try:
                os.waitpid(-1, os.WNOHANG)
                print("a child remains")
            except ChildProcessError:
                print("no children")
        """)
    proc = subprocess.Popen([sys.executable, "-c", code], cwd=project, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, preexec_fn=default_signals)
    pid_file = project / "child.pid"
    deadline = time.monotonic() + 30
    while not (pid_file.exists() and pid_file.read_text().strip()):
        assert time.monotonic() < deadline and proc.poll() is None
        time.sleep(0.02)
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)  # to korvi only: the child would keep sleeping
    out, err = proc.communicate(timeout=30)
    assert time.monotonic() - sent < 5
    assert out.splitlines()[-2:] == ["child gone", "no children"], (out, err)


# --- resolving the environment's path ----------------------------------------------

RESOLVE_ONLY = """
from korvi.venv import VirtualEnvironment
import subprocess, sys
try:
    VirtualEnvironment(sys.argv[1])
except subprocess.CalledProcessError:
    pass
"""


def host_realpath(path: str) -> str:
    """The host's answer, with room for its one frame per link."""
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(200_000)
    try:
        return os.path.realpath(path)
    finally:
        sys.setrecursionlimit(limit)


@pytest.mark.parametrize("shape", ["chain", "chain into a loop", "absolute chain"])
def test_long_chain_of_links(fakebin, tmp_path, shape):
    # The creation step records the resolved path it is given and fails, so that
    # nothing is built; the child's status shows that the resolution came through.
    resolved = tmp_path / "resolved"
    fakebin.add("python", f'printf %s "$5" > {resolved}\nexit 1\n')
    links = tmp_path / "links"
    links.mkdir()
    (tmp_path / "target").mkdir()
    count = 25_000
    for i in range(count):
        target = f"{links}/l{i + 1}" if shape == "absolute chain" else f"l{i + 1}"
        os.symlink(target, links / f"l{i}")
    os.symlink("l0" if shape == "chain into a loop" else "../target", links / f"l{count}")
    start = str(links / "l0" / ".venv")
    result = subprocess.run([sys.executable, "-c", RESOLVE_ONLY, start],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert resolved.read_text() == host_realpath(start)
