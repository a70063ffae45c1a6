#!/usr/bin/env python3
"""Kills a writer of the host's files at random moments and checks what is left.

    torn_files.py <torn_writer> <source folder> [--trials N] [--kinds a,b] [--seed S]

For each kind of file (see torn_writer.cpp) and each trial: a fresh folder as the host would
have it, the writer rewriting the files through the host's own code until it is killed (SIGKILL)
after a random delay. Afterwards every file must hold content that one of the writes (or the
start) left, whole; at most one temporary file may be there; the start-up cleanup removes the
temporaries of the data folder and beside .claude.json; and the next write succeeds and leaves none. Prints a summary per kind.
"""

import argparse
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

WATCHED = {
    "credentials": [".env", "config.yaml"],
    "practice": ["config.yaml", ".env", "setup_complete", "profile_learning_requested"],
    "last_route": ["last_route"],
    "wizard_state": ["wizard_state.json"],
    "claude_json": ["home/.claude.json"],
    "program_link": ["current"],
    "unsafe_control": ["control"],
}
KINDS = [kind for kind in WATCHED if kind != "unsafe_control"]
# Temporaries a start removes (data folder); the others are replaced by the next write.
# A temporary of the atomic replace: the stem ("config.yaml.tmp") with or without the suffix each
# write adds (".4211-7"); the program folder's "current.new".
TEMPORARY = re.compile(r"(\.tmp(\.[0-9]+-[0-9]+)?|\.new)$")


def prepare(folder, source):
    folder.mkdir(parents=True)
    shutil.copy(source / "dashboard" / "config.example.yaml", folder / "config.yaml")
    shutil.copy(source / "dashboard" / ".env.example", folder / ".env")
    (folder / "last_route").write_text('{"focused":0,"routes":["/workshop"]}')
    home = folder / "home"
    home.mkdir()
    (home / ".claude.json").write_text(json.dumps(
        {"userID": "someone", "numStartups": 12,
         "mcpServers": {"other": {"command": "node", "args": ["x.js"]}}}, indent=2))
    for version in ("1.0.0", "1.0.1"):
        (folder / "versions" / version).mkdir(parents=True)
        (folder / "versions" / version / "version").write_text(version + "\n")
    os.symlink("versions/1.0.0", folder / "current")


def snapshot(folder, kind):
    """What each watched file holds now (None when missing); saved_at of the wizard state set
    aside, since it is the time of the write."""
    state = {}
    for name in WATCHED[kind]:
        path = folder / name
        if path.is_symlink():
            state[name] = "-> " + os.readlink(path)
            continue
        try:
            data = path.read_bytes()
        except FileNotFoundError:
            state[name] = None
            continue
        if name == "wizard_state.json":
            try:
                parsed = json.loads(data)
                parsed["saved_at"] = "*"
                data = json.dumps(parsed, sort_keys=True).encode()
            except (ValueError, TypeError):
                data = b"unparsable: " + data
        state[name] = data
    return state


def temporaries(folder):
    found = []
    for path in [*folder.iterdir(), *(folder / "home").iterdir()]:
        if TEMPORARY.search(path.name):
            found.append(path)
    return found


def run_writer(writer, kind, folder, writes):
    subprocess.run([writer, kind, str(folder), str(writes)], check=True, timeout=60)


def valid_states(writer, kind, source, scratch):
    """Each watched file's possible contents: as prepared, and after 1 to 6 writes."""
    valid = {name: set() for name in WATCHED[kind]}
    for writes in range(0, 7):
        folder = scratch / ("reference-%s-%d" % (kind, writes))
        prepare(folder, source)
        if writes:
            run_writer(writer, kind, folder, writes)
        for name, content in snapshot(folder, kind).items():
            valid[name].add(content)
        shutil.rmtree(folder)
    return valid


def trial(writer, kind, source, scratch, valid, rng, number):
    folder = scratch / ("trial-%s-%d" % (kind, number))
    prepare(folder, source)
    process = subprocess.Popen([writer, kind, str(folder), "0"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    # Killed only once it is writing: a start that is slow on a loaded machine is no trial.
    if process.stdout.readline() != b"writing\n":
        process.kill()
        raise AssertionError("the writer did not start writing: %s" % process.communicate()[1])
    time.sleep(rng.uniform(0, 0.03))
    process.send_signal(signal.SIGKILL)
    _, err = process.communicate()
    if process.returncode != -signal.SIGKILL:
        raise AssertionError("the writer ended before the kill (%s): %s" % (process.returncode, err))
    problems = []
    for name, content in snapshot(folder, kind).items():
        if content not in valid[name]:
            problems.append("%s is torn: %r" % (name, content[:200] if content else content))
    left = temporaries(folder)
    if len(left) > 1:
        problems.append("%d temporary files left: %s" % (len(left), [p.name for p in left]))
    subprocess.run([writer, "cleanup", str(folder)], check=True, timeout=60)
    remaining = [p for p in temporaries(folder) if not p.name.endswith(".new")]
    if remaining:
        problems.append("the start left temporaries: %s" % [p.name for p in remaining])
    # The next write works and leaves nothing behind (the program_link temporary is replaced by
    # it).
    run_writer(writer, kind, folder, 1)
    if temporaries(folder):
        problems.append("temporaries after the next write: %s" % [p.name for p in temporaries(folder)])
    shutil.rmtree(folder)
    return problems, len(left)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("writer")
    parser.add_argument("source", type=Path)
    parser.add_argument("--trials", type=int, default=20, help="trials per kind")
    parser.add_argument("--kinds", default=",".join(KINDS))
    parser.add_argument("--self-test", action="store_true",
                        help="check that a plain, non-atomic write is found torn")
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    if args.self_test:
        with tempfile.TemporaryDirectory(prefix="tessaline-torn-") as scratch_text:
            scratch = Path(scratch_text)
            valid = valid_states(args.writer, "unsafe_control", args.source, scratch)
            for number in range(args.trials):
                problems, _ = trial(args.writer, "unsafe_control", args.source, scratch, valid,
                                    rng, number)
                if problems:
                    print("self-test: a plain write was found torn in trial %d of %d"
                          % (number + 1, args.trials))
                    return 0
        print("self-test: %d kills during plain writes found nothing torn (seed %d)"
              % (args.trials, seed))
        return 1

    failed = False
    with tempfile.TemporaryDirectory(prefix="tessaline-torn-") as scratch_text:
        scratch = Path(scratch_text)
        for kind in args.kinds.split(","):
            valid = valid_states(args.writer, kind, args.source, scratch)
            with_temporary = 0
            bad = 0
            for number in range(args.trials):
                problems, left = trial(args.writer, kind, args.source, scratch, valid, rng, number)
                with_temporary += left > 0
                if problems:
                    bad += 1
                    failed = True
                    print("%s trial %d: %s" % (kind, number, "; ".join(problems)))
            print("%s: %d kills, %d torn or untidy, %d left a temporary file (seed %d)"
                  % (kind, args.trials, bad, with_temporary, seed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
