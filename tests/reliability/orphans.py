#!/usr/bin/env python3
"""However the host ends, nothing it started outlives it: not the dashboard server, not a
worker the server started, not a uv run of first-run setup.

    orphans.py <tessaline> <source folder> [--trials N] [--parallel P] [--modes a,b] [--seed S]

Ways to end the host (modes): quit (the tray's "Quit"), exit (the application menu's "&Exit"),
sigterm, sigkill, abort (SIGABRT), kill_start (SIGKILL at a random moment of the start, before or
while the server starts), kill_launch (SIGKILL at a random moment after the server process
appeared, before or while its port answers), setup_quit and setup_kill (the tray's "Quit", or
SIGKILL, while a uv run of first-run setup is under way; python3 on PATH, which the
stand-in uv runs, is made to take 20 s first). Each trial runs the real host under its
own X server and session bus, in a network namespace of its own when the machine allows one
(`unshare -n`), so that port 9222 is private to it; P trials run at a time. Except for the setup
modes, the data folder is as a finished first run leaves it, and its interpreter starts a worker
of its own beside the server (which ignores SIGTERM), as a dashboard may. The host must end within
20 s, and quit, exit, sigterm and setup_quit within 3 s of the request: by itself with status 0 for the Quit
modes and exit, by the signal it was sent otherwise (a host that crashed on the way out fails the
trial, with its threads read from its core). No process that runs with the trial's HOME
(everything the host started, however deep) may be alive 5 s later. Prints a summary per mode;
exits 1 when a trial failed.
"""

import random
import shutil
import signal
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
from host_session import HostSession, wait_until  # noqa: E402
import trials  # noqa: E402

MODES = ["quit", "exit", "sigterm", "sigkill", "abort", "kill_start", "kill_launch",
         "setup_quit", "setup_kill"]
# How the host ends in each mode: by itself with status 0, or by the signal it was sent.
ENDS_WITH = {"quit": 0, "exit": 0, "sigterm": -signal.SIGTERM, "sigkill": -signal.SIGKILL,
             "abort": -signal.SIGABRT, "kill_start": -signal.SIGKILL,
             "kill_launch": -signal.SIGKILL, "setup_quit": 0, "setup_kill": -signal.SIGKILL}


def exit_from_app_menu(session):
    """F10 opens the first menu of the focused dashboard window ("Tessaline"); its last item is
    "&Exit"."""
    # The page may have been asked for a moment before its window is mapped at full size.
    windows = wait_until(session.wide_dashboard_windows, 20, 0.2)
    if not windows:
        raise RuntimeError("no dashboard window to take the menu from")
    session.xdotool("windowactivate", "--sync", windows[0], check=False)
    session.xdotool("windowfocus", "--sync", windows[0], check=False)
    time.sleep(0.3)
    session.xdotool("key", "--window", windows[0], "F10")
    time.sleep(0.6)
    session.xdotool("key", "Up")
    time.sleep(0.2)
    session.xdotool("key", "Return")


def with_server_worker(data_dir):
    """Makes the environment's interpreter start a worker of its own (a sleep that ignores
    SIGTERM) before it runs, as a dashboard that starts helper processes does."""
    interpreter = data_dir / "venv" / "bin" / "python"
    interpreter.unlink()
    interpreter.write_text("#!/bin/sh\n(trap '' TERM; exec sleep 600) &\n"
                           'exec "$(dirname "$0")/python3" "$@"\n')
    interpreter.chmod(0o755)


def with_slow_python(session):
    """Makes every uv run of first-run setup take 20 s or more (the stand-in uv runs the python3
    it finds on PATH), so that the host ends while one is under way and a uv left behind is
    still there when the trial looks."""
    real = shutil.which("python3")
    stub = session.stubs / "python3"
    stub.write_text('#!/bin/sh\nsleep 20\nexec "%s" "$@"\n' % real)
    stub.chmod(0o755)


def uv_running(session):
    """Whether a uv run of first-run setup is under way."""
    for pid in session.session_pids():
        try:
            args = Path("/proc/%d/cmdline" % pid).read_bytes().split(b"\0")
        except OSError:
            continue
        if any(Path(arg.decode(errors="replace")).name == "uv" for arg in args[:2]):
            return True
    return False


# The ends the host carries out itself, within trials.ORDERLY_END_WITHIN.
ORDERLY = {"quit", "exit", "sigterm", "setup_quit"}


def one_trial(mode, binary, source, template, seed):
    """Runs one trial; returns a line of problems, empty when all went well."""
    rng = random.Random(seed)
    # A bus of the trial's own: one the toolkit started would stay after the host, by design.
    session = HostSession(binary, source, session_bus=True)
    try:
        if mode.startswith("setup_"):
            with_slow_python(session)
        else:
            shutil.copytree(template, session.data_dir, symlinks=True)
            with_server_worker(session.data_dir)
        session.start()
        host = session.host
        if mode.startswith("setup_"):
            if not wait_until(lambda: uv_running(session), 60, interval=0.01):
                return "no uv run was seen"
            if mode == "setup_quit":
                session.quit_from_tray()
                asked = time.monotonic()
            else:
                host.send_signal(signal.SIGKILL)
        elif mode == "kill_start":
            time.sleep(rng.uniform(0, 1.5))
            host.send_signal(signal.SIGKILL)
        elif mode == "kill_launch":
            if not wait_until(session.server_pids, 30, interval=0.01):
                return "no dashboard server was started"
            time.sleep(rng.uniform(0, 0.5))
            host.send_signal(signal.SIGKILL)
        else:
            if not wait_until(lambda: ("GET", "/workshop") in session.requests(), 60):
                return "the dashboard never got its first request"
            if mode == "quit":
                session.quit_from_tray()
                asked = time.monotonic()
            elif mode == "exit":
                exit_from_app_menu(session)
                asked = time.monotonic()
            else:
                host.send_signal({"sigterm": signal.SIGTERM, "sigkill": signal.SIGKILL,
                                  "abort": signal.SIGABRT}[mode])
                asked = time.monotonic()
        problems = []
        code = session.wait_for_host_exit(20)
        took = time.monotonic() - asked if mode in ORDERLY else None
        if took is not None and code is not None and took > trials.ORDERLY_END_WITHIN:
            problems.append("the host took %.1f s to end (at most %.0f s)"
                            % (took, trials.ORDERLY_END_WITHIN))
        if code is None:
            problems.append("the host did not end within 20 s")
            host.kill()
            host.wait()
        elif code != ENDS_WITH[mode]:
            problems.append("the host ended with %s" % code)
            crash = session.crash_report()
            if crash:
                problems.append("its threads when it crashed:\n" + crash)
        if not wait_until(lambda: not session.session_pids(), 5):
            problems.append("left running:\n" + session.describe(session.session_pids()))
        if problems:
            stderr = session.host_stderr().strip().splitlines()
            problems.append("host stderr ends: " + " | ".join(stderr[-5:]))
        return "; ".join(problems)
    finally:
        session.close()


if __name__ == "__main__":
    sys.exit(trials.main(__file__, one_trial, MODES, "mode", timeout=180))
