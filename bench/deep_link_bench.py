#!/usr/bin/env python3
"""From a second launch with a deep link to the running instance having the link's access code.

One host runs on a completed install (settings, credentials, the `setup_complete` marker and a
virtual environment, in a fresh HOME). Then, RUNS times, the script spawns a second
`tessaline tessaline://token/<code>` with a new code each time and notes, on the monotonic clock
from just before the spawn:
  delivered  when the first instance has stored the code in .env (it replaces the file, so an
             inotify watch on the data directory sees the rename; the file is read to be sure
             it holds the new code): the URL went through the single-instance socket, the main
             thread and the deep-link intake;
  exit       when the second process has ended (it hands its arguments over and exits before
             the window system starts).
Between runs the script waits for the dashboard server that each stored code restarts to answer
again, so the next run meets a settled host. The goal is a median of at most 50 ms until the
code is delivered; the numbers are printed, never checked. The codes are made up for the
benchmark and never printed.

Usage: bench/deep_link_bench.py BUILD_DIR [RUNS]   (run under an X server, e.g. from bench/run)
"""

import ctypes
import os
import secrets
import select
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from benchlib import (ROOT, Goals, Home, describe, machine_load, port_answers, summary,  # noqa: E402
                      wait_until)

GOAL_MS = 50
IN_CLOSE_WRITE = 0x08
IN_MOVED_TO = 0x80


class DirectoryWatch:
    """inotify on one folder for files written or renamed into it."""

    def __init__(self, folder):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1 failed")
        if self.libc.inotify_add_watch(self.fd, str(folder).encode(),
                                       IN_CLOSE_WRITE | IN_MOVED_TO) < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch failed")

    def wait(self, timeout):
        """Waits for the next change (True) or the timeout (False), then drains the queue."""
        ready, _, _ = select.select([self.fd], [], [], max(timeout, 0))
        if not ready:
            return False
        try:
            while os.read(self.fd, 65536):
                pass
        except BlockingIOError:
            pass
        return True

    def close(self):
        os.close(self.fd)


def prepare_complete_install(home, build):
    data = home.data_dir
    data.mkdir(parents=True)
    shutil.copy(ROOT / "dashboard" / "config.example.yaml", data / "config.yaml")
    shutil.copy(ROOT / "dashboard" / ".env.example", data / ".env")
    (data / "setup_complete").write_text("1")
    subprocess.run([str(build / "uv"), "venv", str(data / "venv"), "--clear", "--python", "3.12"],
                   check=True, env=home.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def env_holds(path, code):
    try:
        return code in path.read_text()
    except OSError:
        return False


def one_launch(build, home, watch, code):
    env_file = home.data_dir / ".env"
    exited = {}

    def reap(process):
        process.wait()
        exited["at"] = time.monotonic()

    started = time.monotonic()
    second = subprocess.Popen([str(build / "tessaline"), "tessaline://token/" + code],
                              env=home.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    reaper = threading.Thread(target=reap, args=(second,))
    reaper.start()
    delivered = None
    deadline = started + 10
    while delivered is None and time.monotonic() < deadline:
        if watch.wait(deadline - time.monotonic()) and env_holds(env_file, code):
            delivered = time.monotonic()
    reaper.join(10)
    if delivered is None:
        raise RuntimeError("the running host did not store the code within 10 s")
    if second.returncode != 0:
        raise RuntimeError("the second launch ended with code %s" % second.returncode)
    return (delivered - started) * 1000, (exited["at"] - started) * 1000


def main(build, runs):
    build = Path(build).resolve()
    home = Home("tessaline-bench-link-")
    host = None
    watch = None
    try:
        if port_answers():
            print("  note: something already answers on 127.0.0.1:9222; the host's own server "
                  "will not start, which does not change what is measured here")
        prepare_complete_install(home, build)
        with open(home.root / "host-stderr", "wb") as stderr:
            host = subprocess.Popen([str(build / "tessaline")], env=home.env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=stderr)
        # Settled: the server is up (or the launch gave up) and the windows are open.
        wait_until(port_answers, 60, 0.1)
        time.sleep(1.0)
        if host.poll() is not None:
            raise RuntimeError("the host ended at start:\n"
                               + (home.root / "host-stderr").read_text(errors="replace"))
        load_before = machine_load()
        watch = DirectoryWatch(home.data_dir)
        delivered, exits = [], []
        for i in range(runs):
            code = "bench%d%s" % (i, secrets.token_hex(8))
            # A link that would replace a stored code waits for the practitioner's yes; each run
            # starts from no stored code, so that the host stores the link's code at once.
            shutil.copy(ROOT / "dashboard" / ".env.example", home.data_dir / ".env")
            watch.wait(0.05)  # the reset's own change
            d, e = one_launch(build, home, watch, code)
            delivered.append(d)
            exits.append(e)
            # Each stored code restarts the server: let it come back before the next launch.
            time.sleep(0.3)
            wait_until(port_answers, 15, 0.1)
            time.sleep(0.5)
        stats = summary(delivered)
        print("second launch with a deep link, %d runs against one running host" % runs)
        print("  until the running host stored the code: " + describe(stats))
        print("  until the second process had exited:    " + describe(summary(exits)))
        print("  before: %s; after: %s" % (load_before, machine_load()))
        goals = Goals()
        goals.at_most("median delivery", stats["median"], GOAL_MS)
        return {"delivered": stats, "exit": summary(exits), "goals": goals}
    finally:
        if watch:
            watch.close()
        if host:
            home.close(host)
        else:
            home.close()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 20)["goals"].finish()
