"""`korvi init`: values from options or prompts, the files it writes, and what it leaves alone."""

from __future__ import annotations

import argparse
import io
import os
import sys
import tomllib
from pathlib import Path

import pytest

from conftest import KORVI, run_in_pty, run_korvi

OPTIONS = ["--name", "demo-app", "--description", 'Says "hi"', "--author-name", "Ann",
           "--author-email", "ann@example.org"]
USAGE = ("usage: korvi [-h] [--version] [--directory DIRECTORY]\n"
         "             {requirements,test,build,clean,lint,status,config-diff,init} ...\n")


def on_terminal(cwd: Path, *options: str, answers: str) -> tuple[int, str]:
    status, out = run_in_pty([*KORVI, *options], cwd=cwd, input=answers.encode())
    return status, out.decode().replace("\r\n", "\n")


@pytest.mark.parametrize("options", [[], OPTIONS, ["--name", "x"]])
def test_without_terminal_prints_usage_and_writes_nothing(tmp_path, options):
    result = run_korvi("init", *options, cwd=tmp_path, input="")
    assert (result.returncode, result.stdout, result.stderr) == (1, USAGE, "")
    assert list(tmp_path.iterdir()) == []


def test_options_leave_only_the_licence_prompt(tmp_path):
    status, out = on_terminal(tmp_path, "init", *OPTIONS, answers="MIT\n")
    assert status == 0, out
    assert out.count("License spdx identifier: ") == 1
    for prompt in ["Project name: ", "Description: ", "Author name: ", "Author email: "]:
        assert prompt not in out
    data = tomllib.loads((tmp_path / "pyproject.toml").read_text())
    assert data["project"]["name"] == "demo-app"
    assert data["project"]["description"] == 'Says "hi"'
    assert data["project"]["requires-python"] == ">=3.11"
    assert (tmp_path / "demo-app" / "__init__.py").read_text() == ""
    workflow = (tmp_path / ".github" / "workflows" / "build.yml").read_text()
    assert "demo-app" in workflow
    assert "if: ${{ hashFiles('tests/**') != '' }}" in workflow
    assert "{project_name}" not in workflow


def test_prompts_in_order_and_empty_answers_accepted(tmp_path):
    status, out = on_terminal(tmp_path, "init", "--name", "", answers="pkg\n\nBo\nbo@x.org\nMIT\n")
    assert status == 0, out
    prompts = ["Project name: ", "Description: ", "Author name: ", "Author email: ",
               "License spdx identifier: "]
    positions = [out.index(p) for p in prompts]
    assert positions == sorted(positions)
    data = tomllib.loads((tmp_path / "pyproject.toml").read_text())
    assert data["project"]["name"] == "pkg"
    assert data["project"]["description"] == ""


def test_end_of_input_at_a_prompt_writes_nothing(tmp_path):
    status, out = on_terminal(tmp_path, "init", "--name", "pkg", answers="\x04")
    assert status == 1
    assert "EOFError" in out
    assert list(tmp_path.iterdir()) == []


def test_existing_files_are_kept(tmp_path):
    (tmp_path / "pyproject.toml").write_text("[project]\nname = 'other'\n")
    (tmp_path / "demo-app").mkdir()
    (tmp_path / "demo-app" / "__init__.py").write_text("VALUE = 1\n")
    (tmp_path / ".github" / "workflows").mkdir(parents=True)
    (tmp_path / ".github" / "workflows" / "build.yml").write_text("mine\n")
    status, out = on_terminal(tmp_path, "init", *OPTIONS, answers="MIT\n")
    assert status == 0, out
    assert (tmp_path / "pyproject.toml").read_text() == "[project]\nname = 'other'\n"
    assert (tmp_path / "demo-app" / "__init__.py").read_text() == "VALUE = 1\n"
    assert (tmp_path / ".github" / "workflows" / "build.yml").read_text() == "mine\n"


def test_running_twice_changes_nothing(tmp_path):
    assert on_terminal(tmp_path, "init", *OPTIONS, answers="MIT\n")[0] == 0
    before = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    assert on_terminal(tmp_path, "init", *OPTIONS, answers="Apache-2.0\n")[0] == 0
    assert {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()} == before


def test_name_that_is_a_file_fails_after_pyproject(tmp_path):
    (tmp_path / "demo-app").write_text("")
    status, out = on_terminal(tmp_path, "init", *OPTIONS, answers="MIT\n")
    assert status == 1
    assert "FileExistsError" in out
    assert (tmp_path / "pyproject.toml").exists()
    assert not (tmp_path / ".github").exists()


def test_directory_option(tmp_path):
    target = tmp_path / "new"
    target.mkdir()
    status, out = on_terminal(tmp_path, "-C", "new", "init", "--name", "a.b_c-1", "--description",
                              "d", "--author-name", "n", "--author-email", "e@x.org",
                              answers="MIT\n")
    assert status == 0, out
    assert (target / "a.b_c-1" / "__init__.py").exists()  # dots and hyphens stay
    assert (target / "pyproject.toml").exists()
    assert not (tmp_path / "pyproject.toml").exists()


def test_init_works_where_it_stands_inside_a_project(tmp_path):
    """init starts a project in the working directory, not in the enclosing project's root."""
    (tmp_path / "pyproject.toml").write_text("[project]\nname = 'outer'\n")
    (tmp_path / "inner").mkdir()
    status, out = on_terminal(tmp_path / "inner", "init", *OPTIONS, answers="MIT\n")
    assert status == 0, out
    assert (tmp_path / "inner" / "pyproject.toml").exists()
    assert (tmp_path / "inner" / "demo-app" / "__init__.py").exists()
    assert (tmp_path / "pyproject.toml").read_text() == "[project]\nname = 'outer'\n"


BAD_NAMES = ["", "../x", "a/b", "/abs", ".hidden", "x.", "-x", "x_", "a b", "a\nb", "café",
             "a${{ github.token }}"]


@pytest.mark.parametrize("name", BAD_NAMES)
def test_invalid_name_is_refused_before_anything_is_read_or_written(tmp_path, name):
    result = run_korvi("init", f"--name={name}", cwd=tmp_path, input="")
    if name == "":  # an empty option counts as not given: without a terminal, the usage line
        assert (result.returncode, result.stdout) == (1, USAGE)
    else:
        assert (result.returncode, result.stdout) == (1, "")
        assert result.stderr == f"Error: invalid project name: {name!r}\n"
    assert list(tmp_path.iterdir()) == []


def test_empty_name_at_the_prompt_is_refused_at_once(tmp_path):
    status, out = on_terminal(tmp_path, "init", answers="\n")
    assert status == 1
    assert "Project name: " in out and "Description: " not in out
    assert out.endswith("Error: invalid project name: ''\n")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("description", ['quote " inside', "back\\slash", "tab\tchar"])
def test_written_pyproject_is_valid_and_passes_config_diff(tmp_path, description):
    options = ["--name", "demo", "--description", description, "--author-name", "Ann",
               "--author-email", "ann@example.org"]
    status, out = on_terminal(tmp_path, "init", *options, answers="MIT\n")
    assert status == 0, out
    data = tomllib.loads((tmp_path / "pyproject.toml").read_text())
    assert data["project"]["description"] == description
    result = run_korvi("config-diff", cwd=tmp_path)
    assert (result.returncode, result.stderr) == (0, "")


def test_get_arg_without_terminal():
    from korvi.cli import get_arg
    code = ("from korvi.cli import get_arg\n"
            "print(repr(get_arg('given', 'P: ')), repr(get_arg('', 'P: ')), repr(get_arg(None, 'P: ')))")
    import subprocess
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            stdin=subprocess.DEVNULL)
    assert result.stdout == "'given' None None\n"
    assert get_arg("x", "never asked") == "x"


@pytest.fixture
def terminal(monkeypatch):
    """A terminal on standard input of this process; append the answers to its prompts."""
    class Terminal(io.StringIO):
        def isatty(self) -> bool:
            return True

    answers: list[str] = []
    monkeypatch.setattr(sys, "stdin", Terminal())
    monkeypatch.setattr("builtins.input", lambda prompt="": answers.pop(0))
    return answers


@pytest.mark.parametrize("name", [
    "a\x00b",     # would be cut short at the NUL
    "caf\udce9",  # not UTF-8
])
def test_names_the_file_system_cannot_take(tmp_path, monkeypatch, terminal, capsys, name):
    from korvi import cli
    monkeypatch.chdir(tmp_path)
    args = argparse.Namespace(name=name, description="d", author_name="n", author_email="e@x.org")
    assert cli.cmd_init(args, None) == 1
    assert capsys.readouterr().err == f"Error: invalid project name: {name!r}\n"
    assert os.listdir(tmp_path) == []
