"""Call one callable of korvi's Python surface with values of the wrong type.

    python surface_calls.py NAME LOG

NAME is "unit.function", "unit.Class", "unit.Class.method" or "unit.Class.property"
(its getter). The callable is called with good values first, then with each wrong
value in each parameter in turn (the others good), then with every parameter
wrong at once; a handler's parsed arguments are also given with each attribute
of its command wrong in turn. Every call may raise; none may kill the
interpreter. Before each call its description is appended to LOG, so that the
call that killed it is the last line there.

Run by test_surface.py in a scratch project, with fakes for python, pip, korvi and
docker first on PATH and standard input not a terminal: no call reaches the
network or waits for a person. Exits 0 when every call returned or raised, 1
when one raised SystemError (a result or an error lost between C++ and the
interpreter), after listing those.
"""

from __future__ import annotations

import argparse
import contextlib
import importlib
import inspect
import io
import os
import shutil
import sys
from pathlib import Path
from typing import Any

from packaging.markers import Marker
from packaging.specifiers import SpecifierSet

# The attributes that the parser sets for each command, with values that lead
# each handler as deep as the fakes allow (both wheels, the wheel test).
COMMANDS: dict[str, dict[str, Any]] = {
    "requirements": {"extras": ["test"]},
    "test": {"wheel": True, "arch": "x86_64", "libc": "glibc", "python": "3.11",
             "setup": None, "path": "tests/"},
    "build": {"sdist": True, "wheel": True, "native_wheel": True, "arch": "x86_64",
              "libc": "glibc", "python": "3.11", "setup": None},
    "clean": {},
    "lint": {"fix": False},
    "status": {},
    "config-diff": {},
    "init": {"name": "demo", "description": "A demo", "author_name": "Ann",
             "author_email": "ann@example.invalid"},
}
ALL_ATTRIBUTES = {"command", "directory"}.union(*COMMANDS.values())

WRONG: list[tuple[str, Any]] = [
    ("None", None),
    ("0", 0),
    ("-1", -1),
    ("2**100", 2**100),
    ("1.5", 1.5),
    ("nan", float("nan")),
    ("undecodable bytes", b"\xff\xfe"),
    ("lone surrogate", "\udcff"),
    ("NUL in text", "a\x00b"),
    ("[]", []),
    ("list", ["x", 1, None]),
    ("dict", {"a": None}),
    ("object()", object()),
    ("empty Namespace", argparse.Namespace()),
    ("all-None Namespace", argparse.Namespace(**dict.fromkeys(ALL_ATTRIBUTES))),
]

# For the attributes of a handler's parsed arguments, one value of each kind:
# each such call does the command's work up to where the value is read.
WRONG_ATTRIBUTE = [(label, value) for label, value in WRONG
                   if label in ("None", "0", "undecodable bytes", "lone surrogate", "list",
                                "object()")]


def namespace(command: str) -> argparse.Namespace:
    return argparse.Namespace(command=command, directory=".", **COMMANDS[command])


def handler_command(name: str) -> str | None:
    """The command of a handler ("cmd_config_diff" -> "config-diff"), else None."""
    if not name.startswith("cmd_"):
        return None
    return name[4:].replace("_", "-")


def good_values(name: str, venv: Any, config: Any) -> dict[str, Any]:
    """A value for each parameter name of the surface that lets the call do its work."""
    leaf = name.rsplit(".", 1)[-1]
    command = handler_command(leaf)
    program = ("python", "-c", "pass")  # _chronic and _spinner take the whole command
    return {
        "self": config if ".ProjectConfig." in name else venv,
        "file": "pyproject.toml",
        "spec": SpecifierSet(">=3.8"),
        "exp_spec": SpecifierSet(">=3.8"),
        "act_spec": SpecifierSet(">=3.9,<4"),
        "requires_python": ">=3.11",
        "exp_marker": Marker('sys_platform == "linux"'),
        "act_marker": Marker('sys_platform == "linux" or os_name == "nt"'),
        "expected": ["pytest", "hatchling>=1.20"],
        "actual": ["pytest>=8", "hatchling"],
        "path": ".venv",
        "action": "Checking",
        "args": (namespace(command) if command
                 else program if leaf in ("_chronic", "_spinner")
                 else ("check",) if leaf == "run_lint_async"
                 else ("-c", "pass")),
        "_args": namespace(command) if command else None,
        "env": None,
        "check": True,
        "chronic": False,
        "capture_output": False,
        "extras": ("test",) if leaf == "install" else ["test"],
        "venv": venv,
        "config": config,
        "python_version": "3.11",
        "arch": "x86_64",
        "libc": "glibc",
        "native": False,
        "python": "3.11",
        "setup": None,
        "wheel_path": None,
        "tool": "ruff",
        "fix": False,
        "parser": argparse.ArgumentParser(prog="korvi"),
        "_parser": argparse.ArgumentParser(prog="korvi"),
        "value": "demo",
        "prompt": "Project name: ",
        "argv": ["status"],
    }


def resolve(name: str) -> tuple[Any, list[inspect.Parameter]]:
    """The callable that NAME names and its parameters (a getter takes `self` alone)."""
    unit, *path = name.split(".")
    owner: Any = importlib.import_module(f"korvi.{unit}")
    for part in path[:-1]:
        owner = getattr(owner, part)
    member = vars(owner)[path[-1]] if inspect.isclass(owner) else getattr(owner, path[-1])
    if isinstance(member, property):
        self = inspect.Parameter("self", inspect.Parameter.POSITIONAL_ONLY)
        return member.fget, [self]
    target = getattr(owner, path[-1])
    return target, list(inspect.signature(target).parameters.values())


def arguments(params: list[inspect.Parameter], values: dict[str, Any]) -> tuple[list, dict]:
    args: list = []
    kwargs: dict = {}
    for p in params:
        if p.kind is p.VAR_POSITIONAL:
            args.extend(values[p.name])
        elif p.kind is p.KEYWORD_ONLY:
            kwargs[p.name] = values[p.name]
        else:
            args.append(values[p.name])
    return args, kwargs


def cases(name: str, params: list[inspect.Parameter], good: dict[str, Any]):
    """(description, values by parameter name) for every call to make."""
    good = {p.name: good[p.name] for p in params}
    yield "good values", good

    def wrong_in(p: inspect.Parameter, value: Any) -> Any:
        return (*good[p.name], value) if p.kind is p.VAR_POSITIONAL else value

    for p in params:
        for label, value in WRONG:
            yield f"{p.name}={label}", {**good, p.name: wrong_in(p, value)}
    if len(params) > 1:
        for label, value in WRONG:
            yield f"every parameter {label}", {p.name: wrong_in(p, value) for p in params}
    for p in params:
        if isinstance(good[p.name], argparse.Namespace):
            for attribute in COMMANDS[good[p.name].command]:
                for label, value in WRONG_ATTRIBUTE:
                    changed = argparse.Namespace(**{**vars(good[p.name]), attribute: value})
                    yield f"{p.name}.{attribute}={label}", {**good, p.name: changed}


def restore(root: Path, fake: Path) -> None:
    """The scratch project as the calls expect it: clean, for one, removes
    .venv and dist, and a call may leave another working directory."""
    os.chdir(root)
    bin_dir = root / ".venv" / "bin"
    bin_dir.mkdir(parents=True, exist_ok=True)
    for program in ("python", "pip"):
        if not (bin_dir / program).exists():
            shutil.copy(fake, bin_dir / program)
    (root / "dist").mkdir(exist_ok=True)
    (root / "dist" / "demo-1.0-py3-none-any.whl").touch()


def main() -> int:
    name, log_path = sys.argv[1], sys.argv[2]
    root = Path.cwd()
    fake = Path(shutil.which("python"))
    restore(root, fake)
    from korvi.config import ProjectConfig
    from korvi.venv import VirtualEnvironment

    quiet = io.StringIO()
    with contextlib.redirect_stdout(quiet):
        venv = VirtualEnvironment(".venv")
    config = ProjectConfig()
    target, params = resolve(name)
    lost: list[str] = []
    count = 0
    with open(log_path, "a", buffering=1) as log:
        for description, values in cases(name, params, good_values(name, venv, config)):
            log.write(f"{name}: {description}\n")
            args, kwargs = arguments(params, values)
            try:
                with contextlib.redirect_stdout(quiet), contextlib.redirect_stderr(quiet):
                    target(*args, **kwargs)
            except SystemError as error:
                lost.append(f"{description}: {error!r}")
            except BaseException:  # noqa: BLE001 - any error is an answer; only a death is not
                pass
            quiet.seek(0)
            quiet.truncate()
            restore(root, fake)
            count += 1
    print(f"{count} calls")
    for line in lost:
        print("SystemError from", line)
    return 1 if lost else 0


if __name__ == "__main__":
    sys.exit(main())
