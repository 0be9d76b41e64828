"""Start-up time of `korvi --version` against the imports it cannot avoid.

The floor is a bare interpreter importing exactly the modules that `korvi --version`
must load: argparse (the parser answers --version), importlib.metadata (the version)
and the packaging modules that every command needs. Before timing, both are run once
with their module lists compared, so that the floor is shown to be exactly that: any
module one of them loads and the other does not is printed. Both commands then run
interleaved, and the ratio of their medians is printed.

    python bench/startup.py [runs]
"""

from __future__ import annotations

import json
import shutil
import statistics
import subprocess
import sys
import time

FLOOR_MODULES = ["argparse", "importlib.metadata", "packaging.markers", "packaging.requirements",
                 "packaging.specifiers", "packaging.utils", "packaging.version"]
FLOOR = [sys.executable, "-c", "import " + ", ".join(FLOOR_MODULES)]
TARGET = 1.07

# The modules loaded once each has finished (the interpreter's own start-up included).
LOADED_BY_FLOOR = FLOOR[2] + "\nimport json, sys; print(json.dumps(sorted(sys.modules)))"
LOADED_BY_KORVI = """
import json, sys
sys.argv = [sys.argv[1], "--version"]
with open(sys.argv[0]) as script:
    code = compile(script.read(), sys.argv[0], "exec")
try:
    exec(code, {"__name__": "__main__"})
except SystemExit:
    pass
print(json.dumps(sorted(sys.modules)))
"""


def modules(argv: list[str]) -> set[str]:
    out = subprocess.run(argv, check=True, capture_output=True, text=True).stdout
    return set(json.loads(out.splitlines()[-1]))


def timed(argv: list[str]) -> float:
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main() -> None:
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 40
    korvi = shutil.which("korvi")
    if korvi is None:
        sys.exit("korvi is not on PATH: install it first")
    command = [korvi, "--version"]

    # What the listing itself needs (json) is left out of both lists.
    ours = {m for m in modules([sys.executable, "-c", LOADED_BY_KORVI, korvi]) if m.split(".")[0] != "json"}
    floor_set = {m for m in modules([sys.executable, "-c", LOADED_BY_FLOOR]) if m.split(".")[0] != "json"}
    extra = sorted(m for m in ours - floor_set if m != "korvi" and not m.startswith("korvi."))
    missing = sorted(floor_set - ours)
    print(f"modules korvi --version loads beyond the floor (its own units aside): "
          f"{', '.join(extra) or 'none'}")
    print(f"modules of the floor that korvi --version does not load: "
          f"{', '.join(missing) or 'none'}")

    for argv in (command, FLOOR):  # warm the file cache
        timed(argv)
    times: dict[str, list[float]] = {"korvi": [], "floor": []}
    for i in range(runs):
        order = [("korvi", command), ("floor", FLOOR)]
        if i % 2:
            order.reverse()
        for name, argv in order:
            times[name].append(timed(argv))
    a, b = statistics.median(times["korvi"]), statistics.median(times["floor"])
    ratio = a / b
    print(f"korvi --version: median {a * 1000:.1f} ms over {runs} runs")
    print(f"floor imports:   median {b * 1000:.1f} ms over {runs} runs")
    print(f"ratio: {ratio:.3f} (target {TARGET} or less: {'met' if ratio <= TARGET else 'NOT met'})")


if __name__ == "__main__":
    main()
