"""CPU time that korvi itself spends while a 3-second child runs behind the
spinner on a terminal (the child's own time not counted). Prints the time and
its ratio to the 30 ms budget.

    python bench/spinner_cpu.py
"""

from __future__ import annotations

import shutil

from _harness import fake_environment, run_in_pty

BUDGET_MS = 30.0

MEASURE = """
import json, os, resource, time
from korvi.venv import VirtualEnvironment
venv = VirtualEnvironment(".venv")
def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime
cpu_start, wall_start = cpu(), time.perf_counter()
venv._spinner("Waiting", "sleep", "3", chronic=True)
used, wall = cpu() - cpu_start, time.perf_counter() - wall_start
with open(os.environ["BENCH_RESULT"], "w") as f:
    json.dump({"cpu": used, "wall": wall}, f)
"""


def main() -> None:
    root = fake_environment()
    try:
        result = run_in_pty(MEASURE, root)
    finally:
        shutil.rmtree(root)
    cpu_ms = result["cpu"] * 1000
    print(f"child ran {result['wall']:.2f} s; korvi used {cpu_ms:.1f} ms of CPU")
    print(f"ratio to the {BUDGET_MS:.0f} ms budget: {cpu_ms / BUDGET_MS:.2f}  (target 1.0 or less)")


if __name__ == "__main__":
    main()
