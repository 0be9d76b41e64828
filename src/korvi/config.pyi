import sys as sys
from collections import defaultdict as defaultdict
from collections.abc import Mapping
from io import BytesIO as BytesIO
from pathlib import Path
from typing import Any

from packaging.markers import Marker as Marker
from packaging.requirements import Requirement as Requirement
from packaging.specifiers import SpecifierSet as SpecifierSet
from packaging.utils import canonicalize_name as canonicalize_name
from packaging.version import Version as Version

class ProjectConfig:
    """Represents project configuration from pyproject.toml."""

    _data: dict[str, Any]
    def __init__(self, file: str | Path | BytesIO | None = None) -> None: ...
    def _find_pyproject(self) -> Path: ...
    @property
    def name(self) -> str | None: ...
    @property
    def description(self) -> str | None: ...
    @property
    def license(self) -> str | dict[str, str] | None:
        """Package license from [project].license.

        An SPDX expression, or a table such as {text = "MIT"} or {file = "LICENSE"}.
        """
    @property
    def authors(self) -> list[tuple[str | None, str | None]] | None: ...
    @property
    def version(self) -> str | None:
        """Package version from [project].version.

        None without a [project] table.

        Raises:
            KeyError: [project] has no version (a version the backend computes).
            AssertionError: the version is not text.
        """
    @property
    def korvi(self) -> dict[str, list[str]]: ...
    @property
    def extras(self) -> dict[str, list[str]] | None: ...
    @property
    def build_system_requires(self) -> list[str] | str:
        """Build system requires from [build-system].requires.

        The value as written when it is true (an array, or a string); else a new empty list.
        """
    @property
    def build_backend(self) -> str | None: ...
    @property
    def pyright_exclude(self) -> list[str] | None: ...
    @property
    def ruff_exclude(self) -> list[str] | None: ...
    @property
    def requires_python(self) -> str | None: ...

def _get_min_version(spec: SpecifierSet) -> str | None:
    """Get minimum version from a specifier like >=3.8 or ==3.8."""

def _specifier_covers(exp_spec: SpecifierSet, act_spec: SpecifierSet) -> bool: ...
def _generate_marker_environments(requires_python: str) -> list[Mapping[str, str]]:
    """Generate marker test environments based on requires_python."""

def _marker_covers(exp_marker: Marker | None, act_marker: Marker | None, requires_python: str) -> bool:
    """Check if actual marker covers expected marker."""

def requirements_not_satisfied_by(expected: list[str], actual: list[str], requires_python: str) -> list[str]:
    """Find requirements not satisfied by actual.

    Compares expected requirements against actual requirements and returns those
    not covered by actual (missing or incompatible versions or markers).
    """

def diff() -> int: ...
