#!/usr/bin/env python3
"""Prepares the practice dashboard's database in the data directory (development stand-in).

usage: first_run_setup.py --init-db --data-dir DIR

Creates practice.db (SQLite) with its tables in DIR, an existing directory. Running it again keeps
the data that is already there. Exit codes: 0 done, 1 the database could not be prepared, 2 wrong
arguments.
"""

import argparse
import sqlite3
import sys
from pathlib import Path

DATABASE_FILE = "practice.db"
SCHEMA_VERSION = 1
SCHEMA = """
CREATE TABLE IF NOT EXISTS clients (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);
"""


def init_db(data_dir):
    with sqlite3.connect(data_dir / DATABASE_FILE) as db:
        db.executescript(SCHEMA)
        db.execute(f"PRAGMA user_version = {SCHEMA_VERSION}")
    db.close()


def main(argv=None):
    parser = argparse.ArgumentParser(description="Prepare the practice dashboard's databases.")
    parser.add_argument("--init-db", action="store_true", required=True,
                        help="create the databases (the only action)")
    parser.add_argument("--data-dir", required=True, type=Path, help="the data directory")
    args = parser.parse_args(argv)
    if not args.data_dir.is_dir():
        print(f"first_run_setup: data directory {args.data_dir} does not exist", file=sys.stderr)
        return 1
    try:
        init_db(args.data_dir)
    except sqlite3.Error as err:
        print(f"first_run_setup: cannot prepare {args.data_dir / DATABASE_FILE}: {err}",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
