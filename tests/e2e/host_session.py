"""Runs the real host under a private X server with a prepared data directory.

Used by the dashboard-window end-to-end tests and by the server-start benchmark. Everything a
session creates lives in one temporary folder: HOME, the XDG folders, a stub xdg-open that
records the URLs the host hands to the default browser, and the X server's display.
"""

import json
import os
import resource
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path

DASHBOARD_PORT = 9222


def wait_until(condition, timeout, interval=0.05):
    """Polls condition() until it gives a true value, which is returned; None at the timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(interval)


def allow_core_dumps():
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


def squeeze(text):
    """Letters and digits of text, lower-cased: what OCR reliably gets right."""
    return "".join(c for c in text.lower() if c.isalnum())


def port_answers(port=DASHBOARD_PORT):
    import socket
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def live_pids_with(variable, executable=None):
    """Processes (not zombies) whose environment holds the NAME=value `variable`, and whose
    executable has the given file name when one is given."""
    found = []
    needle = variable.encode()
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if executable and Path(os.readlink(entry / "exe")).name != executable:
                continue
            environ = (entry / "environ").read_bytes().split(b"\0")
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        if needle in environ and stat[stat.rfind(")") + 2] != "Z":
            found.append(int(entry.name))
    return found


class XServer:
    """An Xvfb on a display number it picks itself, with a tray host for the tray icon and,
    when asked, a window manager that frames the windows."""

    def __init__(self, root, window_manager=False):
        read_end, write_end = os.pipe()
        # TESSALINE_TEST_DISPLAY=:N asks for that display (on a machine where displays are
        # shared out); otherwise the server takes the first free one.
        wanted = (os.environ.get("TESSALINE_TEST_DISPLAY")
                  or os.environ.get("TESSALINE_E2E_DISPLAY", ""))
        self.xvfb = subprocess.Popen(
            ["Xvfb", *([wanted] if wanted else []), "-displayfd", str(write_end), "-screen", "0",
             "1600x1200x24", "-nolisten", "tcp"], pass_fds=(write_end,),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number
        env = dict(os.environ, DISPLAY=self.display)
        self.wm = None
        if window_manager:
            self.wm = subprocess.Popen(["openbox"], env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # Windows mapped before it manages the screen would go unframed (the tray host's
            # too: started before, it now and then died of the window manager's arrival).
            wait_until(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in subprocess.run(
                ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env, capture_output=True,
                text=True).stdout, 10)
        self.tray_log = Path(root) / "trayer.log" if root else Path(os.devnull)
        self.start_tray()

    def start_tray(self):
        """Starts the tray host (again: now and then it ends on an X error of its own)."""
        with open(self.tray_log, "ab") as log:
            self.tray = subprocess.Popen(
                ["trayer", "--edge", "top", "--align", "left", "--widthtype", "request",
                 "--height", "32", "--heighttype", "pixel", "--SetDockType", "false", "--expand",
                 "false", "--transparent", "false"], env=dict(os.environ, DISPLAY=self.display),
                stdout=log, stderr=log)

    def stop(self):
        for process in (self.wm, self.tray, self.xvfb):
            if process is None:
                continue
            process.terminate()
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


class HostSession:
    def __init__(self, binary, source_dir, window_manager=False, session_bus=False):
        self.binary = Path(binary).resolve()
        self.source_dir = Path(source_dir)
        self.root = Path(tempfile.mkdtemp(prefix="tessaline-e2e-"))
        identity = json.loads((self.source_dir / "config" / "app.json").read_text())
        self.home = self.root / "home"
        self.data_home = self.root / "data"
        self.runtime = self.root / "run"
        self.data_dir = self.data_home / identity["identifier"]
        self.stubs = self.root / "stubs"
        self.browser_log = self.root / "xdg-open.log"
        for folder in (self.home, self.data_home, self.stubs):
            folder.mkdir(parents=True)
        self.runtime.mkdir(mode=0o700)
        stub = self.stubs / "xdg-open"
        stub.write_text('#!/bin/sh\nprintf "%s\\n" "$*" >> "' + str(self.browser_log) + '"\n')
        stub.chmod(0o755)
        self.x = XServer(self.root, window_manager)
        self.env = {k: v for k, v in os.environ.items() if k not in ("DASHBOARD_PORT",)}
        self.env.update({
            "HOME": str(self.home),
            "XDG_DATA_HOME": str(self.data_home),
            "XDG_CONFIG_HOME": str(self.root / "config"),
            "XDG_CACHE_HOME": str(self.root / "cache"),
            "XDG_RUNTIME_DIR": str(self.runtime),
            "DISPLAY": self.x.display,
            "PATH": str(self.stubs) + os.pathsep + os.environ.get("PATH", ""),
            "NO_AT_BRIDGE": "1",
            "LC_ALL": "C.UTF-8",
        })
        # A desktop's session bus, when asked for. Without one the toolkit starts a bus of its
        # own (and the accessibility services on it), which stays after the host has ended.
        self.bus = None
        if session_bus:
            self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork",
                                         "--print-address=1"], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
            self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.stdout.readline().strip()
        self.host = None
        self.stderr_path = self.root / "host-stderr.log"

    # ----- the data directory -----

    def prepare_complete_install(self, last_route=None):
        """A data directory as a finished first run leaves it: settings, credentials, the
        marker and a virtual environment made by the uv that ships beside the host."""
        self.data_dir.mkdir(parents=True, exist_ok=True)
        resources = self.source_dir / "dashboard"
        shutil.copy(resources / "config.example.yaml", self.data_dir / "config.yaml")
        shutil.copy(resources / ".env.example", self.data_dir / ".env")
        (self.data_dir / "setup_complete").write_text("1")
        uv = self.binary.parent / "uv"
        subprocess.run([str(uv), "venv", str(self.data_dir / "venv"), "--clear", "--python",
                        "3.12"], check=True, env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        if last_route is not None:
            (self.data_dir / "last_route").write_text(last_route)

    def requests(self):
        """The dashboard's request log: (method, path) pairs in order."""
        try:
            text = (self.data_dir / "dashboard-requests.log").read_text()
        except OSError:
            return []
        return [tuple(line.split()[:2]) for line in text.splitlines() if line.strip()]

    def last_route(self):
        return json.loads((self.data_dir / "last_route").read_text())

    def browser_urls(self):
        try:
            return self.browser_log.read_text().splitlines()
        except OSError:
            return []

    # ----- the host -----

    def start(self, *args):
        if not wait_until(lambda: not port_answers(), 30):
            raise RuntimeError("something else keeps port 9222 busy")
        with open(self.stderr_path, "ab") as stderr:
            # A host that crashes leaves its core in the session folder (see crash_report).
            self.host = subprocess.Popen([str(self.binary), *args], env=self.env,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=stderr, cwd=self.root,
                                         preexec_fn=allow_core_dumps)
        return self.host

    def crash_report(self):
        """The threads of a host that crashed, read from its core with gdb, or "" when it left
        no core (the system's core pattern must be a plain file name for it to land here)."""
        cores = sorted(self.root.glob("core*"))
        if not cores:
            return ""
        done = subprocess.run(["gdb", "-batch", "-ex", "thread apply all bt", str(self.binary),
                               str(cores[0])], capture_output=True, text=True, timeout=120)
        return done.stdout

    def host_stderr(self):
        try:
            return self.stderr_path.read_text(errors="replace")
        except OSError:
            return ""

    def wait_for_host_exit(self, timeout=20):
        try:
            return self.host.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def server_pids(self):
        """Live processes started for this session's data directory (the dashboard server)."""
        return live_pids_with("LUMENFOLD_DATA=" + str(self.data_dir))

    def session_pids(self, executable=None):
        """Live processes that run with this session's HOME: the host and whatever it started
        (the X server, tray host and window manager keep the caller's HOME); only those of the
        executable's name when one is given."""
        return live_pids_with("HOME=" + str(self.home), executable)

    def web_process_pids(self):
        """The host's web processes (WebKit names them WebKitWebProcess; the kernel keeps 15
        characters of a name)."""
        children, names = {}, {}
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            close = stat.rfind(")")
            names[int(entry.name)] = stat[stat.find("(") + 1:close]
            children.setdefault(int(stat[close + 2:].split()[1]), []).append(int(entry.name))
        found, stack = [], [self.host.pid] if self.host else []
        while stack:
            pid = stack.pop()
            if names.get(pid, "").startswith("WebKitWebProc"):
                found.append(pid)
            stack.extend(children.get(pid, []))
        return found

    @staticmethod
    def describe(pids):
        """The command lines of pids, for a failure message."""
        lines = []
        for pid in pids:
            try:
                lines.append("%d: %s" % (pid, Path("/proc/%d/cmdline" % pid).read_bytes()
                                         .replace(b"\0", b" ").decode(errors="replace")))
            except OSError:
                pass
        return "\n".join(lines)

    # ----- windows and input -----

    def xdotool(self, *args, check=True):
        done = subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True)
        if check and done.returncode != 0:
            raise RuntimeError("xdotool %s failed: %s" % (args, done.stderr))
        return done.stdout

    def dashboard_windows(self):
        out = self.xdotool("search", "--onlyvisible", "--name", "^Tessaline$", check=False)
        return [line for line in out.split() if line]

    def wide_dashboard_windows(self, least_width=800):
        """The visible dashboard windows at least least_width wide: the tray icon shares their
        name, not their size, and a window may be mapped a moment before it has its size."""
        found = []
        for window in self.dashboard_windows():
            geometry = self.xdotool("getwindowgeometry", "--shell", window, check=False)
            values = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
            if int(values.get("WIDTH", "0")) >= least_width:
                found.append(window)
        return found

    def setup_window(self):
        """The visible setup window, or None (its title is set as _NET_WM_NAME only)."""
        out = self.xdotool("search", "--onlyvisible", "--classname", "tessaline", check=False)
        for window in out.split():
            name = subprocess.run(["xprop", "-id", window, "_NET_WM_NAME"], env=self.env,
                                  capture_output=True, text=True).stdout
            if '"Tessaline — Setup"' in name:
                return window
        return None

    def window_title_ids(self, title):
        out = self.xdotool("search", "--onlyvisible", "--name", title, check=False)
        return [line for line in out.split() if line]

    def press_in_page(self, window, keys):
        """Clicks an empty spot of the page to give it the keyboard, then presses keys."""
        self.xdotool("mousemove", "--window", window, "640", "800", "click", "1")
        time.sleep(0.3)
        for key in keys:
            self.xdotool("key", "--clearmodifiers", key)
            time.sleep(0.15)

    def quit_from_tray(self, button="1"):
        """A click on the tray icon (either button opens the tray menu) and its last item,
        "Quit". The left button also brings the first dashboard window forward, the right one
        leaves the focus where it is."""
        self.choose_from_tray(["Up"], button)

    def quit_from_tray_and_wait(self, timeout=20, button="1"):
        """Quits from the tray, once, and returns the host's exit status (None when it still
        runs)."""
        self.quit_from_tray(button)
        return self.wait_for_host_exit(timeout)

    def choose_from_tray(self, keys, button="1"):
        """Left click on the tray icon (it opens the tray menu), then the keys that select an
        item of it (from nothing selected, Down goes to the first item and Up to the last), then
        Return."""
        # On a loaded machine the tray host may map its window after the host is up.
        found = wait_until(self.tray_icon_point, 15, 0.2)
        if not found:
            ended = self.x.tray.poll()
            raise RuntimeError("the tray host shows no icon" + (
                "" if ended is None else "; it ended with %s: %s" % (
                    ended, self.x.tray_log.read_text(errors="replace")[-500:])))
        tray, x, y = found
        # A dashboard window opened at the top left would otherwise take the click.
        self.xdotool("windowraise", tray)
        time.sleep(0.2)
        self.xdotool("mousemove", str(x), str(y), "click", button)
        # The keys go to the menu only once it is on screen, which takes longer on a busy machine.
        if not wait_until(self.tray_menu_window, 10):
            raise RuntimeError("the tray menu did not open")
        time.sleep(0.2)
        for key in keys:
            self.xdotool("key", key)
            time.sleep(0.2)
        self.xdotool("key", "Return")

    def tray_icon_point(self):
        """(tray window, x, y) where a click reaches the tray icon, or None while the tray host
        shows none. A tray host that has ended (now and then it dies of an X error of its own)
        is started again; the host's icon moves into the new one."""
        if self.x.tray.poll() is not None:
            self.x.start_tray()
        for tray in self.xdotool("search", "--class", "trayer", check=False).split():
            geometry = self.xdotool("getwindowgeometry", "--shell", tray, check=False)
            values = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
            if int(values.get("WIDTH", "0")) >= 16:
                return tray, int(values["X"]) + 12, int(values["Y"]) + 12
        return None

    def tray_menu_window(self):
        """The tray menu's window while it is on screen, or None: a popup menu of the host's."""
        out = self.xdotool("search", "--onlyvisible", "--classname", "tessaline", check=False)
        for window in out.split():
            kind = subprocess.run(["xprop", "-id", window, "_NET_WM_WINDOW_TYPE"], env=self.env,
                                  capture_output=True, text=True).stdout
            if "_NET_WM_WINDOW_TYPE_POPUP_MENU" in kind or "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU" in kind:
                return window
        return None

    def code_question(self):
        """The question the host asks before a link replaces a stored access code, while it is
        on screen, or None."""
        ids = self.window_title_ids("^Replace access code[?]$")
        return ids[0] if ids else None

    def answer_code_question(self, replace, timeout=20):
        """Waits for that question and answers it from the keyboard: "Replace" (Tab to it, then
        Space) or "Keep" (Return: the default). The dialog's window, or None when none came."""
        window = wait_until(self.code_question, timeout, 0.2)
        if not window:
            return None
        self.xdotool("windowactivate", "--sync", window, check=False)
        self.xdotool("windowfocus", "--sync", window, check=False)
        time.sleep(0.2)
        if replace:
            self.xdotool("key", "Tab", "space")
        else:
            self.xdotool("key", "Return")
        return window

    def minimum_size(self, window):
        """The minimum size the window asks the window manager for (the page and the menu bar,
        without the frame), or None."""
        out = subprocess.run(["xprop", "-id", window, "WM_NORMAL_HINTS"], env=self.env,
                             capture_output=True, text=True).stdout
        for line in out.splitlines():
            if "program specified minimum size:" in line:
                width, _, height = line.split(":", 1)[1].split()
                return int(width), int(height)
        return None

    def window_size(self, window):
        geometry = self.xdotool("getwindowgeometry", "--shell", window)
        values = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
        return int(values["WIDTH"]), int(values["HEIGHT"])

    def screenshot(self, path, window=None):
        subprocess.run(["import", "-window", window or "root", str(path)], env=self.env,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def visible_text(self, path, window=None, enlarged=False):
        """Takes a screenshot of the window (the whole screen without one) to path and returns
        the text a reader sees on it, as read back by OCR (tesseract). Enlarged reads a grey,
        twice as large copy in which solid dark areas (buttons) are turned light with dark
        letters: slower, but it also gets the labels of buttons, which a plain reading skips."""
        self.screenshot(path, window)
        return self.ocr(path, enlarged)

    @staticmethod
    def ocr(path, enlarged=False, form="txt"):
        image = None
        if enlarged:
            # The mask of solid dark areas: dark where the picture is dark at half size, less
            # what is thinner than letters' strokes, with the letters' holes filled.
            image = subprocess.run(
                ["convert", str(path), "-colorspace", "gray", "-resize", "200%",
                 "(", "+clone", "-negate", "-level", "0%,75%", ")",
                 "(", "-clone", "0", "-scale", "25%", "-threshold", "40%", "-negate",
                 "-morphology", "Open", "Rectangle:4x4", "-morphology", "Close", "Rectangle:12x12",
                 "-scale", "400%", ")", "-composite", "png:-"],
                capture_output=True, check=True).stdout
        done = subprocess.run(["tesseract", "stdin" if enlarged else str(path), "stdout",
                               *([form] if form != "txt" else [])], input=image,
                              capture_output=True, check=True)
        return done.stdout.decode(errors="replace")

    def text_box(self, path, text, window=None):
        """Where the screenshot taken to path shows text, as (x, y, width, height) relative to
        the window, found by OCR; None when it does not show it. Words of one line are matched
        on their letters and digits, as shows() compares."""
        self.screenshot(path, window)
        wanted = squeeze(text)
        lines = {}
        # Read from the enlarged copy, so positions are halved.
        for row in self.ocr(path, enlarged=True, form="tsv").splitlines()[1:]:
            cells = row.split("\t")
            if len(cells) < 12 or cells[0] != "5" or not squeeze(cells[11]):
                continue
            left, top, width, height = (int(cell) // 2 for cell in cells[6:10])
            lines.setdefault(tuple(cells[1:5]), []).append((squeeze(cells[11]), left, top,
                                                            width, height))
        for words in lines.values():
            for first in range(len(words)):
                seen = ""
                for last in range(first, len(words)):
                    seen += words[last][0]
                    if seen == wanted:
                        chosen = words[first:last + 1]
                        x = min(word[1] for word in chosen)
                        y = min(word[2] for word in chosen)
                        right = max(word[1] + word[3] for word in chosen)
                        bottom = max(word[2] + word[4] for word in chosen)
                        return x, y, right - x, bottom - y
                    if not wanted.startswith(seen):
                        break
        return None

    def shows(self, path, texts, window=None):
        """Whether the screenshot taken to path shows every one of texts. OCR confuses case
        and punctuation now and then, so only letters and digits are compared."""
        seen = squeeze(self.visible_text(path, window))
        return all(squeeze(text) in seen for text in texts)

    # ----- the end -----

    def close(self):
        if self.host and self.host.poll() is None:
            self.host.kill()
            self.host.wait()
        for pid in self.server_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        if self.bus:
            self.bus.terminate()
            self.bus.wait()
            self.bus.stdout.close()
        self.x.stop()
        shutil.rmtree(self.root, ignore_errors=True)


class CodeReplacer:
    """Plays the practitioner: answers every question about replacing the stored code with
    "Replace", and counts the answers."""

    def __init__(self, session):
        self.session = session
        self.answers = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping.is_set():
            if self.session.answer_code_question(replace=True, timeout=0.2):
                self.answers += 1
                # The dialog goes once its answer is in; look again after that.
                wait_until(lambda: self.session.code_question() is None, 5, 0.1)

    def stop(self):
        self.stopping.set()
        self.thread.join(10)
