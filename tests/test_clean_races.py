"""korvi.build.clean where several things happen at once: its own workers, a tree
that changes while it works, a second clean, failed thread starts, a slow file
system, a mount inside a tree, few descriptors, and Ctrl-C."""

from __future__ import annotations

import errno
import os
import resource
import shutil
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from conftest import CLEAN, SHIMS, default_signals, make, nest, snapshot

pytestmark = pytest.mark.threads


def python(code: str, cwd: Path, timeout: float = 120, env: dict[str, str] | None = None,
           preexec_fn=None) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=timeout, preexec_fn=preexec_fn)


def descriptors(limit: int) -> None:
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))


def venv_like(root: Path, packages: int = 20) -> None:
    """A tree shaped like a virtual environment: wide at the top, deep below."""
    make(root, files=[f".venv/lib/python3.11/site-packages/p{i}/m{j}/f{k}.py"
                      for i in range(packages) for j in range(5) for k in range(5)]
         + [f".venv/lib/python3.11/site-packages/p{i}/__pycache__/m.pyc" for i in range(packages)]
         + [".venv/bin/python", ".venv/pyvenv.cfg"])


# --- a tree refused at once, over and over --------------------------------------------------

def test_clean_loops_on_a_tree_refused_at_once(tmp_path: Path):
    """A tree that is a link is refused as soon as a worker takes it: looped, so
    that a worker finishing before submit returns is likely (the sanitizer run
    of the suite turns a use after free here into a failure)."""
    (tmp_path / "target").mkdir()
    code = """
        import os
        from korvi.build import clean
        os.chdir("project")
        refused = 0
        for i in range(400):
            os.makedirs(f"pkg{i % 7}/__pycache__", exist_ok=True)
            try:
                clean()
            except OSError as error:
                refused += str(error) == "Cannot call rmtree on a symbolic link"
        print(refused)
        """
    make(tmp_path / "project", links={"build": "../target"})
    result = python(code, tmp_path)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.split()[-1] == "400"
    assert (tmp_path / "target").is_dir()


# --- a tree that changes while clean works ---------------------------------------------------

RACER = """
import os, sys, time
root, outside, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
fifo = os.path.join(outside, "fifo")
os.mkfifo(fifo)
swaps = 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    for i in range(8):
        path = os.path.join(root, "build", "a", f"d{i}")
        try:
            os.makedirs(os.path.join(path, "e", "f"), exist_ok=True)
            open(os.path.join(path, "e", "x"), "w").close()
            os.rename(path, path + ".away")
            kind = swaps % 3
            if kind == 0:
                os.mkfifo(path)
            elif kind == 1:
                os.symlink(fifo, path)
            else:
                os.symlink(outside, path)
            swaps += 1
            os.unlink(path)
            os.rename(path + ".away", path)
        except OSError:
            pass
print(swaps)
"""


def test_clean_never_hangs_on_a_directory_swapped_for_a_fifo_or_a_link(tmp_path: Path):
    outside = tmp_path / "outside"
    make(outside, files=["keep", "sub/keep.pyc"])
    project = tmp_path / "project"
    project.mkdir()
    before = snapshot(outside)
    racer = subprocess.Popen([sys.executable, "-c", RACER, str(project), str(outside), "20"],
                             stdout=subprocess.PIPE, text=True)
    try:
        code = """
            import os, time
            from korvi.build import clean
            slowest = 0.0
            for i in range(150):
                for d in range(8):
                    try:
                        os.makedirs(f"build/a/d{d}/e/f", exist_ok=True)
                    except OSError:
                        pass  # the racer's at work there
                start = time.monotonic()
                try:
                    clean()
                except OSError:
                    pass
                slowest = max(slowest, time.monotonic() - start)
            print(f"{slowest:.3f}")
            """
        result = python(code, project, timeout=90)
    finally:
        racer.kill()
        racer.communicate()
    assert result.returncode == 0, result.stderr
    assert float(result.stdout.split()[-1]) < 5
    # The racer and the loop write through whatever stands there at the moment;
    # what matters is that clean took nothing from outside.
    assert before <= snapshot(outside)


LINK_SWAPPER = """
import os, sys, time
pkg, outside, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
end = time.monotonic() + seconds
while time.monotonic() < end:
    try:
        os.rename(pkg, pkg + ".away")
        os.symlink(outside, pkg)
        os.unlink(pkg)
        os.rename(pkg + ".away", pkg)
    except OSError:
        pass
"""


def test_the_cache_search_never_leaves_the_project_through_a_swapped_link(tmp_path: Path):
    outside = tmp_path / "outside"
    make(outside, files=["keep.pyc", "__pycache__/m.cpython-311.pyc", "d/__pycache__/n.pyc",
                         "d/x.pyc"])
    before = snapshot(outside)
    project = tmp_path / "project"
    make(project, files=["pyproject.toml", "src/pkg/__init__.py"])
    swapper = subprocess.Popen([sys.executable, "-c", LINK_SWAPPER, str(project / "src/pkg"),
                                str(outside), "15"])
    try:
        code = """
            import os
            from korvi.build import clean
            def fill():
                # Through the real package alone: never through the swapped link.
                try:
                    pkg = os.open("src/pkg", os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
                except OSError:
                    return
                for d in ("d", "d/e", "__pycache__", "d/__pycache__", "d/e/__pycache__"):
                    try:
                        os.mkdir(d, dir_fd=pkg)
                    except FileExistsError:
                        pass
                for f in ("x.pyc", "__pycache__/m.pyc", "d/x.pyc", "d/e/__pycache__/m.pyc"):
                    os.close(os.open(f, os.O_CREAT | os.O_WRONLY, dir_fd=pkg))
                os.close(pkg)

            for i in range(300):
                fill()
                try:
                    clean()
                except OSError:
                    pass
            """
        result = python(code, project, timeout=90)
    finally:
        swapper.kill()
        swapper.communicate()
    assert result.returncode == 0, result.stderr
    assert snapshot(outside) == before


def test_two_cleans_at_once_both_end_and_leave_nothing(tmp_path: Path):
    project = tmp_path / "project"
    failures = []
    for round in range(12):
        venv_like(project, packages=30)
        make(project, files=["pyproject.toml", "src/pkg/__init__.py", "build/lib/x.py",
                             "dist/a.tar.gz"]
             + [f"src/pkg/m{i}/__pycache__/x.pyc" for i in range(20)]
             + [f"src/pkg/m{i}/y.pyc" for i in range(20)])
        children = [subprocess.Popen([sys.executable, "-c", CLEAN], cwd=project,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                    for _ in range(2)]
        results = [(c.wait(timeout=60), c.stderr.read()) for c in children]
        for child in children:
            child.stdout.close()
            child.stderr.close()
        failures += [(round, err) for status, err in results if status != 0]
        assert snapshot(project) == {("pyproject.toml", "file"), ("src", "dir"),
                                     ("src/pkg", "dir"), ("src/pkg/__init__.py", "file")} | {
            (f"src/pkg/m{i}", "dir") for i in range(20)}, round
    assert failures == []


# --- limits of the machine ------------------------------------------------------------------

@pytest.mark.parametrize("allowed", [0, 1])
def test_clean_goes_on_when_threads_cannot_start(tmp_path: Path, faults, allowed: int):
    """With no worker, or fewer than wanted, clean still removes everything, and
    the calling thread's signals are as they were: Ctrl-C still arrives."""
    venv_like(tmp_path)
    make(tmp_path, files=["build/x/y", "pkg/__pycache__/m.pyc", "pkg/z.pyc", "keep.py"])
    code = """
        import os, signal, time
        from korvi.build import clean
        clean()
        print("blocked", sorted(signal.pthread_sigmask(signal.SIG_BLOCK, [])))
        try:
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(2)
            print("no interrupt")
        except KeyboardInterrupt:
            print("interrupted")
        """
    env = dict(faults, KORVI_FAULT_THREADS=str(allowed))
    result = python(code, tmp_path, env=env, preexec_fn=default_signals)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-2:] == ["blocked []", "interrupted"]
    assert snapshot(tmp_path) == {("keep.py", "file"), ("pkg", "dir")}


def test_ctrl_c_ends_clean_at_once_while_a_worker_is_held_up(tmp_path: Path, faults):
    """A removal that takes long (a slow file system) does not keep Ctrl-C waiting."""
    make(tmp_path, files=[f"build/d{i}/slow-{i}" for i in range(8)]
         + [f"build/d{i}/e/f{j}" for i in range(8) for j in range(50)])
    env = dict(faults, KORVI_FAULT_SLOW="slow-")
    child = subprocess.Popen([sys.executable, "-u", "-c", CLEAN], cwd=tmp_path, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             preexec_fn=default_signals)
    assert child.stdout.readline() == "Cleaning build artifacts...\n"
    time.sleep(0.5)  # the workers are inside the slow removals by now
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=30)
    # Within the one second that clean waits for held-up workers and the
    # interpreter's exit, on loaded cores too; well before the removals,
    # five seconds each, would end.
    assert time.monotonic() - sent < 3.5
    assert err.rstrip().splitlines()[-1] == "KeyboardInterrupt"
    assert "Clean complete" not in out


def test_ctrl_c_stops_clean_and_its_workers(tmp_path: Path, faults):
    """Ctrl-C during a large removal ends clean with KeyboardInterrupt; nothing is
    removed after the process has ended, and nothing outside the trees."""
    for i in range(200):
        make(tmp_path, files=[f".venv/lib/p{i}/s{j}/m{k}.py" for j in range(10) for k in range(10)])
    # One slow removal keeps clean at work until the signal comes, however fast the disk.
    make(tmp_path, files=["src/keep.py", "pkg/a.pyc", ".venv/lib/p7/slow-1"])
    child = subprocess.Popen([sys.executable, "-u", "-c", CLEAN], cwd=tmp_path,
                             env=dict(faults, KORVI_FAULT_SLOW="slow-"),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             preexec_fn=default_signals)
    assert child.stdout.readline() == "Cleaning build artifacts...\n"
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=60)
    left = snapshot(tmp_path)
    assert child.returncode == -signal.SIGINT, err
    assert err.rstrip().splitlines()[-1] == "KeyboardInterrupt"
    assert "Clean complete" not in out
    # Interrupted before the 20,000 files were gone, and still so once it has ended.
    assert any(path.endswith(".py") and path.startswith(".venv/") for path, _ in left)
    time.sleep(0.5)
    assert snapshot(tmp_path) == left
    assert {("src/keep.py", "file"), ("pkg/a.pyc", "file")} <= left


# What a Python caller sees of the process after clean has raised: how many
# threads it runs and how many descriptors it holds, and whether that comes
# back to what it was within `seconds` (a thread that was joined may still
# show for a moment: the kernel wakes the joiner before it lets the thread go).
# The baseline is taken after a first clean that started workers, elsewhere: a
# sanitizer's runtime starts a thread of its own with the first one.
STATE = """
import contextlib, io, os, tempfile, time
def state():
    return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))
def baseline():
    from korvi.build import clean
    here = os.getcwd()
    with tempfile.TemporaryDirectory() as scratch, contextlib.redirect_stdout(io.StringIO()):
        os.mkdir(os.path.join(scratch, "build"))
        os.chdir(scratch)
        clean()
        os.chdir(here)
    return state()
def settles(before, seconds=5):
    deadline = time.monotonic() + seconds
    while state() != before and time.monotonic() < deadline:
        time.sleep(0.01)
    return state() == before
"""


def test_after_ctrl_c_a_held_up_worker_removes_at_most_its_one_entry(tmp_path: Path, faults):
    """Every worker is inside a slow removal when Ctrl-C comes: clean raises
    at once; afterwards each worker removes at most the entry it was removing,
    then its thread ends and its descriptors close, in the caller's process."""
    make(tmp_path, files=[f"build/d{i}/slow-{i}" for i in range(8)]
         + [f"build/d{i}/e/f{j}" for i in range(8) for j in range(50)])
    code = """
        import signal, threading
        from korvi.build import clean
        def listing():
            return {os.path.join(d, n) for d, ds, fs in os.walk("build") for n in ds + fs}
        before = baseline()
        timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))
        timer.start()
        start = time.monotonic()
        try:
            clean()
        except KeyboardInterrupt:
            print("raised after", round(time.monotonic() - start, 1))
        left = listing()
        timer.join()
        print("as before", settles(before, 20), round(time.monotonic() - start, 1))
        print("gone", *sorted(left - listing()))
        os.environ["KORVI_FAULT_SLOW"] = ""
        clean()
        """
    result = python(STATE + textwrap.dedent(code), tmp_path, env=dict(faults, KORVI_FAULT_SLOW="slow-"),
                    preexec_fn=default_signals)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    raised = [line for line in lines if line.startswith("raised after")]
    assert raised and float(raised[0].split()[-1]) < 2, lines
    assert any(line.startswith("as before True") for line in lines), lines
    gone = next(line for line in lines if line.startswith("gone")).split()[1:]
    workers = min(os.cpu_count() or 1, 4)
    assert len(gone) <= workers and all(Path(path).name.startswith("slow-") for path in gone), gone
    assert lines[-1] == "Clean complete"
    assert not (tmp_path / "build").exists()


@pytest.fixture(scope="module")
def allocation_faults(faults, tmp_path_factory) -> dict[str, str]:
    """The faults environment with tests/shims/allocations.c preloaded too."""
    if os.environ.get("KORVI_SANITIZED"):
        pytest.skip("the sanitizer's allocator comes before the shim's")
    lib = tmp_path_factory.mktemp("allocations") / "allocations.so"
    subprocess.run([shutil.which("cc") or "gcc", "-shared", "-fPIC", "-O1", "-o", str(lib),
                    str(SHIMS / "allocations.c")], check=True)
    return dict(faults, LD_PRELOAD=f"{faults['LD_PRELOAD']} {lib}")


@pytest.mark.parametrize("big", ["build/big", "build/a/b/c/d/e/f/big"])
def test_a_failed_allocation_on_a_worker_fails_clean_and_nothing_aborts(
        tmp_path: Path, allocation_faults, big: str):
    """A listing too large to allocate for, on a worker: near the top, where the
    subdirectories become tasks, and deeper, in one worker's walk."""
    make(tmp_path, files=[f"{big}/f{i}" for i in range(3000)] + ["build/x/y", "keep.py"])
    code = """
        from korvi.build import clean
        before = baseline()
        os.environ["KORVI_FAULT_ALLOC"] = str(64 * 1024)
        try:
            clean()
        except MemoryError:
            print("MemoryError")
        except OSError as error:
            print("OSError", error.errno)
        os.environ["KORVI_FAULT_ALLOC"] = ""
        print("as before", settles(before), before, state())
        clean()
        """
    result = python(STATE + textwrap.dedent(code), tmp_path, env=allocation_faults)
    assert (result.returncode, result.stderr) == (0, "")
    lines = result.stdout.splitlines()
    assert "MemoryError" in lines or f"OSError {errno.ENOMEM}" in lines, lines
    assert any(line.startswith("as before True") for line in lines), lines
    assert lines[-1] == "Clean complete"
    assert snapshot(tmp_path) == {("keep.py", "file")}


def test_a_walk_that_cannot_begin_closes_each_descriptor_once(tmp_path: Path, allocation_faults):
    """With few descriptors one worker walks each tree from its top; when the
    walk's first allocation fails, the top's descriptor is closed once, by its
    owner, never also by the walk (another thread may have that number by then)."""
    make(tmp_path, files=["build/a/b", "keep.py"])
    code = """
        import os
        from korvi.build import clean
        os.environ["KORVI_CHECK_CLOSE"] = "1"
        os.environ["KORVI_FAULT_ALLOC"] = "100"
        try:
            clean()
        except OSError as error:
            print("OSError", error.errno, error.filename)
        os.environ["KORVI_FAULT_ALLOC"] = ""
        clean()
        """
    result = python(textwrap.dedent(code), tmp_path, env=allocation_faults,
                    preexec_fn=lambda: descriptors(20))
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines()[1:] == [f"OSError {errno.ENOMEM} build",
                                              "Cleaning build artifacts...", "Clean complete"]
    assert snapshot(tmp_path) == {("keep.py", "file")}


@pytest.mark.parametrize("error", [errno.EIO, errno.ENOMEM])
def test_a_failed_stat_of_a_listed_entry_reports_its_own_error(tmp_path: Path, faults, error: int):
    """Where the listing gives no types, each entry is looked at by stat: one
    that fails is that error, not a directory taken for a file."""
    make(tmp_path, files=["build/x/victim/f", "build/x/y"])
    env = dict(faults, KORVI_FAULT_UNTYPED="1", KORVI_FAULT_STAT="victim",
               KORVI_FAULT_STAT_ERRNO=str(error))
    result = python(CLEAN, tmp_path, env=env)
    assert result.returncode == 1
    assert result.stderr.rstrip().splitlines()[-1].endswith(
        f"[Errno {error}] {os.strerror(error)}: 'build/x/victim'")
    assert (tmp_path / "build/x/victim/f").exists()


# --- the climb back to a level that holds no descriptor -------------------------------------

CHAIN = "/".join(f"c{i}" for i in range(10))


def climb_tree(top: str) -> list[str]:
    """top/c0/.../c9/d8 holding files, small directories and d9, with a chain
    twenty levels deep below d9: the walk has closed d8 (and d9) by the time it
    climbs back through them."""
    d8 = f"{top}/{CHAIN}/d8"
    return ([f"{d8}/f{i}" for i in range(12)] + [f"{d8}/s{i}/keep.txt" for i in range(12)]
            + [f"{d8}/d9/" + "/".join(f"e{j}" for j in range(20)) + "/x"])


@pytest.mark.parametrize("top", ["build", "src"])
def test_a_level_made_again_under_its_inode_number_is_not_taken_for_it(tmp_path: Path, faults,
                                                                       top: str):
    """As the walk (the removal of build, or the search of src for caches)
    climbs from d9 back to d8, d8 is moved out of the project and removed, and
    a look-alike made outside gets its inode number; d9 is moved into it.
    Nothing in the look-alike goes."""
    # Another process may take the freed inode number first: tried afresh then.
    for attempt in range(8):
        outside = tmp_path / f"outside{attempt}"
        outside.mkdir()
        project = tmp_path / f"project{attempt}"
        make(project, files=["pyproject.toml"] + climb_tree(top))
        env = dict(faults, KORVI_FAULT_UP="d9", KORVI_FAULT_UP_RECYCLE=str(outside))
        result = python(CLEAN, project, env=env)
        assert (outside / "report").exists(), "the walk never climbed out of d9 through '..'"
        if (outside / "report").read_text() == "recycled":
            break
    else:
        pytest.skip("this file system does not hand a freed inode number out again at once")
    made = set((outside / "made").read_text().split())
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines()[-1] == "Clean complete"
    assert made <= {path for path, _ in snapshot(outside / "Q")}
    assert not (project / "build").exists()


@pytest.mark.parametrize("top", ["build", "src"])
@pytest.mark.parametrize("error", [errno.EACCES, errno.EMFILE, errno.ENOMEM, errno.EIO])
def test_a_failed_climb_reports_its_own_error(tmp_path: Path, faults, top: str, error: int):
    """The reopening of d8 through '..' fails: clean raises that error, naming
    d8, leaves no thread or descriptor behind, and the next clean works."""
    make(tmp_path, files=["pyproject.toml"] + climb_tree(top))
    code = """
        from korvi.build import clean
        before = baseline()
        try:
            clean()
        except OSError as error:
            print("OSError", error.errno, error.filename)
        print("as before", settles(before), before, state())
        os.environ["KORVI_FAULT_UP"] = ""
        clean()
        """
    result = python(STATE + textwrap.dedent(code), tmp_path,
                    env=dict(faults, KORVI_FAULT_UP="d9", KORVI_FAULT_UP_ERRNO=str(error)))
    assert (result.returncode, result.stderr) == (0, "")
    lines = result.stdout.splitlines()
    assert f"OSError {error} {top}/{CHAIN}/d8" in lines, lines
    assert any(line.startswith("as before True") for line in lines), lines
    assert lines[-1] == "Clean complete"
    assert not (tmp_path / "build").exists()
    assert (tmp_path / "src" / CHAIN / "d8" / "d9").exists() == (top == "src")


# --- the cache search on a slow file system ----------------------------------------------

# A tree whose one directory "pkg/slow-open" takes five seconds to open the
# first time (KORVI_FAULT_SLOW_OPEN), and fails with EINTR when a signal
# handler runs meanwhile: the search stands in that open while the test acts.
SLOW_TREE = ["pkg/__pycache__/a.pyc", "pkg/slow-open/__pycache__/b.pyc", "pkg/slow-open/c.pyc",
             "pkg/slow-open/keep.py"]
AFTER_SLOW_TREE = {("pkg", "dir"), ("pkg/slow-open", "dir"), ("pkg/slow-open/keep.py", "file")}


def slow_clean(tmp_path: Path, faults, code: str = CLEAN) -> subprocess.Popen:
    make(tmp_path, files=SLOW_TREE)
    child = subprocess.Popen([sys.executable, "-u", "-c", textwrap.dedent(code)], cwd=tmp_path,
                             env=dict(faults, KORVI_FAULT_SLOW_OPEN="slow-open"),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             preexec_fn=default_signals)
    assert child.stdout.readline() == "Cleaning build artifacts...\n"
    time.sleep(0.5)  # in the slow open by now
    return child


def test_other_threads_run_while_the_cache_search_waits(tmp_path: Path, faults):
    """The search gives up the GIL: another thread is never held up for long
    while it stands in a slow open."""
    code = """
        import threading, time
        from korvi.build import clean
        ticks, done = [], threading.Event()
        def tick():
            while not done.is_set():
                ticks.append(time.monotonic())
                time.sleep(0.001)
        ticker = threading.Thread(target=tick)
        ticker.start()
        time.sleep(0.1)
        start = time.monotonic()
        clean()
        end = time.monotonic()
        done.set()
        ticker.join()
        gaps = [b - a for a, b in zip(ticks, ticks[1:]) if b > start and a < end]
        print(f"{end - start:.3f} {max(gaps):.3f}")
        """
    make(tmp_path, files=SLOW_TREE)
    result = python(code, tmp_path, env=dict(faults, KORVI_FAULT_SLOW_OPEN="slow-open"))
    assert result.returncode == 0, result.stderr
    took, longest_gap = map(float, result.stdout.split()[-2:])
    assert took >= 5
    # Slices of the search and the host's switch interval, on loaded cores: far
    # below the five seconds that holding the GIL through the open would give.
    assert longest_gap < 1, result.stdout
    assert snapshot(tmp_path) == AFTER_SLOW_TREE


def test_ctrl_c_during_a_slow_open_of_the_search(tmp_path: Path, faults):
    """The open fails with EINTR; the signal handlers run, and Ctrl-C is a
    KeyboardInterrupt at once, not the InterruptedError of the failed call."""
    child = slow_clean(tmp_path, faults)
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=30)
    assert time.monotonic() - sent < 2
    assert child.returncode == -signal.SIGINT, err
    assert err.rstrip().splitlines()[-1] == "KeyboardInterrupt"
    assert "InterruptedError" not in err
    assert "Clean complete" not in out


def test_an_open_interrupted_by_a_handled_signal_is_made_again(tmp_path: Path, faults):
    """A signal whose handler returns: the search opens the directory again
    and goes on into it, as the host retries a call that failed with EINTR."""
    child = slow_clean(tmp_path, faults, """
        import signal
        signal.signal(signal.SIGUSR1, lambda *_: print("handled"))
        from korvi.build import clean
        clean()
        """)
    child.send_signal(signal.SIGUSR1)
    out, err = child.communicate(timeout=30)
    assert (child.returncode, err) == (0, "")
    assert out == "handled\nClean complete\n"
    assert snapshot(tmp_path) == AFTER_SLOW_TREE


def test_a_daemon_threads_search_does_not_hold_up_the_interpreters_exit(tmp_path: Path, faults):
    child = slow_clean(tmp_path, faults, """
        import threading, time
        from korvi.build import clean
        threading.Thread(target=clean, daemon=True).start()
        time.sleep(1)
        """)
    in_the_open = time.monotonic()
    out, err = child.communicate(timeout=30)
    assert (child.returncode, out, err) == (0, "", "")
    # Ended by the main thread half a second from now, with the interpreter's
    # exit on loaded cores; not once the open is over, four and a half from now.
    assert time.monotonic() - in_the_open < 3


def test_clean_removes_a_fresh_venv_with_sixteen_descriptors(tmp_path: Path):
    if os.environ.get("KORVI_SANITIZED"):
        pytest.skip("the sanitizer runtimes need descriptors of their own")
    subprocess.run([sys.executable, "-m", "venv", str(tmp_path / ".venv")], check=True,
                   capture_output=True)
    make(tmp_path, files=["pyproject.toml", "pkg/__init__.py", "pkg/__pycache__/m.pyc"])

    result = subprocess.run([sys.executable, "-m", "korvi", "clean"], cwd=tmp_path,
                            capture_output=True, text=True, timeout=120,
                            preexec_fn=lambda: descriptors(16))
    assert (result.returncode, result.stderr) == (0, "")
    assert snapshot(tmp_path) == {("pyproject.toml", "file"), ("pkg", "dir"),
                                  ("pkg/__init__.py", "file")}


def test_a_source_tree_ten_thousand_levels_deep_is_searched(tmp_path: Path):
    nest(tmp_path / "src", 10_000)
    fd = os.open(tmp_path / "src", os.O_RDONLY)
    try:
        for _ in range(10_000):  # down to the deepest level, by descriptors
            below = os.open("d", os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = below
        os.mkdir("__pycache__", dir_fd=fd)
        for name in ("__pycache__/m.pyc", "x.pyc", "keep.py"):
            os.close(os.open(name, os.O_CREAT | os.O_WRONLY, dir_fd=fd))
    finally:
        os.close(fd)

    result = python(CLEAN, tmp_path, preexec_fn=lambda: descriptors(128))
    assert (result.returncode, result.stderr) == (0, "")
    left = python("""
        import os
        fd = os.open("src", os.O_RDONLY)
        for _ in range(10_000):
            below = os.open("d", os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = below
        print(sorted(os.listdir(fd)))
        """, tmp_path)
    assert left.stdout.strip() == "['keep.py']", left.stderr
    # Too deep for the test runner's own removal of its directories.
    (tmp_path / "src").rename(tmp_path / "build")
    assert python(CLEAN, tmp_path).returncode == 0


@pytest.fixture
def bind_mount(tmp_path: Path):
    """Binds a directory of its own at a path the test names; undone afterwards."""
    mounted: list[Path] = []

    def bind(source: Path, target: Path) -> None:
        target.mkdir(parents=True, exist_ok=True)
        done = subprocess.run(["mount", "--bind", str(source), str(target)], capture_output=True)
        if done.returncode != 0:
            pytest.skip(f"cannot bind-mount here: {done.stderr.strip()}")
        mounted.append(target)

    yield bind
    for target in reversed(mounted):
        subprocess.run(["umount", "-l", str(target)], capture_output=True)


@pytest.mark.parametrize("automount", [False, True])
@pytest.mark.parametrize("where", ["build/mnt", ".venv/lib/deep/mnt", "pkg/__pycache__/mnt"])
def test_clean_does_not_cross_into_a_mount(tmp_path: Path, bind_mount, faults, where: str,
                                           automount: bool):
    """A mount inside a tree; or an automount point, whose name shows a
    directory of the tree's own mount until opening it mounts something there."""
    outside = tmp_path / "outside"
    make(outside, files=["data/keep", "keep.pyc", "__pycache__/c.pyc"])
    before = snapshot(outside)
    project = tmp_path / "project"
    make(project, files=["pyproject.toml", f"{Path(where).parent}/other"])
    bind_mount(outside, project / where)
    result = python(CLEAN, project, env=dict(faults, KORVI_FAULT_AUTOMOUNT="mnt") if automount
                    else None)
    assert result.returncode == 1
    assert result.stderr.rstrip().splitlines()[-1] == \
        f"OSError: [Errno {errno.EXDEV}] Invalid cross-device link: '{where}'"
    assert snapshot(outside) == before
