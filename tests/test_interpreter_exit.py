"""korvi called in a daemon thread while the interpreter exits: the process ends with the
main thread's status, nothing aborts, and every child korvi started is gone with it. At
its end the interpreter unwinds a daemon thread that asks for the GIL back; korvi's waits
(clean's, the lint pool's, a step's, a container run's) must not be in the way."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from conftest import TOOLS, Lab, alive_pid

pytestmark = pytest.mark.threads

# Starts `korvi.cli.main(argv)` in a daemon thread, waits until every pid file
# named in `names` is in `marks` (or, with none, a moment), then exits with
# status 3 while the call is still under way.
SCRIPT = textwrap.dedent("""\
    import os, sys, threading, time
    import korvi.cli
    marks, names, argv = sys.argv[1], [n for n in sys.argv[2].split(",") if n], sys.argv[3:]
    def call():
        try:
            korvi.cli.main(argv)
        except BaseException:
            pass
    threading.Thread(target=call, daemon=True).start()
    deadline = time.monotonic() + 30
    while not all(os.path.exists(os.path.join(marks, n + ".pid")) for n in names):
        if time.monotonic() > deadline:
            sys.exit("not started")
        time.sleep(0.02)
    time.sleep(0.3)
    sys.exit(3)
    """)

ROUNDS = 5


def exit_during(marks: Path, names: list[str], argv: list[str], cwd: Path,
                env: dict[str, str] | None = None) -> None:
    """Runs SCRIPT ROUNDS times: each ends with status 3, and the watched children are gone."""
    for _ in range(ROUNDS):
        for name in names:
            (marks / f"{name}.pid").unlink(missing_ok=True)
        out = subprocess.run([sys.executable, "-c", SCRIPT, str(marks), ",".join(names), *argv],
                             cwd=cwd, env=env, capture_output=True, text=True, timeout=60)
        assert out.returncode == 3, out
        assert "terminate called" not in out.stderr and "Fatal Python" not in out.stderr, out
        pids = {name: int((marks / f"{name}.pid").read_text()) for name in names}
        deadline = time.monotonic() + 2
        while any(alive_pid(pid) for pid in pids.values()) and time.monotonic() < deadline:
            time.sleep(0.02)
        left = [name for name, pid in pids.items() if alive_pid(pid)]
        for name in left:
            os.kill(pids[name], 9)
        assert left == [], out


def test_clean(lab: Lab, faults):
    # One removal is slow, so that clean is still waiting for its workers.
    for i in range(8):
        (lab.path / "build" / f"d{i}").mkdir(parents=True)
        (lab.path / "build" / f"d{i}" / "slowfile").write_text("")
    env = {**faults, "KORVI_FAULT_SLOW": "slowfile"}
    exit_during(lab.marks, [], ["clean"], lab.path, env)


def test_lint(lab: Lab):
    lab.linters(**{tool: {"delay": 60} for tool in TOOLS[:4]})
    exit_during(lab.marks, TOOLS[:4], ["lint"], lab.path)


def test_a_step_that_writes_while_it_runs(lab: Lab):
    # "Installing requirements" writes without end: its output is read into
    # text storage that takes the GIL while the wait is without it.
    (lab.path / ".venv" / "bin" / "pip").write_text(textwrap.dedent(f"""\
        #!/bin/sh
        case "$*" in *--upgrade*) exit 0;; esac
        echo $$ > {lab.marks}/pip.pid.tmp; mv {lab.marks}/pip.pid.tmp {lab.marks}/pip.pid
        while :; do echo "collecting"; sleep 0.001; done
        """))
    exit_during(lab.marks, ["pip"], ["requirements"], lab.path)


def test_a_container_run(lab: Lab):
    log = lab.marks / "docker.log"
    lab.fakebin.add("docker", textwrap.dedent(f"""\
        #!/bin/sh
        echo "$*" >> {log}
        case "$1" in --version|rm) exit 0;; container) exit 1;; esac
        trap '' INT TERM HUP QUIT
        echo $$ > {lab.marks}/run.pid.tmp; mv {lab.marks}/run.pid.tmp {lab.marks}/run.pid
        sleep 60 & wait; wait
        """))
    (lab.path / "dist").mkdir()
    (lab.path / "dist" / "p-1.0-py3-none-any.whl").write_text("")
    exit_during(lab.marks, ["run"], ["test", "--wheel"], lab.path)
    # The interpreter's last step removed each container before the process ended.
    runs = [line.split()[2] for line in log.read_text().splitlines() if line.startswith("run ")]
    removals = [line.split()[2] for line in log.read_text().splitlines() if line.startswith("rm ")]
    assert len(runs) == ROUNDS and removals == runs


def test_threads_that_wait_and_fail_at_once_never_block_each_other(lab: Lab):
    # Several Python threads wait for children and take the GIL back at once,
    # while one fails on undecodable output: its capture's storage goes back
    # with the GIL held. No thread may wait for another for good.
    code = textwrap.dedent("""\
        import threading, time
        from korvi.venv import VirtualEnvironment
        venv = VirtualEnvironment(".venv")
        stop = time.monotonic() + 3
        done = [0, 0]
        def failing():
            while time.monotonic() < stop:
                try:
                    venv.run("-c", "import sys; sys.stderr.write('e'); sys.stdout.buffer.write(b'\\\\xff')",
                             capture_output=True)
                except UnicodeDecodeError:
                    done[0] += 1
        def passing():
            while time.monotonic() < stop:
                venv.run("-c", "print('ok')", capture_output=True)
                done[1] += 1
        threads = [threading.Thread(target=f) for f in (failing, passing, passing)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(*done)
        """)
    out = subprocess.run([sys.executable, "-c", code], cwd=lab.path, capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out
    failed, passed = map(int, out.stdout.split()[-2:])
    assert failed > 0 and passed > 0, out
