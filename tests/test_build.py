"""korvi.build: clean, and build_sdist with a fake environment."""

from __future__ import annotations

import glob
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Callable

import pytest

from conftest import CLEAN, FakeBin, make, nest, read_log, snapshot

pytestmark = pytest.mark.threads

def run_python(code: str, cwd: Path, env: dict[str, str] | None = None
               ) -> subprocess.CompletedProcess:
    # Block-buffered output, as through any pipe, so that the order of our
    # lines and a child's shows whether we flushed before it ran.
    env = {k: v for k, v in (env or os.environ).items() if k != "PYTHONUNBUFFERED"}
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, capture_output=True,
                          text=True, timeout=120, env=env)


# --- the end-to-end behaviour -----------------------------------------------------------

KEPT = ["pyproject.toml", "src/pkg/__init__.py", "src/pkg/mod.py", "tests/test_x.py",
        "sub/b.egg-info/PKG-INFO", "sub/c.build/x", "sub/build/keep", "docs/dist/keep",
        ".hidden.egg-info/PKG-INFO", ".x.build/y", ".git/config", "src/pkg/data.pyc.txt"]
REMOVED = ["build/lib/pkg/mod.py", "dist/pkg-1.0.tar.gz", ".venv/bin/python", ".venv/lib/x.py",
           "wheelhouse/pkg-1.0-py3-none-any.whl", "pkg.egg-info/PKG-INFO", "app.build/a.c",
           "app.dist/a.so", "__pycache__/top.cpython-311.pyc",
           "src/pkg/__pycache__/mod.cpython-311.pyc", "src/pkg/__pycache__/nested/deeper.pyc",
           "tests/__pycache__/test_x.cpython-311-pytest.pyc", ".git/__pycache__/hook.pyc",
           ".hidden/deep/__pycache__/x.pyc", "src/pkg/loose.pyc", ".hidden/loose.pyc",
           "sub/b.egg-info/stale.pyc", "src/pkg/.dotted.pyc", "src/pkg/a\nb.pyc"]


@pytest.fixture
def outside(tmp_path: Path) -> Path:
    """A directory outside the project, full of things clean would remove inside it."""
    out = tmp_path / "outside"
    make(out, files=["keep.pyc", "__pycache__/m.pyc", "build/f", "sub/__pycache__/n.pyc"])
    return out


def test_clean_removes_artefacts_and_nothing_else(tmp_path: Path, outside: Path):
    project = tmp_path / "project"
    make(project, files=KEPT + REMOVED, links={"linked": str(outside), "src/linked": str(outside)})
    before_outside = snapshot(outside)

    result = run_python(CLEAN, cwd=project)

    assert result.returncode == 0, result.stderr
    assert result.stdout == "Cleaning build artifacts...\nClean complete\n"
    assert result.stderr == ""
    remaining = snapshot(project)
    expected = {(f, "file") for f in KEPT} | {("linked", "link"), ("src/linked", "link")}
    parents = {str(p) for f in KEPT for p in Path(f).parents if str(p) != "."}
    expected |= {(p, "dir") for p in parents | {".hidden", ".hidden/deep"}}
    assert remaining == expected
    assert snapshot(outside) == before_outside


def test_clean_without_artefacts_changes_nothing(tmp_path: Path):
    make(tmp_path, files=["pyproject.toml", "pkg/__init__.py", "pkg/x.py"])
    before = snapshot(tmp_path)
    result = run_python(CLEAN, cwd=tmp_path)
    assert (result.returncode, result.stdout) == (0, "Cleaning build artifacts...\nClean complete\n")
    assert snapshot(tmp_path) == before


def test_clean_works_below_the_working_directory_only(tmp_path: Path):
    make(tmp_path, files=["dist/up.tar.gz", "__pycache__/up.pyc", "proj/dist/x", "proj/a.pyc"])
    result = run_python(CLEAN, cwd=tmp_path / "proj")
    assert result.returncode == 0
    assert snapshot(tmp_path) == {("dist", "dir"), ("dist/up.tar.gz", "file"),
                                  ("__pycache__", "dir"), ("__pycache__/up.pyc", "file"),
                                  ("proj", "dir")}


@pytest.mark.parametrize("name, before, after, error", [
    ("dist", ["build/x"], ["wheelhouse/w.whl", "a.egg-info/P", "pkg/loose.pyc"],
     "NotADirectoryError: [Errno 20] Not a directory: 'dist'"),
    ("a.egg-info", ["wheelhouse/w.whl"], ["z.dist/x", "pkg/loose.pyc"],
     "NotADirectoryError: [Errno 20] Not a directory: 'a.egg-info'"),
    ("pkg/__pycache__", ["build/x", "a.egg-info/P"], ["pkg/loose.pyc"],
     "NotADirectoryError: [Errno 20] Not a directory: PosixPath('pkg/__pycache__')"),
])
def test_clean_stops_at_a_file_bearing_a_tree_name(tmp_path: Path, name: str, before: list[str],
                                                    after: list[str], error: str):
    make(tmp_path, files=[name, *before, *after])
    result = run_python(CLEAN, cwd=tmp_path)
    assert result.returncode == 1
    assert result.stdout == "Cleaning build artifacts...\n"
    assert result.stderr.rstrip().splitlines()[-1] == error
    assert (tmp_path / name).is_file()
    assert [f for f in before if (tmp_path / f).exists()] == []
    assert [f for f in after if (tmp_path / f).exists()] == after


@pytest.mark.parametrize("name", ["build", "wheelhouse", "x.egg-info", "pkg/__pycache__"])
def test_clean_refuses_a_link_bearing_a_tree_name(tmp_path: Path, outside: Path, name: str):
    project = tmp_path / "project"
    make(project, files=["pkg/a.pyc"], links={name: str(outside)})
    before = snapshot(outside)
    result = run_python(CLEAN, cwd=project)
    assert result.returncode == 1
    assert result.stderr.rstrip().splitlines()[-1] == "OSError: Cannot call rmtree on a symbolic link"
    assert snapshot(outside) == before
    assert (project / name).is_symlink()
    assert (project / "pkg/a.pyc").exists()


def test_clean_skips_dangling_links_bearing_tree_names(tmp_path: Path):
    make(tmp_path, links={"dist": "gone", "x.egg-info": "gone", "pkg/__pycache__": "gone",
                          "pkg/stale.pyc": "gone"})
    result = run_python(CLEAN, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    # A dangling link matching *.pyc is unlinked like any other entry of that name.
    assert snapshot(tmp_path) == {("dist", "link"), ("x.egg-info", "link"), ("pkg", "dir"),
                                  ("pkg/__pycache__", "link")}


def test_clean_stops_at_a_directory_named_like_a_pyc_file(tmp_path: Path):
    make(tmp_path, dirs=["pkg/odd.pyc"])
    result = run_python(CLEAN, cwd=tmp_path)
    assert result.returncode == 1
    assert result.stderr.rstrip().splitlines()[-1] == \
        "IsADirectoryError: [Errno 21] Is a directory: 'pkg/odd.pyc'"


# --- the same results as the host's glob, rglob and rmtree ---------------------------------

def _name_the_path(function, path, exc_info) -> None:
    """rmtree's error, naming the path from the project root rather than the
    entry alone, as clean names it."""
    error = exc_info[1]
    if isinstance(error, OSError) and error.errno is not None:
        raise type(error)(error.errno, error.strerror, path) from None
    raise error


def host_clean() -> None:
    """What clean does, written with the host's own glob, rglob and rmtree."""
    print("Cleaning build artifacts...")
    for name in ["build", "dist", ".venv", "wheelhouse"]:
        if Path(name).exists():
            shutil.rmtree(name, onerror=_name_the_path)
    for pattern in ["*.egg-info", "*.build", "*.dist"]:
        for name in glob.glob(pattern):
            if Path(name).exists():
                shutil.rmtree(name, onerror=_name_the_path)
    for path in Path().rglob("__pycache__"):
        shutil.rmtree(path, onerror=_name_the_path)
    for path in Path().rglob("*.pyc"):
        path.unlink()
    print("Clean complete")


@pytest.fixture
def immutable():
    """Mark files immutable (a removal fails even for root); cleared afterwards."""
    marked: list[Path] = []

    def mark(path: Path) -> None:
        if shutil.which("chattr") is None:
            pytest.skip("chattr is not available")
        if subprocess.run(["chattr", "+i", str(path)], capture_output=True).returncode != 0:
            pytest.skip("this file system has no immutable files")
        marked.append(path)

    yield mark
    for path in marked:
        subprocess.run(["chattr", "-i", str(path)], capture_output=True)


def _artefacts(root: Path, mark) -> None:
    make(root, files=KEPT + REMOVED, links={"out": "../outside"})


def _file_among_caches(root: Path, mark) -> None:
    # Several __pycache__ directories around one plain file of that name: what
    # the walk reached before the file is gone, the rest stays.
    make(root, files=[f"p{i}/__pycache__/m.pyc" for i in range(12)] + ["p5/sub/__pycache__",
                                                                    "p9/z.pyc"])


def _link_among_caches(root: Path, mark) -> None:
    make(root, files=[f"p{i}/__pycache__/m.pyc" for i in range(8)],
         links={"p3/sub/__pycache__": "../../../outside"})


def _dir_among_pyc_files(root: Path, mark) -> None:
    # The cache inside the directory named like a .pyc file goes in the first
    # search; the second stops at the directory itself.
    make(root, files=[f"d{i}/x{j}.pyc" for i in range(6) for j in range(4)]
         + ["d2/bad.pyc/__pycache__/m.pyc", "d2/bad.pyc/inner.pyc"])


def _links_and_loops(root: Path, mark) -> None:
    make(root, files=["a/__pycache__/m.pyc", "a/x.pyc", "b/c/y.pyc"],
         links={"loop": ".", "b/up": "..", "b/dir.pyc": "../a", "b/file.pyc": "../a/x.pyc",
                "b/c/gone.pyc": "nowhere"})


def _undecodable_names(root: Path, mark) -> None:
    raw = os.fsencode(root)
    for rel in [b"caf\xe9/__pycache__/m.pyc", b"\xff\xfe.pyc", b"ok/\xff/x.pyc",
                b"\xe2\x82.egg-info/PKG-INFO"]:
        os.makedirs(os.path.dirname(os.path.join(raw, rel)), exist_ok=True)
        with open(os.path.join(raw, rel), "w") as f:
            f.write("x")
    os.makedirs(os.path.join(raw, b"caf\xe9/sub.pyc"))


def _immutable_inside_cache(root: Path, mark) -> None:
    make(root, files=["a/__pycache__/one.pyc", "a/__pycache__/two.pyc", "b/__pycache__/x.pyc"])
    mark(root / "a/__pycache__/two.pyc")


def _immutable_pyc(root: Path, mark) -> None:
    make(root, files=["a/one.pyc", "a/two.pyc", "b/three.pyc"])
    mark(root / "a/two.pyc")


def _immutable_top_level(root: Path, mark) -> None:
    make(root, files=["build/x", "dist/keep", "dist/sub/y", "wheelhouse/w"])
    mark(root / "dist/sub/y")


SCENARIOS: dict[str, Callable[[Path, Callable], None]] = {
    "artefacts": _artefacts,
    "file among caches": _file_among_caches,
    "link among caches": _link_among_caches,
    "directory among pyc files": _dir_among_pyc_files,
    "links and loops": _links_and_loops,
    "undecodable names": _undecodable_names,
    "immutable file in a cache": _immutable_inside_cache,
    "immutable pyc file": _immutable_pyc,
    "immutable file in dist": _immutable_top_level,
}


def _run(fn: Callable[[], None], where: Path, capsys) -> tuple[str, str | None]:
    cwd = os.getcwd()
    os.chdir(where)
    try:
        fn()
        error = None
    except OSError as e:
        error = f"{type(e).__name__}: {e}"
    finally:
        os.chdir(cwd)
    return capsys.readouterr().out, error


def _removed_by_clean(entry: tuple[str, str]) -> bool:
    """Whether clean may remove this entry of a snapshot (the project's artefacts)."""
    path, _ = entry
    parts = path.split("/")
    if parts[0] != "project" or len(parts) == 1:
        return False
    top = parts[1]
    return (top in ("build", "dist", ".venv", "wheelhouse")
            or (not top.startswith(".") and top.endswith((".egg-info", ".build", ".dist")))
            or "__pycache__" in parts[1:] or parts[-1].endswith(".pyc"))


@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_clean_matches_the_host_facilities(tmp_path: Path, capsys, immutable, scenario: str):
    from korvi.build import clean

    results = []
    for side, fn in [("host", host_clean), ("korvi", clean)]:
        base = tmp_path / side
        (base / "outside").mkdir(parents=True)
        make(base / "outside", files=["o.pyc", "__pycache__/p.pyc"])
        project = base / "project"
        project.mkdir()
        SCENARIOS[scenario](project, immutable)
        out, error = _run(fn, project, capsys)
        results.append((out, error, snapshot(base)))
    host, ours = results
    assert ours[1] == host[1]
    assert ours[0] == host[0]
    assert ("project", "dir") in ours[2]
    if host[1] is None:
        assert ours[2] == host[2]
    else:
        # Trees are removed a few at a time: when one fails, the others under
        # way stop where they are. Only artefacts may differ from the host's
        # sequential removal; everything else is the same.
        assert {e for e in ours[2] if not _removed_by_clean(e)} == \
            {e for e in host[2] if not _removed_by_clean(e)}


@pytest.mark.skipif(os.geteuid() == 0, reason="root may remove anything")
def test_clean_stops_when_a_removal_is_not_permitted(tmp_path: Path):
    make(tmp_path, files=["a/__pycache__/m.pyc", "b/x.pyc"])
    (tmp_path / "a").chmod(0o555)
    try:
        result = run_python(CLEAN, cwd=tmp_path)
    finally:
        (tmp_path / "a").chmod(0o755)
    assert result.returncode == 1
    assert result.stderr.rstrip().splitlines()[-1].startswith("PermissionError: [Errno 13]")
    assert (tmp_path / "b/x.pyc").exists()


@pytest.mark.parametrize("tree, sides", [("build", False), ("pkg/__pycache__", False),
                                         ("build", True)])
def test_clean_removes_a_tree_deeper_than_stack_and_descriptors_allow(tmp_path: Path, tree: str,
                                                                     sides: bool):
    import resource
    depth = 3000 if sides else 6000
    descriptors = 128  # far fewer than the tree has levels
    nest(tmp_path / tree, depth, sides)

    def limits() -> None:
        # A small stack, so that a walk that recursed once per level would run
        # out; few descriptors, so that one held per level would run out too.
        resource.setrlimit(resource.RLIMIT_STACK, (1 << 20, resource.RLIM_INFINITY))
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, hard))

    result = subprocess.run([sys.executable, "-c", CLEAN], cwd=tmp_path, capture_output=True,
                            text=True, timeout=120, preexec_fn=limits)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == "Cleaning build artifacts...\nClean complete\n"
    assert not (tmp_path / tree).exists()


# --- build_sdist ------------------------------------------------------------------------

# The environment's python: logs its arguments, reports whether dist/ was
# there when the build ran, writes a distribution and exits as asked.
ENV_PYTHON = textwrap.dedent("""\
    #!{python}
    import json, os, sys
    with open({log!r}, "a") as f:
        f.write(json.dumps(sys.argv[1:]) + "\\n")
    if sys.argv[1:] == ["-um", "build", "--sdist"]:
        print("build tool running; dist exists:", os.path.isdir("dist"), flush=True)
        status = int(os.environ.get("FAKE_BUILD_STATUS", "0"))
        if status == 0:
            open("dist/pkg-1.0.tar.gz", "w").close()
        sys.exit(status)
    """)


@pytest.fixture
def fake_venv(fakebin: FakeBin, tmp_path: Path) -> Path:
    """A `python` on PATH whose `-m venv DIR` makes DIR/bin/python and DIR/bin/pip fakes."""
    log = tmp_path / "env.log"
    env_python = ENV_PYTHON.format(python=sys.executable, log=str(log))
    fakebin.add("python", textwrap.dedent(f"""\
        #!{sys.executable}
        import os, sys
        target = sys.argv[-1]
        os.makedirs(os.path.join(target, "bin"), exist_ok=True)
        for name, text in [("python", {env_python!r}), ("pip", "#!/bin/sh\\nexit 0\\n")]:
            path = os.path.join(target, "bin", name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        """))
    return log


SDIST = "from korvi.venv import get_venv; from korvi.build import build_sdist; build_sdist(get_venv())"


def test_build_sdist_creates_dist_then_runs_the_build_tool(tmp_path: Path, fake_venv: Path):
    project = tmp_path / "project"
    make(project, files=["pyproject.toml"])
    result = run_python(SDIST, cwd=project)
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert out.index("Building sdist...\n") < out.index("build tool running; dist exists: True\n") \
        < out.index("sdist built successfully\n")
    assert out.endswith("sdist built successfully\n")
    assert ["-um", "build", "--sdist"] in read_log(fake_venv)
    assert (project / "dist/pkg-1.0.tar.gz").exists()


def test_build_sdist_keeps_what_dist_held(tmp_path: Path, fake_venv: Path):
    project = tmp_path / "project"
    make(project, files=["pyproject.toml", "dist/old-0.9.tar.gz"])
    result = run_python(SDIST, cwd=project)
    assert result.returncode == 0, result.stderr
    assert sorted(os.listdir(project / "dist")) == ["old-0.9.tar.gz", "pkg-1.0.tar.gz"]


def test_build_sdist_failure_raises(tmp_path: Path, fake_venv: Path):
    project = tmp_path / "project"
    make(project, files=["pyproject.toml"])
    result = run_python(SDIST, cwd=project, env={**os.environ, "FAKE_BUILD_STATUS": "3"})
    assert result.returncode == 1
    assert result.stderr.rstrip().splitlines()[-1] == "RuntimeError: sdist build failed"
    assert "sdist built successfully" not in result.stdout
    assert (project / "dist").is_dir()


def test_build_sdist_with_an_incomplete_environment_exits(tmp_path: Path, fake_venv: Path):
    project = tmp_path / "project"
    make(project, files=["pyproject.toml"])
    code = ("import os; from korvi.venv import get_venv; from korvi.build import build_sdist;"
            "venv = get_venv(); os.remove(venv.pip); print('ready', flush=True); build_sdist(venv)")
    result = run_python(code, cwd=project)
    assert result.returncode == 1
    assert result.stderr == \
        "Error: Virtual environment not found. Run 'korvi requirements' first.\n"
    assert result.stdout.endswith("ready\n")
    assert not (project / "dist").exists()
    assert ["-um", "build", "--sdist"] not in read_log(fake_venv)


def test_build_sdist_with_a_file_named_dist_fails(tmp_path: Path, fake_venv: Path):
    project = tmp_path / "project"
    make(project, files=["pyproject.toml", "dist"])
    result = run_python(SDIST, cwd=project)
    assert result.returncode == 1
    assert result.stderr.rstrip().splitlines()[-1] == \
        "FileExistsError: [Errno 17] File exists: 'dist'"
    assert "Building sdist..." not in result.stdout
