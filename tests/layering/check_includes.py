#!/usr/bin/env python3
"""Checks that every folder of src/ includes only the folders below it.

The layers, lowest first:

    support -> platform -> shell (shell/wx over it) -> settings
            -> the features (provisioning, server, windows, menus, claude, update, deep_links)
            -> app -> main

A folder may include itself and every layer below it, except that settings (the data folder's
files) includes support and platform only; a feature never includes another feature;
only main includes shell/wx; nothing below main includes app/ except app itself. Test doubles
(<folder>/testing/) and tests belong to their folder and follow the same rules.

Usage: check_includes.py SRC_DIR      (exit status 1 and one line per offending include)
       check_includes.py --self-test  (checks the checker on a small tree of its own)
"""

import os
import re
import sys
import tempfile

FEATURES = ["provisioning", "server", "windows", "menus", "claude", "update", "deep_links"]
BASE = ["support", "platform", "shell", "settings"]

# What each folder may include, besides itself.
ALLOWED = {
    "support": [],
    "platform": ["support"],
    "shell": ["support", "platform"],
    "shell/wx": ["support", "platform", "shell"],
    # The data folder's files and nothing more: no shell, no pages.
    "settings": ["support", "platform"],
    **{feature: list(BASE) for feature in FEATURES},
    "app": BASE + FEATURES,
    "main": BASE + ["shell/wx"] + FEATURES + ["app"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".mm")


def folder_of(path):
    """The layer folder a path inside src/ (or an include path) belongs to, or None."""
    parts = path.replace(os.sep, "/").split("/")
    if len(parts) < 2:
        return None
    if parts[0] == "shell" and parts[1] == "wx" and len(parts) > 2:
        return "shell/wx"
    return parts[0]


def check(src_dir):
    """Returns the list of problems found under src_dir."""
    problems = []
    known = set(ALLOWED)
    for entry in sorted(os.listdir(src_dir)):
        if os.path.isdir(os.path.join(src_dir, entry)) and entry not in known:
            problems.append(f"src/{entry}/: a folder without a layer; add it to {__file__}")
    for root, _, files in os.walk(src_dir):
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(root, name)
            relative = os.path.relpath(path, src_dir).replace(os.sep, "/")
            folder = folder_of(relative)
            if folder not in ALLOWED:
                continue  # reported above as a folder without a layer
            may_include = set(ALLOWED[folder]) | {folder}
            with open(path, encoding="utf-8", errors="replace") as source:
                for number, line in enumerate(source, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = folder_of(match.group(1))
                    if target not in known or target in may_include:
                        continue
                    problems.append(
                        f"src/{relative}:{number}: {folder}/ must not include {match.group(1)}"
                        f" ({folder}/ may include: {', '.join(sorted(may_include))})")
    return problems


def self_test():
    """The checker accepts a tree that keeps the order and reports each kind of breach."""
    files = {
        "support/a.h": '#include <string>\n',
        "platform/b.cpp": '#include "platform/b.h"\n#include "support/a.h"\n',
        "shell/wx/c.cpp": '#include "shell/shell.h"\n',
        "server/d.cpp": '#include "settings/data_dir.h"\n#include "server/d.h"\n',
        "app/e.cpp": '#include "server/d.h"\n#include "windows/w.h"\n',
        "main/f.cpp": '#include "app/e.h"\n#include "shell/wx/c.h"\n',
    }
    breaches = {
        "server/x.cpp": '#include "windows/dashboard_windows.h"\n',  # feature -> feature
        "settings/y.cpp": '#include "app/host.h"\n',                  # below app -> app
        "settings/v.cpp": '#include "shell/shell.h"\n',               # data layer -> shell
        "support/z.h": '  #  include <platform/files.h>\n',           # down the layers
        "menus/w.cpp": '#include "shell/wx/wx_shell.h"\n',            # wx outside main
    }
    with tempfile.TemporaryDirectory() as src:
        def write(tree):
            for relative, text in tree.items():
                path = os.path.join(src, relative)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as out:
                    out.write(text)
        write(files)
        clean = check(src)
        if clean:
            print("self-test: a tree in order was refused:\n" + "\n".join(clean))
            return 1
        write(breaches)
        os.makedirs(os.path.join(src, "misc"))
        found = check(src)
        expected = [f"src/{relative}:" for relative in breaches] + ["src/misc/:"]
        missing = [e for e in expected if not any(p.startswith(e) for p in found)]
        if missing or len(found) != len(expected):
            print("self-test: expected one problem each for " + ", ".join(expected) +
                  "\nfound:\n" + "\n".join(found))
            return 1
    print("self-test: the checker accepts the order and reports every breach")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(__doc__)
        return 2
    problems = check(argv[1])
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) against the layer order")
        return 1
    print("every include of src/ follows the layer order")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
