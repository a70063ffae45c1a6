#include "provisioning/seeding.h"

#include "platform/paths.h"
#include "platform/process.h"
#include "provisioning/uv.h"
#include "settings/credentials.h"
#include "settings/run_log.h"

namespace tessaline {

Status seed_from_template(const std::filesystem::path& template_file,
                          const std::filesystem::path& target, FileMode mode) {
  Result<FileKind> kind = examine(target);
  if (kind && *kind != FileKind::kMissing) return {};
  Result<std::string> content = read_file_bytes(template_file);
  if (!content) return content.take_error();
  return replace_file_atomically(target, *content, mode);
}

void seed_configuration(const DataDir& data_dir, const std::filesystem::path& resource_dir,
                        std::string_view baked_token) {
  // A template that cannot be copied leaves the file out; the dashboard then runs on its own
  // defaults, and the practice form reports the missing settings file when it is saved.
  // The settings will hold the practitioner's name and e-mail address, and the credentials file
  // API keys: both copies are private from the start.
  (void)seed_from_template(resource_dir / "config.example.yaml", data_dir.config(),
                           FileMode::kOwnerOnly);
  (void)seed_from_template(resource_dir / ".env.example", data_dir.env(), FileMode::kOwnerOnly);
  seed_baked_access_token(data_dir, baked_token);
}

Status init_database(const DataDir& data_dir, const std::filesystem::path& resource_dir, Env& env) {
  const std::filesystem::path script = resource_dir / "scripts" / "first_run_setup.py";
  Result<FileKind> kind = examine(script);
  if (!kind || *kind == FileKind::kMissing) {
    env.log(LogTag::kShell, "first_run_setup.py not found at " + path_text(script) +
             " — skipping DB init");
    return {};
  }
  ProcessOptions options;
  options.program = data_dir.venv_interpreter();
  options.args = {path_text(script), "--init-db", "--data-dir", path_text(data_dir.root())};
  options.working_dir = resource_dir;
  options.env = {{"LUMENFOLD_DATA", path_text(data_dir.root())},
                 {"PYTHONPYCACHEPREFIX", path_text(data_dir.pycache())}};
  // It writes the databases: it must not outlive the host and meet the next start's run.
  options.lifetime = ChildLifetime::kEndsWithHost;
  // The script's output goes to setup.log after the uv runs'; inherited when the log is unusable.
  if (begin_run_log(data_dir.setup_log(), "first_run_setup.py --init-db")) {
    options.output_file = data_dir.setup_log();
    options.stdout_mode = StreamMode::kAppendToFile;
    options.stderr_mode = StreamMode::kAppendToFile;
  }
  Result<Process> started = Process::start(options);
  if (!started) return make_error("Failed to run first_run_setup.py --init-db: " + started.error());
  Result<ExitStatus> ended = started->wait();
  if (!ended) return make_error("Failed to run first_run_setup.py --init-db: " + ended.error());
  if (!ended->success()) {
    return make_error("DB init failed (exit " + exit_detail_text(*ended) + ")");
  }
  return {};
}

}  // namespace tessaline
