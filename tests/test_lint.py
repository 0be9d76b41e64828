"""korvi.lint: the five linters side by side, the live block, the summary, and the
environment of the fifth linter. The linters are the fakes of tests/fakes/python."""

from __future__ import annotations

import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import korvi
import korvi.config
import korvi.venv
from conftest import PYPROJECT, TOOLS, Lab, default_signals, read_log, run_in_pty, run_korvi
from korvi.config import ProjectConfig
from korvi.lint import MODULE_PATH, run_lint, run_lint_async

pytestmark = pytest.mark.threads

LINT_TOOLS = ["ruff", "vulture", "basedpyright", "dodgy", "pyroma"]
ARGS = {"ruff": ["check"], "basedpyright": ["--project=pyproject.toml"], "dodgy": ["--zero-exit"],
        "pyroma": ["."], "korvi": ["config-diff"]}
FRAMES = [chr(c) for c in (0x280B, 0x2819, 0x2839, 0x2838, 0x283C,
                           0x2834, 0x2826, 0x2827, 0x2807, 0x280F)]
ERASE = b"\x1b[2K\x1b[1A" * 5
INSTALLS = "Installing lint tools...\nInstalling requirements...\n"


def threads() -> int:
    return len(os.listdir("/proc/self/task"))


def assert_no_children() -> None:
    with pytest.raises(ChildProcessError):
        os.waitpid(-1, os.WNOHANG)


# --- the module ------------------------------------------------------------------------

def test_module_path_is_the_directory_that_holds_the_package():
    import korvi.lint as lint
    # From the unit's own file path.
    assert MODULE_PATH == os.path.dirname(os.path.dirname(lint.__file__))
    assert os.path.samefile(os.path.join(MODULE_PATH, "korvi"), os.path.dirname(korvi.__file__))


# --- one linter: run_lint_async ---------------------------------------------------------

def test_run_lint_async_runs_one_module_to_its_end(lab):
    venv = lab.venv()
    lab.linters(ruff={"stdout": "a\r\nb\rc\n", "stderr": "warned\n", "status": 7, "delay": 0.2})
    assert run_lint_async(venv, "ruff", "check", "--fix") == (7, "a\nb\nc\n", "warned\n")
    assert read_log(lab.log) == [[venv.python, "-um", "ruff", "check", "--fix"]]
    assert lab.done() == {"ruff"}
    lab.linters(pyroma={"signal": 9, "stdout": "half"})
    assert run_lint_async(venv=venv, tool="pyroma") == (-9, "half", "")
    assert_no_children()


def test_run_lint_async_korvi_is_found_on_the_search_path(lab):
    venv = lab.venv()
    lab.linters(korvi={"stdout": "diff", "status": 2})
    assert run_lint_async(venv, "korvi", "config-diff") == (2, "diff", "")
    assert read_log(lab.log) == [[str(lab.fakebin.path / "korvi"), "config-diff"]]


@pytest.mark.parametrize("pythonpath, expected", [
    (None, MODULE_PATH),
    ("", MODULE_PATH),
    ("/a::/b", MODULE_PATH + ":/a::/b"),
    ("/only", MODULE_PATH + ":/only"),
    (":", MODULE_PATH + "::"),
])
def test_korvi_pythonpath(lab, monkeypatch, pythonpath, expected):
    venv = lab.venv()
    if pythonpath is not None:
        monkeypatch.setenv("PYTHONPATH", pythonpath)
    lab.linters(korvi={"env": "PYTHONPATH"}, ruff={"env": "PYTHONPATH"})
    before = dict(os.environ)
    assert run_lint_async(venv, "korvi", "config-diff") == (0, json.dumps(expected), "")
    # The other linters get the tool's environment as it is.
    assert run_lint_async(venv, "ruff") == (0, json.dumps(pythonpath), "")
    assert dict(os.environ) == before


def test_run_lint_async_with_the_real_command(lab):
    """The installed command line, started as `korvi`, finds its package through
    PYTHONPATH and reports config-diff's findings."""
    lab.fakebin.add("korvi", f"#!{sys.executable}\n"
                             "import sys\nfrom korvi.cli import main\nsys.exit(main())\n")
    returncode, out, err = run_lint_async(lab.venv(), "korvi", "config-diff")
    findings = err.splitlines()
    assert returncode == len(findings) > 0
    assert all(line.startswith("ERROR: ") for line in findings), err
    assert out == ""


def test_missing_korvi_raises_file_not_found(lab, monkeypatch):
    monkeypatch.setenv("PATH", str(lab.fakebin.path))
    os.unlink(lab.fakebin.path / "korvi")
    with pytest.raises(FileNotFoundError) as err:
        run_lint_async(lab.venv(), "korvi", "config-diff")
    assert err.value.filename == "korvi"


# --- run_lint without a terminal ----------------------------------------------------

def test_summary_in_table_order_with_each_failing_output(lab, capsys, monkeypatch):
    monkeypatch.setenv("PYTHONPATH", "/a::/b")
    lab.linters(
        ruff={"delay": 0.6},  # finishes last
        basedpyright={"delay": 0.2, "status": 2, "stdout": "bad types\n", "stderr": "from stderr\n"},
        dodgy={},
        pyroma={"status": 1},  # fails with no output at all
        korvi={"delay": 0.4, "signal": 9, "env": "PYTHONPATH"},
    )
    assert run_lint(lab.venv(), ProjectConfig()) == 3
    out, err = capsys.readouterr()
    assert out == INSTALLS + "Running linters...\n" + (
        "ruff: PASS\n"
        "basedpyright: FAIL (2)\nbad types\n\n"
        "dodgy: PASS\n"
        "pyroma: FAIL (1)\n\n"
        f"korvi: FAIL (-9)\n{json.dumps(MODULE_PATH + ':/a::/b')}\n"
        "3 failed\n")
    assert err == "from stderr\n\n" + "\n" + "\n"
    assert os.environ["PYTHONPATH"] == "/a::/b"
    assert_no_children()


@pytest.mark.parametrize("status, tail, result", [
    (0, "".join(f"{tool}: PASS\n" for tool in TOOLS), 0),
    (2, "".join(f"{tool}: FAIL (2)\n{tool} says\n\n" for tool in TOOLS) + "5 failed\n", 5),
])
def test_count_line(lab, capsys, status, tail, result):
    lab.linters(**{tool: {"status": status, "stdout": f"{tool} says\n"} for tool in TOOLS})
    assert run_lint(lab.venv(), ProjectConfig()) == result
    out, err = capsys.readouterr()
    assert out == INSTALLS + "Running linters...\n" + tail
    assert err == ("\n" * 5 if status else "")


def test_the_five_run_at_once(lab, capsys):
    """Every linter has started before any has ended (each marks both, and takes a
    second), and run_lint returns once all have ended: on loaded cores too."""
    lab.linters(**{tool: {"delay": 1.0} for tool in TOOLS})
    assert run_lint(lab.venv(), ProjectConfig()) == 0
    assert lab.done() == set(TOOLS)
    started = [(lab.marks / f"{tool}.pid").stat().st_mtime for tool in TOOLS]
    ended = [(lab.marks / f"{tool}.done").stat().st_mtime for tool in TOOLS]
    assert max(started) < min(ended), (started, ended)


@pytest.mark.parametrize("fix", [False, True])
def test_fix_changes_only_ruff(lab, capsys, fix):
    lab.linters()
    venv = lab.venv()
    assert run_lint(venv, ProjectConfig(), fix=fix) == 0
    expected = dict(ARGS, ruff=["check", "--fix"] if fix else ["check"])
    assert lab.linter_calls() == expected
    # The four modules run by the environment's own interpreter.
    assert sorted(c[0] for c in read_log(lab.log) if c[1:2] == ["-um"]) == [venv.python] * 4


@pytest.mark.parametrize("groups, lint_target, install_target", [
    (None, [], "."),
    ("", [], "."),
    ('docs = ["x"]\nlint = ["y"]\ntest = ["pytest"]\n', ["-e", ".[docs,lint,test]"], ".[lint,test]"),
    ('Test = []\ntests = []\ndev = []\n', ["-e", ".[Test,tests,dev]"], ".[dev]"),
    ('test = []\ndocs = []\ndev = []\n', ["-e", ".[test,docs,dev]"], ".[test,dev]"),
])
def test_install_steps_come_first_with_the_groups(lab, capsys, groups, lint_target,
                                                  install_target):
    if groups is not None:
        (lab.path / "pyproject.toml").write_text(
            PYPROJECT + "\n[project.optional-dependencies]\n" + groups)
    lab.linters()
    venv = lab.venv()
    run_lint(venv, ProjectConfig())
    calls = read_log(lab.log)
    assert calls[:2] == [[venv.pip, "install", *LINT_TOOLS, *lint_target],
                         [venv.pip, "install", "--quiet", "--editable", install_target]]
    assert len(calls) == 7


def test_failing_install_step_runs_no_linter(lab, capsys, monkeypatch):
    venv = lab.venv()
    monkeypatch.setenv("FAKE_FAIL", "--editable")
    with pytest.raises(subprocess.CalledProcessError):
        run_lint(venv, ProjectConfig())
    assert [c[1] for c in read_log(lab.log)] == ["install", "install"]
    assert "Running linters" not in capsys.readouterr().out


def no_korvi(lab: Lab, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("PATH", str(lab.fakebin.path))
    os.unlink(lab.fakebin.path / "korvi")


def no_python(lab: Lab, monkeypatch: pytest.MonkeyPatch) -> None:
    os.unlink(lab.path / ".venv" / "bin" / "python")


@pytest.mark.parametrize("setup, error, filename, printed, ran", [
    (no_korvi, FileNotFoundError, lambda venv: "korvi",
     "ruff: FAIL (1)\nruff out\n\nbasedpyright: PASS\ndodgy: PASS\npyroma: PASS\n",
     {"ruff", "basedpyright", "dodgy", "pyroma"}),
    (no_python, FileNotFoundError, lambda venv: venv.python, "", {"korvi"}),
])
def test_a_linter_that_cannot_run_ends_run_lint(lab, capsys, monkeypatch, setup, error, filename,
                                                printed, ran):
    lab.linters(**{tool: {"delay": 0.3} for tool in TOOLS[1:]},
                ruff={"delay": 0.3, "status": 1, "stdout": "ruff out\n"})
    venv = lab.venv()
    setup(lab, monkeypatch)
    before = threads()
    with pytest.raises(error) as err:
        run_lint(venv, ProjectConfig())
    if filename:
        assert err.value.filename == filename(venv)
    # Every linter that could start ran to its end; the summary stopped at the
    # broken one, with no count line.
    assert lab.done() == ran
    assert capsys.readouterr().out == INSTALLS + "Running linters...\n" + printed
    assert threads() == before
    assert_no_children()


# Output that is not valid UTF-8 (the fake writes "\udcXX" as the byte 0xXX): a
# passing linter that prints it, failing ones whose output holds it, cut off in
# the middle of a character too.
UNDECODABLE = dict(
    ruff={"stdout": "fine \udcff\n"},
    basedpyright={"status": 2, "stdout": "bad \udcff types\n", "stderr": "\udcfe\n"},
    dodgy={},
    pyroma={"status": 1, "stdout": "caf\udcc3", "stderr": "x\udce2\udca0"},
    korvi={"stdout": "\udcff"},
)
UNDECODABLE_SUMMARY = ("ruff: PASS\n"
                       "basedpyright: FAIL (2)\nbad \ufffd types\n\n"
                       "dodgy: PASS\n"
                       "pyroma: FAIL (1)\ncaf\ufffd\n"
                       "korvi: PASS\n"
                       "2 failed\n")


def test_undecodable_output_is_shown_replaced(lab, capsys):
    lab.linters(**UNDECODABLE)
    venv = lab.venv()
    assert run_lint(venv, ProjectConfig()) == 2
    out, err = capsys.readouterr()
    assert out == INSTALLS + "Running linters...\n" + UNDECODABLE_SUMMARY
    assert err == "\ufffd\n\n" + "x\ufffd\n"
    assert run_lint_async(venv, "basedpyright", "--project=pyproject.toml") == (
        2, "bad \ufffd types\n", "\ufffd\n")
    assert_no_children()


# --- the command -------------------------------------------------------------------

@pytest.mark.parametrize("argv, ruff", [(["lint"], ["check"]),
                                        (["lint", "--fix"], ["check", "--fix"])],
                         ids=["lint", "lint --fix"])
def test_the_command_runs_the_five_in_the_root_and_returns_how_many_failed(lab, argv, ruff):
    lab.linters(basedpyright={"status": 2, "stdout": "bad types\n", "stderr": "from stderr\n"},
                pyroma={"status": 1})
    sub = lab.path / "pkg"
    sub.mkdir()
    result = run_korvi(*argv, cwd=sub)
    assert (result.returncode, result.stderr) == (2, "from stderr\n\n\n"), result
    assert result.stdout == ("Ensuring pip is installed...\nUpgrading pip...\n" + INSTALLS
                             + "Running linters...\n"
                             "ruff: PASS\n"
                             "basedpyright: FAIL (2)\nbad types\n\n"
                             "dodgy: PASS\n"
                             "pyroma: FAIL (1)\n\n"
                             "korvi: PASS\n"
                             "2 failed\n")
    calls = lab.linter_calls()
    assert {tool: calls[tool] for tool in TOOLS} == dict(ARGS, ruff=ruff)
    assert not (sub / ".venv").exists()


# --- on a terminal -----------------------------------------------------------------

MARK = b"<<lint>>"


def lint_in_pty(lab: Lab, fix: bool = False) -> tuple[int, bytes]:
    """run_lint on a pseudo-terminal; returns the status and what it wrote
    from the first line of the block on."""
    code = textwrap.dedent(f"""
        import sys
        from korvi.config import ProjectConfig
        from korvi.lint import run_lint
        from korvi.venv import VirtualEnvironment
        venv = VirtualEnvironment(".venv")
        sys.stdout.write({MARK.decode()!r})
        sys.stdout.flush()
        sys.exit(run_lint(venv, ProjectConfig(), {fix}))
        """)
    status, raw = run_in_pty([sys.executable, "-c", code], cwd=lab.path)
    raw = raw.split(MARK, 1)[1]
    # The two install steps draw their own status lines first.
    assert raw.startswith("Installing lint tools: [".encode()), raw[:200]
    assert b"Installing requirements: [" in raw
    start = raw.find(b"\rruff: [")
    assert start > 0, raw[:400]
    return status, raw[start:]


def line(tool: str, state: str) -> bytes:
    return f"\r{tool}: {state}\r\n".encode()


def test_terminal_block(lab):
    lab.linters(
        ruff={"delay": 1.5},
        basedpyright={"delay": 0.35, "status": 2, "stdout": "bad types\n", "stderr": "from stderr\n"},
        dodgy={"delay": 0.6},
        pyroma={"delay": 0.9, "signal": 9},
        korvi={"delay": 0.45},
    )
    status, raw = lint_in_pty(lab)
    assert status == 2
    *redraws, summary = raw.split(ERASE)
    verdicts = {"ruff": "PASS", "basedpyright": "FAIL (2)", "dodgy": "PASS",
                "pyroma": "FAIL (-9)", "korvi": "PASS"}
    finished: set[str] = set()
    for k, redraw in enumerate(redraws):
        # "⠙" first, "⠋" at the tenth redraw, "⠙" again at the eleventh.
        spinning = f"[{FRAMES[(k + 1) % 10]}]"
        shown = [text.decode().partition(": ") for text in redraw.split(b"\r\n")]
        assert shown[-1] == ("", "", "") and redraw.startswith(b"\r"), (k, redraw)
        assert [(tool, sep) for tool, sep, _ in shown[:-1]] == [("\r" + t, ": ") for t in TOOLS]
        for tool, (_, _, state) in zip(TOOLS, shown):
            if tool in finished:  # once finished, always its verdict
                assert state == verdicts[tool], (k, tool)
            elif state != spinning:
                assert state == verdicts[tool], (k, tool, state)
                finished.add(tool)
        if k == 0:
            assert finished == set()
    assert len(redraws) >= 12, len(redraws)
    assert finished == set(TOOLS) - {"ruff"}  # ruff, the slowest, ended during the last sleep
    assert summary == (b"ruff: PASS\r\n"
                       b"basedpyright: FAIL (2)\r\nbad types\r\n\r\nfrom stderr\r\n\r\n"
                       b"dodgy: PASS\r\n"
                       b"pyroma: FAIL (-9)\r\n\r\n\r\n"
                       b"korvi: PASS\r\n"
                       b"2 failed\r\n")


def test_terminal_undecodable_output(lab):
    lab.linters(**{tool: {"delay": 0.2, **how} for tool, how in UNDECODABLE.items()})
    status, raw = lint_in_pty(lab)
    assert status == 2
    # On the terminal both outputs meet: each failing linter's stdout, then its stderr.
    summary = UNDECODABLE_SUMMARY.replace("types\n\n", "types\n\n\ufffd\n\n")
    summary = summary.replace("caf\ufffd\n", "caf\ufffd\nx\ufffd\n")
    assert raw.split(ERASE)[-1] == summary.replace("\n", "\r\n").encode()


def test_terminal_missing_korvi(lab, monkeypatch):
    lab.linters(**{tool: {"delay": 0.5} for tool in TOOLS})
    no_korvi(lab, monkeypatch)
    status, raw = lint_in_pty(lab)
    assert status == 1
    # The error comes with the first redraw that finds korvi finished: after
    # the other four lines and the carriage return for korvi.
    *redraws, last = raw.split(ERASE)
    for k, redraw in enumerate(redraws):
        assert redraw == b"".join(line(t, f"[{FRAMES[k + 1]}]") for t in TOOLS), redraw
    four = b"".join(line(t, f"[{FRAMES[len(redraws) + 1]}]") for t in TOOLS[:4])
    assert last.startswith(four), last
    rest = last[len(four):]
    assert rest.startswith((b"\r", b"Traceback")), rest
    assert b"FileNotFoundError: [Errno 2] No such file or directory: 'korvi'" in rest
    assert b"PASS" not in rest and b"failed" not in rest
    # The other four were left to finish before the error went on.
    assert lab.done() == set(TOOLS[:4])


def test_a_worker_that_cannot_start_ends_run_lint_cleanly(lab, faults):
    """Every linter runs at once: when a thread cannot start, run_lint ends the
    linters already started and raises the start's error; the calling thread's
    signals are as they were."""
    lab.linters(**{tool: {"delay": 30} for tool in TOOLS})
    code = textwrap.dedent("""
        import errno, os, signal
        from korvi.config import ProjectConfig
        from korvi.lint import run_lint
        from korvi.venv import VirtualEnvironment
        venv = VirtualEnvironment(".venv")
        try:
            run_lint(venv, ProjectConfig())
        except OSError as error:
            print("raised", errno.errorcode[error.errno])
        try:
            os.waitpid(-1, os.WNOHANG)
            print("a child remains")
        except ChildProcessError:
            print("no children")
        print("blocked", sorted(signal.pthread_sigmask(signal.SIG_BLOCK, [])))
        """)
    env = dict(faults, **{k: v for k, v in os.environ.items() if k.startswith("FAKE_")},
               PATH=os.environ["PATH"], KORVI_FAULT_THREADS="2")
    result = subprocess.run([sys.executable, "-c", code], cwd=lab.path, env=env,
                            capture_output=True, text=True, timeout=120)
    assert result.stdout.splitlines()[-3:] == ["raised EAGAIN", "no children", "blocked []"], \
        (result.stdout, result.stderr)
    alive = []
    for mark in lab.marks.glob("*.pid"):
        try:
            os.kill(int(mark.read_text()), 0)
            alive.append(mark.name)
        except ProcessLookupError:
            pass
    assert alive == []
    assert lab.done() == set()


# --- Ctrl-C --------------------------------------------------------------------------

def test_interrupt_ends_every_linter(lab):
    lab.linters(**{tool: {"delay": 60} for tool in TOOLS})
    code = textwrap.dedent("""
        import os, sys, threading
        from korvi.config import ProjectConfig
        from korvi.lint import run_lint
        from korvi.venv import VirtualEnvironment
        # A thread started first, so that one a runtime adds with the first
        # thread (ThreadSanitizer's) is among those there before.
        threading.Thread(target=lambda: None).start()
        before = set(os.listdir("/proc/self/task"))
        venv = VirtualEnvironment(".venv")
        try:
            run_lint(venv, ProjectConfig())
        except KeyboardInterrupt:
            marks = sys.argv[1]
            alive = []
            for name in sorted(os.listdir(marks)):
                if name.endswith(".pid"):
                    try:
                        os.kill(int(open(os.path.join(marks, name)).read()), 0)
                        alive.append(name)
                    except ProcessLookupError:
                        pass
            print("alive", alive)
            try:
                os.waitpid(-1, os.WNOHANG)
                print("a child remains")
            except ChildProcessError:
                print("no children")
            print("new threads", sorted(set(os.listdir("/proc/self/task")) - before))
        """)
    proc = subprocess.Popen([sys.executable, "-c", code, str(lab.marks)], cwd=lab.path,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=default_signals)
    deadline = time.monotonic() + 30
    while len(list(lab.marks.glob("*.pid"))) < 5:
        assert time.monotonic() < deadline and proc.poll() is None
        time.sleep(0.02)
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)  # to korvi alone: the linters would sleep on
    out, err = proc.communicate(timeout=30)
    assert time.monotonic() - sent < 3
    assert out.splitlines()[-3:] == ["alive []", "no children", "new threads []"], (out, err)
    assert lab.done() == set()


# --- the real linters ------------------------------------------------------------------

REPO = Path(__file__).resolve().parent.parent


def _copy_of_the_sample(project: Path) -> None:
    sample = REPO / "sample"
    if not sample.is_dir():
        pytest.skip("no sample project in this checkout")
    shutil.copytree(sample, project, ignore=shutil.ignore_patterns(".venv", "*.egg-info"))


def _new_project_from_init(project: Path) -> None:
    project.mkdir()
    status, out = run_in_pty([sys.executable, "-m", "korvi", "init", "--name", "demo",
                              "--description", "A demo project", "--author-name", "Ann Example",
                              "--author-email", "ann@example.org"], cwd=project, input=b"MIT\n")
    assert status == 0, out
    diff = subprocess.run([sys.executable, "-m", "korvi", "config-diff"], cwd=project,
                          capture_output=True, text=True, timeout=60)
    assert (diff.returncode, diff.stderr) == (0, "")


@pytest.mark.e2e
@pytest.mark.parametrize("make", [_copy_of_the_sample, _new_project_from_init],
                         ids=["sample", "init"])
def test_real_linters_pass_on_the_sample_and_on_a_new_project(tmp_path, make):
    """Nothing installed by hand: the lint run installs what the type checker must resolve."""
    project = tmp_path / "project"
    make(project)
    result = subprocess.run([sys.executable, "-m", "korvi", "lint"], cwd=project,
                            capture_output=True, text=True, timeout=900)
    lines = result.stdout.splitlines()
    assert "Running linters..." in lines, result
    summary = lines[lines.index("Running linters...") + 1:]
    assert summary == [f"{tool}: PASS" for tool in TOOLS], result.stdout
    assert result.returncode == 0, (result.stdout, result.stderr)
    installed = {p.name for p in (project / ".venv" / "bin").iterdir()}
    assert installed >= set(LINT_TOOLS), installed
