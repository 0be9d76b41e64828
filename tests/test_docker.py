"""The wheel commands against a real Docker engine, with the local stand-in images that
tests/docker/setup builds, on copies of the sample and of a small C-extension project."""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys
import time
import zipfile
from pathlib import Path

import pytest

from conftest import KORVI, run_korvi

from korvi.wheel import MANYLINUX_REGISTRY

pytestmark = [pytest.mark.docker, pytest.mark.e2e]

HERE = Path(__file__).resolve().parent
SAMPLE = HERE.parent / "sample"
NATIVE = HERE / "fixtures" / "native"
IMAGES = [MANYLINUX_REGISTRY + "manylinux_2_34_x86_64:latest", "python:3.11"]
OWNER = (1000, 1000)


def engine_problem() -> str | None:
    """Why the engine tests cannot run here, or None when they can."""
    if shutil.which("docker") is None:
        return "no docker command"
    info = subprocess.run(["docker", "info"], capture_output=True, text=True, timeout=60)
    if info.returncode != 0:
        said = (info.stderr.strip().splitlines() or ["docker info failed"])[-1]
        return f"no Docker engine is running ({said}); tests/docker/setup starts one"
    for image in IMAGES:
        found = subprocess.run(["docker", "image", "inspect", image], capture_output=True,
                               timeout=60)
        if found.returncode != 0:
            return f"the stand-in image {image} is missing; tests/docker/setup builds it"
    return None


@pytest.fixture(scope="module", autouse=True)
def engine() -> None:
    problem = engine_problem()
    if problem:
        pytest.skip(problem)


def copy_project(source: Path, root: Path) -> Path:
    shutil.copytree(source, root, ignore=shutil.ignore_patterns(
        ".venv", "*.egg-info", "__pycache__", "dist", "build", "wheelhouse"))
    return root


@pytest.fixture(scope="module")
def projects(tmp_path_factory) -> dict[str, Path]:
    """Each project once per module, so that its .venv is made only once."""
    base = tmp_path_factory.mktemp("engine")
    return {"pure": copy_project(SAMPLE, base / "greeter"),
            "native": copy_project(NATIVE, base / "tally")}


FLAG = {"pure": "--wheel", "native": "--native-wheel"}
PASSED = {"pure": "4 passed", "native": "5 passed"}


def korvi(project: Path, *args: str) -> subprocess.CompletedProcess:
    result = run_korvi(*args, cwd=project, timeout=900)
    print(result.stdout, result.stderr)  # shown when a test fails
    return result


def wheels(project: Path) -> list[str]:
    return sorted(os.listdir(project / "dist"))


def build(project: Path, kind: str, *more: str) -> str:
    """Build the kind's wheel into a fresh dist/; the wheel's name."""
    shutil.rmtree(project / "dist", ignore_errors=True)
    result = korvi(project, "build", FLAG[kind], *more)
    assert result.returncode == 0, result.stderr
    [name] = wheels(project)
    return name


def expect_wheel(kind: str, name: str) -> None:
    if kind == "pure":
        assert name == "greeter-0.1.0-py3-none-any.whl"
    else:
        # Repaired: manylinux tags in place of the build's plain linux one.
        assert name.startswith("tally-1.0.0-cp311-cp311-") and name.endswith(".whl")
        platforms = name[len("tally-1.0.0-cp311-cp311-"):-len(".whl")].split(".")
        assert "manylinux_2_34_x86_64" in platforms
        assert all(p.startswith("manylinux") for p in platforms)


@pytest.mark.parametrize("kind", ["pure", "native"])
def test_build_leaves_the_wheel_in_dist_also_without_clean(projects, kind):
    project = projects[kind]
    shutil.rmtree(project / "dist", ignore_errors=True)
    for attempt in ("first", "second"):
        result = korvi(project, "build", FLAG[kind])
        assert result.returncode == 0, (attempt, result.stderr)
        assert "Building manylinux wheel for x86_64 (glibc) with Python 3.11...\n" in result.stdout
        assert result.stdout.endswith("Manylinux wheel built for x86_64\n")
        [name] = wheels(project)
        expect_wheel(kind, name)
        assert not (project / "wheelhouse").exists()


@pytest.mark.parametrize("kind", ["pure", "native"])
def test_build_hands_what_it_makes_to_the_project_owner(projects, kind):
    project = projects[kind]
    os.chown(project, *OWNER)
    try:
        build(project, kind)
    finally:
        os.chown(project, 0, 0)
    handed = [project / "dist", *project.glob("*.egg-info"), project / "build"]
    assert len(handed) == 3  # setuptools makes all three
    for top in handed:
        for path in [top, *top.rglob("*")]:
            assert (path.lstat().st_uid, path.lstat().st_gid) == OWNER, path


def test_setup_text_runs_before_the_build(projects):
    project = projects["pure"]
    made = project / "greeter" / "_setup.py"
    try:
        name = build(project, "pure", "--setup", "echo 'RAN = True' > greeter/_setup.py")
        with zipfile.ZipFile(project / "dist" / name) as wheel:
            assert wheel.read("greeter/_setup.py") == b"RAN = True\n"
    finally:
        made.unlink(missing_ok=True)


@pytest.mark.parametrize("kind", ["pure", "native"])
def test_wheel_tests_pass_in_the_test_image(projects, kind):
    project = projects[kind]
    name = build(project, kind)
    result = korvi(project, "test", "--wheel")
    assert result.returncode == 0, result.stderr
    assert f"Testing wheel dist/{name} on python:3.11...\n" in result.stdout
    assert PASSED[kind] in result.stdout
    assert result.stdout.endswith("Wheel tests passed\n")


def test_a_failing_test_in_the_container_gives_status_1(projects):
    project = projects["pure"]
    build(project, "pure")
    failing = project / "tests" / "test_failing.py"
    failing.write_text("def test_fails():\n    assert False\n")
    try:
        result = korvi(project, "test", "--wheel")
    finally:
        failing.unlink()
    assert result.returncode == 1
    assert "1 failed, 4 passed" in result.stdout
    assert "Wheel tests passed" not in result.stdout
    assert result.stderr.splitlines()[-1].startswith("subprocess.CalledProcessError: ")


def snapshot(project: Path) -> set[str]:
    return {str(p.relative_to(project)) for p in project.rglob("*")
            if ".venv" not in p.relative_to(project).parts}


def test_a_hostile_wheel_name_installs_only_the_wheel(projects):
    project = projects["pure"]
    built = build(project, "pure")
    # A valid wheel name still (the junk sits in the build tag), so pip installs it.
    hostile = "greeter-0.1.0-1$(touch${IFS}PWNED)`touch${IFS}PWNED2`'\"$HOME-py3-none-any.whl"
    (project / "wheelhouse").mkdir()
    shutil.copy(project / "dist" / built, project / "wheelhouse" / hostile)
    before = snapshot(project)
    try:
        result = korvi(project, "test", "--wheel")
        after = snapshot(project)
    finally:
        shutil.rmtree(project / "wheelhouse")
    assert result.returncode == 0, result.stderr
    assert f"Testing wheel wheelhouse/{hostile} on python:3.11...\n" in result.stdout
    assert "4 passed" in result.stdout
    assert after == before


# --- an interrupted run ends its container -----------------------------------------------------

# The setup text marks its start, sleeps, then marks that it went on: a
# container that outlived korvi would write `late`, and a build its wheel soon
# after.
SLEEP = 5
SETUP = f"touch started; sleep {SLEEP}; touch late"
# How long after the sleep would have ended the project is watched: longer than
# the rest of the native build takes here.
WATCH = 15


def containers_of(project: Path) -> list[str]:
    """The names of the containers, running or not, that mount `project`."""
    listed = subprocess.run(["docker", "ps", "-a", "--no-trunc", "--format", "{{.Names}}|{{.Mounts}}"],
                            capture_output=True, text=True, timeout=60, check=True)
    return [name for name, _, mounts in (line.partition("|") for line in listed.stdout.splitlines())
            if str(project) in mounts.split(",")]


def reset_signals() -> None:
    # Whatever the tests run under (nohup, a background job), korvi starts
    # with the signals it is sent at their defaults.
    for sig in (signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGTERM):
        signal.signal(sig, signal.SIG_DFL)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=lambda s: s.name)
@pytest.mark.parametrize("command", ["build", "test"])
def test_an_interrupted_run_leaves_no_container_and_writes_nothing_more(projects, tmp_path, command,
                                                                       sig):
    project = projects["native"]
    if command == "build":
        shutil.rmtree(project / "dist", ignore_errors=True)
        args = ["build", "--native-wheel"]
    else:
        if not (project / "dist").exists() or not wheels(project):
            build(project, "native")
        args = ["test", "--wheel"]
    started, late = project / "started", project / "late"
    log = tmp_path / "korvi.log"
    # A session of its own: Ctrl-C on a terminal reaches korvi's whole group,
    # the docker client with it; SIGTERM goes to korvi alone.
    with open(log, "w") as out:
        proc = subprocess.Popen([*KORVI, *args, "--setup", SETUP], cwd=project, stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.STDOUT, start_new_session=True,
                                preexec_fn=reset_signals)
    try:
        deadline = time.monotonic() + 300
        while not started.exists():
            assert proc.poll() is None and time.monotonic() < deadline, log.read_text()
            time.sleep(0.05)
        sleep_ends = time.monotonic() + SLEEP
        assert len(containers_of(project)) == 1
        if sig == signal.SIGINT:
            os.killpg(proc.pid, sig)
        else:
            proc.send_signal(sig)
        assert proc.wait(timeout=30) == -sig, log.read_text()
        # Removed before korvi ended.
        assert containers_of(project) == []
        left = snapshot(project)
        time.sleep(max(0, sleep_ends + WATCH - time.monotonic()))
        assert snapshot(project) == left
        assert not late.exists()
        if command == "build":
            assert not (project / "dist").exists() or wheels(project) == []
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        for name in containers_of(project):
            subprocess.run(["docker", "rm", "-f", name], capture_output=True, timeout=60)
        started.unlink(missing_ok=True)
        late.unlink(missing_ok=True)


# --- an interrupt while the engine is still creating the container ----------------------------

# Runs the wheel tests of an empty wheel from Python, so that `docker run` is the
# first thing korvi starts; the setup text keeps the container going.
EARLY = ("import korvi.wheel; korvi.wheel.test_manylinux_wheel("
         "'dist/early-1.0-py3-none-any.whl', 'x86_64', 'glibc', '3.11', 'sleep 30')")


def docker_client_of(pid: int) -> list[str] | None:
    """The argument list of a `docker run` child of `pid`, once there is one."""
    try:
        children = Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
    except OSError:  # gone meanwhile
        return None
    for child in children:
        try:
            argv = Path(f"/proc/{child}/cmdline").read_bytes().decode().split("\0")
        except OSError:
            continue
        if argv[1:3] == ["run", "--name"]:
            return argv
    return None


def named(name: str) -> list[str]:
    listed = subprocess.run(["docker", "ps", "-a", "--filter", f"name=^/{name}$", "--format",
                             "{{.Names}} {{.State}}"], capture_output=True, text=True, timeout=60,
                            check=True)
    return listed.stdout.splitlines()


def test_an_interrupt_as_the_run_starts_leaves_no_container(tmp_path):
    # Ended within 0.3 s of the client's start, the engine may still be
    # creating the container when korvi removes it; the container must not
    # turn up afterwards, in state `created`, for good.
    (tmp_path / "dist").mkdir()
    (tmp_path / "dist" / "early-1.0-py3-none-any.whl").write_bytes(b"")
    rounds = [(sig, delay) for delay in (0.0, 0.05, 0.1, 0.15, 0.2, 0.3)
              for sig in (signal.SIGINT, signal.SIGTERM)]
    found = []
    for sig, delay in rounds:
        proc = subprocess.Popen([sys.executable, "-c", EARLY], cwd=tmp_path, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                start_new_session=True, preexec_fn=reset_signals)
        try:
            deadline = time.monotonic() + 60
            while (argv := docker_client_of(proc.pid)) is None:
                assert proc.poll() is None and time.monotonic() < deadline, proc.stderr.read()
                time.sleep(0.002)
            name = argv[3]
            time.sleep(delay)
            # Ctrl-C reaches the whole group, the client with it; SIGTERM korvi alone.
            if sig == signal.SIGINT:
                os.killpg(proc.pid, sig)
            else:
                proc.send_signal(sig)
            ended = proc.wait(timeout=30)
            assert ended == -sig, proc.stderr.read()
            left = named(name)
            time.sleep(2)
            found += [(sig.name, delay, line) for line in left + named(name)]
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
            subprocess.run(["docker", "rm", "-f", name], capture_output=True, timeout=60)
    assert found == []
