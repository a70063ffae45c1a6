// Writes one of the host's files over and over through the host's own code, for the torn-file
// test (torn_files.py), which kills it at random moments and looks at what is left.
//
//   torn_writer <kind> <folder> <writes>    the writes (0: until killed, with "writing" on
//                                           standard output after the first), alternating
//                                           between two contents
//   torn_writer cleanup <folder>            what a start does with leftover temporaries
//
// Kinds: credentials (.env and config.yaml, as an access code is stored), practice (the practice
// form: config.yaml, .env and the markers), last_route, wizard_state, claude_json (.claude.json
// in <folder>/home), program_link (the "current" link of a program folder that updates itself),
// and unsafe_control (a plain, non-atomic write, which the test must find torn: its self-test).
// The folder must hold what the kind edits (torn_files.py prepares it).

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "claude/claude_code.h"
#include "platform/files.h"
#include "settings/credentials.h"
#include "settings/data_dir.h"
#include "settings/practice_settings.h"
#include "support/json.h"
#include "update/program_folder.h"
#include "windows/window_state.h"

using namespace tessaline;

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "torn_writer: %s\n", what.c_str());
  return 1;
}

Status write_once(std::string_view kind, const DataDir& data_dir, unsigned long i) {
  const bool odd = i % 2 == 1;
  if (kind == "credentials") {
    StoredAccessCode stored = store_access_code(data_dir, odd ? "sk-proj-torn2" : "sk-ant-torn1");
    if (!stored.credential) return stored.credential;
    return stored.provider;
  }
  if (kind == "practice") {
    PracticeForm form{odd ? "Dr. Two" : "Dr. One", "Practice", "a@b.example",
                      odd ? "sk-proj-torn2" : "", odd, odd};
    return save_config(data_dir, form);
  }
  if (kind == "last_route") {
    // As the dashboard windows save their set: the JSON form through the atomic replace.
    std::vector<WindowEntry> entries{{"main", "/workshop"}, {"main-2", odd ? "/clients/2" : "/a"}};
    if (odd) entries.push_back({"main-3", "/notes?x=1"});
    return replace_file_atomically(data_dir.last_route(), window_state_json(entries, "main-2"),
                                   FileMode::kOwnerOnly);
  }
  if (kind == "wizard_state") {
    SystemEnv env;
    Result<Json> saved = ClaudeCode(env).wizard_save_state(
        data_dir, odd ? "register" : "validate",
        odd ? R"({"dataDir":"/d","n":[1,2,3]})" : R"({"python":"/p"})");
    return saved ? Status() : Status(saved.take_error());
  }
  if (kind == "claude_json") {
    SystemEnv env;
    Result<Json> merged = ClaudeCode(env).register_practice_db_mcp(
        "/opt/practice", odd ? "/opt/practice/venv2/bin/python" : "/opt/practice/venv/bin/python");
    return merged ? Status() : Status(merged.take_error());
  }
  if (kind == "unsafe_control") {
    // Not a host file: a plain truncate-and-write, which the test must catch torn.
    return write_file(data_dir.root() / "control", std::string(1 << 20, odd ? 'b' : 'a'));
  }
  if (kind == "program_link") {
    return point_link(ProgramFolder{data_dir.root(), "1.0.0"}, kCurrentLink, odd ? "1.0.1" : "1.0.0");
  }
  return make_error("unknown kind " + std::string(kind));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "cleanup") {
    remove_leftover_temporaries(DataDir(argv[2]));
    ::setenv("HOME", (std::string(argv[2]) + "/home").c_str(), 1);
    remove_leftover_config_temporaries();
    return 0;
  }
  if (argc != 4) return fail("usage: torn_writer <kind> <folder> <writes> | cleanup <folder>");
  const std::string_view kind = argv[1];
  const DataDir data_dir(argv[2]);
  if (kind == "claude_json") ::setenv("HOME", (std::string(argv[2]) + "/home").c_str(), 1);
  const unsigned long writes = std::strtoul(argv[3], nullptr, 10);
  for (unsigned long i = 0; writes == 0 || i < writes; ++i) {
    if (Status written = write_once(kind, data_dir, i); !written) return fail(written.error());
    // The test kills the writer only once it is writing.
    if (i == 0 && writes == 0) {
      std::fputs("writing\n", stdout);
      std::fflush(stdout);
    }
  }
  return 0;
}
