"""Runs a reliability check's trials: each in a process of its own (and a network namespace of
its own when the machine allows one), some at a time, with a summary line per kind of trial.

A check script hands its trial function to `main`, which parses the command line and either runs
the trials or, called with `--one KIND --template DIR --seed S`, the one trial a run asked for;
that exits non-zero with a line of problems when the trial failed.
"""

import argparse
import concurrent.futures
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# An orderly end (Quit from the tray or the menu, SIGTERM) is over within this many seconds of
# the request, on a loaded machine too.
ORDERLY_END_WITHIN = 3.0


def make_template(binary, source, folder):
    """A data folder as a finished first run leaves it, made once and copied for each trial."""
    folder.mkdir(parents=True)
    shutil.copy(source / "dashboard" / "config.example.yaml", folder / "config.yaml")
    shutil.copy(source / "dashboard" / ".env.example", folder / ".env")
    (folder / "setup_complete").write_text("1")
    subprocess.run([str(Path(binary).parent / "uv"), "venv", str(folder / "venv"), "--clear",
                    "--python", "3.12"], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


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


def run_trials(script, binary, source, kinds, trials, parallel=1, seed=None, extra_args=(),
               timeout=240):
    """Runs `trials` trials of each kind, `parallel` at a time (one at a time without network
    namespaces, since the trials would then share port 9222). Prints each failed trial and a
    summary per kind; returns whether every trial passed."""
    seed = seed if seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    prefix = namespace_prefix()
    if not prefix:
        print("no network namespaces here: trials share port 9222 and run one at a time")
        parallel = 1
    passed = True
    with tempfile.TemporaryDirectory(prefix="tessaline-trials-") as scratch:
        template = Path(scratch) / "template"
        make_template(binary, source, template)
        for kind in kinds:
            started = time.monotonic()
            commands = [[*prefix, sys.executable, os.path.abspath(script), binary, str(source),
                         "--one", kind, "--template", str(template),
                         "--seed", str(rng.randrange(1 << 30)), *extra_args]
                        for _ in range(trials)]
            with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
                results = list(pool.map(lambda c: subprocess.run(
                    c, capture_output=True, text=True, timeout=timeout), commands))
            bad = 0
            for number, done in enumerate(results):
                if done.returncode != 0:
                    bad += 1
                    print("%s trial %d: %s" % (kind, number,
                                               (done.stdout + done.stderr).strip()[-3000:]))
            passed = passed and bad == 0
            print("%s: %d trials, %d with a problem (%.0f s, seed %d)"
                  % (kind, trials, bad, time.monotonic() - started, seed), flush=True)
    return passed


def main(script, one_trial, kinds, kind_name, parallel=1, timeout=240, options=()):
    """A check script's command line: `<tessaline> <source folder> [--trials N] [--parallel P]
    [--<kind_name>s a,b] [--seed S]` and the script's own `options` (pairs of a flag and the
    keywords for argparse). Runs the trials, or with `--one` the single trial it is asked for,
    and returns the exit status. `one_trial(kind, binary, source, template, seed, **options)`
    returns a line of problems, empty when the trial went well; each option reaches it by its
    name and is passed on to every trial's command line."""
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("source", type=Path)
    parser.add_argument("--trials", type=int, default=2, help="trials per %s" % kind_name)
    parser.add_argument("--parallel", type=int, default=parallel)
    parser.add_argument("--%ss" % kind_name, dest="kinds", default=",".join(kinds),
                        metavar="A,B", help="which %ss (default: all)" % kind_name)
    parser.add_argument("--seed", type=int, default=None)
    names = []
    for flag, keywords in options:
        names.append(parser.add_argument(flag, **keywords).dest)
    parser.add_argument("--one", help=argparse.SUPPRESS)
    parser.add_argument("--template", type=Path, help=argparse.SUPPRESS)
    args = parser.parse_args()
    chosen = {name: getattr(args, name) for name in names}
    if args.one:
        problems = one_trial(args.one, args.binary, args.source, args.template, args.seed,
                             **chosen)
        if problems:
            print(problems)
        return 1 if problems else 0

    passed_on = []
    for (flag, _), name in zip(options, names):
        value = chosen[name]
        if value is True:
            passed_on.append(flag)
        elif value not in (None, False):
            passed_on += [flag, os.path.abspath(value) if isinstance(value, Path) else str(value)]
    passed = run_trials(script, args.binary, args.source, args.kinds.split(","), args.trials,
                        args.parallel, args.seed, passed_on, timeout)
    return 0 if passed else 1
