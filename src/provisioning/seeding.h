#pragma once

// Configuration seeding and database initialisation, the second half of first-run provisioning.

#include <filesystem>
#include <functional>
#include <string>

#include "platform/files.h"
#include "settings/data_dir.h"
#include "support/env.h"
#include "support/result.h"

namespace tessaline {

// Copies template to target when target does not exist yet (an existing file, even an empty or
// unreadable one, is never replaced). The copy is written atomically with the given mode. Errors
// (a missing template, say) are the system's text; provisioning ignores them.
Status seed_from_template(const std::filesystem::path& template_file,
                          const std::filesystem::path& target, FileMode mode = FileMode::kDefault);

// Step 4: config.yaml and .env from the resource directory's examples, then the baked token.
// Never fails. Launch worker thread.
void seed_configuration(const DataDir& data_dir, const std::filesystem::path& resource_dir,
                        std::string_view baked_token);

// Step 5: runs resource_dir/scripts/first_run_setup.py --init-db --data-dir D with the
// environment's interpreter, in resource_dir, with LUMENFOLD_DATA and PYTHONPYCACHEPREFIX set,
// and waits. A missing script is skipped with one line through env. Errors:
// "Failed to run first_run_setup.py --init-db: <system text>", "DB init failed (exit code N)".
Status init_database(const DataDir& data_dir, const std::filesystem::path& resource_dir, Env& env);

}  // namespace tessaline
