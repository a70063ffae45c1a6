#pragma once

// One running host per user. The check runs in main() before the window system starts, so that
// a second launch (possibly without a display) hands its command line over and ends without
// touching the toolkit.
//
// POSIX: a lock file and a Unix-domain socket in $XDG_RUNTIME_DIR, or in a 0700 folder under
// /tmp named for the user when that is unset. The socket is created right after the lock is
// taken, so a second launch that comes fast is queued rather than lost. Only peers of the same
// user are heard. Connections are served side by side, each with a short deadline of its own,
// so a client that connects and stalls delays no other launch. Windows: a named mutex and a
// named pipe, both for the user's SID and open to that user alone (single_instance_win.cpp);
// `dir` below is not used there.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/result.h"

namespace tessaline {

// What a second launch hands over: its arguments (argv, the program included) and its working
// directory.
struct InstanceMessage {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  struct Outcome {
    // Set when this process is the first instance; it holds the lock until destroyed.
    std::unique_ptr<SingleInstance> instance;
    // True when the arguments went to the running instance: this process should end.
    bool forwarded = false;
  };

  // Takes the lock for `app_id` (a file-name-safe identifier) or, when another process holds it,
  // sends `message` to that process. `dir` replaces the default folder (for tests). Fails with
  // "Single instance: " and the system's text when the folder cannot be made safe, the lock or
  // the socket cannot be set up, or the running instance cannot be reached within two seconds.
  static Result<Outcome> start(const std::string& app_id, const InstanceMessage& message,
                               const std::optional<std::filesystem::path>& dir = std::nullopt);

  // Calls listener on a background thread for every message a later launch sends, in the order
  // the messages are complete; messages that came before listen() are delivered first. The listener must hand the
  // work to the main thread itself (Shell::deliver_second_instance does). Call once.
  void listen(std::function<void(InstanceMessage)> listener);

  // Stops listening, removes the socket and releases the lock (a restart calls this before it
  // starts the next process).
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  struct Impl;

 private:
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The folder for the lock and the socket: $XDG_RUNTIME_DIR when it is set, absolute and an
// existing folder, otherwise private_folder_in("/tmp").
Result<std::filesystem::path> single_instance_dir();

// <parent>/tessaline-<user id>, created with mode 0700 if missing. Fails when that folder is a
// symbolic link, not a folder, or belongs to another user; a folder of ours that is open to
// others is closed to mode 0700.
Result<std::filesystem::path> private_folder_in(const std::filesystem::path& parent);

}  // namespace tessaline
