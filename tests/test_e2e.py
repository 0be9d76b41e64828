"""The real thing on the sample project: a real .venv, pip from PyPI, pytest and build."""

from __future__ import annotations

import shutil
import signal
import subprocess
import tarfile
import time
from pathlib import Path

import pytest

from conftest import KORVI, default_signals, run_korvi

pytestmark = pytest.mark.e2e

SAMPLE = Path(__file__).resolve().parent.parent / "sample"


@pytest.fixture(scope="module")
def project(tmp_path_factory) -> Path:
    root = tmp_path_factory.mktemp("e2e") / "greeter"
    shutil.copytree(SAMPLE, root, ignore=shutil.ignore_patterns(".venv", "*.egg-info",
                                                                "__pycache__", "dist", "build"))
    return root


def test_requirements_creates_the_environment(project):
    result = run_korvi("requirements", "test", cwd=project, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines() == [
        "Creating virtual environment...", "Ensuring pip is installed...", "Upgrading pip...",
        "Installing requirements..."]
    assert (project / ".venv" / "bin" / "python").exists()


def test_test_runs_pytest_in_the_environment(project):
    result = run_korvi("test", cwd=project, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "4 passed" in result.stdout
    assert "Creating virtual environment" not in result.stdout


def test_test_reports_pytest_failures(project):
    failing = project / "tests" / "test_failing.py"
    failing.write_text("def test_fails():\n    assert False\n")
    try:
        result = run_korvi("test", "tests/test_failing.py", cwd=project, timeout=600)
    finally:
        failing.unlink()
    assert result.returncode == 1
    assert "1 failed" in result.stdout
    assert "4 passed" not in result.stdout  # only the named file ran


def test_build_sdist(project):
    result = run_korvi("build", "--sdist", cwd=project, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Installing build tools..." in result.stdout
    assert result.stdout.rstrip().endswith("sdist built successfully")
    sdists = list((project / "dist").glob("greeter-0.1.0.tar.gz"))
    assert len(sdists) == 1
    with tarfile.open(sdists[0]) as tar:
        assert "greeter-0.1.0/greeter/__init__.py" in tar.getnames()


def test_status(project):
    result = run_korvi("status", cwd=project, timeout=600)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[-3] == "Project: greeter-0.1.0"
    assert lines[-2] in ("Docker: installed", "Docker: missing")
    assert lines[-1] == "Venv: installed"


def test_config_diff_passes(project):
    result = run_korvi("config-diff", cwd=project)
    assert (result.returncode, result.stderr) == (0, "")


def test_clean_removes_what_the_others_made(project):
    assert (project / "dist").exists() and (project / ".venv").exists()
    result = run_korvi("clean", cwd=project)
    assert (result.returncode, result.stdout) == (0, "Cleaning build artifacts...\nClean complete\n")
    for name in [".venv", "dist", "build", "greeter.egg-info"]:
        assert not (project / name).exists(), name
    assert not list(project.rglob("__pycache__"))
    assert (project / "greeter" / "__init__.py").exists()
    assert (project / "tests" / "test_greeter.py").exists()


# --- Ctrl-C while pip upgrades itself ----------------------------------------------------------

@pytest.fixture
def small_project(tmp_path) -> Path:
    (tmp_path / "pyproject.toml").write_text(
        '[build-system]\nrequires = ["flit_core>=3.2"]\nbuild-backend = "flit_core.buildapi"\n\n'
        '[project]\nname = "tiny"\nversion = "1.0"\ndescription = "tiny"\n')
    (tmp_path / "tiny.py").write_text("")
    return tmp_path


@pytest.mark.parametrize("delay", [0.3, 1.0, 2.0, 3.0])
def test_ctrl_c_during_the_pip_upgrade_leaves_a_usable_environment(small_project, delay):
    # A fresh environment's pip (ensurepip's) is older than the index's, so
    # "Upgrading pip" replaces it: pip removes itself before it installs its
    # successor. The terminal's Ctrl-C reaches korvi alone (pip runs in a group
    # of its own), `delay` seconds into the step.
    proc = subprocess.Popen([*KORVI, "requirements"], cwd=small_project, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=default_signals)
    try:
        for line in proc.stdout:
            if line == "Upgrading pip...\n":
                break
        time.sleep(delay)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    if proc.returncode != 0:  # still upgrading when the Ctrl-C came
        assert proc.returncode == -signal.SIGINT, err
        assert "Finishing the pip upgrade first, so that .venv stays usable" in err
        assert err.rstrip().endswith("KeyboardInterrupt")
        assert "Installing requirements" not in out
    again = run_korvi("requirements", cwd=small_project, timeout=600)
    assert again.returncode == 0, again.stdout + again.stderr
    assert "Creating virtual environment" not in again.stdout
    pip = subprocess.run([str(small_project / ".venv" / "bin" / "pip"), "--version"],
                         capture_output=True, text=True)
    assert pip.returncode == 0, pip.stderr
