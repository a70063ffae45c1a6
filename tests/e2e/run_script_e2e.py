"""scripts/run as someone without a desktop session meets it: no display and no session bus.

It says that the program lives in the tray, how to end it and where the data folder is (the one
the program then uses), starts the program under Xvfb and under a session bus of its own, and
once Ctrl+C ends it nothing it started is left: no accessibility bus, no bus daemon, no X
server, no child of the host.

Usage: run_script_e2e.py EXECUTABLE SOURCE_DIR [ARTIFACT_DIR]
"""

import os
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from host_session import live_pids_with, wait_until  # noqa: E402

EXECUTABLE, SOURCE = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
failures = []


def check(condition, text):
    if not condition:
        failures.append(text)
        print("FAIL:", text, flush=True)


def process_names(pids):
    names = []
    for pid in pids:
        try:
            names.append(Path("/proc/%d/comm" % pid).read_text().strip())
        except OSError:
            pass
    return sorted(names)


def main():
    with tempfile.TemporaryDirectory(prefix="tessaline-run-") as folder:
        tmp = Path(folder)
        runtime = tmp / "run"
        runtime.mkdir(mode=0o700)
        marker = "TESSALINE_RUN_SCRIPT_TEST=%d" % os.getpid()
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                            "NO_AT_BRIDGE")}
        env.update({"HOME": str(tmp / "home"), "XDG_DATA_HOME": str(tmp / "data"),
                    "XDG_CONFIG_HOME": str(tmp / "config"), "XDG_CACHE_HOME": str(tmp / "cache"),
                    "XDG_RUNTIME_DIR": str(runtime), "TESSALINE_BUILD": str(EXECUTABLE.parent),
                    marker.split("=")[0]: marker.split("=")[1]})
        stderr_path = tmp / "stderr.log"
        with open(stderr_path, "wb") as stderr:
            run = subprocess.Popen([str(SOURCE / "scripts" / "run")], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=stderr, start_new_session=True)
        try:
            data_dir = tmp / "data" / "com.tessaline.desktop"
            check(wait_until(lambda: "Data folder" in stderr_path.read_text(), 30),
                  "no word from scripts/run: " + stderr_path.read_text())
            said = stderr_path.read_text()
            for words in ("It lives in the tray: closing its windows leaves it running.",
                          "runs under Xvfb", "Ctrl+C here ends it.",
                          "Data folder (settings, credentials, records, logs): %s\n" % data_dir):
                check(words in said, "%r in %r" % (words, said))
            # The program starts and, with it, the bus it runs on and the accessibility bus.
            check(wait_until(lambda: (data_dir / "setup.log").exists(), 60),
                  "the program did not start its first run; stderr:\n" + stderr_path.read_text())
            names = wait_until(lambda: "at-spi-bus-laun" in process_names(live_pids_with(marker))
                               and process_names(live_pids_with(marker)), 30)
            check(names and "dbus-daemon" in names,
                  "the program's own bus and accessibility bus: %s"
                  % process_names(live_pids_with(marker)))
        finally:
            # Ctrl+C in the terminal: the whole foreground group gets SIGINT.
            os.killpg(run.pid, signal.SIGINT)
            try:
                run.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(run.pid, signal.SIGKILL)
                run.wait()
        left = wait_until(lambda: not live_pids_with(marker), 20)
        check(left, "left running after Ctrl+C: %s" % process_names(live_pids_with(marker)))
        for pid in live_pids_with(marker):
            os.kill(pid, signal.SIGKILL)
    print("FAILED" if failures else "passed", "(%d failures)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
