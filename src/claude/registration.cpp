// Registering the practice database server with Claude Code and installing the shipped skills.

#include <system_error>

#include "claude/claude_code.h"
#include "platform/files.h"
#include "platform/json_file.h"
#include "platform/paths.h"
#include "support/json.h"
#include "support/json_form.h"

namespace tessaline {
namespace {


constexpr std::string_view kServerName = "practice-db";
constexpr std::string_view kServerScript = "src/practice_db_server.py";

bool only_white_space(std::string_view text) {
  return text.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

// Claude Code's configuration as it stands: an empty object for a missing or blank file.
Result<Json> read_claude_config(const std::filesystem::path& path) {
  ReadFailure failure = ReadFailure::kNone;
  Result<std::string> text = read_file(path, &failure);
  if (!text) {
    if (failure == ReadFailure::kNotFound) return Json::object();
    // Only a missing file counts as empty: a file that is there but cannot be read is Claude
    // Code's, and writing over it would lose it.
    if (failure == ReadFailure::kNotUtf8) return make_error("merge failed: .claude.json is not UTF-8 text");
    return make_error("merge failed: could not read .claude.json: " + text.error());
  }
  if (only_white_space(*text)) return Json::object();
  // A number too large for a double ("1e999"), a syntax error and a file beyond the limits all
  // fail alike: the file is Claude Code's, left as it is.
  Result<Json> document = parse_json(*text, kClaudeConfigLimits);
  if (!document) return make_error("merge failed: " + document.error());
  if (!document->is_object()) return make_error("merge failed: config JSON must be a JSON object");
  return document;
}

// Copies the folder `from` into `to`, recursively: links in the source are skipped, files
// replaced, nothing removed. Nothing is written through a link in the target: a linked file or
// folder there may lead anywhere on the machine (a practitioner's own copy of a skill), so the
// link itself gives way to the shipped copy and what it led to stays as it was. The first
// failure stops the copy.
Status copy_folder(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (Result<FileKind> kind = examine(to); kind && *kind == FileKind::kLink) {
    if (Status removed = remove_link(to); !removed) return removed;
  }
  if (Status made = make_directories(to); !made) return made;
  Result<std::vector<DirEntry>> entries = list_directory(from);
  if (!entries) return entries.take_error();
  for (const DirEntry& entry : *entries) {
    const std::filesystem::path source = from / path_from_text(entry.name);
    const std::filesystem::path target = to / path_from_text(entry.name);
    switch (entry.kind) {
      case FileKind::kDirectory:
        if (Status copied = copy_folder(source, target); !copied) return copied;
        break;
      case FileKind::kFile:
        if (Status copied = copy_regular_file(source, target); !copied) return copied;
        break;
      case FileKind::kLink:     // never followed: a link could lead anywhere on the machine
      case FileKind::kOther:    // a device or pipe has no content to copy
      case FileKind::kMissing:  // gone since the listing
        break;
    }
  }
  return {};
}

}  // namespace

void remove_leftover_config_temporaries() {
  const std::optional<std::filesystem::path> profile = profile_dir();
  if (!profile) return;
  Result<std::filesystem::path> file = final_link_target(*profile / ".claude.json");
  if (!file) return;
  const std::filesystem::path folder = file->parent_path();
  const std::string stem = path_text(json_temp_path(*file).filename());
  Result<std::vector<DirEntry>> entries = list_directory(folder);
  if (!entries) return;
  for (const DirEntry& entry : *entries) {
    if (entry.kind != FileKind::kFile && entry.kind != FileKind::kLink) continue;
    if (!is_temporary_name(entry.name, stem)) continue;
    std::error_code ignored;
    std::filesystem::remove(folder / path_from_text(entry.name), ignored);
  }
}

Result<Json> ClaudeCode::register_practice_db_mcp(const std::string& working_dir,
                                                  const std::string& python_path) const {
  const std::optional<std::filesystem::path> profile = profile_dir();
  if (!profile) return make_error("no home dir");
  const std::filesystem::path config_path = *profile / ".claude.json";
  const std::string script = join_path_text(working_dir, kServerScript);

  Result<Json> config = read_claude_config(config_path);
  if (!config) return config.take_error();
  Json& root = *config;
  auto servers = root.find("mcpServers");
  if (servers == root.end() || servers->is_null()) {
    root["mcpServers"] = Json::object();
  } else if (!servers->is_object()) {
    return make_error("merge failed: mcpServers must be a JSON object");
  }
  // Replaced whole: keys an earlier entry carried do not survive.
  root["mcpServers"][std::string(kServerName)] =
      Json{{"args", Json::array({script})}, {"command", python_path}};

  // Claude Code writes through a link at its configuration (a file kept in a dotfiles folder,
  // say), so the host replaces the file the link leads to and keeps the link; and it creates the
  // file readable by its owner alone, as Claude Code does.
  Result<std::filesystem::path> file = final_link_target(config_path);
  if (!file) return make_error("write failed: " + file.error());
  if (Status written = replace_json_file(*file, to_output_form(root), FileMode::kOwnerOnlyWhenNew);
      !written) {
    return make_error("write failed: " + written.error());
  }
  return Json(nullptr);
}

Result<Json> ClaudeCode::install_bundled_skills(const std::filesystem::path& resources_dir) const {
  const std::filesystem::path source = resources_dir / "skills";
  const std::optional<std::filesystem::path> profile = profile_dir();
  if (!profile) return make_error("no home dir");
  const std::filesystem::path target = *profile / ".claude" / "skills";

  // The source itself may be a link (to a shared resource folder); it is followed.
  std::error_code error;
  (void)std::filesystem::status(source, error);
  if (error || !path_exists(source)) {
    return make_error("skills source missing: " + path_text(source));
  }
  if (Status made = make_directories(target); !made) return made.take_error();
  Result<std::vector<DirEntry>> entries = list_directory(source);
  if (!entries) return entries.take_error();

  std::uint64_t installed = 0;
  for (const DirEntry& entry : *entries) {
    if (entry.kind != FileKind::kDirectory) continue;  // loose files and links are not skills
    const std::filesystem::path name = path_from_text(entry.name);
    if (Status copied = copy_folder(source / name, target / name); !copied) {
      return copied.take_error();
    }
    ++installed;
  }
  return Json(installed);
}

}  // namespace tessaline
