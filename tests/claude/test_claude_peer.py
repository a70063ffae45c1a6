"""The host's Claude Code feature against the real Claude Code (npm, pinned in package.json).

Every run gets a fresh profile folder, the null device as standard input, a PATH that holds only
Claude Code and the system's folders, and CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1; runs that
reach the API go to the fake of fake_anthropic.py on 127.0.0.1 with a dummy key."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from fake_anthropic import FakeAnthropic

ROOT = Path(__file__).resolve().parents[2]
TOOL = os.environ.get("TESSALINE_CLAUDE_TOOL", str(ROOT / "build" / "tests" / "claude" / "claude_tool"))
NODE_MODULES = Path(os.environ.get("TESSALINE_NODE_MODULES", ROOT / "node_modules"))
CLAUDE = NODE_MODULES / "@anthropic-ai" / "claude-code" / "bin" / "claude.exe"
VERSION = "2.1.347"
PHRASE = "tessaline wiring works"


class ClaudePeerTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(CLAUDE.is_file(), f"Claude Code is not installed at {CLAUDE}: run scripts/install-deps")
        scratch = Path(tempfile.mkdtemp(prefix="tessaline-claude-"))
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        self.home = scratch / "home"
        self.bin = scratch / "bin"
        self.work = scratch / "work"
        for folder in (self.home, self.bin, self.work):
            folder.mkdir()
        # The way npm installs it: a link named claude in a folder on PATH.
        (self.bin / "claude").symlink_to(CLAUDE)
        self.env = {
            "PATH": f"{self.bin}:/usr/bin:/bin",
            "HOME": str(self.home),
            "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",
            "LANG": "C.UTF-8",
        }

    def run_process(self, args, extra_env=None, timeout=60):
        return subprocess.run(args, env={**self.env, **(extra_env or {})}, cwd=self.work,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)

    def host(self, command, args=None, extra_env=None, timeout=60):
        """The feature's answer: the value, or an AssertionError with the host's error text."""
        cmd = [TOOL, command] + ([json.dumps(args)] if args is not None else [])
        done = self.run_process(cmd, extra_env, timeout)
        self.assertEqual(done.returncode, 0, done.stderr)
        answer = json.loads(done.stdout)
        self.assertNotIn("error", answer, answer.get("error"))
        return answer["value"]

    def claude(self, *args, extra_env=None, timeout=60):
        return self.run_process([str(self.bin / "claude"), *args], extra_env, timeout)

    def config(self):
        return json.loads((self.home / ".claude.json").read_text())

    def test_it_is_found_with_its_version(self):
        self.assertEqual(self.host("check_claude_installed"),
                         {"installed": True, "path": str(self.bin / "claude"), "version": f"{VERSION} (Claude Code)"})

    def test_claude_code_reads_back_the_registered_server(self):
        self.assertIsNone(self.host("register_practice_db_mcp",
                                    {"workingDir": "/srv/practice", "pythonPath": "/data/venv/bin/python"}))
        shown = self.claude("mcp", "get", "practice-db")
        self.assertEqual(shown.returncode, 0, shown.stdout + shown.stderr)
        self.assertIn("Command: /data/venv/bin/python", shown.stdout)
        self.assertIn("Args: /srv/practice/src/practice_db_server.py", shown.stdout)

    def test_every_key_claude_code_wrote_survives_registration(self):
        self.assertEqual(self.claude("mcp", "list").returncode, 0)
        added = self.claude("mcp", "add", "--scope", "user", "other", "--", "/usr/bin/other-server", "--flag")
        self.assertEqual(added.returncode, 0, added.stdout + added.stderr)
        written = self.config()
        self.assertIn("userID", written)
        self.assertIn("other", written["mcpServers"])
        self.host("register_practice_db_mcp", {"workingDir": "/srv/practice/", "pythonPath": "python3"})
        after = self.config()
        for key, value in written.items():
            if key == "mcpServers":
                for name, server in value.items():
                    self.assertEqual(after["mcpServers"][name], server)
            else:
                self.assertEqual(after[key], value, key)
        self.assertEqual(after["mcpServers"]["practice-db"],
                         {"args": ["/srv/practice/src/practice_db_server.py"], "command": "python3"})
        # Claude Code still reads its own file, both servers included.
        listed = self.claude("mcp", "get", "other")
        self.assertEqual(listed.returncode, 0, listed.stdout + listed.stderr)
        self.assertIn("/usr/bin/other-server", listed.stdout)

    def test_installed_skills_are_listed_by_claude_code_even_signed_out(self):
        self.assertEqual(self.host("install_bundled_skills", {"resourcesDir": str(ROOT / "dashboard")}), 3)
        run = self.claude("-p", "x", "--output-format", "stream-json", "--verbose")
        first = json.loads(run.stdout.splitlines()[0])
        self.assertEqual(first.get("subtype"), "init", run.stdout[:300])
        for skill in ("session-summary", "supervision-prep", "treatment-planning"):
            self.assertIn(skill, first["skills"])

    def test_sign_in_is_claude_codes_answer_not_its_user_id(self):
        self.assertEqual(self.claude("mcp", "list").returncode, 0)
        user_id = self.config()["userID"]
        self.assertTrue(user_id)
        self.assertEqual(self.host("check_claude_auth"), {"logged_in": False, "user_id": None})
        self.assertEqual(self.host("check_claude_auth", extra_env={"ANTHROPIC_API_KEY": "sk-ant-test-dummy"}),
                         {"logged_in": True, "user_id": user_id})

    def test_validation_reply_from_the_api(self):
        with FakeAnthropic(reply="Tessaline wiring works.") as fake:
            result = self.host("run_validation_query",
                               {"prompt": f"Reply with exactly these three words and nothing else: {PHRASE}"},
                               extra_env={"ANTHROPIC_BASE_URL": fake.url, "ANTHROPIC_API_KEY": "sk-ant-test-dummy"})
            self.assertTrue(any(path.startswith("/v1/messages") for _, path, _ in fake.requests), fake.requests)
        self.assertEqual(result["stdout"], "Tessaline wiring works.\n")
        self.assertTrue(result["success"], result)
        self.assertLess(result["duration_ms"], 60000)

    def test_a_prompt_that_begins_with_a_dash_is_sent_as_the_prompt(self):
        # Without "--" before it, Claude Code takes "-v ..." for its version option.
        prompt = "-v reply with the word ok"
        with FakeAnthropic(reply="ok") as fake:
            result = self.host("run_validation_query", {"prompt": prompt},
                               extra_env={"ANTHROPIC_BASE_URL": fake.url, "ANTHROPIC_API_KEY": "sk-ant-test-dummy"})
            sent = [json.dumps(body) for method, path, body in fake.requests if path.startswith("/v1/messages")]
        self.assertTrue(result["success"], result)
        self.assertEqual(result["stdout"], "ok\n")
        self.assertTrue(any(prompt in body for body in sent), sent[:1])

    def test_the_wizards_sign_in_instruction_is_a_command_of_this_version(self):
        page = (ROOT / "setup" / "index.html").read_text() + (ROOT / "setup" / "wizard.js").read_text()
        commands = set(re.findall(r"Run <code>(claude [a-z ]+)</code>", page))
        commands |= set(re.findall(r"Run in your terminal: +(claude [a-z ]+)'", page))
        self.assertEqual(len(commands), 1, commands)
        words = commands.pop().split()
        # A command this version does not have starts a session, whose help is the tool's own.
        shown = self.claude(*words[1:], "--help")
        self.assertEqual(shown.returncode, 0, shown.stdout + shown.stderr)
        self.assertTrue(shown.stdout.startswith("Usage: " + " ".join(words) + " "), shown.stdout[:200])

    def test_validation_that_never_answers_is_ended_after_60_seconds(self):
        with FakeAnthropic(silent=True) as fake:
            result = self.host("run_validation_query", {"prompt": "hello"}, timeout=120,
                               extra_env={"ANTHROPIC_BASE_URL": fake.url, "ANTHROPIC_API_KEY": "sk-ant-test-dummy",
                                          "API_TIMEOUT_MS": "600000"})
            self.assertTrue(fake.requests, "Claude Code never reached the fake API")
        self.assertEqual(result["success"], False)
        self.assertEqual(result["stdout"], "")
        self.assertEqual(result["stderr"], "timed out after 60s")
        self.assertGreaterEqual(result["duration_ms"], 60000)
        self.assertLess(result["duration_ms"], 65000)


if __name__ == "__main__":
    unittest.main()
