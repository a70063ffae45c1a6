"""The dashboard's resource files: the database script, the templates and the skills."""

import re
import sqlite3
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
DASHBOARD = ROOT / "dashboard"
SETUP_SCRIPT = DASHBOARD / "scripts" / "first_run_setup.py"


def run_setup(*args, cwd=DASHBOARD):
    return subprocess.run([sys.executable, str(SETUP_SCRIPT), *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=30)


class FirstRunSetupTest(unittest.TestCase):
    def test_init_db_creates_the_database_and_keeps_it_on_a_second_run(self):
        with tempfile.TemporaryDirectory() as tmp:
            data = Path(tmp) / "data dir"
            data.mkdir()
            self.assertEqual(run_setup("--init-db", "--data-dir", data).returncode, 0)
            database = data / "practice.db"
            with sqlite3.connect(database) as db:
                db.execute("INSERT INTO clients (name) VALUES ('A. Client')")
            db.close()
            self.assertEqual(run_setup("--data-dir", data, "--init-db").returncode, 0)
            with sqlite3.connect(database) as db:
                self.assertEqual(db.execute("SELECT name FROM clients").fetchall(),
                                 [("A. Client",)])
            db.close()

    def test_wrong_arguments_exit_2_and_a_missing_directory_fails(self):
        with tempfile.TemporaryDirectory() as tmp:
            for args in [[], ["--init-db"], ["--data-dir", tmp], ["--init-db", "--data-dir"],
                         ["--init-db", "--data-dir", tmp, "--extra"]]:
                with self.subTest(args=args):
                    self.assertEqual(run_setup(*args).returncode, 2)
            result = run_setup("--init-db", "--data-dir", Path(tmp) / "absent")
            self.assertEqual(result.returncode, 1)
            self.assertFalse((Path(tmp) / "absent").exists())
            self.assertEqual(list(Path(tmp).iterdir()), [])


def section_keys(text, header):
    """Keys of the indented lines under a top-level header, up to the next top-level or empty
    line: the lines the host's line edits can reach."""
    keys, inside = [], False
    for line in text.split("\n"):
        if not line or line[0] not in " \t":
            inside = line.startswith(header)
        elif inside and not line.strip().startswith("#"):
            keys.append(line.strip().split(":", 1)[0])
    return keys


class TemplatesAndSkillsTest(unittest.TestCase):
    def test_settings_template_has_the_lines_the_host_edits(self):
        text = (DASHBOARD / "config.example.yaml").read_text(encoding="utf-8")
        practitioner = section_keys(text, "practitioner:")
        for key in ("name", "business_name", "email"):
            self.assertEqual(practitioner.count(key), 1, key)
        ai = section_keys(text, "ai:")
        for key in ("provider", "model"):
            self.assertEqual(ai.count(key), 1, key)
        self.assertTrue(any(line.lstrip().startswith("#") for line in text.split("\n")))

    def test_credentials_template_has_the_three_empty_keys_in_order(self):
        lines = (DASHBOARD / ".env.example").read_text(encoding="utf-8").split("\n")
        credentials = [line for line in lines
                       if re.match(r"(TESSALINE_TOKEN|ANTHROPIC_API_KEY|OPENAI_API_KEY)=", line)]
        self.assertEqual(credentials, ["TESSALINE_TOKEN=", "ANTHROPIC_API_KEY=", "OPENAI_API_KEY="])
        self.assertGreater(len([line for line in lines if line.strip()]), len(credentials))

    def test_requirements_need_no_download(self):
        lines = (DASHBOARD / "requirements.txt").read_text(encoding="utf-8").split("\n")
        self.assertEqual([line for line in lines if line.strip() and not line.startswith("#")], [])

    def test_skills_are_three_folders_with_front_matter_and_one_loose_file(self):
        entries = sorted((DASHBOARD / "skills").iterdir())
        folders = [entry for entry in entries if entry.is_dir()]
        self.assertEqual(len(folders), 3)
        self.assertEqual(len([entry for entry in entries if entry.is_file()]), 1)
        self.assertTrue(any(child.is_dir() for folder in folders for child in folder.iterdir()))
        for folder in folders:
            with self.subTest(skill=folder.name):
                text = (folder / "SKILL.md").read_text(encoding="utf-8")
                front = re.match(r"---\n(.*?)\n---\n", text, re.S)
                self.assertIsNotNone(front)
                self.assertIn(f"name: {folder.name}\n", front.group(1) + "\n")
                self.assertRegex(front.group(1), r"(?m)^description: \S")


if __name__ == "__main__":
    unittest.main()
