"""Start-up time of `korvi --version` against the imports korvi cannot avoid.

The floor is a bare interpreter importing what every korvi run must load: argparse,
tomllib, importlib.metadata and the packaging modules. Both commands run interleaved,
and the ratio of their medians is printed.

    python bench/startup.py [runs]
"""

from __future__ import annotations

import shutil
import statistics
import subprocess
import sys
import time

FLOOR = [sys.executable, "-c",
         "import argparse, tomllib, importlib.metadata, packaging.requirements, "
         "packaging.specifiers, packaging.markers, packaging.version, packaging.utils"]


def timed(argv: list[str]) -> float:
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main() -> None:
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 30
    korvi = shutil.which("korvi")
    if korvi is None:
        sys.exit("korvi is not on PATH: install it first")
    command = [korvi, "--version"]
    for argv in (command, FLOOR):  # warm the file cache
        timed(argv)
    ours, floor = [], []
    for _ in range(runs):
        ours.append(timed(command))
        floor.append(timed(FLOOR))
    a, b = statistics.median(ours), statistics.median(floor)
    print(f"korvi --version: median {a * 1000:.1f} ms over {runs} runs")
    print(f"floor imports:   median {b * 1000:.1f} ms over {runs} runs")
    print(f"ratio: {a / b:.3f} (target 1.15 or less)")


if __name__ == "__main__":
    main()
