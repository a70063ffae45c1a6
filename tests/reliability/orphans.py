#!/usr/bin/env python3
"""However the host ends, no dashboard server outlives it.

    orphans.py <tessaline> <source folder> [--trials N] [--modes a,b] [--seed S]

Ways to end the host (modes): quit (the tray's "Quit"), exit (the application menu's "&Exit"),
sigterm, sigkill, abort (SIGABRT), kill_start (SIGKILL at a random moment of the start, before or
while the server starts), kill_launch (SIGKILL at a random moment after the server process
appeared, before or while its port answers). Each trial runs the real host under its own X server
with a data folder as a finished first run leaves it, in a network namespace of its own when the
machine allows one (`unshare -n`), so that port 9222 is private to it. After the host has ended
(20 s at most; by its own exit with status 0 for quit and exit), no process started for its data folder may be alive 5 s later. Prints a summary
per mode; exits 1 when a server was left or a host did not end.
"""

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
from host_session import HostSession, wait_until  # noqa: E402

MODES = ["quit", "exit", "sigterm", "sigkill", "abort", "kill_start", "kill_launch"]
GRACEFUL = {"quit", "exit"}  # the ways the host ends itself, with status 0


def make_template(binary, source, folder):
    """A data folder as a finished first run leaves it, made once and copied for each trial."""
    folder.mkdir(parents=True)
    shutil.copy(source / "dashboard" / "config.example.yaml", folder / "config.yaml")
    shutil.copy(source / "dashboard" / ".env.example", folder / ".env")
    (folder / "setup_complete").write_text("1")
    subprocess.run([str(Path(binary).parent / "uv"), "venv", str(folder / "venv"), "--clear",
                    "--python", "3.12"], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def exit_from_app_menu(session):
    """F10 opens the first menu of the focused dashboard window ("Tessaline"); its last item is
    "&Exit"."""
    def full_size_windows():
        return [w for w in session.dashboard_windows()
                if int(dict(line.split("=", 1) for line in session.xdotool(
                    "getwindowgeometry", "--shell", w, check=False).split()
                    if "=" in line).get("WIDTH", "0")) >= 800]

    # The page may have been asked for a moment before its window is mapped at full size.
    windows = wait_until(full_size_windows, 20, 0.2)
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


def one_trial(mode, binary, source, template, seed):
    """Runs one trial; returns a line of problems, empty when all went well."""
    rng = random.Random(seed)
    session = HostSession(binary, source)
    try:
        shutil.copytree(template, session.data_dir, symlinks=True)
        session.start()
        host = session.host
        if mode == "kill_start":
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
            elif mode == "exit":
                exit_from_app_menu(session)
            else:
                host.send_signal({"sigterm": signal.SIGTERM, "sigkill": signal.SIGKILL,
                                  "abort": signal.SIGABRT}[mode])
        problems = []
        code = session.wait_for_host_exit(20)
        if code is None:
            problems.append("the host did not end within 20 s")
            host.kill()
            host.wait()
        elif mode in GRACEFUL and code != 0:
            problems.append("the host ended with %s" % code)
        if not wait_until(lambda: not session.server_pids(), 5):
            problems.append("dashboard server left running: %s" % session.server_pids())
        if problems:
            stderr = session.host_stderr().strip().splitlines()
            problems.append("host stderr ends: " + " | ".join(stderr[-5:]))
        return "; ".join(problems)
    finally:
        session.close()


def namespace_prefix():
    """The command that puts a trial into a network namespace of its own, or none when the
    machine does not allow one."""
    probe = ["unshare", "-n", "sh", "-c", "ip link set lo up"]
    try:
        if subprocess.run(probe, capture_output=True, timeout=10).returncode == 0:
            return ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"']
    except (OSError, subprocess.TimeoutExpired):
        pass
    return []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("source", type=Path)
    parser.add_argument("--trials", type=int, default=2, help="trials per mode")
    parser.add_argument("--modes", default=",".join(MODES))
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--one", help=argparse.SUPPRESS)
    parser.add_argument("--template", type=Path, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        problems = one_trial(args.one, args.binary, args.source, args.template, args.seed)
        if problems:
            print(problems)
        return 1 if problems else 0

    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    prefix = namespace_prefix()
    if not prefix:
        print("no network namespaces here: trials share port 9222 and run one at a time")
    failed = False
    with tempfile.TemporaryDirectory(prefix="tessaline-orphans-") as scratch:
        template = Path(scratch) / "template"
        make_template(args.binary, args.source, template)
        for mode in args.modes.split(","):
            bad = 0
            started = time.monotonic()
            for number in range(args.trials):
                command = [*prefix, sys.executable, os.path.abspath(__file__), args.binary,
                           str(args.source), "--one", mode, "--template", str(template),
                           "--seed", str(rng.randrange(1 << 30))]
                done = subprocess.run(command, capture_output=True, text=True, timeout=180)
                if done.returncode != 0:
                    bad += 1
                    failed = True
                    print("%s trial %d: %s" % (mode, number,
                                               (done.stdout + done.stderr).strip()[-2000:]))
            print("%s: %d trials, %d with a problem (%.0f s, seed %d)"
                  % (mode, args.trials, bad, time.monotonic() - started, seed), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
