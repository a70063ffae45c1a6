#pragma once

// The launcher's part in self-update (Linux program folders, see update/program_folder.h): the
// version that starts is the one `current` names, and the first start of a newly installed
// version is watched, so that a version that cannot start gives way to the one before it.

#include <filesystem>
#include <optional>

namespace tessaline {

// Called by the launcher before it takes the single-instance lock, with its own argv and the
// folder of updater.log (the data folder; nothing when it is unknown). Returns when this process
// should go on starting as usual. Otherwise it does not return:
// - run from a version folder that `current` no longer names (a restart after an update, an old
//   shortcut), it becomes that version's launcher (exec);
// - run as a version that has not started before (its `unconfirmed` mark is there) with an
//   earlier version to go back to, it forks: the child goes on starting (this function returns
//   in it) with its standard error passed through the parent. When the child ends with a
//   failure of its own while the mark is still there (its host module did not load, it crashed,
//   or it exited non-zero before its event loop ran, with a display there to start on), the
//   parent writes why to updater.log, marks the version failed, points `current` back at the
//   previous version and becomes that version's launcher. A start that failed for reasons
//   outside the new version (this process or the child was ended by a signal from outside,
//   such as a logout; no display answers) is logged, leaves the version current and
//   unconfirmed so that the next start tries it again, and starts nothing in its place.
//   Otherwise the parent ends with the child's exit code. Signals that end the parent (INT,
//   TERM, HUP) are passed on to the child.
// Outside a program folder that updates itself (the build tree, a packaged install) it returns
// at once.
void guard_version_start(char** argv, const std::optional<std::filesystem::path>& log_dir);

}  // namespace tessaline
