"""Requirement coverage: which expected requirements an actual list leaves uncovered."""

from __future__ import annotations

from itertools import permutations

import pytest
from packaging.markers import Marker
from packaging.requirements import InvalidRequirement, Requirement
from packaging.specifiers import InvalidSpecifier, SpecifierSet

from korvi.config import (
    _generate_marker_environments,
    _get_min_version,
    _marker_covers,
    _specifier_covers,
    requirements_not_satisfied_by,
)


def orderings(spec: str) -> list[SpecifierSet]:
    """The set written in every order of its clauses: none may change an answer."""
    clauses = [c for c in spec.split(",") if c]
    return [SpecifierSet(",".join(p)) for p in permutations(clauses)] or [SpecifierSet("")]


# --- _get_min_version ----------------------------------------------------------

@pytest.mark.parametrize("spec, expected", [
    ("", None),
    ("<3", None),
    (">3,<4,!=3.5,~=3.1", None),
    (">=3.8", "3.8"),
    ("==3.8", "3.8"),
    (">=3.08", "3.08"),             # the text as written, not normalised
    ("==1.0.*", "1.0.*"),           # one candidate: returned without being parsed
    (">=3.8,<4", "3.8"),
    # several candidates: the highest one is the set's bound, whatever the order
    (">=0.5,==2.0", "2.0"),
    (">=6,>=7.2", "7.2"),
    (">=7.2,<8,>=6,!=7.3", "7.2"),
    ("==1.0,==1.0.post1", "1.0.post1"),
    # a prefix pin ==X.* is ordered as the version X
    ("==1.0.*,>=1", "1.0.*"),
    (">=1.1,==1.0.*", "1.1"),
    ("==1.*,==1.0", "1.0"),
    (">=77,==80.*", "80.*"),
])
def test_get_min_version(spec: str, expected: str | None) -> None:
    for ordered in orderings(spec):
        assert _get_min_version(ordered) == expected, str(ordered)


def test_get_min_version_equal_candidates_give_one_answer() -> None:
    answers = {_get_min_version(s) for s in orderings(">=2,==2.0,>=2.0.0")}
    assert len(answers) == 1


# --- _specifier_covers ---------------------------------------------------------

@pytest.mark.parametrize("exp, act, covered", [
    ("", "", True),
    ("", ">=1", True),
    ("<3", "", True),
    (">1.0", "", True),
    ("~=1.4", "", True),
    ("!=1.2", "", True),
    (">=2", "", False),
    (">=2", "<3", False),
    (">=2", ">=1.5,<3", False),
    (">=2", ">=2.0", True),
    (">=2", ">=2.0,<3", True),
    (">=2", "==2.1", True),
    (">=2", "==1.9", False),
    (">=2.0.0", ">=2", True),              # Version order: 2 == 2.0.0
    (">=1.0a1", ">=1.0.dev0", False),
    ("==1.0", "==1.0", True),
    ("==1.0", ">=1.0", True),
    ("==1.0", ">=1.0,<2", True),
    ("==1.0", "==1.0.0", False),           # two pins compare as text
    ("==1.0", ">=0.9", False),
    ("==1.0", "<2", False),
    ("==1.0", "", False),
    ("==1.0.*", "==1.0.*", True),          # text comparison parses nothing
    ("==1.0.*", "==1.1.*", False),
    # several candidates on one side: the highest counts, in any order
    (">=6,>=7.2", ">=7", False),
    (">=6,>=7.2", ">=7.2", True),
    (">=1", ">=0.5,==2.0", True),
    (">=3", ">=0.5,==2.0", False),
    ("==2.0,>=0.5", ">=1.5", False),
    ("==2.0,>=0.5", ">=2", True),
    ("==1.0,==2.0", "==2.0", True),
    ("==1.0,==2.0", "==1.0", False),
    (">=1", ">=0.5,>=1.2,<2", True),
    # a prefix pin stands for its version wherever versions are ordered
    ("==1.0.*", ">=1.0", True),
    ("==1.1.*", ">=1.0", False),
    (">=1.0", "==1.0.*", True),
    (">=1.1", "==1.0.*", False),
    (">=77", ">=77,==80.*", True),
    ("==1.*,==1.0", "==1.*,==1.0", True),
    ("==1.*", "==1", False),               # but two pins still compare as text
])
def test_specifier_covers(exp: str, act: str, covered: bool) -> None:
    for e in orderings(exp):
        for a in orderings(act):
            assert _specifier_covers(e, a) is covered, (str(e), str(a))


def test_specifier_covers_reads_nothing_it_does_not_need() -> None:
    # Nothing expected: the actual side's odd pins are never looked at.
    assert _specifier_covers(SpecifierSet("<5"), SpecifierSet("==1.*,==2.*")) is True


# --- _generate_marker_environments ------------------------------------------

@pytest.mark.parametrize("requires_python, version", [
    (">=3.11", "3.11"),
    (">=3.11,<4", "3.11"),
    ("<4,>=3.11", "3.11"),
    (">=3.11.2", "3.11.2"),
    (">=3.8,>=3.11", "3.11"),      # several lower bounds: the highest
    (">=3.11,>=3.8", "3.11"),
    ("==3.11", "==3.11"),          # only ">=" counts; otherwise the text itself
    ("~=3.10", "~=3.10"),
    ("", ""),
])
def test_generate_marker_environments(requires_python: str, version: str) -> None:
    environments = _generate_marker_environments(requires_python)
    assert environments == [
        {"python_version": version, "python_full_version": version + ".0",
         "sys_platform": platform, "platform_system": system}
        for platform, system in [("linux", "Linux"), ("darwin", "Darwin"), ("win32", "Win32")]
    ]
    assert [list(env) for env in environments] == [
        ["python_version", "python_full_version", "sys_platform", "platform_system"]] * 3
    # New mappings every time, none shared.
    assert len({id(env) for env in environments}) == 3
    assert _generate_marker_environments(requires_python) is not environments


def test_generate_marker_environments_invalid_requires_python() -> None:
    with pytest.raises(InvalidSpecifier):
        _generate_marker_environments("three point eleven")


# --- _marker_covers ------------------------------------------------------------

LINUX = 'sys_platform == "linux"'


@pytest.mark.parametrize("exp, act, requires_python, covered", [
    (None, None, ">=3.11", True),
    (LINUX, None, ">=3.11", True),
    (None, LINUX, ">=3.11", False),                            # false on darwin
    (LINUX, LINUX, ">=3.11", True),
    (LINUX, 'platform_system == "Linux"', ">=3.11", True),
    ('sys_platform != "win32"', 'platform_system != "Win32"', ">=3.11", True),
    # the third environment says Win32, not Windows
    ('platform_system != "Windows"', 'sys_platform != "win32"', ">=3.11", False),
    ('platform_system == "Windows"', LINUX, ">=3.11", True),
    # the Python version comes from requires-python
    ('python_version >= "3.8"', 'python_version >= "3.10"', ">=3.11", True),
    ('python_version >= "3.8"', 'python_version >= "3.10"', ">=3.9", False),
    ('python_version >= "3.8"', 'python_version >= "3.10"', ">=3.9,>=3.10", True),
    ('python_full_version >= "3.11.1"', 'python_full_version >= "3.11.0"', ">=3.11", True),
    (None, 'python_full_version >= "3.11.2"', ">=3.11.2", True),
    # every environment fails to evaluate: nothing counts, so covered
    (None, 'sys_platform ~= "linux"', ">=3.11", True),
    ('os_name ~= "posix"', 'sys_platform == "win32"', ">=3.11", True),
])
def test_marker_covers(exp: str | None, act: str | None, requires_python: str,
                       covered: bool) -> None:
    exp_marker = Marker(exp) if exp else None
    act_marker = Marker(act) if act else None
    assert _marker_covers(exp_marker, act_marker, requires_python) is covered


def test_marker_covers_equal_markers_need_no_environments() -> None:
    # Equal as the library sees them (quoting and spacing aside): requires_python
    # is never parsed, so an invalid one goes unnoticed.
    same = (Marker('os_name=="posix"'), Marker("os_name == 'posix'"))
    assert _marker_covers(*same, "not a specifier") is True
    assert _marker_covers(Marker(LINUX), None, "not a specifier") is True
    with pytest.raises(InvalidSpecifier):
        _marker_covers(None, Marker(LINUX), "not a specifier")


class FakeMarker:
    """A marker whose evaluation answers from a table, or raises, and is recorded."""

    def __init__(self, log: list, name: str, answers: dict[str, object]):
        self.log, self.name, self.answers = log, name, answers

    def evaluate(self, environment):
        platform = environment["sys_platform"]
        self.log.append((self.name, platform))
        answer = self.answers[platform]
        if isinstance(answer, BaseException):
            raise answer
        return answer


def test_marker_covers_skips_environments_that_fail() -> None:
    log: list = []
    exp = FakeMarker(log, "exp", {"linux": ValueError("no"), "darwin": True, "win32": True})
    act = FakeMarker(log, "act", {"linux": False, "darwin": LookupError("no"), "win32": True})
    assert _marker_covers(exp, act, ">=3.11") is True
    # linux: exp fails, act is not evaluated; darwin: act fails; win32: both true.
    assert log == [("exp", "linux"), ("exp", "darwin"), ("act", "darwin"),
                   ("exp", "win32"), ("act", "win32")]


def test_marker_covers_stops_at_the_first_uncovered_environment() -> None:
    log: list = []
    exp = FakeMarker(log, "exp", {"linux": True, "darwin": True, "win32": True})
    act = FakeMarker(log, "act", {"linux": True, "darwin": False, "win32": True})
    assert _marker_covers(exp, act, ">=3.11") is False
    assert log == [("exp", "linux"), ("act", "linux"), ("exp", "darwin"), ("act", "darwin")]


def test_marker_covers_does_not_swallow_an_interrupt() -> None:
    exp = FakeMarker([], "exp", {"linux": KeyboardInterrupt(), "darwin": True, "win32": True})
    act = FakeMarker([], "act", {"linux": True, "darwin": True, "win32": True})
    with pytest.raises(KeyboardInterrupt):
        _marker_covers(exp, act, ">=3.11")


# --- requirements_not_satisfied_by -------------------------------------------

@pytest.mark.parametrize("expected, actual, uncovered", [
    ([], ["a", "b>=1"], []),
    (["a>=1", "b"], [], ["a>=1", "b"]),
    # names are compared normalised; the result keeps the expected name as written
    (["Foo_Bar>=1"], ["foo-bar>=1.2"], []),
    (["Foo.Bar>=2"], ["foo__bar>=1"], ["Foo.Bar>=2"]),
    (["pytest"], ["pytest<9"], []),
    (["pytest"], ["pytest @ https://example.invalid/pytest.whl"], []),
    (["pytest @ https://example.invalid/pytest.whl"], ["pytest"], []),
    (["pytest>=7"], ["pytest"], ["pytest>=7"]),
    (["pytest>=7"], ["pytest<9"], ["pytest>=7"]),
    (["pytest>=7"], ["pytest>=6,<9"], ["pytest>=7"]),
    (["pytest>=7"], ["pytest>=7.0,<9"], []),
    (["a==1.0"], ["a==1.0.0"], ["a==1.0"]),
    (["a==1.0"], ["a>=1.0"], []),
    # extras
    (["a[x]"], ["a"], ["a[x]"]),
    (["a"], ["a[x,y]"], []),
    (["a[x,y]"], ["a[x]", "a[y]"], ["a[x,y]"]),
    (["a[x,y]"], ["a[y,x,z]"], []),
    # one actual requirement must pass every test alone
    (["a[x]>=2"], ["a[x]", "a>=2"], ["a[x]>=2"]),
    (["a[x]>=2"], ["a>=3", "a[x]>=1", "a[x]>=2"], []),
    # markers
    (['a; sys_platform == "linux"'], ["a"], []),
    (["a"], ['a; sys_platform == "linux"'], ["a"]),
    (["a"], ['a; sys_platform == "linux"', "a"], []),
    (['a; sys_platform == "linux"'], ['a; platform_system == "Linux"'], []),
    (['a; platform_system != "Windows"'], ['a; sys_platform != "win32"'],
     ['a; platform_system != "Windows"']),
    (['a; platform_system == "Windows"'], ['a; sys_platform == "linux"'], []),
    # results follow the expected groups, in the order of first occurrence
    (["b", "a", "B"], [], ["b", "B", "a"]),
    (["a>=2", "a>=2", "b"], ["a>=1", "b"], ["a>=2", "a>=2"]),
    (["a>=2", "a", "a>=3"], ["A>=2.5"], ["a>=3"]),
    # actual names that nothing expects are ignored
    (["a"], ["zzz>=99", "a"], []),
    # several lower bounds in one set: the highest counts
    (["setuptools>=6,>=7.2"], ["setuptools>=7"], ["setuptools>=6,>=7.2"]),
    (["setuptools>=1"], ["setuptools>=0.5,==2.0"], []),
])
def test_requirements_not_satisfied_by(expected: list[str], actual: list[str],
                                       uncovered: list[str]) -> None:
    result = requirements_not_satisfied_by(expected, actual, ">=3.11")
    assert result == [str(Requirement(text)) for text in uncovered]


def test_requirements_not_satisfied_by_reports_the_library_text_form() -> None:
    text = 'Foo_Bar [b,a] >= 1.0 , < 2 ; os_name == "posix"'
    result = requirements_not_satisfied_by([text], [], ">=3.11")
    assert result == [str(Requirement(text))]
    assert result[0] != text
    assert result[0].startswith("Foo_Bar[a,b]")


def test_requirements_not_satisfied_by_leaves_its_arguments_alone() -> None:
    expected, actual = ["a>=2", "b"], ["a>=1"]
    result = requirements_not_satisfied_by(expected, actual, ">=3.11")
    assert expected == ["a>=2", "b"] and actual == ["a>=1"]
    assert result is not expected


@pytest.mark.parametrize("expected, actual", [
    (["pytest>>7"], ["pytest"]),
    (["pytest"], ["not a requirement!"]),
    ([], ["not a requirement!"]),          # both sides are parsed before comparing
    (["a"], ["b", "a", "c @"]),
])
def test_requirements_not_satisfied_by_invalid_requirement(expected: list[str],
                                                           actual: list[str]) -> None:
    with pytest.raises(InvalidRequirement):
        requirements_not_satisfied_by(expected, actual, ">=3.11")


def test_requirements_not_satisfied_by_invalid_requires_python() -> None:
    # Parsed only for a pair whose markers differ, with an actual marker.
    assert requirements_not_satisfied_by(["a"], ["a"], "nonsense") == []
    assert requirements_not_satisfied_by(['a; os_name == "posix"'], ["a"], "nonsense") == []
    with pytest.raises(InvalidSpecifier):
        requirements_not_satisfied_by(["a"], ['a; os_name == "posix"'], "nonsense")


@pytest.mark.parametrize("expected, actual, uncovered", [
    (["a==1.0.*"], ["a>=1.0"], []),
    (["a>=1"], ["a==1.*"], []),
    (["a>=2"], ["a==1.*"], ["a>=2"]),
    (["a==1.*,==1.0"], ["a==1.*,==1.0"], []),
    (["setuptools>=77"], ["setuptools>=77,==80.*"], []),
])
def test_requirements_with_prefix_pins(expected: list[str], actual: list[str],
                                       uncovered: list[str]) -> None:
    assert requirements_not_satisfied_by(expected, actual, ">=3.11") == uncovered
