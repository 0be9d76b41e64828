"""Ending korvi by a signal: SIGTERM, SIGHUP, SIGQUIT and Ctrl-C end every child korvi
started and what that child started in its process group, and korvi then ends
by the signal. Real processes throughout; the children are the fakes of
tests/fakes/python and small shell scripts that leave a `sleep` behind."""

from __future__ import annotations

import json
import os
import pty
import select
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from conftest import TOOLS, Lab, alive_pid, run_in_pty

pytestmark = pytest.mark.threads

KORVI = [sys.executable, "-m", "korvi"]

# Runs korvi, waits for the pid files of the processes to watch, sends the
# signals (half a second apart; times count from the last), and reports how korvi ended and whether any watched process lives on.
# As a subreaper it adopts what korvi leaves behind, so a child that korvi did
# not reap turns up here as a zombie instead of going to init. korvi starts with
# the signals it is sent at their defaults, whatever the tests run under (nohup
# ignores SIGHUP, a background job SIGINT).
PROBE = r"""
import ctypes, json, os, resource, signal, subprocess, sys, time
PR_SET_CHILD_SUBREAPER = 36
ctypes.CDLL(None).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
marks, names, argv = sys.argv[1], sys.argv[2].split(","), sys.argv[4:]
sigs = [int(s) for s in sys.argv[3].split(",")]

def pids():
    found = {}
    for name in names:
        try:
            text = open(os.path.join(marks, name + ".pid")).read().strip()
        except FileNotFoundError:
            continue
        if text:
            found[name] = int(text)
    return found

def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False

def start():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # no core file from SIGQUIT
    for s in (signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGTERM):
        signal.signal(s, signal.SIG_DFL)

with open(os.path.join(marks, "korvi.err"), "w") as err:
    korvi = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=err, preexec_fn=start)
deadline = time.monotonic() + 30
while len(pids()) < len(names):
    if korvi.poll() is not None or time.monotonic() > deadline:
        korvi.kill()
        print(json.dumps({"error": "not started", "pids": pids(), "returncode": korvi.wait()}))
        sys.exit()
    time.sleep(0.02)
watched = pids()
for i, sig in enumerate(sigs):
    if i:
        time.sleep(0.5)
    sent = time.monotonic()
    korvi.send_signal(sig)
try:
    returncode = korvi.wait(40)
except subprocess.TimeoutExpired:
    korvi.kill()
    returncode = None
ended = time.monotonic() - sent
while any(alive(p) for p in watched.values()) and time.monotonic() < sent + 5:
    time.sleep(0.02)
gone = time.monotonic() - sent
left = [name for name, pid in watched.items() if alive(pid)]
for name in left:
    os.kill(watched[name], 9)
adopted = []
while True:
    try:
        pid, _ = os.waitpid(-1, 0)
    except ChildProcessError:
        break
    adopted += [name for name, p in watched.items() if p == pid]
print(json.dumps({"returncode": returncode, "ended": ended, "gone": gone,
                  "left": left, "adopted": adopted}))
"""


def probe(marks: Path, names: list[str], sig: int | tuple[int, ...], argv: list[str],
          cwd: Path) -> dict:
    sigs = ",".join(str(int(s)) for s in (sig if isinstance(sig, tuple) else (sig,)))
    out = subprocess.run([sys.executable, "-c", PROBE, str(marks), ",".join(names), sigs,
                          *argv], cwd=cwd, capture_output=True, text=True, timeout=70)
    assert out.returncode == 0, out
    result = json.loads(out.stdout)
    err = marks / "korvi.err"
    result["stderr"] = err.read_text(errors="replace") if err.exists() else ""
    return result


def assert_all_ended(result: dict, returncode: int, children: list[str], within: float = 2) -> None:
    """korvi ended with `returncode` within about a second (or `within`); every
    watched process is gone, and korvi reaped its own `children` itself."""
    assert result.get("returncode") == returncode, result
    assert result["ended"] < within, result
    assert result["left"] == [], result
    assert result["gone"] < within, result
    assert not set(result["adopted"]) & set(children), result


def leaves_a_sleep(marks: Path, name: str) -> str:
    """A child that starts a background `sleep 300` (which, as any background
    command of a script, ignores Ctrl-C) and waits; both write their pids."""
    return textwrap.dedent(f"""\
        #!/bin/sh
        sleep 300 &
        echo $! > {marks}/{name}-grandchild.pid.tmp
        mv {marks}/{name}-grandchild.pid.tmp {marks}/{name}-grandchild.pid
        echo $$ > {marks}/{name}.pid.tmp
        mv {marks}/{name}.pid.tmp {marks}/{name}.pid
        wait
        """)


# SIGQUIT (Ctrl-\) as well: it no longer reaches a captured child from the terminal.
SIGNALS = [signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGINT]


@pytest.mark.parametrize("sig", SIGNALS, ids=lambda s: s.name)
def test_lint_ends_every_linter_and_what_they_started(lab: Lab, sig):
    lab.linters(**{tool: {"delay": 60} for tool in TOOLS[:4]})
    lab.fakebin.add("korvi", leaves_a_sleep(lab.marks, "korvi"))
    result = probe(lab.marks, [*TOOLS, "korvi-grandchild"], sig, [*KORVI, "lint"], lab.path)
    assert_all_ended(result, -sig, TOOLS)
    assert lab.done() == set()


def pip_that_upgrades_in(marks: Path, seconds: int) -> str:
    """A pip whose self-upgrade takes `seconds` (marking its start with its pid
    and its end with `upgraded`), and whose other calls leave a sleep and hang."""
    return leaves_a_sleep(marks, "pip").replace("#!/bin/sh\n", textwrap.dedent(f"""\
        #!/bin/sh
        case "$*" in *--upgrade*)
          echo $$ > {marks}/upgrade.pid.tmp; mv {marks}/upgrade.pid.tmp {marks}/upgrade.pid
          sleep {seconds}; touch {marks}/upgraded; exit 0;;
        esac
        """), 1)


@pytest.mark.parametrize("sig", SIGNALS, ids=lambda s: s.name)
def test_step_ends_with_what_it_started(lab: Lab, sig):
    # "Installing requirements" hangs, its background sleep holding the captured output open.
    pip = lab.path / ".venv" / "bin" / "pip"
    pip.write_text(pip_that_upgrades_in(lab.marks, 0))
    result = probe(lab.marks, ["pip", "pip-grandchild"], sig, [*KORVI, "requirements"], lab.path)
    assert_all_ended(result, -sig, ["pip"])


# pip's self-upgrade removes the old pip before it installs the new one: cut
# short in between, it leaves .venv without a pip. A first interrupt lets it
# finish, and korvi then ends by that interrupt.
FINISHING = "Finishing the pip upgrade first, so that .venv stays usable"


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=lambda s: s.name)
def test_a_first_interrupt_lets_the_pip_upgrade_finish(lab: Lab, sig):
    (lab.path / ".venv" / "bin" / "pip").write_text(pip_that_upgrades_in(lab.marks, 2))
    result = probe(lab.marks, ["upgrade"], sig, [*KORVI, "requirements"], lab.path)
    assert result.get("returncode") == -sig, result
    assert (lab.marks / "upgraded").exists(), result
    assert 1 < result["ended"] < 5, result
    assert result["left"] == [] and result["adopted"] == [], result
    assert result["stderr"].count(FINISHING) == 1, result
    if sig == signal.SIGINT:
        assert result["stderr"].rstrip().endswith("KeyboardInterrupt"), result
    # The step after it never started.
    assert not (lab.marks / "pip.pid").exists()


@pytest.mark.parametrize("sigs, ends_by", [
    ((signal.SIGINT, signal.SIGINT), signal.SIGINT),
    ((signal.SIGINT, signal.SIGTERM), signal.SIGTERM),
    ((signal.SIGTERM, signal.SIGINT), signal.SIGTERM),
    ((signal.SIGTERM, signal.SIGHUP), signal.SIGTERM),
    ((signal.SIGQUIT,), signal.SIGQUIT),
], ids=lambda v: "-".join(s.name for s in v) if isinstance(v, tuple) else v.name)
def test_a_second_interrupt_or_sigquit_ends_the_pip_upgrade_at_once(lab: Lab, sigs, ends_by):
    (lab.path / ".venv" / "bin" / "pip").write_text(pip_that_upgrades_in(lab.marks, 60))
    result = probe(lab.marks, ["upgrade"], sigs, [*KORVI, "requirements"], lab.path)
    assert_all_ended(result, -ends_by, ["upgrade"])
    assert not (lab.marks / "upgraded").exists()
    assert result["stderr"].count(FINISHING) == (len(sigs) > 1), result


def test_an_upgrade_that_does_not_finish_is_ended_after_the_bound(lab: Lab):
    (lab.path / ".venv" / "bin" / "pip").write_text(pip_that_upgrades_in(lab.marks, 300))
    result = probe(lab.marks, ["upgrade"], signal.SIGTERM, [*KORVI, "requirements"], lab.path)
    assert result.get("returncode") == -signal.SIGTERM, result
    assert 29 < result["ended"] < 33, result
    assert result["left"] == [] and result["adopted"] == [], result


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP], ids=lambda s: s.name)
def test_test_ends_pytest(lab: Lab, sig):
    # pytest shares korvi's process group; the signal went to korvi alone.
    lab.linters(pytest={"delay": 60})
    result = probe(lab.marks, ["pytest"], sig, [*KORVI, "test"], lab.path)
    assert_all_ended(result, -sig, ["pytest"])
    assert lab.done() == set()


def test_what_a_child_on_the_terminal_started_ends_too(lab: Lab):
    # The child shares korvi's process group, so its group is not korvi's to
    # kill; what it started there ends all the same.
    child = textwrap.dedent(f"""
        import os, subprocess, time
        sleep = subprocess.Popen(["sleep", "300"])
        for name, pid in (("grandchild", sleep.pid), ("child", os.getpid())):
            with open(os.path.join({str(lab.marks)!r}, name + ".pid.tmp"), "w") as f:
                f.write(str(pid))
            os.rename(os.path.join({str(lab.marks)!r}, name + ".pid.tmp"),
                      os.path.join({str(lab.marks)!r}, name + ".pid"))
        time.sleep(60)
        """)
    code = textwrap.dedent(f"""
        from korvi.venv import VirtualEnvironment
        VirtualEnvironment(".venv").run("-c", {child!r})
        """)
    result = probe(lab.marks, ["child", "grandchild"], signal.SIGTERM,
                   [sys.executable, "-c", code], lab.path)
    assert_all_ended(result, -signal.SIGTERM, ["child"])


def test_a_callers_own_handler_still_runs(lab: Lab):
    code = textwrap.dedent(f"""
        import signal, sys
        from korvi.venv import VirtualEnvironment
        venv = VirtualEnvironment(".venv")
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(7))
        venv.run("-c", "import os, time; open({str(lab.marks / 'child.pid')!r}, 'w')"
                       ".write(str(os.getpid())); time.sleep(60)", capture_output=True)
        """)
    result = probe(lab.marks, ["child"], signal.SIGTERM, [sys.executable, "-c", code], lab.path)
    assert_all_ended(result, 7, ["child"])


def test_an_ignored_hangup_stays_ignored_for_korvi_and_its_child(lab: Lab):
    # As under nohup: the hangup reaches korvi and its child, and both go on.
    code = textwrap.dedent("""
        import signal
        from korvi.venv import VirtualEnvironment
        signal.signal(signal.SIGHUP, signal.SIG_IGN)
        venv = VirtualEnvironment(".venv")
        r = venv.run("-c", "import os, time; open('child.pid', 'w').write(str(os.getpid())); "
                           "time.sleep(1)", capture_output=True)
        print("child", r.returncode)
        """)
    proc = subprocess.Popen([sys.executable, "-c", code], cwd=lab.path, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    pid_file = lab.path / "child.pid"
    deadline = time.monotonic() + 30
    while not (pid_file.exists() and pid_file.read_text()):
        assert time.monotonic() < deadline and proc.poll() is None
        time.sleep(0.02)
    proc.send_signal(signal.SIGHUP)
    os.kill(int(pid_file.read_text()), signal.SIGHUP)
    out, err = proc.communicate(timeout=30)
    assert (proc.returncode, out.splitlines()[-1:]) == (0, ["child 0"]), err


CHILD = """
import os, signal, subprocess, sys, time
def note(sig, frame):
    with open("child.signals", "a") as f:
        f.write(signal.Signals(sig).name + "\\n")
    time.sleep(0.2)  # long enough to hear a second Ctrl-C, were one sent
    sys.exit(0)
signal.signal(signal.SIGINT, note)
sleep = subprocess.Popen(["sh", "-c", "trap '' INT HUP; exec sleep 300"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
for name, pid in (("grandchild", sleep.pid), ("child", os.getpid())):
    with open(name + ".pid.tmp", "w") as f:
        f.write(str(pid))
    os.rename(name + ".pid.tmp", name + ".pid")
time.sleep(60)
"""


@pytest.mark.parametrize("capture", [True, False], ids=["captured", "terminal"])
def test_ctrl_c_on_the_terminal(lab: Lab, capture):
    code = textwrap.dedent(f"""
        from korvi.venv import VirtualEnvironment
        venv = VirtualEnvironment(".venv")
        venv.run("-c", {CHILD!r}, capture_output={capture})
        """)
    pids = lambda: {n: int((lab.path / f"{n}.pid").read_text())  # noqa: E731
                    for n in ("child", "grandchild") if (lab.path / f"{n}.pid").exists()}
    try:
        status, raw = run_in_pty([sys.executable, "-c", code], cwd=lab.path, input=b"\x03",
                                 input_when=lambda: len(pids()) == 2, timeout=20)
        assert status == -signal.SIGINT, raw
        assert b"KeyboardInterrupt" in raw
        # Exactly one Ctrl-C reached the child: from the terminal when it
        # shares korvi's group, from korvi when it has a group of its own.
        assert (lab.path / "child.signals").read_text() == "SIGINT\n"
        # What ignores Ctrl-C in korvi's own group is out of korvi's reach.
        watched = ["child", "grandchild"] if capture else ["child"]
        deadline = time.monotonic() + 2
        while True:
            alive = [n for n, p in pids().items() if n in watched and alive_pid(p)]
            if not alive or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        assert alive == []
    finally:
        for pid in pids().values():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def test_sigterm_while_idle_ends_korvi_at_once(tmp_path: Path):
    # init waiting at its first prompt: no child runs, the default action holds.
    main, secondary = pty.openpty()
    proc = subprocess.Popen([*KORVI, "init"], cwd=tmp_path, stdin=secondary, stdout=secondary,
                            stderr=secondary)
    os.close(secondary)
    try:
        out = b""
        deadline = time.monotonic() + 30
        while b":" not in out:
            assert time.monotonic() < deadline and proc.poll() is None, out
            if select.select([main], [], [], 0.1)[0]:
                out += os.read(main, 1024)
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=5) == -signal.SIGTERM
    finally:
        proc.kill()
        os.close(main)


def test_sigterm_after_children_ran_ends_korvi_at_once(lab: Lab):
    code = textwrap.dedent("""
        import time
        from korvi.venv import VirtualEnvironment
        venv = VirtualEnvironment(".venv")
        venv.run("-c", "pass")
        venv.run("-c", "pass", capture_output=True)
        print("ran", flush=True)
        time.sleep(60)
        """)
    proc = subprocess.Popen([sys.executable, "-c", code], cwd=lab.path, stdout=subprocess.PIPE,
                            text=True)
    try:
        assert "ran\n" in iter(proc.stdout.readline, "")
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=5) == -signal.SIGTERM
    finally:
        proc.kill()


# --- containers -------------------------------------------------------------------------------

# A docker client as korvi meets it: `run` holds on while its container runs,
# passing the signals it gets on to the container instead of ending (here: it
# ignores them); `rm` ends with FAKE_DOCKER_RM's status (naming the container
# when it is 0) or, with "hang", never answers; `container inspect` finds no
# container. Every call is logged to marks/docker.log; a run writes its pid as
# marks/run.pid, a removal as marks/rm.pid.
FAKE_DOCKER = f"""#!{sys.executable}
import json, os, signal, sys, time
args = sys.argv[1:]
marks = os.environ["DOCKER_MARKS"]
with open(os.path.join(marks, "docker.log"), "a") as f:
    f.write(json.dumps(args) + "\\n")
def mark(name):
    with open(os.path.join(marks, name + ".pid.tmp"), "w") as f:
        f.write(str(os.getpid()))
    os.rename(os.path.join(marks, name + ".pid.tmp"), os.path.join(marks, name + ".pid"))
if args == ["--version"]:
    sys.exit(0)
if args[:1] == ["rm"]:
    mark("rm")
    how = os.environ.get("FAKE_DOCKER_RM", "0")
    if how == "hang":
        time.sleep(300)
    if how == "0":
        print(args[-1], flush=True)  # docker names what it removed
    sys.exit(int(how))
if args[:2] == ["container", "inspect"]:
    sys.exit(1)
for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
    signal.signal(s, lambda *_: None)
mark("run")
time.sleep(60)
"""

# Each waits in the first container it starts: the registration's for a
# foreign architecture.
CONTAINER_COMMANDS = {
    "build --wheel": ["build", "--wheel"],
    "build --native-wheel": ["build", "--native-wheel"],
    "test --wheel": ["test", "--wheel"],
    "registration": ["build", "--native-wheel", "--arch", "aarch64"],
}
CONTAINER_SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT]


def interrupt_container(lab: Lab, command: str, sig: int | tuple[int, ...],
                        rm: str) -> tuple[dict, list[list[str]]]:
    """Send `sig` (or each of several) to korvi while the fake docker run of
    `command` waits; the probe's result and docker's calls."""
    lab.fakebin.add("docker", FAKE_DOCKER)
    lab.monkeypatch.setenv("DOCKER_MARKS", str(lab.marks))
    lab.monkeypatch.setenv("FAKE_DOCKER_RM", rm)
    (lab.path / "dist").mkdir()
    (lab.path / "dist" / "p-1.0-py3-none-any.whl").write_text("")
    result = probe(lab.marks, ["run"], sig, [*KORVI, *CONTAINER_COMMANDS[command]], lab.path)
    calls = [json.loads(line) for line in (lab.marks / "docker.log").read_text().splitlines()]
    return result, calls


def assert_removed(calls: list[list[str]]) -> None:
    """The one container run was followed by the removal of that container, by its name,
    and by nothing but questions after it when the removal did not name it."""
    runs = [call for call in calls if call[:1] == ["run"]]
    assert len(runs) == 1 and runs[0][1] == "--name", calls
    name = runs[0][2]
    after = calls[calls.index(runs[0]) + 1:]
    assert after[:1] == [["rm", "-f", name]], calls
    assert all(call in (["rm", "-f", name], ["container", "inspect", name]) for call in after), calls


@pytest.mark.parametrize("sig", CONTAINER_SIGNALS, ids=lambda s: s.name)
@pytest.mark.parametrize("command", CONTAINER_COMMANDS)
def test_an_ending_signal_removes_the_running_container(lab: Lab, command: str, sig):
    result, calls = interrupt_container(lab, command, sig, rm="0")
    assert_all_ended(result, -sig, ["run"])
    assert_removed(calls)
    if sig == signal.SIGINT:
        assert result["stderr"].rstrip().endswith("KeyboardInterrupt"), result


@pytest.mark.parametrize("sig", CONTAINER_SIGNALS, ids=lambda s: s.name)
def test_a_failed_removal_leaves_the_signal_as_it_was(lab: Lab, sig):
    # A removal that found no container is followed by a second and a half of
    # asking whether one turns up.
    result, calls = interrupt_container(lab, "build --wheel", sig, rm="1")
    assert_all_ended(result, -sig, ["run"], within=3.5)
    assert_removed(calls)


@pytest.mark.parametrize("sigs", [(signal.SIGINT, signal.SIGTERM), (signal.SIGTERM, signal.SIGHUP)],
                         ids=lambda v: "-".join(s.name for s in v))
def test_a_second_signal_keeps_the_removal_s_one_deadline(lab: Lab, sigs):
    # The second signal comes half a second after the first, while `docker rm`
    # hangs: korvi still ends within ten seconds of the first.
    result, calls = interrupt_container(lab, "build --wheel", sigs, rm="hang")
    assert result.get("returncode") in (-sigs[0], -sigs[1]), result
    assert 8.5 < result["ended"] + 0.5 < 10.5, result
    assert result["left"] == [], result
    assert_removed(calls)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=lambda s: s.name)
def test_a_removal_that_never_answers_is_given_up_on(lab: Lab, sig):
    # An engine that hangs delays korvi's end by the removal's bound, no more;
    # the hanging client is ended with it.
    result, calls = interrupt_container(lab, "build --wheel", sig, rm="hang")
    assert result.get("returncode") == -sig, result
    assert 9 < result["ended"] < 14, result
    assert result["left"] == [], result
    assert_removed(calls)
    assert not alive_pid(int((lab.marks / "rm.pid").read_text()))
