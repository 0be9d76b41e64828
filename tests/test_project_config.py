"""ProjectConfig: where pyproject.toml is found, and what each property answers."""

from __future__ import annotations

import io
import os
import tomllib
from pathlib import Path

import pytest

from korvi.config import ProjectConfig


def config_of(text: str) -> ProjectConfig:
    return ProjectConfig(io.BytesIO(text.encode()))


# --- finding the file ------------------------------------------------------------

def test_working_directory_wins_over_ancestors(tmp_path, monkeypatch):
    (tmp_path / "pyproject.toml").write_text('[project]\nname = "outer"\n')
    inner = tmp_path / "a" / "b"
    inner.mkdir(parents=True)
    monkeypatch.chdir(inner)
    assert ProjectConfig().name == "outer"
    assert ProjectConfig()._find_pyproject() == tmp_path / "pyproject.toml"
    (inner / "pyproject.toml").write_text('[project]\nname = "inner"\n')
    assert ProjectConfig().name == "inner"


@pytest.mark.parametrize("target, found", [
    ("gone.toml", "outer"),   # a dangling link is passed over
    ("real.toml", "linked"),  # a link to a file counts
])
def test_link_named_pyproject(tmp_path, monkeypatch, target, found):
    (tmp_path / "pyproject.toml").write_text('[project]\nname = "outer"\n')
    (tmp_path / "real.toml").write_text('[project]\nname = "linked"\n')
    inner = tmp_path / "inner"
    inner.mkdir()
    (inner / "pyproject.toml").symlink_to(tmp_path / target)
    monkeypatch.chdir(inner)
    assert ProjectConfig().name == found


def test_directory_named_pyproject_stops_the_search(tmp_path, monkeypatch):
    (tmp_path / "pyproject.toml").write_text('[project]\nname = "outer"\n')
    inner = tmp_path / "inner"
    (inner / "pyproject.toml").mkdir(parents=True)
    monkeypatch.chdir(inner)
    with pytest.raises(IsADirectoryError):
        ProjectConfig()


def test_directory_name_that_is_not_utf8(tmp_path, monkeypatch):
    odd = os.path.join(os.fsencode(tmp_path), b"caf\xe9")
    os.mkdir(odd)
    with open(os.path.join(odd, b"pyproject.toml"), "wb") as f:
        f.write(b'[project]\nname = "odd"\n')
    monkeypatch.chdir(odd)
    assert ProjectConfig().name == "odd"
    assert ProjectConfig()._find_pyproject() == Path(os.fsdecode(odd), "pyproject.toml")


def test_not_found_anywhere(tmp_path, monkeypatch):
    # Run from a place whose ancestors hold no pyproject.toml: a fresh mount-free root is
    # not available, so check the whole chain first.
    monkeypatch.chdir(tmp_path)
    if any((p / "pyproject.toml").exists() for p in [tmp_path, *tmp_path.parents]):
        pytest.skip("an ancestor of the temporary directory holds a pyproject.toml")
    with pytest.raises(FileNotFoundError) as info:
        ProjectConfig()
    assert info.value.args == ("pyproject.toml not found",)


@pytest.mark.parametrize("as_type", [str, Path])
def test_named_file_relative_to_working_directory(tmp_path, monkeypatch, as_type):
    (tmp_path / "other.toml").write_text('[project]\nname = "named"\n')
    monkeypatch.chdir(tmp_path)
    assert ProjectConfig(as_type("other.toml")).name == "named"
    with pytest.raises(FileNotFoundError):
        ProjectConfig(as_type("missing.toml"))


def test_bytes_stream_is_read_from_its_position_and_left_open():
    stream = io.BytesIO(b'garbage = [ not toml\n[project]\nname = "tail"\n')
    stream.seek(len(b"garbage = [ not toml\n"))
    config = ProjectConfig(stream)
    assert config.name == "tail"
    assert not stream.closed

    class Sub(io.BytesIO):
        pass

    assert ProjectConfig(Sub(b'[project]\nname = "sub"\n')).name == "sub"


@pytest.mark.parametrize("form", ["stream", "path", "search"])
def test_invalid_toml_raises_the_readers_error(tmp_path, monkeypatch, form):
    text = b"[project\nname = 1\n"
    (tmp_path / "pyproject.toml").write_bytes(text)
    monkeypatch.chdir(tmp_path)
    arg = {"stream": io.BytesIO(text), "path": tmp_path / "pyproject.toml", "search": None}[form]
    with pytest.raises(tomllib.TOMLDecodeError):
        ProjectConfig(arg)


def test_answers_are_fixed_at_construction(tmp_path, monkeypatch):
    (tmp_path / "pyproject.toml").write_text('[project]\nname = "before"\nversion = "1"\n')
    monkeypatch.chdir(tmp_path)
    config = ProjectConfig()
    (tmp_path / "pyproject.toml").write_text('[project]\nname = "after"\nversion = "2"\n')
    monkeypatch.chdir(tmp_path.parent)
    assert (config.name, config.version) == ("before", "1")


# --- properties ---------------------------------------------------------------------

NONE_WHEN_EMPTY = ["name", "description", "license", "authors", "version", "extras",
                   "build_backend", "pyright_exclude", "ruff_exclude", "requires_python"]


def test_empty_document():
    config = config_of("")
    for prop in NONE_WHEN_EMPTY:
        assert getattr(config, prop) is None, prop
    assert config.build_system_requires == []
    assert config.korvi == {}
    assert config._data == {}


def test_no_project_table():
    config = config_of('[build-system]\nrequires = ["a"]\n')
    for prop in ["name", "description", "license", "authors", "version", "extras",
                 "requires_python"]:
        assert getattr(config, prop) is None, prop


FULL = """
[project]
name = "demo"
description = ""
license = {text = "MIT"}
version = "1.0"
requires-python = ">=3.11"
authors = [{name = "Ann", email = "ann@example.org"}, {name = "Bob"}, {email = "c@example.org"}]
[project.optional-dependencies]
test = ["pytest>=7"]
dev = []
[build-system]
requires = ["setuptools>=61"]
build-backend = "setuptools.build_meta"
[tool.pyright]
exclude = ["build"]
[tool.ruff]
line-length = 99
[tool.korvi]
x = ["y"]
"""


def test_present_values_are_the_stored_objects():
    config = config_of(FULL)
    data = config._data
    assert config.name == "demo"
    assert config.description == ""
    assert config.license is data["project"]["license"]
    assert config.version == "1.0"
    assert config.requires_python == ">=3.11"
    assert config.extras is data["project"]["optional-dependencies"]
    assert list(config.extras) == ["test", "dev"]
    assert config.build_system_requires is data["build-system"]["requires"]
    assert config.build_backend == "setuptools.build_meta"
    assert config.pyright_exclude is data["tool"]["pyright"]["exclude"]
    assert config.ruff_exclude is None
    assert config.korvi is data["tool"]["korvi"]
    assert config.authors == [("Ann", "ann@example.org"), ("Bob", None), (None, "c@example.org")]
    assert config.authors is not config.authors


def test_properties_are_read_only():
    config = config_of(FULL)
    with pytest.raises(AttributeError):
        config.name = "other"


@pytest.mark.parametrize("text, prop, result", [
    ('[project]\nauthors = []\n', "authors", []),
    ('[build-system]\nrequires = []\n', "build_system_requires", []),
    ('[build-system]\n', "build_system_requires", []),
    ('[build-system]\nrequires = ""\n', "build_system_requires", []),
    ('[build-system]\nrequires = false\n', "build_system_requires", []),
    ('[build-system]\nrequires = "x"\n', "build_system_requires", "x"),
    ('[tool]\n', "korvi", {}),
    ('[tool]\n', "pyright_exclude", None),
    ('[tool.ruff]\n', "ruff_exclude", None),
    ('[tool.ruff]\nexclude = []\n', "ruff_exclude", []),
    ('[project]\nversion = "v"\n', "version", "v"),
    ('[project]\nname = ""\n', "name", ""),
    ('[tool]\npyright = "x"\n[tool.ruff]\nexclude = ["a"]\n', "ruff_exclude", ["a"]),
])
def test_edge_values(text, prop, result):
    assert getattr(config_of(text), prop) == result


def test_fresh_empty_results():
    config = config_of("[build-system]\n")
    assert config.build_system_requires is not config.build_system_requires
    assert config.korvi is not config.korvi


@pytest.mark.parametrize("text, prop, error, arg", [
    ('[project]\nname = "x"\n', "version", KeyError, "version"),
    ('[project]\nname = "x"\ndynamic = ["version"]\n', "version", KeyError, "version"),
    ('[project]\nversion = 1\n', "version", AssertionError, 1),
    ('[project]\nversion = ["1"]\n', "version", AssertionError, ["1"]),
    ('[tool]\npyright = "x"\n', "pyright_exclude", AssertionError, "x"),
    ('[tool]\nruff = [1, 2]\n', "ruff_exclude", AssertionError, [1, 2]),
    ('[tool]\nkorvi = 1\n', "korvi", AssertionError, 1),
    ('project = "x"\n', "requires_python", AssertionError, "x"),
    ('project = [1, 2]\n', "requires_python", AssertionError, [1, 2]),
])
def test_wrong_types(text, prop, error, arg):
    with pytest.raises(error) as info:
        getattr(config_of(text), prop)
    assert info.value.args == (arg,)


@pytest.mark.parametrize("text, prop, error", [
    ('project = "x"\n', "name", AttributeError),
    ('project = "x"\n', "authors", AttributeError),
    ('project = "x"\n', "version", TypeError),
    ('build-system = 1\n', "build_backend", AttributeError),
    ('build-system = "x"\n', "build_system_requires", AttributeError),
    ('tool = "x"\n', "ruff_exclude", AttributeError),
    ('tool = "x"\n', "korvi", AttributeError),
    ('[project]\nauthors = "ab"\n', "authors", AttributeError),
    ('[project]\nauthors = [1]\n', "authors", AttributeError),
    ('[project]\nauthors = 3\n', "authors", TypeError),
])
def test_values_that_are_not_tables(text, prop, error):
    with pytest.raises(error):
        getattr(config_of(text), prop)
