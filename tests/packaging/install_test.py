"""The Debian package installed, used and removed with apt-get, on a throwaway copy of this
machine: an overlay over / (its changes go to a tmpfs) in mount and network namespaces of the
test's own, entered with chroot, so nothing reaches the real system.

- `apt-get install ./tessaline_<version>_amd64.deb` installs it.
- The installed program starts on a completed install from a fresh HOME that holds a URL handler
  an earlier program left (it starts a program that no longer exists): the handler goes, nothing
  new is written to the user's folders, and a tessaline: link opened with xdg-open reaches the
  program through the package's desktop entry and stores its code. Quit in the tray ends it.
- `apt-get remove` then `apt-get purge`: dpkg no longer knows the package (no "config-files"
  state), and nothing of it is left on the system: every file and folder the overlay holds
  afterwards is one the machine already had, byte for byte.

Usage: install_test.py BUILD_DIR SOURCE_DIR
Needs root and unshare (skipped otherwise, exit 77).
"""

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
from pathlib import Path

sys.dont_write_bytecode = True  # nothing of the test's own in the source tree the overlay holds

NAMESPACE_MARK = "TESSALINE_INSTALL_TEST_IN_NAMESPACE"
SKIP = 77

BUILD, SOURCE = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
VERSION = json.loads((SOURCE / "config" / "app.json").read_text())["version"]

# What apt and dpkg keep about their own work, and the test's own files: not the package's.
OWN_STATE = ("var/lib/dpkg", "var/lib/apt", "var/cache", "var/log", "tmp", "root/.cache",
             "var/lib/ucf", "run")
failures = []


def check(condition, text):
    if not condition:
        failures.append(text)
        print("FAIL:", text, flush=True)


def make_package(work):
    made = subprocess.run([os.environ.get("CPACK", "cpack"), "-G", "DEB", "-B", str(work),
                           "--config", str(BUILD / "CPackConfig.cmake")], cwd=BUILD,
                          capture_output=True, text=True)
    if made.returncode != 0:
        raise RuntimeError("cpack failed:\n" + made.stdout + made.stderr)
    return work / ("tessaline_%s_amd64.deb" % VERSION)


def enter_namespaces():
    """Makes the package, then runs this script again inside new mount and network namespaces,
    with the package's path; returns (inside) that path."""
    if os.environ.get(NAMESPACE_MARK):
        return Path(os.environ[NAMESPACE_MARK])
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        print("skipped: needs root and unshare for a throwaway root")
        sys.exit(SKIP)
    probe = subprocess.run(["unshare", "-n", "-m", "true"], capture_output=True)
    if probe.returncode != 0:
        print("skipped: cannot make mount and network namespaces:", probe.stderr.decode().strip())
        sys.exit(SKIP)
    work = Path(tempfile.mkdtemp(prefix="tessaline-install-"))
    try:
        deb = make_package(work)
        env = dict(os.environ, **{NAMESPACE_MARK: str(deb)})
        code = subprocess.run(["unshare", "-n", "-m", "--propagation", "private", sys.executable,
                               os.path.abspath(__file__), *sys.argv[1:]], env=env).returncode
    finally:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(code)


def enter_throwaway_root(work):
    """Mounts an overlay over / whose changes go to a tmpfs, with the kernel's file systems
    bound in, and changes root into it. Returns (the changes' folder as seen from inside, a
    descriptor of the real root to compare against)."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    changes = work / "changes"
    merged = work / "merged"
    changes.mkdir()
    merged.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4g", "tmpfs", str(changes)], check=True)
    (changes / "upper").mkdir()
    (changes / "work").mkdir()
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                    "lowerdir=/,upperdir=%s,workdir=%s" % (changes / "upper", changes / "work"),
                    str(merged)], check=True)
    for folder in ("proc", "sys", "dev"):
        subprocess.run(["mount", "--rbind", "/" + folder, str(merged / folder)], check=True)
    # The changes stay in view inside, under a folder of the test's own.
    inside = merged / "tmp" / "overlay-changes"
    inside.mkdir(parents=True)
    subprocess.run(["mount", "--bind", str(changes / "upper"), str(inside)], check=True)
    real_root = os.open("/", os.O_RDONLY | os.O_DIRECTORY)
    os.chroot(merged)
    os.chdir("/")
    return Path("/tmp/overlay-changes"), real_root


def run(*argv, **kwargs):
    result = subprocess.run(list(argv), capture_output=True, text=True,
                            env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"), **kwargs)
    if result.returncode != 0:
        raise RuntimeError("%s failed (%d):\n%s%s" % (" ".join(argv), result.returncode,
                                                     result.stdout, result.stderr))
    return result.stdout


def package_status():
    result = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", "tessaline"],
                            capture_output=True, text=True)
    return result.stdout.strip() if result.returncode == 0 else "unknown"


def same_as_real(real_root, rel, path):
    """Whether the overlay's `path` is what the real machine has at `rel`."""
    mode = os.lstat(path).st_mode
    try:
        real = os.stat(rel, dir_fd=real_root, follow_symlinks=False)
    except FileNotFoundError:
        return False
    if stat.S_IFMT(real.st_mode) != stat.S_IFMT(mode):
        return False
    if stat.S_ISDIR(mode):
        return True
    if stat.S_ISLNK(mode):
        return os.readlink(path) == os.readlink(rel, dir_fd=real_root)
    if stat.S_ISREG(mode):
        fd = os.open(rel, os.O_RDONLY, dir_fd=real_root)
        with os.fdopen(fd, "rb") as real_file:
            return real_file.read() == Path(path).read_bytes()
    return False


def own_state(rel):
    return any(rel == p or rel.startswith(p + "/") for p in OWN_STATE)


def refresh_caches():
    """Brings the caches that packages' triggers rebuild up to date, as they would be after any
    install or removal, so that a rebuilt one compares equal."""
    if shutil.which("gtk-update-icon-cache") and Path("/usr/share/icons/hicolor").is_dir():
        run("gtk-update-icon-cache", "-q", "-t", "-f", "/usr/share/icons/hicolor")
    if shutil.which("update-desktop-database"):
        run("update-desktop-database", "-q", "/usr/share/applications")


def snapshot(changes):
    """The overlay's files as they are now: relative path -> bytes (link target for links)."""
    found = {}
    for folder, _, files in os.walk(changes):
        for name in files:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, changes)
            if os.path.islink(path):
                found[rel] = os.readlink(path).encode()
            elif os.path.isfile(path):
                found[rel] = Path(path).read_bytes()
    return found


def leftovers(changes, real_root, baseline):
    """What the overlay holds that the machine did not have (or `baseline`, the overlay before
    the install, did not): new or changed files, new folders, removed files (whiteouts), outside
    apt's and dpkg's own records."""
    found = []
    for folder, dirs, files in os.walk(changes):
        rel_folder = os.path.relpath(folder, changes)
        for name in dirs + files:
            rel = os.path.normpath(os.path.join(rel_folder, name))
            if own_state(rel):
                continue
            path = os.path.join(folder, name)
            mode = os.lstat(path).st_mode
            if stat.S_ISCHR(mode) and os.lstat(path).st_rdev == 0:
                found.append(rel + " (removed)")
            elif rel in baseline and not os.path.isdir(path) and baseline[rel] == (
                    os.readlink(path).encode() if os.path.islink(path) else Path(path).read_bytes()):
                continue
            elif not same_as_real(real_root, rel, path):
                found.append(rel)
        dirs[:] = [d for d in dirs if not own_state(os.path.normpath(os.path.join(rel_folder, d)))]
    return sorted(found)


def use_the_installed_program():
    sys.path.insert(0, str(SOURCE / "tests" / "e2e"))
    from host_session import HostSession, wait_until  # noqa: E402

    session = HostSession(Path("/usr/bin/tessaline"), SOURCE, session_bus=True)
    try:
        session.prepare_complete_install()
        # A handler an earlier program wrote, which starts a program that is gone, and made the
        # default for the links.
        applications = session.data_home / "applications"
        applications.mkdir(parents=True)
        stale = applications / "tessaline-url-handler.desktop"
        stale.write_text("[Desktop Entry]\nType=Application\nName=Tessaline\n"
                         "Exec=\"/nowhere/build/tessaline\" %u\nTerminal=false\nNoDisplay=true\n"
                         "MimeType=x-scheme-handler/tessaline;\n")
        subprocess.run(["xdg-mime", "default", stale.name, "x-scheme-handler/tessaline"],
                       env=session.env, check=True)
        session.start()
        check(wait_until(session.dashboard_windows, 60, interval=0.3),
              "no dashboard window; stderr:\n" + session.host_stderr())
        check(wait_until(lambda: not stale.exists(), 15), "the stale URL handler is still there")
        check(list(applications.iterdir()) == [], "the program wrote into %s: %s"
              % (applications, list(applications.iterdir())))

        # The link as a browser hands it over: xdg-open finds the package's desktop entry and
        # starts `tessaline <link>`, which hands the link to the running program.
        opened = subprocess.run(["/usr/bin/xdg-open", "tessaline://token/pkg-test-code"],
                                env=session.env, capture_output=True, text=True, timeout=60)
        check(opened.returncode == 0, "xdg-open: %d %s" % (opened.returncode, opened.stderr))
        env_file = session.data_dir / ".env"
        check(wait_until(lambda: "TESSALINE_TOKEN=pkg-test-code\n" in env_file.read_text(), 30),
              "the link's code did not reach .env; stderr:\n" + session.host_stderr())

        session.quit_from_tray()
        check(session.wait_for_host_exit(30) == 0, "exit after Quit; " + session.host_stderr())
        check(session.server_pids() == [], "a dashboard server outlived the program")
        # What uninstalling keeps: the data folder, in the user's home.
        check((session.data_dir / "setup_complete").exists(), "the data folder is gone")
    finally:
        session.close()


def main():
    deb = enter_namespaces()
    # Beside the package, in the folder the process outside removes once this one has ended
    # (and the mounts with it); the overlay shows the package at the same path.
    work = deb.parent / "root"
    work.mkdir()
    changes, real_root = enter_throwaway_root(work)

    refresh_caches()
    baseline = snapshot(changes)
    run("apt-get", "install", "-y", "--no-install-recommends", str(deb))
    check(package_status() == "ii", "status after install: " + package_status())
    files = run("dpkg-query", "-L", "tessaline").split("\n")
    check("/usr/lib/tessaline/libtessaline_host.so" in files, "dpkg -L lists the host module")

    use_the_installed_program()

    run("apt-get", "remove", "-y", "tessaline")
    # Nothing to purge: no configuration files and no postrm.
    check(package_status() in ("unknown", "un"), "status after remove: " + package_status())
    # apt knows nothing of it any more, so purge finds nothing to do.
    purged = subprocess.run(["apt-get", "purge", "-y", "tessaline"], capture_output=True,
                            text=True, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    check(purged.returncode == 0 or "Unable to locate package tessaline" in purged.stderr,
          "apt-get purge: %d %s" % (purged.returncode, purged.stderr))
    check(package_status() in ("unknown", "un"), "status after purge: " + package_status())
    listed = run("dpkg", "-l")
    check(not any(line.split()[1:2] == ["tessaline"] for line in listed.splitlines()
                  if line[:2] in ("ii", "rc")), "dpkg -l still lists tessaline")
    check(not list(Path("/var/lib/dpkg/info").glob("tessaline.*")), "dpkg keeps files of it")
    for path in files:
        if path and path.startswith(("/usr/lib/tessaline", "/usr/share/tessaline",
                                     "/usr/share/doc/tessaline", "/usr/bin/tessaline",
                                     "/usr/share/applications/tessaline")):
            check(not os.path.lexists(path), path + " is still there")
    left = leftovers(changes, real_root, baseline)
    check(left == [], "left on the system after purge: %s" % left)

    print("FAILED" if failures else "passed", "(%d failures)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
