"""The commands on small projects shaped like real ones, with real pip: a version the
backend computes, hatchling and flit_core backends, a src layout, no `test` group, tests
outside tests/. Each command runs from the project's root or from a subdirectory, with
artefacts lying around outside the project that nothing may touch."""

from __future__ import annotations

import os
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

from conftest import run_korvi

pytestmark = pytest.mark.e2e

PROJECTS = Path(__file__).resolve().parent / "projects"


@dataclass(frozen=True)
class Case:
    project: str       # directory under tests/projects
    sub: str           # the subdirectory the commands run from
    status: str        # the first line of `status`
    groups: list[str]  # for `requirements`: the group that holds pytest
    passed: int        # the project's own tests
    tests: str         # those tests, named from `sub`
    root_test: int     # `korvi test` from the root: pytest's status on tests/
    sdist: str


CASES = [
    Case("setuptools-dynamic", "ticker", "Project: ticker-dynamic", ["test"], 1, "../tests", 0,
         "ticker-2.4.1.tar.gz"),
    Case("hatchling-src", "src/hatch_src", "Project: hatch-src-dynamic", ["test"], 2,
         "../../tests/test_shout.py", 0, "hatch_src-0.9.0.tar.gz"),
    Case("flit-core", "tests", "Project: flit_dev-dynamic", ["dev"], 1, "test_add.py", 0,
         "flit_dev-1.0.3.tar.gz"),
    Case("tests-elsewhere", "test", "Project: tallies-3.1", ["test"], 3, ".", 4,
         "tallies-3.1.tar.gz"),
]

# Outside the project, beside and above it: what clean removes inside a project.
OUTSIDE = ["build/x.txt", "dist/old.tar.gz", "__pycache__/m.cpython-311.pyc", "stray.pyc",
           "x.egg-info/PKG-INFO", "other/.venv/bin/python", "other/dist/a.whl"]


def tree(top: Path, skip: Path | None = None) -> list[str]:
    """Every path below `top` but `skip`, without descending into any .venv's contents."""
    found = []
    for parent, dirs, files in os.walk(top):
        here = Path(parent)
        dirs[:] = [d for d in dirs if here / d != skip]
        found += [str((here / name).relative_to(top)) for name in dirs + files]
        if here.name == ".venv":
            dirs[:] = []
    return sorted(found)


def venvs(top: Path) -> list[Path]:
    """Every directory named .venv below `top`, not looking inside them."""
    found = []
    for parent, dirs, _ in os.walk(top):
        found += [Path(parent) / d for d in dirs if d == ".venv"]
        dirs[:] = [d for d in dirs if d != ".venv"]
    return sorted(found)


@pytest.mark.parametrize("case", CASES, ids=[c.project for c in CASES])
def test_commands_on_a_real_shaped_project(tmp_path, case):
    work = tmp_path / "work"
    if any((p / "pyproject.toml").exists() for p in work.parents):
        pytest.skip("an ancestor of the temporary directory holds a pyproject.toml")
    root = work / case.project
    shutil.copytree(PROJECTS / case.project, root)
    sources = {p: p.read_bytes() for p in root.rglob("*") if p.is_file()}
    for name in OUTSIDE:
        (work / name).parent.mkdir(parents=True, exist_ok=True)
        (work / name).touch()
    outside = tree(work, skip=root)
    sub = root / case.sub

    def korvi(where: Path, *argv: str, status: int = 0) -> subprocess.CompletedProcess:
        result = run_korvi(*argv, cwd=where, timeout=600)
        shown = f"korvi {' '.join(argv)} in {where}:\n{result.stdout}{result.stderr}"
        assert result.returncode == status, shown
        assert "Traceback" not in result.stdout + result.stderr, shown
        assert venvs(root) in ([], [root / ".venv"]), shown
        assert tree(work, skip=root) == outside, shown
        return result

    lines = korvi(sub, "status").stdout.splitlines()
    assert lines[-3] == case.status
    assert lines[-2] in ("Docker: installed", "Docker: missing")
    assert lines[-1] == "Venv: installed"
    assert venvs(root) == [root / ".venv"]

    # Not korvi's template: a finding per line, and as many as the status says.
    findings = run_korvi("config-diff", cwd=root)
    lines = findings.stderr.splitlines()
    assert findings.returncode == len(lines) > 0, findings.stderr
    assert all(line.startswith("ERROR: ") for line in lines), findings.stderr
    assert korvi(sub, "config-diff", status=len(lines)).stderr == findings.stderr

    korvi(sub, "requirements", *case.groups)

    out = korvi(root, "test", status=case.root_test).stdout
    if case.root_test == 0:
        assert f"{case.passed} passed" in out
    assert f"{case.passed} passed" in korvi(sub, "test", case.tests).stdout

    korvi(sub, "build", "--sdist")
    assert [p.name for p in (root / "dist").iterdir()] == [case.sdist]
    assert not (sub / "dist").exists()

    assert korvi(sub, "clean").stdout == "Cleaning build artifacts...\nClean complete\n"
    for name in [".venv", "dist", "build"]:
        assert not (root / name).exists(), name
    assert not list(root.glob("*.egg-info")) and not list(root.rglob("__pycache__"))
    assert {p: p.read_bytes() for p in sources} == sources
