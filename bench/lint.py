"""How long the linting phase of run_lint takes when each of the five linters
sleeps 1 second, on a terminal and without one, against the slowest linter run
alone. Prints the times and the ratios; the phase should take 1.15 s or less.

The phase runs from the first line that run_lint draws once the linters have
started (the block's first redraw, or "Running linters...") to the first line
of the summary.

    python bench/lint.py
"""

from __future__ import annotations

import os
import shutil
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

from _harness import run_in_pty, run_plain

TARGET_S = 1.15
RUNS = 3
LINTERS = [["-um", "ruff", "check"], ["-um", "basedpyright", "--project=pyproject.toml"],
           ["-um", "dodgy", "--zero-exit"], ["-um", "pyroma", "."]]

SLEEPER = "#!/bin/sh\nsleep 1\n"
# The environment's python sleeps for the linter modules; pip does nothing.
PYTHON = '#!/bin/sh\nif [ "$1" = -um ]; then sleep 1; fi\n'

MEASURE = """
import json, os, sys, time
from korvi.config import ProjectConfig
from korvi.lint import run_lint
from korvi.venv import VirtualEnvironment

class Stamped:
    '''Standard output that notes when each piece of text was written.'''
    def __init__(self, inner):
        self.inner, self.writes = inner, []
    def write(self, text):
        self.writes.append((time.perf_counter(), text))
        return self.inner.write(text)
    def flush(self):
        self.inner.flush()
    def isatty(self):
        return self.inner.isatty()

venv = VirtualEnvironment(".venv")
sys.stdout = out = Stamped(sys.stdout)
started = time.perf_counter()
failed = run_lint(venv, ProjectConfig())
ended = time.perf_counter()
sys.stdout = out.inner
erase = "\\x1b[2K\\x1b[1A" * 5
texts = [text for _, text in out.writes]
if out.isatty():
    first = next(i for i, t in enumerate(texts) if t.startswith("ruff: ["))
    last_erase = max(i for i, t in enumerate(texts) if t == erase)
    summary = last_erase + 1
else:
    first = texts.index("Running linters...")
    summary = first + 2  # past the line end that print writes on its own
with open(os.environ["BENCH_RESULT"], "w") as f:
    json.dump({"phase": out.writes[summary][0] - out.writes[first][0],
               "whole": ended - started, "failed": failed}, f)
"""


def make_project() -> Path:
    root = Path(tempfile.mkdtemp(prefix="korvi-bench-lint-"))
    (root / "pyproject.toml").write_text('[project]\nname = "bench"\nversion = "0.1.0"\n')
    for path, text in ((root / ".venv" / "bin" / "python", PYTHON),
                       (root / ".venv" / "bin" / "pip", "#!/bin/sh\nexit 0\n"),
                       (root / "fakebin" / "korvi", SLEEPER)):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        path.chmod(0o755)
    return root


def slowest_alone(root: Path) -> float:
    """Each linter run by itself, one after the other: the longest wall time."""
    times = []
    python = str(root / ".venv" / "bin" / "python")
    for argv in [[python, *args] for args in LINTERS] + [["korvi", "config-diff"]]:
        start = time.perf_counter()
        subprocess.run(argv, cwd=root, check=True)
        times.append(time.perf_counter() - start)
    return max(times)


def main() -> None:
    root = make_project()
    os.environ["PATH"] = f"{root / 'fakebin'}{os.pathsep}{os.environ['PATH']}"
    try:
        baseline = slowest_alone(root)
        print(f"slowest linter alone: {baseline:.3f} s")
        for mode, run in (("terminal", lambda: run_in_pty(MEASURE, root)),
                          ("no terminal", lambda: run_plain(MEASURE, root))):
            results = [run() for _ in range(RUNS)]
            assert all(r["failed"] == 0 for r in results), results
            phases = [r["phase"] for r in results]
            worst = max(phases)
            print(f"{mode:>11}: linting phase {', '.join(f'{p:.3f}' for p in phases)} s "
                  f"(median {statistics.median(phases):.3f}, whole run_lint "
                  f"{max(r['whole'] for r in results):.3f} s at most)")
            print(f"{'':>11}  ratio to the slowest linter: {worst / baseline:.3f}; "
                  f"worst {worst:.3f} s against the {TARGET_S} s target"
                  f" ({'met' if worst <= TARGET_S else 'MISSED'})")
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
