"""`korvi clean` against `find -delete` removing the same files from fresh copies of one tree.

The tree is shaped like a project's working directory: a `.venv` with site-packages
(packages, their caches, dist-info), `build/` (copied sources, objects), `dist/`,
`wheelhouse/`, a top-level `*.egg-info`, a `.git` that clean must search but keep,
and sources and tests with many `__pycache__` directories and stray `.pyc` files.
It is built for each size (total files, 10,000, 100,000 and 400,000 by default) on
an in-memory file system (/dev/shm) and on the disk (the system's temporary
directory). Each round copies the tree once per command and times each removal, as
a whole command (korvi's interpreter start-up included), on its own copy, in
alternating order; the first round checks that all leave the same tree. Prints the
median times and their ratio (korvi / find) per file system and size; `--korvi`
adds another installation (the previous build, say) to the same rounds.

    python bench/clean.py [--rounds N] [--sizes 10000,100000] [--fs memory,disk]
                          [--korvi PYTHON]...
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TARGET = 0.7
TARGET_FROM = 100_000  # files; below, the interpreter's start-up weighs on korvi alone
PLACES = {"memory": "/dev/shm", "disk": tempfile.gettempdir()}
TOP_LEVEL = ["build", "dist", ".venv", "wheelhouse", "demo.egg-info"]
# The same removal, in the same order, by find: the named trees, then every cache
# directory with its contents and every .pyc file below.
FIND = ["sh", "-c",
        "find " + " ".join(f"./{name}" for name in TOP_LEVEL) + " -delete && "
        "find . \\( -name __pycache__ -o -path '*/__pycache__/*' -o -name '*.pyc' \\) -delete"]
CONTENT = b"# generated\n" * 8


class Tree:
    """Writes files and counts them."""

    def __init__(self, root: Path):
        self.root = root
        self.files = 0
        self.caches = 0
        self.pyc = 0

    def file(self, path: str, data: bytes = CONTENT) -> None:
        target = self.root / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
        self.files += 1
        if path.endswith(".pyc"):
            self.pyc += 1

    def package(self, base: str, modules: int, cached: bool = True, stray: int = 0) -> None:
        """A package directory: its modules, their compiled forms in __pycache__, stray .pyc."""
        for i in range(modules):
            self.file(f"{base}/m{i}.py")
            if cached:
                self.file(f"{base}/__pycache__/m{i}.cpython-311.pyc")
        if cached and modules:
            self.caches += 1
        for i in range(stray):
            self.file(f"{base}/old{i}.pyc")


def generate(root: Path, total: int) -> Tree:
    """About `total` files: 55% .venv, 10% build, 10% .git, 25% sources and tests."""
    tree = Tree(root)
    # The virtual environment: packages of 1 to 3 levels, each module cached.
    tree.file(".venv/pyvenv.cfg", b"home = /usr/bin\n")
    for name in ("activate", "pip", "pip3"):
        tree.file(f".venv/bin/{name}")
    (root / ".venv/bin/python").symlink_to("/usr/bin/python3")
    (root / ".venv/lib64").symlink_to("lib")
    site = ".venv/lib/python3.11/site-packages"
    n = 0
    while tree.files < total * 0.55:
        pkg = f"{site}/pkg{n}"
        tree.package(pkg, 8)
        for sub in range(n % 4):
            tree.package(f"{pkg}/sub{sub}", 6)
            if sub % 2:
                tree.package(f"{pkg}/sub{sub}/deep", 4)
        for meta in ("METADATA", "RECORD", "WHEEL", "INSTALLER", "top_level.txt"):
            tree.file(f"{site}/pkg{n}-1.0.dist-info/{meta}")
        n += 1
    # build/: the sources copied for the wheel, and object files.
    n = 0
    while tree.files < total * 0.65:
        tree.package(f"build/lib.linux-x86_64-cpython-311/demo/part{n}", 10, cached=False)
        for i in range(5):
            tree.file(f"build/temp.linux-x86_64-cpython-311/src/part{n}/o{i}.o")
        n += 1
    for name in ("dist/demo-1.0.tar.gz", "dist/demo-1.0-py3-none-any.whl",
                 "wheelhouse/demo-1.0-cp311-manylinux_2_34_x86_64.whl",
                 "demo.egg-info/PKG-INFO", "demo.egg-info/SOURCES.txt"):
        tree.file(name)
    # .git: loose objects in 256 fan-out directories; searched, never removed.
    n = 0
    while tree.files < total * 0.75:
        tree.file(f".git/objects/{n % 256:02x}/{n:038x}")
        n += 1
    tree.file(".git/HEAD", b"ref: refs/heads/main\n")
    # Sources and tests: cached packages three levels deep, a stray .pyc in some.
    n = 0
    while tree.files < total:
        tree.package(f"src/demo/area{n // 20}/mod{n}", 6, stray=1 if n % 3 == 0 else 0)
        tree.package(f"tests/area{n // 20}/t{n}", 3)
        n += 1
    tree.file("pyproject.toml", b"[project]\nname = 'demo'\nversion = '1.0'\n")
    return tree


def listing(root: Path) -> list[str]:
    return sorted(os.path.relpath(os.path.join(d, n), root)
                  for d, dirs, files in os.walk(root) for n in dirs + files)


def timed(argv: list[str], cwd: Path) -> float:
    start = time.perf_counter()
    subprocess.run(argv, cwd=cwd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def measure(place: str, size: int, rounds: int, contenders: dict[str, list[str]]) -> dict:
    work = Path(tempfile.mkdtemp(prefix="korvi-bench-clean-", dir=place))
    try:
        template = work / "template"
        tree = generate(template, size)
        print(f"  tree: {tree.files} files, {tree.caches} __pycache__ directories, "
              f"{tree.pyc} .pyc files", flush=True)
        times: dict[str, list[float]] = {name: [] for name in contenders}
        for round_ in range(rounds):
            order = list(contenders.items())
            if round_ % 2:
                order.reverse()
            copies = {}
            for name, _ in order:
                copies[name] = work / f"{name}-{round_}"
                subprocess.run(["cp", "-a", str(template), str(copies[name])], check=True)
            # Written out first, so that no removal waits on the copies.
            os.sync()
            for name, argv in order:
                times[name].append(timed(argv, copies[name]))
            if round_ == 0:
                trees = {name: listing(path) for name, path in copies.items()}
                if len({tuple(t) for t in trees.values()}) != 1:
                    raise SystemExit("the removals left different trees")
            for path in copies.values():
                shutil.rmtree(path)
        return {name: statistics.median(values) for name, values in times.items()}
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--sizes", default="10000,100000,400000",
                        help="total files per tree, comma-separated")
    parser.add_argument("--fs", default="memory,disk", help="memory, disk or both")
    parser.add_argument("--korvi", action="append", default=[], metavar="PYTHON",
                        help="also time the korvi installed for this interpreter "
                             "(e.g. a build to compare with); may be repeated")
    args = parser.parse_args()

    korvi = shutil.which("korvi")
    if korvi is None:
        return "korvi is not on PATH: install it first"
    contenders = {"korvi": [korvi, "clean"], "find": FIND}
    for i, python in enumerate(args.korvi):
        contenders[f"other{i + 1}"] = [python, "-m", "korvi", "clean"]
    for i, python in enumerate(args.korvi):
        print(f"other{i + 1}: {python} -m korvi clean")

    for fs in args.fs.split(","):
        for size in (int(s) for s in args.sizes.split(",")):
            print(f"{fs} ({PLACES[fs]}), {size} files, {args.rounds} rounds:", flush=True)
            medians = measure(PLACES[fs], size, args.rounds, contenders)
            find = medians["find"]
            for name, value in medians.items():
                if name == "find":
                    continue
                ratio = value / find
                verdict = ""
                if name == "korvi" and size >= TARGET_FROM:
                    verdict = f" (target {TARGET} or less: {'met' if ratio <= TARGET else 'NOT met'})"
                print(f"  median: {name} {value:.3f} s, find {find:.3f} s, ratio {ratio:.2f}"
                      f"{verdict}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
