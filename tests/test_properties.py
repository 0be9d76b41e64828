"""Properties over generated input: the configuration reader, requirement coverage and
config-diff fail only in the ways they are meant to, agree with a reading of their rules
written here in Python, and give the same answers under any hash seed; the environment's
path is the host's realpath on generated trees of links.

Example counts are bounded and the generation is derandomized, so a run is repeatable.
"""

from __future__ import annotations

import contextlib
import io
import json
import os
import subprocess
import sys
import tempfile
import tomllib
from pathlib import Path
from typing import Any, Callable

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from packaging.markers import Marker
from packaging.requirements import Requirement
from packaging.specifiers import SpecifierSet
from packaging.utils import canonicalize_name
from packaging.version import Version

from conftest import dump
from korvi.config import (
    ProjectConfig,
    _get_min_version,
    _marker_covers,
    _specifier_covers,
    diff,
    requirements_not_satisfied_by,
)


def bounded(examples: int) -> settings:
    return settings(max_examples=examples, derandomize=True, deadline=None, database=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much])


def valid(parse: Callable[[str], object]) -> Callable[[str], bool]:
    def accepts(text: str) -> bool:
        try:
            parse(text)
        except ValueError:
            return False
        return True
    return accepts


# --- generated requirement strings, specifier sets and markers --------------------

def release_texts(min_parts: int = 1) -> st.SearchStrategy[str]:
    return st.lists(st.integers(0, 12), min_size=min_parts, max_size=3).map(
        lambda parts: ".".join(map(str, parts)))


def version_texts(local: bool, min_parts: int = 1) -> st.SearchStrategy[str]:
    """PEP 440 versions in their various spellings; a local part only where allowed."""
    return st.builds(
        lambda v, epoch, rel, pre, post, dev, loc: f"{v}{epoch}{rel}{pre}{post}{dev}{loc}",
        st.sampled_from(["", "", "", "v"]),
        st.sampled_from(["", "", "", "", "1!"]),
        release_texts(min_parts),
        st.sampled_from(["", "", "", "a1", "b2", "rc1", "RC1", "-alpha3", "c0"]),
        st.sampled_from(["", "", "", ".post1", "-1", "post2"]),
        st.sampled_from(["", "", "", ".dev0", "dev3"]),
        st.sampled_from(["", "", "", "", "+local", "+1.abc"] if local else [""]),
    )


def clause() -> st.SearchStrategy[str]:
    def spelled(ops: list[str], version: st.SearchStrategy[str]) -> st.SearchStrategy[str]:
        return st.builds(lambda op, v: op + v, st.sampled_from(ops), version)
    return st.one_of(
        spelled([">=", ">=", "<", "<=", ">"], version_texts(local=False)),
        spelled(["==", "==", "!=", "==="], version_texts(local=True)),
        spelled(["~="], version_texts(local=False, min_parts=2)),
        spelled(["==", "==", "!="], release_texts().map(lambda r: f"{r}.*")),
    )


specifier_texts = st.lists(clause(), max_size=3).map(",".join).filter(valid(SpecifierSet))


def marker_texts() -> st.SearchStrategy[str]:
    variable = st.sampled_from(["python_version", "python_full_version", "sys_platform",
                                "platform_system", "os_name", "implementation_name",
                                "platform_machine", "extra", "platform_release"])
    op = st.sampled_from(["==", "!=", "<", ">=", "<=", ">", "~=", "in", "not in", "==="])
    value = st.sampled_from(["3.11", "3", "3.11.0", "3.12", "2.7", "linux", "darwin", "win32",
                             "Linux", "Windows", "Win32", "posix", "cpython", "x86_64", "abc",
                             "", "test"])
    atom = st.builds(lambda var, o, v, flipped: f'"{v}" {o} {var}' if flipped else
                     f'{var} {o} "{v}"', variable, op, value, st.booleans())
    expression = st.recursive(
        atom, lambda inner: st.builds(lambda a, joiner, b: f"({a}) {joiner} {b}", inner,
                                      st.sampled_from(["and", "or"]), inner), max_leaves=3)
    return expression.filter(valid(Marker))


NAMES = ["pytest", "Foo_Bar", "foo-bar", "foo.bar", "setuptools", "a", "A"]


def requirement_texts() -> st.SearchStrategy[str]:
    extras = st.lists(st.sampled_from(["x", "y", "Z_1", "z-1"]), max_size=2, unique=True)
    version = st.one_of(st.just(""), specifier_texts,
                        specifier_texts.filter(bool).map(lambda s: f"({s})"),
                        st.just(" @ https://example.invalid/pkg-1.0.tar.gz "))
    marker = st.one_of(st.just(""), marker_texts().map(lambda m: f"; {m}"))
    return st.builds(
        lambda name, ex, ver, mark: name + (f"[{','.join(ex)}]" if ex else "") + ver + mark,
        st.sampled_from(NAMES), extras, version, marker).filter(valid(Requirement))


requires_python_texts = st.one_of(
    st.sampled_from([">=3.11", ">=3.11,<4", "==3.11", "~=3.10", ">=3.11.2", "", "three",
                     ">=3", "<3.12"]),
    specifier_texts)


# --- coverage, read in Python from its rules --------------------------------------

def as_version(text: str) -> Version:
    return Version(text.removesuffix(".*"))


def highest(spec: SpecifierSet, operators: tuple[str, ...]) -> str | None:
    found = [s.version for s in spec if s.operator in operators]
    return max(found, key=lambda t: (as_version(t), t)) if found else None


def reference_specifier_covers(exp: SpecifierSet, act: SpecifierSet) -> bool:
    exp_exact, act_exact = highest(exp, ("==",)), highest(act, ("==",))
    if exp_exact is None:
        exp_min, act_min = highest(exp, (">=", "==")), highest(act, (">=", "=="))
        if exp_min is None:
            return True
        return act_min is not None and as_version(act_min) >= as_version(exp_min)
    if act_exact is None:
        act_min = highest(act, (">=", "=="))
        return act_min is not None and as_version(act_min) >= as_version(exp_exact)
    return exp_exact == act_exact


def reference_marker_covers(exp: Marker | None, act: Marker | None, requires_python: str) -> bool:
    if exp == act or act is None:
        return True
    test_version = highest(SpecifierSet(requires_python), (">=",)) or requires_python
    for platform in ("linux", "darwin", "win32"):
        env = {"python_version": test_version, "python_full_version": test_version + ".0",
               "sys_platform": platform, "platform_system": platform.capitalize()}
        try:
            if (exp is None or exp.evaluate(environment=env)) and not act.evaluate(environment=env):
                return False
        except Exception:
            continue
    return True


def reference_not_satisfied_by(expected: list[str], actual: list[str],
                               requires_python: str) -> list[str]:
    exp = [Requirement(t) for t in expected]
    act = [Requirement(t) for t in actual]
    groups: dict[str, list[Requirement]] = {}
    for req in act:
        groups.setdefault(canonicalize_name(req.name), []).append(req)
    names = list(dict.fromkeys(canonicalize_name(r.name) for r in exp))
    uncovered = []
    for name in names:
        for req1 in (r for r in exp if canonicalize_name(r.name) == name):
            if not any(reference_marker_covers(req1.marker, req2.marker, requires_python)
                       and req1.extras <= req2.extras
                       and reference_specifier_covers(req1.specifier, req2.specifier)
                       for req2 in groups.get(name, [])):
                uncovered.append(str(req1))
    return uncovered


def outcome(call: Callable[[], Any]) -> tuple[str, Any]:
    """A result or the type and arguments of the error, comparable and printable."""
    try:
        return "ok", call()
    except Exception as e:  # noqa: BLE001 - which errors are allowed is each test's assertion
        return type(e).__name__, e.args


coverage_cases = st.tuples(st.lists(requirement_texts(), max_size=3),
                           st.lists(requirement_texts(), max_size=4),
                           requires_python_texts)


@bounded(500)
@given(coverage_cases)
def test_coverage_agrees_with_its_rules(case: tuple[list[str], list[str], str]) -> None:
    expected, actual, requires_python = case
    got = outcome(lambda: requirements_not_satisfied_by(expected, actual, requires_python))
    want = outcome(lambda: reference_not_satisfied_by(expected, actual, requires_python))
    assert got == want
    # valid requirements fail only on a requires-python that is no specifier set
    assert got[0] == "ok" or (got[0] == "InvalidSpecifier"
                              and not valid(SpecifierSet)(requires_python))


@bounded(500)
@given(requirement_texts(), requires_python_texts)
def test_a_requirement_covers_itself(requirement: str, requires_python: str) -> None:
    assert requirements_not_satisfied_by([requirement], [requirement], requires_python) == []


@bounded(500)
@given(st.lists(clause(), max_size=4).filter(lambda c: valid(SpecifierSet)(",".join(c))),
       specifier_texts)
def test_specifier_sets(clauses: list[str], other: str) -> None:
    spec, reordered = SpecifierSet(",".join(clauses)), SpecifierSet(",".join(reversed(clauses)))
    bound = _get_min_version(spec)
    assert bound == _get_min_version(reordered)
    candidates = {s.version for s in spec if s.operator in (">=", "==")}
    assert bound in candidates if candidates else bound is None
    assert _specifier_covers(spec, spec) is True
    assert _specifier_covers(spec, SpecifierSet(other)) is _specifier_covers(
        reordered, SpecifierSet(other)) is reference_specifier_covers(spec, SpecifierSet(other))


@bounded(300)
@given(st.one_of(st.none(), marker_texts()), st.one_of(st.none(), marker_texts()),
       requires_python_texts)
def test_markers(exp: str | None, act: str | None, requires_python: str) -> None:
    exp_marker = None if exp is None else Marker(exp)
    act_marker = None if act is None else Marker(act)
    got = outcome(lambda: _marker_covers(exp_marker, act_marker, requires_python))
    assert got == outcome(lambda: reference_marker_covers(exp_marker, act_marker,
                                                          requires_python))
    assert _marker_covers(exp_marker, exp_marker, requires_python) is True


# --- generated pyproject.toml documents ---------------------------------------------

text = st.text(max_size=8)
scalars = st.one_of(text, st.integers(-2**63, 2**63 - 1), st.floats(allow_nan=False),
                    st.booleans(), st.dates(), st.times(), st.datetimes(),
                    st.just([]), st.just({}))
keys = st.one_of(st.sampled_from(["name", "email", "exclude", "test", "requires", "korvi"]), text)
anything = st.recursive(scalars, lambda inner: st.one_of(
    st.lists(inner, min_size=1, max_size=3), st.dictionaries(keys, inner, min_size=1, max_size=3)),
    max_leaves=6)


def table(fields: dict[str, st.SearchStrategy]) -> st.SearchStrategy[dict]:
    """A table that holds any of the given keys, each value well-formed or anything."""
    return st.fixed_dictionaries(
        {}, optional={k: st.one_of(v, v, v, anything) for k, v in fields.items()})


requirement_lists = st.lists(requirement_texts(), max_size=3)
author = table({"name": text, "email": text})
project = table({
    "name": text, "description": text, "version": text,
    "license": st.one_of(text, st.dictionaries(st.sampled_from(["file", "text"]), text)),
    "authors": st.lists(author, max_size=2),
    "optional-dependencies": st.dictionaries(st.sampled_from(["test", "dev", "docs"]),
                                             requirement_lists, max_size=2),
    "requires-python": requires_python_texts,
})
tool = table({"pyright": table({"exclude": st.lists(text, max_size=3)}),
              "ruff": table({"exclude": st.lists(text, max_size=3)}),
              "korvi": st.dictionaries(text, st.lists(text, max_size=2), max_size=2)})
documents = table({"project": project,
                   "build-system": table({"requires": requirement_lists, "build-backend": text}),
                   "tool": tool})

PROPERTIES = ["name", "description", "license", "authors", "version", "korvi", "extras",
              "build_system_requires", "build_backend", "pyright_exclude", "ruff_exclude",
              "requires_python"]


def reference_property(data: dict, name: str) -> Any:
    """Each property read from its rules, straight off the parsed document."""
    if name in ("name", "description", "license", "extras"):
        project = data.get("project")
        key = "optional-dependencies" if name == "extras" else name
        return None if project is None else project.get(key)
    if name == "authors":
        project = data.get("project")
        authors = None if project is None else project.get("authors")
        return None if authors is None else [(a.get("name"), a.get("email")) for a in authors]
    if name == "version":
        project = data.get("project")
        if project is None:
            return None
        version = project["version"]
        if not isinstance(version, str):
            raise AssertionError(version)
        return version
    if name == "korvi":
        tool = data["tool"] if "tool" in data else {}
        korvi = tool.get("korvi", {})
        if not isinstance(korvi, dict):
            raise AssertionError(korvi)
        return korvi
    if name in ("build_system_requires", "build_backend"):
        build_system = data.get("build-system")
        if name == "build_backend":
            return None if build_system is None else build_system.get("build-backend")
        requires = None if build_system is None else build_system.get("requires")
        return requires if requires else []
    if name in ("pyright_exclude", "ruff_exclude"):
        tool = data.get("tool")
        own = None if tool is None else tool.get(name.removesuffix("_exclude"))
        if own is None:
            return None
        if not isinstance(own, dict):
            raise AssertionError(own)
        return own.get("exclude")
    project = data.get("project", {})
    if not isinstance(project, dict):
        raise AssertionError(project)
    return project.get("requires-python")


PROPERTY_ERRORS = {"KeyError", "AssertionError", "AttributeError", "TypeError"}


def check_properties(config: ProjectConfig, data: dict) -> None:
    assert config._data == data
    for name in PROPERTIES:
        got = outcome(lambda: getattr(config, name))
        want = outcome(lambda: reference_property(config._data, name))
        assert got == want, name
        assert got[0] == "ok" or got[0] in PROPERTY_ERRORS, (name, got)
        # A value found is the document's own object, not a copy.
        if got[0] == "ok" and name != "authors" and want[1] is not None and (
                want[1] or name not in ("korvi", "build_system_requires")):
            assert got[1] is want[1], name


@bounded(500)
@given(st.one_of(st.binary(max_size=200), documents.map(lambda d: dump(d).encode())))
def test_config_from_bytes(data: bytes) -> None:
    parsed = outcome(lambda: tomllib.load(io.BytesIO(data)))
    got = outcome(lambda: ProjectConfig(io.BytesIO(data)))
    assert got[0] == parsed[0]
    assert parsed[0] in ("ok", "TOMLDecodeError", "UnicodeDecodeError")
    if got[0] == "ok":
        check_properties(got[1], parsed[1])
    with tempfile.TemporaryDirectory() as d:
        path = Path(d, "pyproject.toml")
        path.write_bytes(data)
        from_path = outcome(lambda: ProjectConfig(path))
        assert from_path[0] == parsed[0]


@bounded(500)
@given(documents)
def test_config_from_documents(doc: dict) -> None:
    text = dump(doc)
    check_properties(ProjectConfig(io.BytesIO(text.encode())), tomllib.loads(text))


# --- config-diff on generated documents --------------------------------------------

@contextlib.contextmanager
def project_directory(text: str):
    old = os.getcwd()
    with tempfile.TemporaryDirectory() as d:
        Path(d, "pyproject.toml").write_text(text, encoding="utf-8")
        os.chdir(d)
        try:
            yield
        finally:
            os.chdir(old)


def run_diff(text: str) -> tuple[tuple[str, Any], str]:
    stderr = io.StringIO()
    with project_directory(text), contextlib.redirect_stderr(stderr):
        result = outcome(diff)
    return result, stderr.getvalue()


def well_formed(doc: dict) -> bool:
    """Strings, lists and tables where the data model has them, valid specifier sets."""
    p = doc.get("project", {})
    b = doc.get("build-system", {})
    t = doc.get("tool", {})
    if not all(isinstance(x, dict) for x in (p, b, t)):
        return False
    if not all(isinstance(t.get(k, {}), dict) for k in ("pyright", "ruff")):
        return False
    authors = p.get("authors", [])
    groups = p.get("optional-dependencies", {})
    return (isinstance(authors, list) and all(isinstance(a, dict) for a in authors)
            and isinstance(groups, dict) and isinstance(groups.get("test", []), list)
            and all(isinstance(r, str) for r in groups.get("test", []))
            and isinstance(b.get("requires", []), list)
            and all(isinstance(r, str) for r in b.get("requires", []))
            and valid(SpecifierSet)(p.get("requires-python", ""))
            and all(isinstance(t.get(k, {}).get("exclude", []), list) for k in ("pyright", "ruff"))
            and all(isinstance(x, str) for k in ("pyright", "ruff")
                    for x in t.get(k, {}).get("exclude", [])))


# What config-diff may raise on a document outside the data model: the reader's errors,
# and the library's for a requires-python that is no specifier set.
DIFF_ERRORS = PROPERTY_ERRORS | {"InvalidRequirement", "InvalidSpecifier"}


@bounded(300)
@given(documents)
def test_diff_on_documents(doc: dict) -> None:
    result, stderr = run_diff(dump(doc))
    # The filled template is valid TOML whatever the project's values are.
    assert "Generated invalid pyproject.toml" not in stderr
    # Only findings, one "ERROR: " line each (a value shown in one may hold a line break).
    findings = stderr.count("\nERROR: ") + stderr.startswith("ERROR: ")
    assert stderr == "" or (stderr.startswith("ERROR: ") and stderr.endswith("\n"))
    if result[0] == "ok":
        assert result[1] == findings
    else:
        assert result[0] in DIFF_ERRORS, result
        assert not well_formed(doc), result


@bounded(150)
@given(st.fixed_dictionaries({"name": text, "description": text, "license": anything,
                              "authors": st.lists(author, min_size=1, max_size=1),
                              "requires-python": st.one_of(anything, text)}))
def test_filled_template_is_valid_toml(values: dict) -> None:
    _, stderr = run_diff(dump({"project": values}))
    assert "Generated invalid pyproject.toml" not in stderr


# --- the same answers under another hash seed --------------------------------------

CHILD = r"""
import contextlib, io, json, os, sys, tempfile
from packaging.specifiers import SpecifierSet
from korvi.config import ProjectConfig, _get_min_version, diff, requirements_not_satisfied_by

def outcome(call):
    try:
        return repr(call())
    except Exception as e:
        return type(e).__name__ + repr(e.args)

answers = []
for kind, case in json.load(sys.stdin):
    if kind == "coverage":
        answers.append(outcome(lambda: requirements_not_satisfied_by(*case)))
        answers.append(outcome(lambda: _get_min_version(SpecifierSet(case[2]))))
        continue
    config = ProjectConfig(io.BytesIO(case.encode()))
    for name in %r:
        answers.append(outcome(lambda: getattr(config, name)))
    old = os.getcwd()
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "pyproject.toml"), "w", encoding="utf-8") as f:
            f.write(case)
        os.chdir(d)
        stderr = io.StringIO()
        with contextlib.redirect_stderr(stderr):
            answers.append(outcome(diff))
        answers.append(stderr.getvalue())
        os.chdir(old)
json.dump(answers, sys.stdout)
""" % (PROPERTIES,)


def answers_under_seed(cases: list, seed: str) -> list[str]:
    env = {**os.environ, "PYTHONHASHSEED": seed}
    result = subprocess.run([sys.executable, "-c", CHILD], input=json.dumps(cases),
                            capture_output=True, text=True, env=env, timeout=300)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


specifier_cases = st.tuples(st.lists(clause(), min_size=2, max_size=4).map(
    lambda c: [f"a{','.join(c)}"]), st.just(["a>=0"]), specifier_texts).filter(
        lambda case: valid(Requirement)(case[0][0]))


@bounded(6)
@given(st.lists(st.one_of(coverage_cases.map(lambda c: ("coverage", c)),
                          specifier_cases.map(lambda c: ("coverage", c)),
                          documents.map(lambda d: ("config", dump(d)))),
                min_size=40, max_size=60))
def test_same_answers_under_two_hash_seeds(cases: list) -> None:
    assert answers_under_seed(cases, "1") == answers_under_seed(cases, "4242")


# --- the environment's path against the host's realpath ------------------------------

RECORD_RESOLVED = """
import contextlib, io, json, os, subprocess, sys
from korvi.venv import VirtualEnvironment
answers = []
for path in json.load(sys.stdin):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        try:
            VirtualEnvironment(path)
        except subprocess.CalledProcessError as e:
            answers.append(os.fsdecode(open(os.environ["RESOLVED"], "rb").read()))
        else:
            answers.append(None)
json.dump(answers, sys.stdout)
"""

PARTS = ["a", "b", "c", "s", "..", ".", ""]
link_text = st.lists(st.sampled_from(PARTS), min_size=1, max_size=3).map("/".join).filter(bool)
entry = st.one_of(st.none(), st.just("dir"), st.tuples(st.booleans(), link_text))


@bounded(80)
@given(st.fixed_dictionaries({name: entry for name in ["a", "b", "c", "s/a", "s/b"]}),
       st.lists(st.lists(st.sampled_from(PARTS), min_size=1, max_size=4).map("/".join),
                min_size=5, max_size=5))
def test_environment_path_is_the_hosts_realpath(tree: dict, queries: list[str]) -> None:
    with tempfile.TemporaryDirectory() as d:
        root = Path(d, "root")
        (root / "s").mkdir(parents=True)
        for name, kind in tree.items():
            if kind == "dir":
                (root / name).mkdir()
            elif kind is not None:
                absolute, target = kind
                os.symlink(f"{root}/{target}" if absolute else target, root / name)
        # The creation step records the path it is given and fails, so nothing is built.
        fake = Path(d, "bin")
        fake.mkdir()
        (fake / "python").write_text('#!/bin/sh\nprintf %s "$5" > "$RESOLVED"\nexit 1\n')
        (fake / "python").chmod(0o755)
        env = {**os.environ, "PATH": f"{fake}:{os.environ['PATH']}",
               "RESOLVED": str(Path(d, "resolved"))}
        paths = [f"{root}/{q}" for q in queries]
        result = subprocess.run([sys.executable, "-c", RECORD_RESOLVED], input=json.dumps(paths),
                                capture_output=True, text=True, env=env, timeout=120)
        assert result.returncode == 0, result.stderr
        assert json.loads(result.stdout) == [os.path.realpath(p) for p in paths]
