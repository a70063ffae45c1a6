// A host module for the launcher's tests: appends "entered <pid>" to $STUB_HOST_OUT, listens for
// one later launch, appends its arguments and working directory ("message <arg>|<arg>|... <cwd>")
// and returns 0, or 3 when none comes within ten seconds.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "main/host_entry.h"

namespace {

void append(const std::string& line) {
  const char* path = std::getenv("STUB_HOST_OUT");
  if (!path) return;
  std::ofstream out(path, std::ios::app);
  out << line << '\n';
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int tessaline_host_main(
    int, char**, tessaline::SingleInstance* instance) {
  std::mutex mutex;
  std::condition_variable arrived;
  bool done = false;
  // Declared last: stops the listener before the state it uses goes.
  std::unique_ptr<tessaline::SingleInstance> owned(instance);
  append("entered " + std::to_string(::getpid()));
  owned->listen([&](tessaline::InstanceMessage message) {
    std::string line = "message ";
    for (std::size_t i = 0; i < message.args.size(); ++i) {
      line += (i ? "|" : "") + message.args[i];
    }
    append(line + " " + message.cwd);
    std::lock_guard lock(mutex);
    done = true;
    arrived.notify_all();
  });
  std::unique_lock lock(mutex);
  return arrived.wait_for(lock, std::chrono::seconds(10), [&] { return done; }) ? 0 : 3;
}

static_assert(std::is_same_v<decltype(&tessaline_host_main), TessalineHostEntry>);
