"""A step whose child writes 256 MiB to standard output, against the same child
under subprocess.run(capture_output=True, text=True), with standard output a
terminal (the step draws its spinner) and without one. Every round runs all
four, in alternating order, so that load on the machine falls on both sides.
Prints, per display, the wall-time and peak-memory ratios (korvi / subprocess).

    python bench/step_output.py [--rounds N]
"""

from __future__ import annotations

import argparse
import shutil
import statistics
import sys

from _harness import fake_environment, run_in_pty, run_plain

MIB = 1 << 20
SIZE = 256 * MIB
TARGET_WALL = 0.6
TARGET_MEMORY = 0.45

# 1 MiB of 64-byte text lines, written 256 times.
CHILD = [sys.executable, "-c",
         "import os\n"
         "block = (b'x' * 63 + b'\\n') * 16384\n"
         f"for _ in range({SIZE // MIB}):\n"
         "    view = memoryview(block)\n"
         "    while view:\n"
         "        view = view[os.write(1, view):]\n"]

MEASURE = """
import json, os, resource, subprocess, sys, time
child = {child!r}
mode = {mode!r}
if mode == "korvi":
    from korvi.venv import VirtualEnvironment
    venv = VirtualEnvironment(".venv")
    start = time.perf_counter()
    result = venv._spinner("Writing", *child, chronic=True)
else:
    start = time.perf_counter()
    result = subprocess.run(child, capture_output=True, text=True)
wall = time.perf_counter() - start
assert result.returncode == 0 and len(result.stdout) == {size}, len(result.stdout)
rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
with open(os.environ["BENCH_RESULT"], "w") as f:
    json.dump({{"wall": wall, "rss": rss}}, f)
"""

DISPLAYS = {"terminal": run_in_pty, "no terminal": run_plain}
MODES = ("korvi", "subprocess")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    rounds = parser.parse_args().rounds
    root = fake_environment()
    runs: dict[tuple[str, str], list[dict]] = {
        (display, mode): [] for display in DISPLAYS for mode in MODES}
    try:
        for k in range(rounds):
            order = [(d, m) for d in DISPLAYS for m in MODES]
            for display, mode in order if k % 2 == 0 else reversed(order):
                code = MEASURE.format(child=CHILD, mode=mode, size=SIZE)
                runs[display, mode].append(DISPLAYS[display](code, root))
    finally:
        shutil.rmtree(root)
    for display in DISPLAYS:
        wall = {m: statistics.median(r["wall"] for r in runs[display, m]) for m in MODES}
        rss = {m: max(r["rss"] for r in runs[display, m]) for m in MODES}
        print(f"{display}:")
        for mode in MODES:
            walls = ", ".join(f"{r['wall']:.3f}" for r in runs[display, mode])
            print(f"  {mode:>10}: wall {wall[mode]:.3f} s (median of {walls}), "
                  f"peak memory {rss[mode] / MIB:.0f} MiB")
        print(f"  wall-time ratio:   {wall['korvi'] / wall['subprocess']:.2f}"
              f"  (target {TARGET_WALL} or less)")
        print(f"  peak-memory ratio: {rss['korvi'] / rss['subprocess']:.2f}"
              f"  (target {TARGET_MEMORY} or less)")


if __name__ == "__main__":
    main()
