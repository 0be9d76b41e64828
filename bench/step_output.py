"""A step whose child writes 256 MiB to standard output, behind the spinner on a
terminal, against the same child under subprocess.run(capture_output=True,
text=True). Prints the wall-time and peak-memory ratios (korvi / subprocess).

    python bench/step_output.py [--rounds N]
"""

from __future__ import annotations

import argparse
import shutil
import statistics
import sys

from _harness import fake_environment, run_in_pty

MIB = 1 << 20
SIZE = 256 * MIB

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


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    rounds = parser.parse_args().rounds
    root = fake_environment()
    try:
        runs: dict[str, list[dict]] = {"korvi": [], "subprocess": []}
        for _ in range(rounds):
            for mode in runs:
                code = MEASURE.format(child=CHILD, mode=mode, size=SIZE)
                runs[mode].append(run_in_pty(code, root))
    finally:
        shutil.rmtree(root)
    wall = {m: statistics.median(r["wall"] for r in rs) for m, rs in runs.items()}
    rss = {m: max(r["rss"] for r in rs) for m, rs in runs.items()}
    for mode in runs:
        print(f"{mode:>10}: wall {wall[mode]:.3f} s (median of {rounds}), "
              f"peak memory {rss[mode] / MIB:.0f} MiB")
    print(f"wall-time ratio:   {wall['korvi'] / wall['subprocess']:.2f}  (target 0.8 or less)")
    print(f"peak-memory ratio: {rss['korvi'] / rss['subprocess']:.2f}  (target 1.0 or less)")


if __name__ == "__main__":
    main()
