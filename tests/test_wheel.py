"""korvi.wheel against a fake `docker` first on PATH."""

from __future__ import annotations

import contextlib
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import FakeBin, read_log

from korvi.wheel import (BINFMT_IMAGE, MANYLINUX_REGISTRY, TEST_GIT_EMAIL, build_manylinux_wheel,
                         check_docker, get_manylinux_image, get_python_interpreter,
                         test_manylinux_wheel as run_wheel_tests)

# The wheel runs end their containers from whichever thread ends korvi.
pytestmark = pytest.mark.threads

# Logs its argument list, says which kind of run it was on standard output and
# exits with the status the test put in FAKE_DOCKER_<KIND> (0 by default, 1 for
# `container inspect`: no such container); a negative one ends it by that
# signal. A removal that succeeds names the container, as docker does.
FAKE_DOCKER = """#!{python}
import json, os, sys
args = sys.argv[1:]
with open({log!r}, "a") as f:
    f.write(json.dumps(args) + "\\n")
kind = ("version" if args == ["--version"] else "rm" if args[:1] == ["rm"]
        else "inspect" if args[:2] == ["container", "inspect"]
        else "binfmt" if "--privileged" in args else "run")
if kind in ("binfmt", "run"):
    print("docker says " + kind, flush=True)
status = int(os.environ.get("FAKE_DOCKER_" + kind.upper(), "1" if kind == "inspect" else "0"))
if kind == "rm" and status == 0:
    print(args[-1], flush=True)  # docker names what it removed
if status < 0:
    os.kill(os.getpid(), -status)
sys.exit(status)
"""

REGISTRATION = ["run", "--privileged", "--rm", BINFMT_IMAGE, "--install", "all"]
APK_GIT = "apk add --no-cache git;"
RUST_MUSL = "apk add --no-cache gcc musl-dev python3-dev libffi-dev openssl-dev cargo pkgconfig;"
RUST_GLIBC = 'apt-get update;DEBIAN_FRONTEND="noninteractive" apt-get install -y rustc cargo;'
X86_WHEEL = "pkg-1.0-cp311-cp311-manylinux_2_34_x86_64.whl"
CONTAINER_NAME = re.compile(r"korvi-[0-9a-f]{16}")


def unnamed(run: list[str]) -> list[str]:
    """A run's arguments without the container's name, which comes right after `run`."""
    assert run[:2] == ["run", "--name"] and CONTAINER_NAME.fullmatch(run[2]), run
    return [run[0], *run[3:]]


class Docker:
    def __init__(self, log: Path, project: Path):
        self.log = log
        self.project = project

    def calls(self) -> list[list[str]]:
        return read_log(self.log)

    def named_runs(self) -> list[list[str]]:
        """Every call but the availability check, as docker got it."""
        return [c for c in self.calls() if c != ["--version"]]

    def runs(self) -> list[list[str]]:
        """Every call but the availability check, each run without its container's name."""
        return [unnamed(c) for c in self.named_runs()]


@pytest.fixture
def docker(fakebin: FakeBin, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Docker:
    log = tmp_path / "docker.log"
    fakebin.add("docker", FAKE_DOCKER.format(python=sys.executable, log=str(log)))
    project = tmp_path / "project"
    project.mkdir()
    monkeypatch.chdir(project)
    return Docker(log, project)


def wheel_under_test(capfd) -> str:
    """The wheel named by the "Testing wheel" line printed so far."""
    out = capfd.readouterr().out
    line = next(line for line in out.splitlines() if line.startswith("Testing wheel "))
    return line[len("Testing wheel "):line.rindex(" on ")]


def put(project: Path, *files: str) -> None:
    for name in files:
        (project / name).parent.mkdir(parents=True, exist_ok=True)
        (project / name).write_text("")


def build_lines(tag: str, setup: str | None, native: bool, arch: str) -> list[str]:
    """The build script as lines, ownership line left out (see its own tests)."""
    return ["", "set -e", f'manylinux-interpreters ensure "{tag}"',
            f'PATH="/opt/python/{tag}/bin:$PATH"', "cd /src", *(setup or "").split("\n"),
            "rm -rf build/", "python -m pip install --upgrade build",
            "python -m build --wheel " + ("" if native else "--config-setting=build_with_nuitka=false"),
            f"auditwheel repair dist/*_{arch}.whl" if native else "",
            f"rm -f dist/*_{arch}.whl" if native else "",
            "mv wheelhouse/* dist/" if native else "",
            "owner=$(stat -c '%u:%g' .)",
            "rm -rf wheelhouse/", ""]


def split_build_script(script: str) -> tuple[list[str], str]:
    """The script's lines without the ownership line, and that line."""
    lines = script.split("\n")
    index = next(i for i, line in enumerate(lines) if line.startswith("owner=")) + 1
    return lines[:index] + lines[index + 1:], lines[index]


def expected_test_script(wheel_text: str, setup: str | None = None, line_one: str = "") -> list[str]:
    return [line_one, "set -e", "cd /src", *(setup or "").split("\n"),
            f'pip install --root-user-action=ignore "{wheel_text}"[test]',
            f"git config --global user.email '{TEST_GIT_EMAIL}'",
            'git config --global user.name "Test Runner"',
            "git config --global init.defaultBranch trunk", "mkdir -p /tmp/test", "cd /tmp/test;",
            "cp -r /src/tests .", "python -m pytest -vv tests", ""]




# --- the simple functions and the settings ------------------------------------------------

@pytest.mark.parametrize("arch, libc, image", [
    ("x86_64", "glibc", "manylinux_2_34_x86_64"),
    ("aarch64", "glibc", "manylinux_2_34_aarch64"),
    ("armv7l", "glibc", "manylinux_2_35_armv7l"),
    ("riscv64", "glibc", "manylinux_2_39_riscv64"),
    ("riscv64", "musl", "musllinux_1_2_riscv64"),
    ("armv7l", "musl", "musllinux_1_2_armv7l"),
    ("x86_64", "other", "manylinux_2_34_x86_64"),
    ("sparc", "glibc", "manylinux_2_34_sparc"),
    ("RISCV64", "Musl", "manylinux_2_34_RISCV64"),
])
def test_image_table(arch: str, libc: str, image: str):
    assert get_manylinux_image(arch, libc) == image
    assert get_manylinux_image(arch=arch, libc=libc) == image


@pytest.mark.parametrize("version, tag", [("3.11", "cp311-cp311"), ("3.12", "cp312-cp312"),
                                          ("3.11.4", "cp3114-cp3114"), ("3", "cp3-cp3"),
                                          ("", "cp-cp")])
def test_interpreter_tag(version: str, tag: str):
    assert get_python_interpreter(python_version=version) == tag


def test_settings_fit_the_image_names_and_scripts_they_go_into():
    assert MANYLINUX_REGISTRY.endswith("/pypa/") and "." in MANYLINUX_REGISTRY.split("/")[0]
    assert BINFMT_IMAGE and " " not in BINFMT_IMAGE
    local, _, domain = TEST_GIT_EMAIL.partition("@")
    assert local and domain and " " not in TEST_GIT_EMAIL and "'" not in TEST_GIT_EMAIL


# --- Docker availability --------------------------------------------------------------------

def test_check_docker_follows_the_version_status(docker: Docker, monkeypatch):
    assert check_docker() is True
    monkeypatch.setenv("FAKE_DOCKER_VERSION", "1")
    assert check_docker() is False
    assert docker.calls() == [["--version"], ["--version"]]


def test_check_docker_without_the_command(tmp_path: Path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    assert check_docker() is False


def test_check_docker_passes_other_start_errors_on(tmp_path: Path, monkeypatch):
    (tmp_path / "docker").write_text("#!/bin/sh\nexit 0\n")
    (tmp_path / "docker").chmod(0o644)
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(PermissionError):
        check_docker()


BUILD_CALL = ("from korvi.wheel import build_manylinux_wheel as f; "
              "f(True, arch='aarch64', libc='glibc', python='3.11', setup=None)")
TEST_CALL = ("from korvi.wheel import test_manylinux_wheel as f; "
             "f(None, arch='aarch64', libc='glibc', python='3.11', setup=None)")


@pytest.mark.parametrize("call", [BUILD_CALL, TEST_CALL], ids=["build", "test"])
@pytest.mark.parametrize("how", ["no command", "version fails"])
def test_without_docker_the_message_and_status_1(docker: Docker, fakebin: FakeBin, call: str,
                                                 how: str):
    env = dict(os.environ, FAKE_DOCKER_VERSION="1")
    if how == "no command":
        (fakebin.path / "docker").unlink()
        env["PATH"] = str(fakebin.path)
    put(docker.project, "dist/pkg_aarch64.whl")
    result = subprocess.run([sys.executable, "-c", call], capture_output=True, text=True,
                            env=env, timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == \
        (1, "", "Error: Docker is not available\n")
    assert docker.calls() == ([] if how == "no command" else [["--version"]])


# --- the build ------------------------------------------------------------------------------

@pytest.mark.parametrize("setup", [None, "", "yum install -y libffi-devel",
                                   "export A=1\nexport B='two words'"])
@pytest.mark.parametrize("native, arch, libc, python", [
    (False, "x86_64", "glibc", "3.11"),
    (True, "aarch64", "glibc", "3.12"),
    (True, "armv7l", "musl", "3.13"),
])
def test_build_runs_the_script_in_the_image(docker: Docker, capfd, native: bool, arch: str,
                                            libc: str, python: str, setup: str | None):
    build_manylinux_wheel(native, arch=arch, libc=libc, python=python, setup=setup)

    runs = docker.runs()
    assert runs[:-1] == ([] if arch == "x86_64" else [REGISTRATION])
    image = MANYLINUX_REGISTRY + get_manylinux_image(arch, libc) + ":latest"
    assert runs[-1][:-1] == ["run", "--rm", "-v", f"{docker.project}:/src", image, "/bin/bash", "-ec"]
    lines, chown = split_build_script(runs[-1][-1])
    assert lines == build_lines(get_python_interpreter(python), setup, native, arch)
    assert chown.startswith('chown -R "$owner" dist/')
    out = capfd.readouterr().out
    assert out.startswith(f"Building manylinux wheel for {arch} ({libc}) with Python {python}...\n")
    assert out.endswith(f"docker says run\nManylinux wheel built for {arch}\n")


@pytest.mark.parametrize("arch", ["x86_64", "aarch64", "amd64", "X86_64", "i686"])
def test_registration_only_for_foreign_architectures(docker: Docker, arch: str):
    build_manylinux_wheel(False, arch=arch, libc="glibc", python="3.11", setup=None)
    kinds = ["registration" if run == REGISTRATION else "build" for run in docker.runs()]
    assert kinds == (["build"] if arch == "x86_64" else ["registration", "build"])


@pytest.mark.parametrize("native, is_native", [(0, False), ("", False), (None, False),
                                               (1, True), ("yes", True), ([0], True)])
def test_native_is_tested_for_truth(docker: Docker, native, is_native: bool):
    build_manylinux_wheel(native, arch="x86_64", libc="glibc", python="3.11", setup=None)
    lines, _ = split_build_script(docker.runs()[-1][-1])
    assert lines == build_lines("cp311-cp311", None, is_native, "x86_64")


def test_build_output_comes_in_order_through_pipes(docker: Docker):
    # Block-buffered output, as through a pipe: the text must be flushed
    # before each docker child writes.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    result = subprocess.run(
        [sys.executable, "-c", "from korvi.wheel import build_manylinux_wheel as f; "
                               "f(False, arch='aarch64', libc='musl', python='3.12', setup='')"],
        capture_output=True, text=True, timeout=60, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ("Building manylinux wheel for aarch64 (musl) with Python 3.12...\n"
                             "docker says binfmt\ndocker says run\n"
                             "Manylinux wheel built for aarch64\n")


@pytest.mark.parametrize("failing, status", [("BINFMT", 5), ("RUN", 2)])
def test_build_failures_raise(docker: Docker, capfd, monkeypatch, failing: str, status: int):
    monkeypatch.setenv(f"FAKE_DOCKER_{failing}", str(status))
    with pytest.raises(subprocess.CalledProcessError) as info:
        build_manylinux_wheel(True, arch="aarch64", libc="glibc", python="3.11", setup=None)
    error = info.value
    assert error.returncode == status
    assert (error.output, error.stderr) == (None, None)
    runs = docker.runs()
    assert error.cmd == ["docker", *docker.named_runs()[-1]]
    if failing == "BINFMT":
        assert runs == [REGISTRATION]
    else:
        assert runs[0] == REGISTRATION and runs[1][:3] == ["run", "--rm", "-v"]
    out = capfd.readouterr().out
    assert "Building manylinux wheel for aarch64" in out
    assert "Manylinux wheel built" not in out


@pytest.fixture
def ownership_step(docker: Docker) -> str:
    """The script's two ownership lines, to be run for real."""
    build_manylinux_wheel(True, arch="x86_64", libc="glibc", python="3.11", setup=None)
    lines = docker.runs()[-1][-1].split("\n")
    start = next(i for i, line in enumerate(lines) if line.startswith("owner="))
    return "\n".join(lines[start:start + 2]) + "\n"


LOGGING_CHOWN = """#!{python}
import json, sys
with open({log!r}, "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\\n")
"""


@pytest.mark.parametrize("present", [[], ["x.egg-info"], ["build"], ["a.egg-info", "b c.egg-info", "build"],
                                     ["$(touch pwned).egg-info"]])
def test_ownership_step_covers_dist_and_what_exists(tmp_path: Path, fakebin: FakeBin,
                                                    ownership_step: str, present: list[str]):
    step = ownership_step
    work = tmp_path / "work"
    (work / "dist").mkdir(parents=True)
    for name in present:
        (work / name).mkdir()
    (work / "stray.egg-info").write_text("a file, not a directory")
    log = tmp_path / "chown.log"
    fakebin.add("chown", LOGGING_CHOWN.format(python=sys.executable, log=str(log)))

    result = subprocess.run(["bash", "-e", "-c", step], cwd=work, capture_output=True, text=True)

    assert result.returncode == 0, result.stderr
    owner = f"{os.stat(work).st_uid}:{os.stat(work).st_gid}"
    covered = [call[2:] for call in read_log(log)]
    assert all(call[:2] == ["-R", owner] for call in read_log(log))
    assert sorted(p for call in covered for p in call) == sorted(["dist/", *(n + "/" for n in present)])
    assert not (work / "pwned").exists()


def test_ownership_step_with_only_dist_runs_clean_with_the_real_chown(tmp_path: Path,
                                                                      ownership_step: str):
    (tmp_path / "only").mkdir()
    (tmp_path / "only" / "dist").mkdir()
    result = subprocess.run(["bash", "-e", "-c", ownership_step], cwd=tmp_path / "only",
                            capture_output=True, text=True)
    assert (result.returncode, result.stderr) == (0, "")


def test_ownership_step_still_fails_without_dist(tmp_path: Path, ownership_step: str):
    (tmp_path / "empty").mkdir()
    result = subprocess.run(["bash", "-e", "-c", ownership_step], cwd=tmp_path / "empty",
                            capture_output=True, text=True)
    assert result.returncode != 0


# --- the test run ---------------------------------------------------------------------------

@pytest.mark.parametrize("arch, libc, python, platform, image, line_one", [
    ("x86_64", "glibc", "3.11", "linux/x86_64", "python:3.11", ""),
    ("aarch64", "glibc", "3.11", "linux/aarch64", "python:3.11", ""),
    ("aarch64", "musl", "3.12", "linux/aarch64", "python:3.12-alpine", APK_GIT),
    ("i686", "glibc", "3.11", "linux/386", "python:3.11", RUST_GLIBC),
    ("i686", "musl", "3.11", "linux/386", "python:3.11-alpine", RUST_MUSL + APK_GIT),
    ("s390x", "glibc", "3.12", "linux/s390x", "python:3.12", RUST_GLIBC),
    ("riscv64", "glibc", "3.12", "linux/riscv64", "python:3.12", RUST_GLIBC),
    ("riscv64", "glibc", "3.11.4", "linux/riscv64", "python:3.11.4", RUST_GLIBC),
    ("riscv64", "musl", "3.11", "linux/riscv64", "python:3.11-alpine", RUST_MUSL + APK_GIT),
    ("ppc64le", "glibc", "3.11", "linux/ppc64le", "python:3.11", ""),
    ("ppc64le", "musl", "3.11", "linux/ppc64le", "python:3.11-alpine", RUST_MUSL + APK_GIT),
    ("armv7l", "glibc", "3.11", "linux/arm/v7", "python:3.11", ""),
    ("armv7l", "musl", "3.11", "linux/arm/v7", "python:3.11-alpine", RUST_MUSL + APK_GIT),
    ("ppc64le", "foo", "3.11", "linux/ppc64le", "python:3.11", ""),
    ("x86_64", "foo", "3.12", "linux/x86_64", "python:3.12", ""),
])
def test_test_run_platform_image_and_script(docker: Docker, capfd, arch, libc, python, platform,
                                            image, line_one):
    wheel_name = "dist/pkg-1.0-py3-none-any.whl"
    put(docker.project, wheel_name)
    run_wheel_tests(None, arch=arch, libc=libc, python=python, setup=None)

    runs = docker.runs()
    assert runs[:-1] == ([] if arch == "x86_64" else [REGISTRATION])
    assert runs[-1][:-1] == ["run", "--rm", "--volume", f"{docker.project}:/src",
                             f"--platform={platform}", image, "/bin/sh", "-ec"]
    assert runs[-1][-1].split("\n") == expected_test_script(wheel_name, None, line_one)
    registration = "" if arch == "x86_64" else "docker says binfmt\n"
    assert capfd.readouterr().out == (f"{registration}Testing wheel {wheel_name} on {image}...\n"
                                      "docker says run\nWheel tests passed\n")


@pytest.mark.parametrize("setup", ["", "pip install numpy", "apk add libffi\nexport X='1 2'"])
def test_test_script_with_setup_text(docker: Docker, setup: str):
    put(docker.project, f"dist/{X86_WHEEL}")
    run_wheel_tests(None, arch="x86_64", libc="glibc", python="3.11", setup=setup)
    assert docker.runs()[-1][-1].split("\n") == expected_test_script(f"dist/{X86_WHEEL}", setup)


def test_test_message_for_the_plain_case(docker: Docker, capfd):
    put(docker.project, f"dist/{X86_WHEEL}")
    run_wheel_tests(None, arch="x86_64", libc="glibc", python="3.11", setup=None)
    assert capfd.readouterr().out == \
        f"Testing wheel dist/{X86_WHEEL} on python:3.11...\ndocker says run\nWheel tests passed\n"


@pytest.mark.parametrize("arch", ["i686", "s390x", "riscv64"])
def test_unknown_libc_where_rust_is_needed(docker: Docker, capfd, arch: str):
    put(docker.project, "dist/x.whl")
    with pytest.raises(NotImplementedError) as info:
        run_wheel_tests(None, arch=arch, libc="foo", python="3.12", setup=None)
    assert info.value.args == ("ERROR: Unknown libc foo",)
    assert docker.runs() == []
    assert capfd.readouterr() == ("", "")


def test_riscv64_with_python_311_and_glibc_only_warns(docker: Docker, capfd):
    put(docker.project, "dist/pkg_riscv64.whl")
    assert run_wheel_tests(None, arch="riscv64", libc="glibc", python="3.11", setup=None) is None
    assert capfd.readouterr() == ("", "WARNING: python image does not support "
                                      "cp311-manylinux_2_39_riscv64, exiting without error\n")
    assert docker.calls() == [["--version"]]


def test_riscv64_without_a_wheel_fails_before_the_warning(docker: Docker, capfd):
    with pytest.raises(FileNotFoundError) as info:
        run_wheel_tests(None, arch="riscv64", libc="glibc", python="3.11", setup=None)
    assert info.value.args == ("Error: No wheel found for architecture riscv64",)
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("wheelhouse, dist, arch, chosen", [
    (None, [X86_WHEEL], "x86_64", f"dist/{X86_WHEEL}"),
    (None, ["pkg-1.0-py3-none-any.whl"], "aarch64", "dist/pkg-1.0-py3-none-any.whl"),
    (["p_x86_64.whl"], ["p_aarch64.whl"], "aarch64", "wheelhouse/p_x86_64.whl"),
    (["p_aarch64.whl", "p_x86_64.whl"], ["q_aarch64.whl"], "aarch64", "wheelhouse/p_aarch64.whl"),
    ([], ["p_aarch64.whl"], "aarch64", "dist/p_aarch64.whl"),
    (["notes.txt", "p.whl.txt"], ["p_aarch64.whl"], "aarch64", "dist/p_aarch64.whl"),
    (None, ["sub/p_x86_64.whl", "any.whl"], "x86_64", "dist/any.whl"),
    (None, ["p_X86_64.whl", "q_x86_64.whl"], "x86_64", "dist/q_x86_64.whl"),
    (None, ["p_x86_64.WHL", "q.whl"], "x86_64", "dist/q.whl"),
])
def test_wheel_search_order_and_fallback(docker: Docker, capfd, wheelhouse, dist, arch, chosen):
    if wheelhouse is not None:
        (docker.project / "wheelhouse").mkdir()
        put(docker.project, *(f"wheelhouse/{n}" for n in wheelhouse))
    put(docker.project, *(f"dist/{n}" for n in dist))
    run_wheel_tests(None, arch=arch, libc="glibc", python="3.12", setup=None)
    assert wheel_under_test(capfd) == chosen


def test_wheel_search_takes_the_listing_order(docker: Docker, capfd):
    names = [f"p{i}_x86_64.whl" for i in range(20)]
    put(docker.project, *(f"dist/{n}" for n in names))
    run_wheel_tests(None, arch="x86_64", libc="glibc", python="3.12", setup=None)
    assert wheel_under_test(capfd) == f"dist/{os.listdir(docker.project / 'dist')[0]}"


def test_a_file_named_wheelhouse_is_passed_over(docker: Docker, capfd):
    put(docker.project, "wheelhouse", "dist/p_x86_64.whl")
    run_wheel_tests(None, arch="x86_64", libc="glibc", python="3.12", setup=None)
    assert wheel_under_test(capfd) == "dist/p_x86_64.whl"


ODD_NAMES = ["p_x86_64.whl", "p_a86_64.whl", "p_X86_64.whl", "p_x8[.whl", "p_-.whl", "p_.whl",
             "p_é.whl", "p_\\.whl", "p_x86-64.whl", "p_?.whl", ".hidden_x86-64.whl",
             "p_x86_64.whl.txt", "p_x86_64.WHL"]


@pytest.mark.parametrize("arch", ["x86_64", "86_64", "x86-64", "X86_64", "-", "", "nothing"])
def test_wheel_patterns_match_as_the_host_globs(docker: Docker, capfd, arch: str):
    put(docker.project, *(f"dist/{n}" for n in ODD_NAMES))
    matches = (list(Path("dist").glob(f"*_{arch}.whl")) or list(Path("dist").glob("*.whl")))
    run_wheel_tests(None, arch=arch, libc="glibc", python="3.12", setup=None)
    assert wheel_under_test(capfd) == str(matches[0])


@pytest.mark.parametrize("given", [None, Path("dist/missing_x86_64.whl")])
def test_no_wheel_raises_file_not_found(docker: Docker, capfd, given):
    with pytest.raises(FileNotFoundError) as info:
        run_wheel_tests(given, arch="x86_64", libc="glibc", python="3.11", setup=None)
    assert info.value.args == ("Error: No wheel found for architecture x86_64",)
    assert docker.calls() == [["--version"]]
    assert capfd.readouterr() == ("", "")


def test_a_given_wheel_is_only_tested_for_existence(docker: Docker, capfd, tmp_path: Path):
    given = tmp_path / "elsewhere" / "odd-name.whl"
    put(given.parent, given.name)
    put(docker.project, f"dist/{X86_WHEEL}")
    run_wheel_tests(given, arch="x86_64", libc="glibc", python="3.11", setup=None)
    assert docker.runs()[-1][-1].split("\n") == expected_test_script(str(given))
    assert capfd.readouterr().out.startswith(f"Testing wheel {given} on python:3.11...\n")


@pytest.mark.parametrize("failing, status", [("BINFMT", 3), ("RUN", 1)])
def test_test_failures_raise(docker: Docker, capfd, monkeypatch, failing: str, status: int):
    put(docker.project, "dist/p_aarch64.whl")
    monkeypatch.setenv(f"FAKE_DOCKER_{failing}", str(status))
    with pytest.raises(subprocess.CalledProcessError) as info:
        run_wheel_tests(None, arch="aarch64", libc="glibc", python="3.11", setup=None)
    error = info.value
    assert (error.returncode, error.output, error.stderr) == (status, None, None)
    assert error.cmd == ["docker", *docker.named_runs()[-1]]
    out = capfd.readouterr().out
    assert "Wheel tests passed" not in out
    assert ("Testing wheel" in out) == (failing == "RUN")


# The install line, run for real through sh with pip stubbed.
HOSTILE = 'we"ird $(touch pwned) `touch pwned2` \\ $HOME \\" ${X:-x}.whl'


@pytest.mark.parametrize("found", [True, False], ids=["searched", "given"])
def test_hostile_wheel_names_stay_literal_in_the_install_line(docker: Docker, tmp_path: Path,
                                                              found: bool):
    put(docker.project, f"dist/{HOSTILE}")
    given = None if found else Path("dist") / HOSTILE
    run_wheel_tests(given, arch="x86_64", libc="glibc", python="3.11", setup=None)
    script = docker.runs()[-1][-1]
    install = next(line for line in script.split("\n") if line.startswith("pip install"))

    stub = tmp_path / "stub"
    stub.mkdir()
    log = tmp_path / "pip.log"
    (stub / "pip").write_text(LOGGING_CHOWN.format(python=sys.executable, log=str(log)))
    (stub / "pip").chmod(0o755)
    work = tmp_path / "work"
    work.mkdir()
    result = subprocess.run(["sh", "-ec", install], cwd=work, capture_output=True, text=True,
                            env=dict(os.environ, PATH=f"{stub}{os.pathsep}{os.environ['PATH']}"))

    assert result.returncode == 0, result.stderr
    assert read_log(log) == [["install", "--root-user-action=ignore", f"dist/{HOSTILE}[test]"]]
    assert os.listdir(work) == []


def test_ordinary_wheel_names_are_written_as_they_are(docker: Docker):
    put(docker.project, "dist/pkg-1.0+local.tag_x86_64.whl")
    run_wheel_tests(None, arch="x86_64", libc="glibc", python="3.11", setup=None)
    assert 'pip install --root-user-action=ignore "dist/pkg-1.0+local.tag_x86_64.whl"[test]' in \
        docker.runs()[-1][-1].split("\n")


# --- the containers end with korvi ------------------------------------------------------------
# (Interrupts and ending signals: test_signals.py.)

def test_every_run_names_its_own_container(docker: Docker):
    put(docker.project, "dist/p_aarch64.whl")
    build_manylinux_wheel(True, arch="aarch64", libc="glibc", python="3.11", setup=None)
    run_wheel_tests(None, arch="aarch64", libc="glibc", python="3.11", setup=None)
    runs = docker.named_runs()
    assert len(runs) == 4 and all(unnamed(run) for run in runs)
    assert len({run[2] for run in runs}) == 4


@pytest.mark.parametrize("rm_status", [0, 1])
@pytest.mark.parametrize("status", [0, 2, -9, -15])
@pytest.mark.parametrize("call", ["build", "test"])
def test_a_client_ended_by_a_signal_has_its_container_removed(docker: Docker, monkeypatch, call: str,
                                                             status: int, rm_status: int):
    # The container of a client that ended on its own went with it (--rm).
    monkeypatch.setenv("FAKE_DOCKER_RUN", str(status))
    monkeypatch.setenv("FAKE_DOCKER_RM", str(rm_status))
    put(docker.project, "dist/p_x86_64.whl")
    with pytest.raises(subprocess.CalledProcessError) if status else contextlib.nullcontext() as info:
        if call == "build":
            build_manylinux_wheel(True, arch="x86_64", libc="glibc", python="3.11", setup=None)
        else:
            run_wheel_tests(None, arch="x86_64", libc="glibc", python="3.11", setup=None)
    calls = docker.named_runs()
    name = calls[0][2]
    assert calls[1:2] == ([["rm", "-f", name]] if status < 0 else [])
    # A removal that named no container is followed by questions until the
    # name has stayed absent for a while.
    asked = calls[2:]
    assert all(call == ["container", "inspect", name] for call in asked), calls
    assert bool(asked) == (status < 0 and rm_status != 0), calls
    if status:
        assert (info.value.returncode, info.value.cmd) == (status, ["docker", *calls[0]])


# --- values that reach the container scripts --------------------------------------------------

UNSAFE = ["3.11$(touch PWNED)", "x86_64 *", "`id`", "a'b", 'a"b', "a;b", "3.11\n", "é",
          os.fsdecode(b"\xff"), "../x", "[ax]86_64", "*", "?"]


@pytest.mark.parametrize("value", UNSAFE)
@pytest.mark.parametrize("call, name", [("build", "arch"), ("build", "python"),
                                        ("test", "arch"), ("test", "python")])
def test_unsafe_arch_or_python_raises_before_docker(docker: Docker, capfd, call: str, name: str,
                                                     value: str):
    put(docker.project, "dist/pkg-1.0-py3-none-any.whl")
    values = dict(arch="x86_64", libc="glibc", python="3.11", setup=None)
    values[name] = value
    with pytest.raises(ValueError) as info:
        if call == "build":
            build_manylinux_wheel(True, **values)
        else:
            run_wheel_tests(None, **values)
    assert str(info.value) == (f"invalid {name}: {value!r} "
                               "(only ASCII letters, digits, '.', '_' and '-' are allowed)")
    assert docker.calls() == []
    assert capfd.readouterr() == ("", "")
    assert os.listdir(docker.project) == ["dist"]


@pytest.mark.parametrize("call", [BUILD_CALL, TEST_CALL], ids=["build", "test"])
def test_a_nul_in_arch_or_python_is_refused_before_docker(docker: Docker, call: str):
    put(docker.project, "dist/pkg_aarch64.whl")
    for name in ("arch", "python"):
        bad = call.replace(f"{name}='", f"{name}='\\0")
        result = subprocess.run([sys.executable, "-c", bad], capture_output=True, text=True,
                                timeout=60)
        assert result.returncode == 1
        assert result.stderr.splitlines()[-1].startswith("ValueError: ")
    assert docker.calls() == []


@pytest.mark.parametrize("value", ["3.11", "3.13t", "pypy3.10", "x86_64", "ppc64le", "arm-v7_a"])
def test_safe_values_pass(docker: Docker, value: str):
    build_manylinux_wheel(False, arch="aarch64", libc="glibc", python=value, setup=None)
    build_manylinux_wheel(False, arch=value, libc="glibc", python="3.11", setup=None)
    assert len(docker.runs()) == 4 - (value == "x86_64")


def test_setup_text_that_is_not_utf8_goes_in_as_its_bytes(docker: Docker, monkeypatch):
    # As the command line hands over an undecodable argument: with surrogates.
    setup = os.fsdecode(b"echo \xff\xfe > marker")
    put(docker.project, "dist/pkg-1.0-py3-none-any.whl")
    build_manylinux_wheel(False, arch="x86_64", libc="glibc", python="3.11", setup=setup)
    run_wheel_tests(None, arch="x86_64", libc="glibc", python="3.11", setup=setup)
    build_script, test_script = (run[-1] for run in docker.runs())
    assert build_script.split("\n")[5] == setup
    assert test_script.split("\n")[3] == setup

    monkeypatch.setenv("FAKE_DOCKER_RUN", "3")
    with pytest.raises(subprocess.CalledProcessError) as info:
        build_manylinux_wheel(False, arch="x86_64", libc="glibc", python="3.11", setup=setup)
    assert info.value.cmd[-1].split("\n")[5] == setup
