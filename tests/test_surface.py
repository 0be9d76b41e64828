"""korvi's Python surface as a caller meets it: every callable survives values of the
wrong type, and the stubs name the parameters and defaults that the runtime has."""

from __future__ import annotations

import ast
import importlib
import inspect
import signal
import subprocess
import sys
from pathlib import Path

import pytest

import korvi

UNITS = ["config", "venv", "build", "wheel", "lint", "cli"]
TESTS = Path(__file__).parent
STUBS = Path(korvi.__file__).parent


def own_names(unit: str) -> list[str]:
    """What a unit defines itself (not what it takes from the host or another
    unit): its functions and classes, and the methods and properties of those."""
    module = importlib.import_module(f"korvi.{unit}")
    names = []
    for name, obj in vars(module).items():
        if name.startswith("__") or not callable(obj):
            continue
        if getattr(obj, "__module__", None) != module.__name__:
            continue
        names.append(f"{unit}.{name}")
        if inspect.isclass(obj):
            names += [f"{unit}.{name}.{member}" for member, value in vars(obj).items()
                      if (member == "__init__" or not member.startswith("__"))
                      and not member.startswith("_pybind11")
                      and (callable(value) or isinstance(value, property))]
    return names


SURFACE = [name for unit in UNITS for name in own_names(unit)]


def test_the_surface_is_all_there():
    # The table below must not shrink to nothing if the units change shape.
    for expected in ["config.ProjectConfig", "config.ProjectConfig.version", "venv.get_venv",
                     "venv.VirtualEnvironment.run", "build.clean", "wheel.test_manylinux_wheel",
                     "lint.run_lint", "cli.cmd_build", "cli.main"]:
        assert expected in SURFACE


@pytest.mark.parametrize("name", SURFACE)
def test_values_of_the_wrong_type_never_kill_the_interpreter(name, tmp_path, fakebin):
    fake = f"#!{sys.executable}\n" + (TESTS / "fakes" / "python").read_text().split("\n", 1)[1]
    for program in ("python", "pip", "korvi"):
        fakebin.add(program, fake)
    fakebin.add("docker", "exit 0")
    project = tmp_path / "project"
    (project / "tests").mkdir(parents=True)
    (project / "pyproject.toml").write_text(
        '[project]\nname = "demo"\nversion = "1.0"\nlicense = "MIT"\nrequires-python = ">=3.11"\n'
        '[project.optional-dependencies]\ntest = ["pytest"]\n'
        '[build-system]\nrequires = ["hatchling"]\nbuild-backend = "hatchling.build"\n')
    log = tmp_path / "calls.log"
    try:
        result = subprocess.run([sys.executable, str(TESTS / "surface_calls.py"), name, str(log)],
                                cwd=project, stdin=subprocess.DEVNULL, capture_output=True,
                                text=True, timeout=300)
    except subprocess.TimeoutExpired:
        pytest.fail(f"still running after 300 s; the last call: {last_line(log)}")
    if result.returncode < 0:
        pytest.fail(f"killed by {signal.Signals(-result.returncode).name} in {last_line(log)}")
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.endswith(" calls\n")


def last_line(log: Path) -> str:
    lines = log.read_text().splitlines() if log.exists() else []
    return lines[-1] if lines else "(none made)"


# --- the stubs ---------------------------------------------------------------


def stub_declarations(unit: str) -> dict[str, ast.AST]:
    """What a unit's stub declares, by dotted name: functions, classes, their
    members (a FunctionDef, a ClassDef or an AnnAssign), and the names it
    re-exports ("import x as x", "from m import x as x")."""
    tree = ast.parse((STUBS / f"{unit}.pyi").read_text())
    declared: dict[str, ast.AST] = {}

    def walk(body: list[ast.stmt], prefix: str) -> None:
        for node in body:
            if isinstance(node, ast.FunctionDef | ast.ClassDef):
                declared[prefix + node.name] = node
                if isinstance(node, ast.ClassDef):
                    walk(node.body, f"{prefix}{node.name}.")
            elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
                declared[prefix + node.target.id] = node
            elif isinstance(node, ast.Import | ast.ImportFrom):
                declared.update((prefix + a.asname, node) for a in node.names
                                if a.asname == a.name.rsplit(".", 1)[-1])

    walk(tree.body, "")
    return declared


def stub_parameters(node: ast.FunctionDef) -> list[tuple[str, inspect._ParameterKind, object]]:
    """(name, kind, default) of each parameter, as inspect.signature reports them."""
    args = node.args
    P = inspect.Parameter
    positional = [(a, P.POSITIONAL_ONLY) for a in args.posonlyargs]
    positional += [(a, P.POSITIONAL_OR_KEYWORD) for a in args.args]
    defaults = [P.empty] * (len(positional) - len(args.defaults))
    defaults += [ast.literal_eval(d) for d in args.defaults]
    out = [(a.arg, kind, d) for (a, kind), d in zip(positional, defaults)]
    if args.vararg:
        out.append((args.vararg.arg, P.VAR_POSITIONAL, P.empty))
    out += [(a.arg, P.KEYWORD_ONLY, P.empty if d is None else ast.literal_eval(d))
            for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    if args.kwarg:
        out.append((args.kwarg.arg, P.VAR_KEYWORD, P.empty))
    return out


def runtime_parameters(obj) -> list[tuple[str, inspect._ParameterKind, object]]:
    return [(p.name, p.kind, p.default) for p in inspect.signature(obj).parameters.values()]


def runtime_member(unit: str, dotted: str):
    """The runtime object of a stub's dotted name; a class member as the class holds it."""
    owner = importlib.import_module(f"korvi.{unit}")
    *path, name = dotted.split(".")
    for part in path:
        owner = getattr(owner, part)
    if inspect.isclass(owner) and name in vars(owner):
        return vars(owner)[name]
    return getattr(owner, name)


STUBBED = [(unit, name, node) for unit in UNITS
           for name, node in stub_declarations(unit).items()]


@pytest.mark.parametrize("unit, name, node", STUBBED,
                         ids=[f"{unit}.{name}" for unit, name, _ in STUBBED])
def test_each_stub_declaration_matches_the_runtime(unit, name, node):
    obj = runtime_member(unit, name)  # every declared name exists
    if isinstance(node, ast.FunctionDef):
        if any(isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list):
            assert isinstance(obj, property)
            assert obj.fset is None and obj.fdel is None
            return
        if name.endswith(".__init__"):  # calling the class takes the same, less self
            cls = runtime_member(unit, name.rsplit(".", 1)[0])
            assert runtime_parameters(cls) == stub_parameters(node)[1:]
        assert runtime_parameters(obj) == stub_parameters(node)
    elif isinstance(node, ast.ClassDef):
        assert inspect.isclass(obj)
    elif isinstance(node, ast.Import | ast.ImportFrom):
        # A re-export is the very object the stub names, not a stand-in.
        assert obj is imported(node, name)


def imported(node: ast.Import | ast.ImportFrom, name: str):
    """The object that the stub's import of `name` names."""
    alias = next(a for a in node.names if a.asname == name)
    if isinstance(node, ast.Import):
        return importlib.import_module(alias.name)
    return getattr(importlib.import_module(node.module), alias.name)


def summary(doc: str | None) -> str | None:
    """A docstring's first line, past the signature head that help() reads."""
    if doc is None:
        return None
    lines = doc.split("\n--\n\n", 1)[-1].strip().splitlines()
    return lines[0] if lines else ""


def stub_docstrings() -> list[tuple[str, str, str]]:
    """(unit, dotted name, docstring) of each docstring the stubs give; the
    name "" stands for the unit itself."""
    found = []
    for unit in UNITS:
        doc = ast.get_docstring(ast.parse((STUBS / f"{unit}.pyi").read_text()))
        if doc is not None:
            found.append((unit, "", doc))
    found += [(unit, name, ast.get_docstring(node)) for unit, name, node in STUBBED
              if isinstance(node, ast.FunctionDef | ast.ClassDef) and ast.get_docstring(node)]
    return found


DOCUMENTED = stub_docstrings()


@pytest.mark.parametrize("unit, name, doc", DOCUMENTED,
                         ids=[f"{unit}.{name}" if name else unit for unit, name, _ in DOCUMENTED])
def test_each_stub_docstring_begins_as_the_runtimes(unit, name, doc):
    """A stub may say more than the runtime's docstring, but its first line is
    the runtime's."""
    obj = runtime_member(unit, name) if name else importlib.import_module(f"korvi.{unit}")
    if isinstance(obj, property) and obj.__doc__ is None:
        obj = obj.fget
    assert summary(obj.__doc__) == summary(doc)


@pytest.mark.parametrize("unit", UNITS)
def test_the_stub_declares_everything_the_unit_defines(unit):
    declared = stub_declarations(unit)
    undeclared = [name for name in own_names(unit) if name.split(".", 1)[1] not in declared]
    assert undeclared == []
