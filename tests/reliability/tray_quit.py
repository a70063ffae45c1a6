#!/usr/bin/env python3
"""The tray's "Quit" ends the host, chosen once, at any moment of its life.

    tray_quit.py <tessaline> <source folder> [--trials N] [--parallel P]
                 [--moments ready,starting,restoring,fresh] [--keep DIR]

Each trial starts the real host under an X server of its own (with a tray host), with a data
folder as a finished first run leaves it, in a network namespace of its own when the machine
allows one, and chooses "Quit" from the tray menu exactly once, at one of these moments:

  ready      the dashboard has had its first request
  starting   the dashboard server process has appeared, its port does not answer yet
  restoring  three saved windows are being reopened (the second has had its request)
  fresh      the tray icon has just appeared

The click is made once and the keys are sent only once the menu is on screen; the host must
then end by itself, with status 0, within 3 s (a host still running after 15 s is examined), leaving no process started for its data folder.
A trial that fails keeps what shows why under --keep: screenshots with the menu open, before
Return and at the time-out, the host's stderr, and the host's threads (gdb): live when it still
runs, from its core when it crashed.
Trials run P at a time, so that the machine is busy with other hosts while a menu opens.
"""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
from host_session import HostSession, port_answers, wait_until  # noqa: E402
import trials  # noqa: E402

MOMENTS = ["ready", "starting", "restoring", "fresh"]
THREE_ROUTES = '{"focused":0,"routes":["/workshop","/clients/3","/clients/9"]}'
END_WITHIN = 15


def moment_reached(session, moment):
    if moment == "ready":
        return ("GET", "/workshop") in session.requests()
    if moment == "starting":
        return bool(session.server_pids()) and not port_answers()
    if moment == "restoring":
        return ("GET", "/clients/3") in session.requests()
    return session.tray_icon_point() is not None


def one_trial(moment, binary, source, template, seed, keep=None, blind=False):
    """Runs one trial; returns a line of problems, empty when all went well."""
    rng = random.Random(seed)
    session = HostSession(os.path.abspath(binary), Path(source).resolve())
    evidence = []
    shots = Path(tempfile.mkdtemp(prefix="tray-quit-shots-"))

    def shot(name):
        path = shots / (name + ".png")
        try:
            session.screenshot(path)
            evidence.append(path)
        except subprocess.CalledProcessError:
            pass

    try:
        shutil.copytree(template, session.data_dir, symlinks=True)
        if moment == "restoring":
            (session.data_dir / "last_route").write_text(THREE_ROUTES)
        session.start()
        if not wait_until(lambda: moment_reached(session, moment), 60, interval=0.01):
            if keep:
                target = Path(keep) / ("%s-%d" % (moment, seed))
                target.mkdir(parents=True, exist_ok=True)
                session.screenshot(target / "no-moment.png")
                (target / "host-stderr.log").write_text(session.host_stderr())
                shutil.copy(session.x.tray_log, target / "trayer.log")
            return "the moment %s never came" % moment
        time.sleep(rng.uniform(0, 0.2))
        point = wait_until(session.tray_icon_point, 30)
        if not point:
            return "the tray host shows no icon"
        tray, x, y = point
        # A dashboard window opened at the top left would otherwise take the click.
        session.xdotool("windowraise", tray, check=False)
        session.xdotool("mousemove", str(x), str(y), "click", "1")
        problems = []
        if blind:
            # As a script that does not look would: a fixed pause, then the keys.
            time.sleep(0.8)
            menu = session.tray_menu_window()
            shot("menu-open")
            if not menu:
                problems.append("no tray menu on screen 0.8 s after the click")
            session.xdotool("key", "Up")
            time.sleep(0.2)
            shot("before-return")
            session.xdotool("key", "Return")
            menu = None
        else:
            menu = wait_until(session.tray_menu_window, 10, interval=0.05)
        if blind:
            pass
        elif not menu:
            problems.append("the tray menu did not open within 10 s")
        else:
            # The menu is mapped; its items take keys once it holds the keyboard grab, which
            # GTK takes before mapping it.
            time.sleep(0.2)
            shot("menu-open")
            session.xdotool("key", "Up")
            time.sleep(0.2)
            shot("before-return")
            session.xdotool("key", "Return")
        asked = time.monotonic()
        code = session.wait_for_host_exit(END_WITHIN)
        took = time.monotonic() - asked
        if code is not None and not blind and took > trials.ORDERLY_END_WITHIN:
            problems.append("the host took %.1f s to end (at most %.0f s)"
                            % (took, trials.ORDERLY_END_WITHIN))
        if code is None:
            problems.append("the host did not end within %d s" % END_WITHIN)
            shot("timeout")
            focus = session.xdotool("getwindowfocus", check=False).strip()
            name = session.xdotool("getwindowname", focus, check=False).strip() if focus else ""
            problems.append("focus on %s %r; menu window now %s"
                            % (focus, name, session.tray_menu_window()))
            threads = subprocess.run(["gdb", "-p", str(session.host.pid), "-batch", "-ex",
                                      "thread apply all bt"], capture_output=True, text=True)
            (shots / "threads.txt").write_text(threads.stdout + threads.stderr)
            evidence.append(shots / "threads.txt")
            session.host.kill()
            session.host.wait()
        elif code != 0:
            problems.append("the host ended with %s" % code)
            crash = session.crash_report()
            if crash:
                (shots / "crash-threads.txt").write_text(crash)
                evidence.append(shots / "crash-threads.txt")
        if not wait_until(lambda: not session.server_pids(), 5):
            problems.append("dashboard server left running: %s" % session.server_pids())
        if problems:
            evidence.append(session.x.tray_log)
            stderr = session.host_stderr()
            (shots / "host-stderr.log").write_text(stderr)
            evidence.append(shots / "host-stderr.log")
            problems.append("host stderr ends: " + " | ".join(stderr.strip().splitlines()[-5:]))
            if keep:
                target = Path(keep) / ("%s-%d" % (moment, seed))
                target.mkdir(parents=True, exist_ok=True)
                for path in evidence:
                    shutil.copy(path, target / path.name)
                problems.append("evidence in %s" % target)
        return "; ".join(problems)
    finally:
        session.close()
        shutil.rmtree(shots, ignore_errors=True)


OPTIONS = [
    ("--keep", dict(type=Path, help="folder for the evidence of failed trials")),
    ("--blind", dict(action="store_true",
                     help="press the keys 0.8 s after the click, without waiting for the menu")),
]


if __name__ == "__main__":
    sys.exit(trials.main(__file__, one_trial, MOMENTS, "moment", parallel=2, options=OPTIONS))
