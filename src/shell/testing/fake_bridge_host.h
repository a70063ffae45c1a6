#pragma once

// The toolkit's side of the bridge router, recorded for tests: pages by window, sizes, opened
// URLs, picker calls and evaluated scripts. Posted tasks wait in a queue until the test runs
// them, as a main loop would.

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/bridge_router.h"

namespace tessaline::testing {

class FakeBridgeHost final : public BridgeHost {
 public:
  std::optional<std::string> host_page_url(std::string_view label) const override {
    auto it = pages.find(std::string(label));
    if (it == pages.end()) return std::nullopt;
    return it->second;
  }
  void resize_window(std::string_view label, Size size) override {
    resized.emplace_back(std::string(label), size);
  }
  void open_url(const std::string& url) override { opened.push_back(url); }
  void pick_folder(std::string_view, const FolderPickerOptions& options,
                   std::function<void(std::optional<std::string>)> done) override {
    picker_titles.push_back(options.title);
    done(folder);
  }
  void evaluate(std::string_view label, const std::string& script) override {
    std::lock_guard lock(mutex);
    scripts.emplace_back(std::string(label), script);
  }

  MainThreadPost poster() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(task));
      return true;
    };
  }
  // Runs the queued tasks (and those they queue) on the calling thread.
  void run_tasks() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex);
        if (queue.empty()) return;
        task = std::move(queue.front());
        queue.pop_front();
      }
      task();
    }
  }
  std::size_t queued() {
    std::lock_guard lock(mutex);
    return queue.size();
  }

  std::map<std::string, std::string> pages{{"setup", "tessaline-app://setup/index.html"}};
  std::optional<std::string> folder;
  std::vector<std::pair<std::string, Size>> resized;
  std::vector<std::string> opened;
  std::vector<std::string> picker_titles;
  std::vector<std::pair<std::string, std::string>> scripts;
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
};

}  // namespace tessaline::testing
