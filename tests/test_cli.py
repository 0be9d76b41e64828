"""The command line: parser, --version, help, -C and dispatch."""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
from pathlib import Path

import pytest

import korvi
from korvi import cli
from conftest import run_korvi


class Parsed(Exception):
    """Raised in place of dispatching, carrying the parsed arguments."""


@pytest.fixture
def parse(monkeypatch):
    """parse(argv) -> vars(Namespace) of the real parser, without running a handler."""
    original = argparse.ArgumentParser.parse_args

    def capture(self, args=None, namespace=None):
        result = original(self, args, namespace)
        if self.prog == "korvi":
            raise Parsed(vars(result))
        return result

    monkeypatch.setattr(argparse.ArgumentParser, "parse_args", capture)

    def run(argv: list[str]) -> dict:
        with pytest.raises(Parsed) as info:
            cli.main(argv)
        return info.value.args[0]

    return run


WHEEL_DEFAULTS = {"arch": "x86_64", "libc": "glibc", "python": "3.11", "setup": None}


@pytest.mark.parametrize("argv, expected", [
    (["requirements"], {"extras": []}),
    (["requirements", "web", "test"], {"extras": ["web", "test"]}),
    (["test"], {"wheel": False, **WHEEL_DEFAULTS, "path": "tests/"}),
    (["test", "t/x.py", "--wheel"], {"wheel": True, **WHEEL_DEFAULTS, "path": "t/x.py"}),
    (["test", "--wheel", "t/x.py"], {"wheel": True, **WHEEL_DEFAULTS, "path": "t/x.py"}),
    (["test", "--libc=musl", "--arch", "aarch64", "--python", "3.x", "--setup", "apk add x"],
     {"wheel": False, "arch": "aarch64", "libc": "musl", "python": "3.x", "setup": "apk add x",
      "path": "tests/"}),
    (["build"], {"sdist": False, "wheel": False, "native_wheel": False, **WHEEL_DEFAULTS}),
    (["build", "--sdist", "--wheel", "--native-wheel"],
     {"sdist": True, "wheel": True, "native_wheel": True, **WHEEL_DEFAULTS}),
    (["build", "--sd", "--nat", "--arch=a", "--arch", "b"],
     {"sdist": True, "wheel": False, "native_wheel": True, **WHEEL_DEFAULTS, "arch": "b"}),
    (["clean"], {}),
    (["lint"], {"fix": False}),
    (["lint", "--fix", "--fix"], {"fix": True}),
    (["status"], {}),
    (["config-diff"], {}),
    (["init"], {"name": None, "description": None, "author_name": None, "author_email": None}),
    (["init", "--name", "", "--author-e", "a@b"],
     {"name": "", "description": None, "author_name": None, "author_email": "a@b"}),
])
def test_parsed_arguments(parse, argv, expected):
    assert parse(argv) == {"directory": ".", "command": argv[0], **expected}


@pytest.mark.parametrize("argv, directory", [
    (["-C", "x", "clean"], "x"),
    (["-Cx", "clean"], "x"),
    (["--dir", "x", "clean"], "x"),
    (["--directory=", "clean"], ""),
])
def test_directory_spellings(parse, argv, directory):
    assert parse(argv)["directory"] == directory


@pytest.mark.parametrize("argv, message", [
    ([], "the following arguments are required: command"),
    (["req"], "invalid choice: 'req'"),
    (["frobnicate"], "invalid choice: 'frobnicate'"),
    (["test", "--libc", "uclibc"], "argument --libc: invalid choice: 'uclibc'"),
    (["build", "--libc", "musl2"], "argument --libc: invalid choice: 'musl2'"),
    (["build", "--s"], "ambiguous option: --s could match --sdist, --setup"),
    (["status", "-C", "."], "unrecognized arguments: -C ."),
    (["status", "--version"], "unrecognized arguments: --version"),
    (["clean", "extra"], "unrecognized arguments: extra"),
    (["test", "a", "b"], "unrecognized arguments: b"),
    (["init", "--name"], "argument --name: expected one argument"),
])
def test_rejected_command_lines(argv, message, tmp_path):
    result = run_korvi(*argv, cwd=tmp_path)
    assert result.returncode == 2
    assert result.stdout == ""
    assert result.stderr.startswith("usage: korvi")
    assert message in result.stderr


def test_missing_command_fails_before_changing_directory(tmp_path):
    result = run_korvi("-C", str(tmp_path / "missing"))
    assert result.returncode == 2
    assert "required: command" in result.stderr


@pytest.mark.parametrize("argv", [["--version"], ["--version", "status"], ["--version", "bogus"],
                                  ["-C", "/does/not/exist", "--version"]])
def test_version_line(argv, tmp_path):
    result = run_korvi(*argv, cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (0, f"korvi {korvi.__version__}\n", "")


def test_version_is_the_installed_distribution():
    from importlib.metadata import version
    assert korvi.__version__ == version("korvi")
    assert cli.__version__ == korvi.__version__


def test_help_lists_commands_in_order(tmp_path):
    result = run_korvi("--help", cwd=tmp_path)
    assert result.returncode == 0
    assert result.stdout.startswith(
        "usage: korvi [-h] [--version] [--directory DIRECTORY]\n"
        "             {requirements,test,build,clean,lint,status,config-diff,init} ...\n")
    assert "A Python module to replace Makefile workflows." in result.stdout
    assert "--directory DIRECTORY, -C DIRECTORY" in result.stdout
    assert "Change to DIRECTORY before doing anything" in result.stdout
    helps = ["Create .venv and install dependencies", "Run tests (default: all tests in tests/)",
             "Build wheel and source distribution", "Remove build artifacts", "Run linting",
             "Output status information", "Compare project's pyproject.toml against template",
             "Initialize a new project"]
    positions = [result.stdout.index(h) for h in helps]
    assert positions == sorted(positions)


@pytest.mark.parametrize("command, texts", [
    ("test", ["usage: korvi test [-h] [--wheel] [--arch ARCH] [--libc {glibc,musl}]",
              "[--python PYTHON] [--setup SETUP]", "[path]",
              "Path to test file or directory (default: tests/)",
              "Only relevant when --wheel is specified"]),
    ("build", ["usage: korvi build [-h] [--sdist] [--wheel] [--native-wheel] [--arch ARCH]",
               "Target architecture for manylinux build (default: x86_64)",
               "Script to run before starting the build."]),
    ("requirements", ["usage: korvi requirements [-h] [extras ...]",
                      "Optional dependency groups to install (e.g., web test dev)"]),
    ("init", ["[--name NAME] [--description DESCRIPTION]", "[--author-name AUTHOR_NAME]",
              "[--author-email AUTHOR_EMAIL]"]),
    ("lint", ["usage: korvi lint [-h] [--fix]", "Automatically fix issues where supported"]),
])
def test_subcommand_help(command, texts, tmp_path):
    result = run_korvi(command, "-h", cwd=tmp_path)
    assert result.returncode == 0
    flowed = " ".join(result.stdout.split())  # argparse wraps to the terminal width
    for text in texts:
        assert " ".join(text.split()) in flowed


def test_missing_directory_ends_before_any_handler(tmp_path):
    result = run_korvi("-C", "missing", "status", cwd=tmp_path)
    assert result.returncode == 1
    assert result.stderr.rstrip().endswith(
        f"FileNotFoundError: [Errno 2] No such file or directory: '{tmp_path / 'missing'}'")
    assert not (tmp_path / "missing").exists()
    assert not (tmp_path / ".venv").exists()


def test_relative_directory_from_the_root():
    name = "korvi-no-such-directory"
    assert not os.path.lexists("/" + name)
    result = run_korvi("-C", name, "status", cwd="/")
    assert result.returncode == 1
    assert result.stderr.rstrip().endswith(
        f"FileNotFoundError: [Errno 2] No such file or directory: '/{name}'")


def test_directory_name_that_is_not_utf8(tmp_path):
    odd = os.path.join(os.fsencode(tmp_path), b"caf\xe9")
    os.makedirs(os.path.join(odd, b"dist"))
    open(os.path.join(odd, b"pyproject.toml"), "w").close()
    result = run_korvi("-C", os.fsdecode(odd), "clean", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert os.listdir(odd) == [b"pyproject.toml"]


def test_directory_with_a_null_byte_is_rejected(tmp_path, monkeypatch):
    """The name is not cut short at the NUL: "a" is not entered, let alone cleaned."""
    (tmp_path / "a" / "dist").mkdir(parents=True)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="embedded null byte"):
        cli.main(["-C", "a\x00b", "clean"])
    assert Path.cwd() == tmp_path
    assert (tmp_path / "a" / "dist").is_dir()


def _call_main(argv: list[str], cwd: Path) -> subprocess.CompletedProcess:
    """Run cli.main in a fresh interpreter that reports the directory it ended in."""
    code = ("import os, sys\nfrom korvi import cli\n"
            "try:\n    cli.main(sys.argv[1:])\n"
            "except BaseException as e:\n    print(type(e).__name__)\n"
            "print(os.getcwd())\n")
    return subprocess.run([sys.executable, "-c", code, *argv], cwd=cwd,
                          capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("directory, ends_in", [
    ("ghost/..", "."),
    ("link/..", "."),
    ("", "."),
    ("sub", "sub"),
    ("sub/../sub/.", "sub"),
])
def test_directory_change(tmp_path, directory, ends_in):
    (tmp_path / "sub").mkdir()
    (tmp_path / "real" / "deep").mkdir(parents=True)
    (tmp_path / "link").symlink_to(tmp_path / "real" / "deep")
    result = _call_main(["-C", directory, "config-diff"], tmp_path)
    # The handler runs after the change; whatever it does, the directory is already changed.
    assert result.stdout.splitlines()[-1] == str((tmp_path / ends_in).resolve())


def test_main_in_process_keeps_directory(tmp_path, monkeypatch):
    (tmp_path / "a" / "b").mkdir(parents=True)
    (tmp_path / "a" / "pyproject.toml").touch()
    (tmp_path / "a" / "b" / "pyproject.toml").touch()
    monkeypatch.chdir(tmp_path)
    assert cli.main(["-C", "a", "clean"]) == 0
    assert Path.cwd() == tmp_path / "a"
    assert cli.main(["-C", "b", "clean"]) == 0
    assert Path.cwd() == tmp_path / "a" / "b"


@pytest.mark.parametrize("entries, directory, ends_in", [
    (["pyproject.toml"], "a/b", "."),                  # the nearest one above
    (["pyproject.toml", "a/pyproject.toml"], "a/b", "a"),  # a nearer one wins
    (["a/b/pyproject.toml"], "a/b", "a/b"),
    (["a/pyproject.toml/"], "a/b", "a"),               # any entry of that name counts
    (["pyproject.toml", "a/pyproject.toml@"], "a/b", "."),  # a dangling link does not
], ids=["above", "nearest", "here", "directory", "dangling-link"])
def test_commands_work_in_the_project_root(tmp_path, monkeypatch, capsys, entries, directory,
                                           ends_in):
    (tmp_path / "a" / "b").mkdir(parents=True)
    for entry in entries:
        path = tmp_path / entry.rstrip("/@")
        if entry.endswith("/"):
            path.mkdir()
        elif entry.endswith("@"):
            path.symlink_to(tmp_path / "gone")
        else:
            path.touch()
    monkeypatch.chdir(tmp_path)
    assert cli.main(["-C", directory, "clean"]) == 0
    assert Path.cwd() == tmp_path / ends_in
    assert capsys.readouterr().err == ""


def test_no_project_ends_before_any_handler(tmp_path, monkeypatch, capsys):
    if any((p / "pyproject.toml").exists() for p in tmp_path.parents):
        pytest.skip("an ancestor of the temporary directory holds a pyproject.toml")
    (tmp_path / "a" / "dist").mkdir(parents=True)
    monkeypatch.chdir(tmp_path)
    assert cli.main(["-C", "a", "clean"]) == 1
    out, err = capsys.readouterr()
    assert (out, err) == ("", f"Error: pyproject.toml not found in {tmp_path / 'a'} or any "
                              "parent directory\n")
    assert Path.cwd() == tmp_path / "a"
    assert (tmp_path / "a" / "dist").is_dir()


@pytest.mark.parametrize("argv", [["--help"], ["--version"]])
def test_main_raises_system_exit_zero(argv, capsys):
    with pytest.raises(SystemExit) as info:
        cli.main(argv)
    assert info.value.code == 0
    assert capsys.readouterr().out


def test_entry_points_agree(tmp_path):
    """`korvi` on PATH and `python -m korvi` answer alike."""
    exe = Path(sys.executable).parent / "korvi"
    assert exe.exists()
    by_command = subprocess.run([str(exe), "--version"], capture_output=True, text=True, cwd=tmp_path)
    by_module = run_korvi("--version", cwd=tmp_path)
    assert by_command.returncode == by_module.returncode == 0
    assert by_command.stdout == by_module.stdout


def test_importing_main_module_runs_nothing(capsys):
    import importlib
    module = importlib.import_module("korvi.__main__")
    assert module.main is cli.main
    assert module.__doc__ == "Entry point for python -m korvi."
    assert capsys.readouterr() == ("", "")


def test_package_layout():
    import korvi.build, korvi.config, korvi.lint, korvi.venv, korvi.wheel  # noqa: F401
    assert korvi.__doc__ == "korvi - A Python module to replace Makefile workflows."
    for name in ["config", "venv", "build", "wheel", "lint", "cli"]:
        module = sys.modules[f"korvi.{name}"]
        assert getattr(korvi, name) is module
        assert module.__file__ == korvi.__file__
    assert korvi.version("korvi") == korvi.__version__
    assert issubclass(korvi.PackageNotFoundError, ImportError)


def test_version_without_distribution(tmp_path):
    """With no installed distribution the version is "dev"."""
    pkg = Path(korvi.__file__).parent
    (tmp_path / "korvi").symlink_to(pkg)
    code = ("import importlib.metadata as m\n"
            "real = m.version\n"
            "def fake(name):\n"
            "    if name == 'korvi': raise m.PackageNotFoundError(name)\n"
            "    return real(name)\n"
            "m.version = fake\n"
            "import korvi; print(korvi.__version__)\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path)
    assert result.stdout == "dev\n", result.stderr


def _isolated_package(tmp_path: Path, metadata: str | None) -> Path:
    """A directory holding the package, packaging and (unless None) a korvi dist-info."""
    import packaging
    site = tmp_path / "site"
    site.mkdir()
    (site / "korvi").symlink_to(Path(korvi.__file__).parent)
    (site / "packaging").symlink_to(Path(packaging.__file__).parent)
    if metadata is not None:
        info = site / "korvi-9.dist-info"
        info.mkdir()
        (info / "METADATA").write_bytes(metadata.encode())
    return site


@pytest.mark.parametrize("metadata, expected", [
    ("Metadata-Version: 2.1\nName: korvi\nVersion: 9.1\n\nbody\n", "9.1"),
    ("Metadata-Version: 2.1\r\nName: korvi\r\nversion:\t 9.2  \r\n", "9.2  "),
    ("Metadata-Version: 2.1\rName: korvi\rVERSION:9.3\r", "9.3"),
    ("Name: korvi\nSummary: one\n  two\nVersion: 9.4\nVersion: 9.5\n", "9.4"),
    ("Name: korvi\nVersion: 9.6\n  folded\n", "      9.6\nfolded"),
    ("From someone\nName: korvi\nVersion: 9.7\n", "9.7"),
    ("\ufeffMetadata-Version: 2.1\nVersion: 9.8\n", None),
    ("Name: korvi\nnot a header\nVersion: 9.9\n", None),
    ("Name: korvi\n\nVersion: 9.10\n", None),
    ("Name: korvi\nVersion: 9.11é\n", "9.11é"),
    (None, "dev"),
])
def test_version_as_the_host_reads_the_metadata(tmp_path, metadata, expected):
    """__version__ is what importlib.metadata.version gives for any metadata text."""
    site = _isolated_package(tmp_path, metadata)
    code = ("import importlib.metadata as m, warnings\n"
            "warnings.simplefilter('ignore')\n"
            "import korvi\n"
            "try: host = m.version('korvi')\n"
            "except m.PackageNotFoundError: host = 'dev'\n"
            "print(repr(korvi.__version__)); print(repr(host))\n")
    env = dict(os.environ, PYTHONPATH=str(site), PYTHONIOENCODING="utf-8")
    result = subprocess.run([sys.executable, "-S", "-c", code], capture_output=True, text=True,
                            cwd=tmp_path, env=env, encoding="utf-8")
    assert result.returncode == 0, result.stderr
    ours, host = result.stdout.splitlines()
    assert ours == host == repr(expected)


@pytest.mark.parametrize("version", ["0.1.0", "dev", "10.20.30rc1.post2.dev3+gabcdef", "1.0 beta",
                                     "50%", "1.0é"])
@pytest.mark.parametrize("columns", ["80", "13", "5"])
@pytest.mark.parametrize("argv, stdout_unset", [(["--version"], False), (None, False),
                                                 (("--version",), True)])
def test_version_alone_prints_what_the_parser_prints(monkeypatch, capsys, version, columns,
                                                      argv, stdout_unset):
    """`--version` alone gives the parser's own line, wrapped or not, on the stream it picks."""
    monkeypatch.setattr(cli, "__version__", version)
    monkeypatch.setenv("COLUMNS", columns)
    monkeypatch.setattr(sys, "argv", ["korvi", "--version"])
    if stdout_unset:
        monkeypatch.setattr(sys, "stdout", None)
    reference = argparse.ArgumentParser(prog="korvi")
    reference.add_argument("--version", action="version", version="%(prog)s " + version)

    outcomes = []
    for parse in (reference.parse_args, cli.main):
        with pytest.raises((SystemExit, ValueError)) as info:
            parse(argv)
        outcomes.append((type(info.value), info.value.args, capsys.readouterr()))
    assert outcomes[0] == outcomes[1]
    if "%" not in version:
        assert "korvi" in (outcomes[0][2].err if stdout_unset else outcomes[0][2].out)


def test_build_unit_loads_glob_when_first_read(tmp_path):
    """The unit's `glob` is the host's module, listed by dir(), loaded on first use."""
    code = ("import sys, korvi.build as b\n"
            "print('glob' in sys.modules, 'glob' in dir(b))\n"
            "import glob\n"
            "print(b.glob is glob, b.glob is glob)\n"
            "try: b.missing\n"
            "except AttributeError as e: print(e, e.name == 'missing', e.obj is b)\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path)
    assert result.stdout.splitlines() == [
        "False True", "True True", "module 'korvi.build' has no attribute 'missing' True True"]
