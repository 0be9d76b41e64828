"""The command handlers, end to end through `korvi`, with fake python, pip and docker."""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path

import pytest

from conftest import read_log, run_korvi

# A stand-in for the environment's python and pip: logs [name, *argv] and exits with
# FAKE_STATUS_<module> for `-um <module>` (pytest, build, ...), else 0.
ENV_PROGRAM = f"""#!{sys.executable}
import json, os, sys
name = os.path.basename(sys.argv[0])
with open(os.environ["FAKE_LOG"], "a") as f:
    f.write(json.dumps([name, *sys.argv[1:]]) + "\\n")
if sys.argv[1:2] == ["-um"]:
    sys.exit(int(os.environ.get("FAKE_STATUS_" + sys.argv[2], "0")))
"""

# The `python` on PATH: makes an environment of fakes for `-m venv ... DIR`.
SYSTEM_PYTHON = f"""#!{sys.executable}
import json, os, sys
with open(os.environ["FAKE_LOG"], "a") as f:
    f.write(json.dumps(["system-python", *sys.argv[1:]]) + "\\n")
if sys.argv[1:3] == ["-m", "venv"]:
    bindir = os.path.join(sys.argv[-1], "bin")
    os.makedirs(bindir, exist_ok=True)
    for name in ("python", "pip"):
        path = os.path.join(bindir, name)
        with open(path, "w") as f:
            f.write({ENV_PROGRAM!r})
        os.chmod(path, 0o755)
"""

PROJECT = """
[project]
name = "demo"
version = "1.0"
[project.optional-dependencies]
test = ["pytest"]
dev = ["ruff"]
"""


@pytest.fixture
def project(tmp_path, fakebin, monkeypatch):
    """A project directory with fakes on PATH; returns (directory, log path)."""
    log = tmp_path / "log.jsonl"
    monkeypatch.setenv("FAKE_LOG", str(log))
    fakebin.add("python", SYSTEM_PYTHON)
    fakebin.logger("docker", log)  # `docker --version` succeeds; logged as argv only
    root = tmp_path / "proj"
    root.mkdir()
    (root / "pyproject.toml").write_text(PROJECT)
    return root, log


def steps(log: Path) -> list[list[str]]:
    """The logged calls with the environment's absolute paths shortened to their names."""
    return [[Path(a).name if a.startswith("/") and "/.venv/" in a else a for a in entry]
            for entry in read_log(log)]


PIP_STEPS = [["python", "-um", "ensurepip"], ["pip", "install", "--upgrade", "pip"]]


def venv_steps(root: Path) -> list[list[str]]:
    return [["system-python", "-m", "venv", "--system-site-packages", "--upgrade",
             str((root / ".venv").resolve())], *PIP_STEPS]


@pytest.mark.parametrize("extras, target", [
    ([], "."),
    (["test"], ".[test]"),
    (["test", "test"], ".[test,test]"),
    (["dev", "test"], ".[dev,test]"),
])
def test_requirements(project, extras, target):
    root, log = project
    result = run_korvi("requirements", *extras, cwd=root)
    assert result.returncode == 0, result.stderr
    assert steps(log) == [*venv_steps(root),
                          ["pip", "install", "--quiet", "--editable", target]]


@pytest.mark.parametrize("pyproject, extras, message", [
    (PROJECT, ["web", "test"], "ValueError: Unknown extra 'web'. Available: dev, test"),
    (PROJECT, ["test", "Test"], "ValueError: Unknown extra 'Test'. Available: dev, test"),
    (PROJECT, ["x", "y"], "ValueError: Unknown extra 'x'. Available: dev, test"),
    ('[project]\nname = "demo"\n', ["test"], "ValueError: Unknown extra 'test'. Available: "),
])
def test_requirements_unknown_group_stops_before_the_environment(project, pyproject, extras, message):
    root, log = project
    (root / "pyproject.toml").write_text(pyproject)
    result = run_korvi("requirements", *extras, cwd=root)
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1] == message
    assert not (root / ".venv").exists()
    assert read_log(log) == []


NOT_INIT = [["requirements"], ["requirements", "test"], ["test"], ["test", "tests/x.py"],
            ["build", "--sdist"], ["clean"], ["lint"], ["status"], ["config-diff"]]


@pytest.mark.parametrize("command", NOT_INIT, ids=" ".join)
@pytest.mark.parametrize("via_option", [False, True], ids=["cwd", "-C"])
def test_outside_any_project_nothing_is_touched(project, command, via_option):
    root, log = project
    (root / "pyproject.toml").unlink()
    if any((p / "pyproject.toml").exists() for p in root.parents):
        pytest.skip("an ancestor holds a pyproject.toml")
    sub = root / "sub"
    for directory in ["build", "dist", "sub/__pycache__", "x.egg-info"]:
        (root / directory).mkdir(parents=True)
    (root / "sub" / "old.pyc").touch()
    before = sorted(root.rglob("*"))
    if via_option:
        result = run_korvi("-C", "proj/sub", *command, cwd=root.parent)
    else:
        result = run_korvi(*command, cwd=sub)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == (f"Error: pyproject.toml not found in {sub.resolve()} or any "
                             "parent directory\n")
    assert sorted(root.rglob("*")) == before
    assert read_log(log) == []


@pytest.mark.parametrize("argv, target", [
    (["requirements", "test"], ["pip", "install", "--quiet", "--editable", ".[test]"]),
    (["build"], ["pip", "install", "build", "wheel"]),
    (["status"], None),
    (["test"], ["python", "-um", "pytest", "-vv", "tests/"]),  # the project's tests
], ids=["requirements", "build", "status", "test"])
def test_commands_from_a_subdirectory_work_in_the_root(project, argv, target):
    root, log = project
    sub = root / "pkg" / "deep"
    sub.mkdir(parents=True)
    result = run_korvi(*argv, cwd=sub)
    assert result.returncode == 0, result.stderr
    calls = steps(log)
    assert calls[:3] == venv_steps(root)
    if target:
        assert calls[-1] == target
    assert not (sub / ".venv").exists() and not (root / "pkg" / ".venv").exists()


@pytest.mark.parametrize("where, path, target", [
    ("tests", "test_one.py", "tests/test_one.py"),
    ("tests", "../other", "tests/../other"),
    ("tests", "/elsewhere/test_x.py", "/elsewhere/test_x.py"),
    ("pkg/deep", "tests/", "pkg/deep/tests/"),  # given, not the default: the one where it stood
    ("pkg/deep", "caf\udce9", "pkg/deep/caf\udce9"),
])
def test_test_path_means_what_it_named_where_the_user_stood(project, where, path, target):
    root, log = project
    (root / where).mkdir(parents=True)
    result = run_korvi("test", path, cwd=root / where)
    assert result.returncode == 0, result.stderr
    assert steps(log)[-1] == ["python", "-um", "pytest", "-vv", target]


def test_clean_from_a_subdirectory_cleans_the_project(project):
    root, log = project
    for directory in ["build", "dist", "pkg/__pycache__", "demo.egg-info"]:
        (root / directory).mkdir(parents=True)
    (root / "top.pyc").touch()
    result = run_korvi("clean", cwd=root / "pkg")
    assert (result.returncode, result.stdout) == (0, "Cleaning build artifacts...\nClean complete\n")
    assert sorted(p.relative_to(root) for p in root.rglob("*")) == [
        Path("pkg"), Path("pyproject.toml")]


@pytest.mark.parametrize("argv, pytest_target, status", [
    (["test"], "tests/", 0),
    (["test", "tests/test_one.py"], "tests/test_one.py", 0),
    (["test"], "tests/", 1),
    (["test", "other"], "other", 5),
    (["test", "caf\udce9"], "caf\udce9", 0),  # not UTF-8: passed on as the bytes given
])
def test_test_runs_pytest_on_the_path(project, monkeypatch, argv, pytest_target, status):
    root, log = project
    monkeypatch.setenv("FAKE_STATUS_pytest", str(status))
    result = run_korvi(*argv, cwd=root)
    assert result.returncode == status, result.stderr
    assert steps(log) == [*venv_steps(root), ["pip", "install", "-e", ".[test]"],
                          ["python", "-um", "pytest", "-vv", pytest_target]]


def test_complete_environment_is_not_created_again(project):
    root, log = project
    assert run_korvi("requirements", cwd=root).returncode == 0
    log.unlink()
    assert run_korvi("requirements", cwd=root).returncode == 0
    assert steps(log) == [*PIP_STEPS, ["pip", "install", "--quiet", "--editable", "."]]


@pytest.mark.parametrize("flags, built", [
    ([], []),
    (["--sdist"], ["sdist"]),
    (["--native-wheel", "--wheel"], ["pure", "native"]),
    (["--sdist", "--wheel", "--native-wheel"], ["sdist", "pure", "native"]),
])
def test_build_order(project, flags, built):
    root, log = project
    result = run_korvi("build", *flags, cwd=root)
    assert result.returncode == 0, result.stderr
    calls = steps(log)
    assert calls[:4] == [*venv_steps(root), ["pip", "install", "build", "wheel"]][:4]
    done = []
    for call in calls[4:]:
        if call[:4] == ["python", "-um", "build", "--sdist"]:
            done.append("sdist")
        elif call[:2] == ["run", "--name"] and call[3:4] == ["--rm"]:
            done.append("native" if "auditwheel" in call[-1] else "pure")
    assert done == built


def test_build_without_docker_after_sdist(project, fakebin):
    root, log = project
    fakebin.add("docker", "exit 1\n")
    result = run_korvi("build", "--sdist", "--wheel", cwd=root)
    assert result.returncode == 1
    assert result.stderr.endswith("Error: Docker is not available\n")
    assert ["python", "-um", "build", "--sdist"] in steps(log)


def test_build_sdist_failure(project, monkeypatch):
    root, log = project
    monkeypatch.setenv("FAKE_STATUS_build", "1")
    result = run_korvi("build", "--sdist", "--wheel", cwd=root)
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1] == "RuntimeError: sdist build failed"
    assert not any(call[:1] == ["run"] for call in steps(log))


BUILD_ARGS = dict(sdist=False, wheel=False, native_wheel=False, arch="x86_64", libc="glibc",
                  python="3.11", setup=None)


@pytest.mark.parametrize("flag", ["wheel", "native_wheel"])
@pytest.mark.parametrize("option", ["arch", "libc", "python"])
@pytest.mark.parametrize("value", [None, 3, b"x86_64"])
def test_build_from_python_takes_a_wheel_target_only_as_text(project, monkeypatch, flag,
                                                              option, value):
    from korvi.cli import cmd_build
    root, log = project
    monkeypatch.chdir(root)
    args = argparse.Namespace(**{**BUILD_ARGS, flag: True, option: value})
    with pytest.raises(TypeError, match=f"^{option} must be str, not {type(value).__name__}$"):
        cmd_build(args, None)
    assert read_log(log) == []  # told before the environment is prepared


def test_build_from_python_reads_no_wheel_target_without_a_wheel(project, monkeypatch):
    from korvi.cli import cmd_build
    root, log = project
    monkeypatch.chdir(root)
    args = argparse.Namespace(**{**BUILD_ARGS, "sdist": 1, "arch": None, "libc": None,
                                 "python": None})
    assert cmd_build(args, None) == 0
    assert steps(log)[len(venv_steps(root)):] == [["pip", "install", "build", "wheel"],
                                                 ["python", "-um", "build", "--sdist"]]


ALLOWED = "(only ASCII letters, digits, '.', '_' and '-' are allowed)"


@pytest.mark.parametrize("argv, option, value", [
    (["build", "--wheel", "--python"], "--python", "3.11$(touch PWNED)"),
    (["build", "--native-wheel", "--arch"], "--arch", "x86_64 *"),
    (["build", "--sdist", "--wheel", "--arch"], "--arch", "`touch PWNED`"),
    (["test", "--wheel", "--arch"], "--arch", "a'b"),
    (["test", "--wheel", "--python"], "--python", '3.11"'),
    (["test", "--wheel", "--arch"], "--arch", os.fsdecode(b"x86_64\xff")),
])
def test_unsafe_wheel_target_ends_with_one_line(project, argv, option, value):
    root, log = project
    (root / "dist").mkdir()
    (root / "dist" / "demo-1.0-py3-none-any.whl").write_text("")
    result = run_korvi(*argv, value, cwd=root)
    assert (result.returncode, result.stdout, result.stderr) == \
        (1, "", f"Error: invalid {option}: {value!r} {ALLOWED}\n")
    assert read_log(log) == []  # neither the environment nor docker
    assert sorted(os.listdir(root)) == ["dist", "pyproject.toml"]


def test_options_that_are_not_utf8_reach_docker_as_their_bytes(project):
    root, log = project
    setup = os.fsdecode(b"echo \xff > marker")
    assert run_korvi("build", "--wheel", "--setup", setup, cwd=root).returncode == 0
    (root / "dist").mkdir()
    (root / "dist" / "demo-1.0-py3-none-any.whl").write_text("")
    assert run_korvi("test", "--wheel", "--setup", setup, cwd=root).returncode == 0
    build, test = (call for call in steps(log) if call[:1] == ["run"])
    assert setup in build[-1].split("\n")
    assert setup in test[-1].split("\n")


@pytest.mark.parametrize("pyproject, first_line", [
    (PROJECT, "Project: demo-1.0"),
    ('[tool.x]\na = 1\n', "Project: None-None"),
    ('[project]\nname = "demo"\ndynamic = ["version"]\n', "Project: demo-dynamic"),
    ('[project]\nname = "demo"\ndynamic = ["readme", "version"]\n', "Project: demo-dynamic"),
    ('[project]\nname = "demo"\n', "Project: demo-None"),
    ('[project]\nname = "demo"\ndynamic = ["readme"]\n', "Project: demo-None"),
    ('[project]\nname = "demo"\ndynamic = "version"\n', "Project: demo-None"),  # not a list
])
@pytest.mark.parametrize("docker", ["installed", "missing"])
def test_status(project, fakebin, pyproject, first_line, docker):
    root, log = project
    (root / "pyproject.toml").write_text(pyproject)
    if docker == "missing":
        (fakebin.path / "docker").unlink()
        fakebin.add("docker", "exit 3\n")
    result = run_korvi("status", cwd=root)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-3:] == [first_line, f"Docker: {docker}", "Venv: installed"]


def test_status_with_a_version_that_is_not_text_fails_after_the_environment(project):
    root, log = project
    (root / "pyproject.toml").write_text('[project]\nname = "demo"\nversion = 1\n')
    result = run_korvi("status", cwd=root)
    assert result.returncode == 1
    assert "Project:" not in result.stdout
    assert result.stderr.splitlines()[-1] == "AssertionError: 1"
    assert steps(log) == venv_steps(root)


def test_validate_extras_returns_the_same_list():
    import io
    from korvi.cli import validate_extras
    from korvi.config import ProjectConfig
    config = ProjectConfig(io.BytesIO(PROJECT.encode()))
    names = ["test", "dev", "test"]
    assert validate_extras(config, names) is names
    with pytest.raises(ValueError, match=r"^Unknown extra 'TEST'\. Available: dev, test$"):
        validate_extras(config, ["TEST"])
    # A name from a command line that is not UTF-8 is just another unknown name.
    with pytest.raises(ValueError) as info:
        validate_extras(config, ["test", "caf\udce9"])
    assert info.value.args == ("Unknown extra 'caf\udce9'. Available: dev, test",)
