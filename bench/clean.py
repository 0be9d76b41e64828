"""`korvi clean` against find(1) on fresh copies of one generated tree.

The tree: about 100,000 files in 5,000 leaf packages, each with a
__pycache__ directory (5,000) and .pyc files in and outside it (20,000).
Each round copies the tree twice and times both removals on their own copy,
in alternating order. Prints the median times and their ratio (korvi / find).

    python bench/clean.py [--rounds N] [--scale F] [--keep DIR]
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

KORVI = [sys.executable, "-c", "from korvi.build import clean; clean()"]
FIND = ["sh", "-c",
        "find . -name __pycache__ -prune -exec rm -rf {} + && find . -name '*.pyc' -delete"]
TARGET = 1.3


def generate(root: Path, scale: float) -> dict[str, int]:
    """Leaf packages three levels down, each with sources, a cache and a stray .pyc."""
    tops, mids, leaves = 50, 10, max(1, round(10 * scale))
    counts = {"files": 0, "__pycache__": 0, ".pyc": 0}
    for a in range(tops):
        for b in range(mids):
            for c in range(leaves):
                leaf = root / f"pkg{a:02d}" / f"sub{b}" / f"mod{c}"
                cache = leaf / "__pycache__"
                cache.mkdir(parents=True)
                counts["__pycache__"] += 1
                for i in range(15):
                    (leaf / f"m{i}.py").write_text("x = 1\n")
                (leaf / "README.txt").write_text("notes\n")
                for i in range(3):
                    (cache / f"m{i}.cpython-311.pyc").write_bytes(b"\0" * 64)
                (leaf / "stale.pyc").write_bytes(b"\0" * 64)
                counts["files"] += 20
                counts[".pyc"] += 4
    (root / "pyproject.toml").write_text("[project]\nname = 'big'\n")
    return counts


def listing(root: Path) -> list[str]:
    return sorted(os.path.relpath(os.path.join(d, n), root)
                  for d, dirs, files in os.walk(root) for n in dirs + files)


def timed(argv: list[str], cwd: Path) -> float:
    start = time.perf_counter()
    subprocess.run(argv, cwd=cwd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--scale", type=float, default=1.0, help="tree size factor")
    parser.add_argument("--keep", help="work in this directory and keep it")
    args = parser.parse_args()

    work = Path(args.keep) if args.keep else Path(tempfile.mkdtemp(prefix="korvi-bench-clean-"))
    work.mkdir(parents=True, exist_ok=True)
    try:
        template = work / "template"
        shutil.rmtree(template, ignore_errors=True)
        counts = generate(template, args.scale)
        print(f"tree: {counts['files']} files, {counts['__pycache__']} __pycache__ directories, "
              f"{counts['.pyc']} .pyc files")

        times: dict[str, list[float]] = {"korvi": [], "find": []}
        for round_ in range(args.rounds):
            order = [("korvi", KORVI), ("find", FIND)]
            if round_ % 2:
                order.reverse()
            copies = {}
            for name, _ in order:
                copies[name] = work / f"{name}-{round_}"
                subprocess.run(["cp", "-a", str(template), str(copies[name])], check=True)
            # Write the copies out first, so that neither removal waits on them.
            os.sync()
            for name, argv in order:
                times[name].append(timed(argv, copies[name]))
            if round_ == 0 and listing(copies["korvi"]) != listing(copies["find"]):
                print("the two removals left different trees", file=sys.stderr)
                return 1
            for path in copies.values():
                shutil.rmtree(path)
            print(f"round {round_ + 1}: korvi {times['korvi'][-1]:.3f} s, "
                  f"find {times['find'][-1]:.3f} s")

        korvi, find = statistics.median(times["korvi"]), statistics.median(times["find"])
        ratio = korvi / find
        print(f"median: korvi {korvi:.3f} s, find {find:.3f} s, ratio {ratio:.2f} "
              f"(target {TARGET} or less: {'met' if ratio <= TARGET else 'NOT met'})")
        return 0
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
