"""config-diff: the project's pyproject.toml held to the filled project template."""

from __future__ import annotations

import copy
import importlib.resources
import re
import tomllib
from pathlib import Path
from typing import Any, Callable

import pytest
from packaging.requirements import Requirement

from conftest import dump, run_korvi, toml_string
from korvi.config import diff

VALUES = {
    "name": "demo",
    "description": "A demo project",
    "author_name": "Ann Author",
    "author_email": "ann@example.invalid",
    "license_spdx": "MIT",
    "python_version": ">=3.11",
}


def installed_template() -> str:
    return importlib.resources.files("korvi").joinpath("pyproject.toml.tpl").read_text()


def filled_template(**values: str) -> str:
    merged = {**VALUES, **values}
    return installed_template().format_map({k: toml_string(v)[1:-1] for k, v in merged.items()})


# What the template holds every project to, read from the installed template.
TEMPLATE = tomllib.loads(filled_template())
BACKEND = TEMPLATE["build-system"]["build-backend"]
BUILD_REQUIRES = TEMPLATE["build-system"]["requires"]
PYRIGHT_EXCLUDE = TEMPLATE["tool"]["pyright"]["exclude"]
RUFF_EXCLUDE = TEMPLATE["tool"]["ruff"]["exclude"]


def conforming() -> dict[str, Any]:
    """The parsed filled template: a project that conforms by construction."""
    return copy.deepcopy(TEMPLATE)


def write_project(root: Path, doc: dict[str, Any] | str | bytes) -> Path:
    if isinstance(doc, bytes):
        (root / "pyproject.toml").write_bytes(doc)
    else:
        (root / "pyproject.toml").write_text(doc if isinstance(doc, str) else dump(doc))
    return root


def errors(stderr: str) -> list[str]:
    return [line.removeprefix("ERROR: ") for line in stderr.splitlines()]


# --- a conforming project ---------------------------------------------------------

def test_project_filled_from_the_installed_template_conforms(tmp_path: Path) -> None:
    (tmp_path / "pyproject.toml").write_text(filled_template())
    result = run_korvi("config-diff", cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


@pytest.mark.parametrize("values", [
    {"description": 'Say "hello" to C:\\temp\\'},
    {"description": "{braces} stay {{as}} they are", "name": "x{y}"},
    {"description": "tab\there, new\nline, bell\a, unicode \u00e9\u4e2d\U0001f600"},
    {"author_name": 'Jo "JJ" O\'Neil \\', "author_email": '"jo"@example.invalid'},
    {"license_spdx": 'MIT OR "Apache-2.0"', "python_version": '>=3.11,!="3.12"'},
])
def test_values_that_need_escaping_still_conform(tmp_path: Path, values: dict[str, str]) -> None:
    (tmp_path / "pyproject.toml").write_text(filled_template(**values))
    result = run_korvi("config-diff", cwd=tmp_path)
    assert (result.returncode, result.stderr) == (0, "")


def test_licence_table_and_empty_values_conform(tmp_path: Path) -> None:
    doc = conforming()
    doc["project"].update(name="", description="", license={"text": 'say "MIT"'})
    doc["project"]["authors"] = [{"name": ""}]
    result = run_korvi("config-diff", cwd=write_project(tmp_path, doc))
    assert (result.returncode, result.stderr) == (0, "")


def test_run_from_a_subdirectory_and_with_directory_option(tmp_path: Path) -> None:
    doc = conforming()
    del doc["project"]["license"]
    write_project(tmp_path, doc)
    sub = tmp_path / "pkg" / "deeper"
    sub.mkdir(parents=True)
    expected = "ERROR: 'pyproject.toml' does not specify a 'license' value.\n"
    for result in (run_korvi("config-diff", cwd=sub),
                   run_korvi("-C", str(sub), "config-diff", cwd="/")):
        assert (result.returncode, result.stdout, result.stderr) == (1, "", expected)


# --- findings -----------------------------------------------------------------------

def without(*path: str) -> Callable[[dict], None]:
    def change(doc: dict) -> None:
        table = doc
        for key in path[:-1]:
            table = table[key]
        del table[path[-1]]
    return change


def setting(value: Any, *path: str) -> Callable[[dict], None]:
    def change(doc: dict) -> None:
        table = doc
        for key in path[:-1]:
            table = table.setdefault(key, {})
        table[path[-1]] = value
    return change


NAME = "'pyproject.toml' does not specify a 'name' value."
LICENSE = "'pyproject.toml' does not specify a 'license' value."
REQUIRES_PYTHON = "'pyproject.toml' does not specify a 'requires_python' value."
AUTHORS = "'pyproject.toml' does not specify a 'authors' value."
NO_TEST_GROUP = "'test' optional dependency group is missing."
NO_PYTEST = "pytest is not installed in the 'test' extras group."


def backend(got: object) -> str:
    return f"build-system.build-backend: expected {BACKEND}, got {got}"


def excluded(tool: str, expected: list[str], got: object) -> str:
    return f"tool.{tool}.exclude expected {expected}, got {got}"


@pytest.mark.parametrize("changes, findings", [
    ([without("project", "name")], [NAME]),
    ([setting("", "project", "name")], []),
    ([without("project", "license")], [LICENSE]),
    ([setting("", "project", "license")], []),
    ([without("project", "requires-python")], [REQUIRES_PYTHON]),
    ([setting("", "project", "requires-python")], []),
    ([without("project", "authors")], [AUTHORS]),
    ([setting([], "project", "authors")], [AUTHORS]),
    ([setting([{"name": "Only Name"}], "project", "authors")], []),
    ([setting([{"email": "a@b.invalid"}, {"name": "B"}], "project", "authors")], []),
    ([without("project", "optional-dependencies")], [NO_TEST_GROUP]),
    ([setting({"dev": ["pytest"]}, "project", "optional-dependencies")], [NO_TEST_GROUP]),
    ([setting(["coverage"], "project", "optional-dependencies", "test")], [NO_PYTEST]),
    ([setting([], "project", "optional-dependencies", "test")], [NO_PYTEST]),
    ([setting(['pytest; sys_platform == "linux"'], "project", "optional-dependencies", "test")],
     [NO_PYTEST]),
    ([setting(["Pytest[testing]>=8,<10", "coverage"], "project", "optional-dependencies",
              "test")], []),
    # without requires-python neither the test group nor the build requirements are looked at
    ([without("project", "requires-python"), without("project", "optional-dependencies"),
      without("build-system", "requires")], [REQUIRES_PYTHON]),
    ([without("build-system", "requires")],
     ["build-system.requires: missing coverage for " + ", ".join(BUILD_REQUIRES)]),
    ([setting([], "build-system", "requires")],
     ["build-system.requires: missing coverage for " + ", ".join(BUILD_REQUIRES)]),
    ([setting([*BUILD_REQUIRES, "extra-tool>=1"], "build-system", "requires")], []),
    # prefix pins are versions where bounds are ordered, with no error
    ([setting(["pytest>=7,==8.*"], "project", "optional-dependencies", "test"),
      setting([f"{r},==999.*" if Requirement(r).specifier else r for r in BUILD_REQUIRES],
              "build-system", "requires")], []),
    ([setting([f"{Requirement(r).name}==0.*" for r in BUILD_REQUIRES], "build-system",
              "requires")],
     ["build-system.requires: missing coverage for " + ", ".join(BUILD_REQUIRES)]),
    ([setting("other.backend", "build-system", "build-backend")], [backend("other.backend")]),
    ([without("build-system", "build-backend")], [backend(None)]),
    ([without("build-system")],
     ["build-system.requires: missing coverage for " + ", ".join(BUILD_REQUIRES),
      backend(None)]),
    ([without("tool", "pyright", "exclude")], [excluded("pyright", PYRIGHT_EXCLUDE, None)]),
    ([without("tool", "pyright")], [excluded("pyright", PYRIGHT_EXCLUDE, None)]),
    ([setting(PYRIGHT_EXCLUDE[1:], "tool", "pyright", "exclude")],
     [excluded("pyright", PYRIGHT_EXCLUDE, PYRIGHT_EXCLUDE[1:])]),
    ([setting([*reversed(PYRIGHT_EXCLUDE), *PYRIGHT_EXCLUDE, "more"], "tool", "pyright",
              "exclude")], []),
    ([without("tool", "ruff", "exclude")], [excluded("ruff", RUFF_EXCLUDE, None)]),
    ([setting([], "tool", "ruff", "exclude")], [excluded("ruff", RUFF_EXCLUDE, [])]),
    ([without("tool")], [excluded("pyright", PYRIGHT_EXCLUDE, None),
                         excluded("ruff", RUFF_EXCLUDE, None)]),
    # everything at once, in the order of the checks
    ([without("project", "name"), without("project", "license"), setting([], "project", "authors"),
      without("project", "optional-dependencies"), without("build-system", "requires"),
      setting("x", "build-system", "build-backend"), without("tool")],
     [NAME, LICENSE, AUTHORS, NO_TEST_GROUP,
      "build-system.requires: missing coverage for " + ", ".join(BUILD_REQUIRES), backend("x"),
      excluded("pyright", PYRIGHT_EXCLUDE, None), excluded("ruff", RUFF_EXCLUDE, None)]),
    ([without("project")], [NAME, LICENSE, REQUIRES_PYTHON, AUTHORS]),
])
def test_findings(tmp_path: Path, changes: list[Callable[[dict], None]],
                  findings: list[str]) -> None:
    doc = conforming()
    for change in changes:
        change(doc)
    result = run_korvi("config-diff", cwd=write_project(tmp_path, doc))
    assert errors(result.stderr) == findings
    assert all(line.startswith("ERROR: ") for line in result.stderr.splitlines())
    assert result.returncode == len(findings)
    assert result.stdout == ""


@pytest.mark.parametrize("text, findings", [
    ("[project\nname = 'x'\n", ["pyproject.toml is invalid"]),
    ('[project]\nname = "unterminated\n', ["pyproject.toml is invalid"]),
    # Not UTF-8: a file saved as Latin-1, and one stray byte in a comment.
    pytest.param(filled_template(author_name="Zoë Author").encode("latin-1"),
                 ["pyproject.toml is invalid"], id="latin-1"),
    pytest.param(filled_template().encode() + b"# \xff\n", ["pyproject.toml is invalid"],
                 id="stray byte"),
    ("", [NAME, LICENSE, REQUIRES_PYTHON, AUTHORS, backend(None),
          excluded("pyright", PYRIGHT_EXCLUDE, None), excluded("ruff", RUFF_EXCLUDE, None)]),
])
def test_findings_from_text(tmp_path: Path, text: str | bytes, findings: list[str]) -> None:
    result = run_korvi("config-diff", cwd=write_project(tmp_path, text))
    assert (errors(result.stderr), result.returncode, result.stdout) == (findings, len(findings), "")


# --- errors that end the command -------------------------------------------------

@pytest.mark.parametrize("changes, error", [
    ([without("project", "license"),
      setting(["pytest>>7"], "project", "optional-dependencies", "test")],
     "packaging.requirements.InvalidRequirement"),
    ([without("project", "license"), setting(["setuptools>"], "build-system", "requires")],
     "packaging.requirements.InvalidRequirement"),
    ([without("project", "license"), setting("three", "project", "requires-python"),
      setting(['pytest; os_name == "posix"'], "project", "optional-dependencies", "test")],
     "packaging.specifiers.InvalidSpecifier"),
])
def test_library_errors_end_the_command_after_the_findings(
        tmp_path: Path, changes: list[Callable[[dict], None]], error: str) -> None:
    doc = conforming()
    for change in changes:
        change(doc)
    result = run_korvi("config-diff", cwd=write_project(tmp_path, doc))
    assert result.returncode == 1
    assert result.stderr.startswith(f"ERROR: {LICENSE}\nTraceback (most recent call last):\n")
    assert result.stderr.count("ERROR: ") == 1
    assert re.search(rf"^{re.escape(error)}: ", result.stderr, re.MULTILINE)


def test_invalid_requires_python_unnoticed_without_markers(tmp_path: Path) -> None:
    doc = conforming()
    doc["project"]["requires-python"] = "three"
    result = run_korvi("config-diff", cwd=write_project(tmp_path, doc))
    assert (result.returncode, result.stderr) == (0, "")


def test_no_pyproject_anywhere(tmp_path: Path) -> None:
    if any((p / "pyproject.toml").exists() for p in tmp_path.parents):
        pytest.skip("an ancestor of the temporary directory holds a pyproject.toml")
    result = run_korvi("config-diff", cwd=tmp_path)
    assert result.returncode == 1
    assert result.stderr == (f"Error: pyproject.toml not found in {tmp_path.resolve()} or any "
                             "parent directory\n")


# --- the filling of the template, with a template of the test's own ----------------

@pytest.fixture
def template(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Callable[[str], None]:
    """Serve `pyproject.toml.tpl` from a directory of the test; run in a project directory."""
    served = tmp_path / "served"
    served.mkdir()
    project = tmp_path / "project"
    project.mkdir()
    monkeypatch.chdir(project)
    real_files = importlib.resources.files

    def files(package):
        return served if package == "korvi" else real_files(package)

    monkeypatch.setattr(importlib.resources, "files", files)
    return lambda text: (served / "pyproject.toml.tpl").write_text(text)


def test_invalid_filled_template_is_dumped_in_a_frame(template, capsys) -> None:
    text = '[project]\nname = {name}\ndescription = "{{not a placeholder}}"\n'
    template(text)
    Path("pyproject.toml").write_text('[project]\nname = "demo"\n')
    assert diff() == 4
    captured = capsys.readouterr()
    frame = "=" * 38
    filled = '[project]\nname = demo\ndescription = "{not a placeholder}"\n'
    assert captured.out == ""
    assert captured.err == (f"ERROR: {LICENSE}\nERROR: {REQUIRES_PYTHON}\nERROR: {AUTHORS}\n"
                            f"ERROR: Generated invalid pyproject.toml\n"
                            f"{frame}\n{filled}\n{frame}\n")


def test_filled_values_read_back_unchanged(template, capsys) -> None:
    # Every value lands in a string of the template and comes back, as parsed,
    # in the findings.
    template('[build-system]\nbuild-backend = "{description}"\n'
             '[tool.pyright]\nexclude = ["{name}", "{license_spdx}", "{author_name}",'
             ' "{author_email}", "{python_version}"]\n')
    description = ('q"uote b\\ack {brace} }{ tab\t nl\n cr\r bs\b ff\f nul\x00 esc\x1b'
                   ' del\x7f \u00e9\U0001f600')
    licence = {"text": 'it\'s "MIT"'}
    write_project(Path.cwd(), {"project": {"name": "", "description": description,
                                           "license": licence,
                                           "authors": [{"name": "N\\"}]}})
    assert diff() == 3
    captured = capsys.readouterr()
    filled = ["x", str(licence), "N\\", "x", "3"]
    assert captured.out == ""
    assert captured.err == "".join(f"ERROR: {line}\n" for line in [
        REQUIRES_PYTHON,
        f"build-system.build-backend: expected {description}, got None",
        f"tool.pyright.exclude expected {filled}, got None",
    ])


def test_licence_absent_fills_in_none(template, capsys) -> None:
    template('[build-system]\nbuild-backend = "{license_spdx}|{python_version}"\n')
    write_project(Path.cwd(), {"project": {"requires-python": ">=3.12",
                                           "optional-dependencies": {"test": ["pytest"]}}})
    assert diff() == 4
    assert errors(capsys.readouterr().err) == [
        NAME, LICENSE, AUTHORS, "build-system.build-backend: expected None|>=3.12, got None"]


@pytest.mark.parametrize("text, error", [
    ("name = \"{unknown}\"\n", KeyError),
    ("name = \"{name\"\n", ValueError),
    ("name = \"}\"\n", ValueError),
])
def test_template_that_cannot_be_filled(template, capsys, text: str, error: type) -> None:
    template(text)
    write_project(Path.cwd(), conforming())
    with pytest.raises(error):
        diff()
    assert capsys.readouterr().err == ""


def test_template_is_read_before_the_project(template, capsys) -> None:
    # Served directory without the template; the project is not even looked at.
    Path("pyproject.toml").write_text("not toml [")
    with pytest.raises(FileNotFoundError):
        diff()
    assert capsys.readouterr().err == ""


def test_build_requirements_missing_are_joined_in_order(template, capsys) -> None:
    template('[build-system]\nrequires = ["a>=1", "b", "C_x[y]>=2", "d"]\n')
    doc = conforming()
    doc["build-system"] = {"requires": ["b", "c-x>=3", "D"]}
    write_project(Path.cwd(), doc)
    assert diff() == 1
    assert errors(capsys.readouterr().err) == [
        "build-system.requires: missing coverage for a>=1, C_x[y]>=2"]


def test_installed_template_constraints() -> None:
    import string

    text = installed_template()
    fields = {field for _, field, _, _ in string.Formatter().parse(text) if field is not None}
    assert fields <= set(VALUES)
    # Filled with values TOML would choke on unescaped, it still parses and
    # gives each value back.
    nasty = {k: f'{k} "q" \\ {{}} \n\x01' for k in VALUES}
    doc = tomllib.loads(filled_template(**nasty))
    assert doc["project"]["description"] == nasty["description"]
    assert isinstance(BACKEND, str) and BUILD_REQUIRES and all(map(Requirement, BUILD_REQUIRES))
    assert "pytest" in doc["project"]["optional-dependencies"]["test"]
    assert PYRIGHT_EXCLUDE and RUFF_EXCLUDE
