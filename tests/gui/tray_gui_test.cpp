// The tray as a StatusNotifierItem, read the way a panel reads it: a stand-in watcher and panel
// (status_notifier_watcher.py) on the test's private session bus.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "gui_harness.h"

namespace tessaline::gui {
namespace {

// The stand-in watcher as a child process: a command a line in, a JSON object a line out.
class WatcherProcess {
 public:
  WatcherProcess() {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      setenv("PYTHONIOENCODING", "utf-8", 1);
      execl(TESSALINE_SYSTEM_PYTHON, TESSALINE_SYSTEM_PYTHON,
            TESSALINE_SOURCE_DIR "/tests/gui/status_notifier_watcher.py", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~WatcherProcess() { stop(); }
  WatcherProcess(const WatcherProcess&) = delete;
  WatcherProcess& operator=(const WatcherProcess&) = delete;

  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The next message whose "event" is `event`; errors from the watcher fail the test.
  std::optional<Json> wait_for(const std::string& event, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::size_t feed;
      while ((feed = buffer_.find('\n')) != std::string::npos) {
        Json message = Json::parse(buffer_.substr(0, feed), nullptr, false);
        buffer_.erase(0, feed + 1);
        if (message.value("event", "") == "error") ADD_FAILURE() << message.dump();
        if (message.value("event", "") == event) return message;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t got = read(from_, chunk, sizeof chunk);
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // Asks for the item until `holds` accepts what the panel reads (menus and titles change
  // through signals the panel may see a little later).
  std::optional<Json> item_until(const std::function<bool(const Json&)>& holds) {
    std::optional<Json> item;
    for (int i = 0; i < 50; ++i) {
      send("item");
      item = wait_for("item");
      if (item && holds(*item)) return item;
      std::this_thread::sleep_for(100ms);
    }
    return item;
  }

  void stop() {
    if (pid_ <= 0) return;
    if (to_ >= 0) {
      (void)!write(to_, "quit\n", 5);
      close(to_);
      to_ = -1;
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    close(from_);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

// Type and label of each menu entry as the panel reads them, separators as "-".
std::vector<std::string> menu_texts(const Json& item) {
  std::vector<std::string> texts;
  for (const Json& entry : item["menu"]) {
    texts.push_back(entry["type"] == "separator" ? "-" : entry["label"].get<std::string>());
  }
  return texts;
}

std::vector<MenuItem> start_menu() {
  return {MenuItem::item("open", "Open Tessaline"), MenuItem::item("apikey", "Add access token…"),
          MenuItem::item("claude", "Set up Claude Code (optional)…"), MenuItem::separator(),
          MenuItem::item("quit", "Quit")};
}

// Where a watcher runs the tray is an item on the session bus: the panel reads the icon, the
// same menu and no tooltip, its clicks reach the item handler by id and a left click (Activate)
// the click handler; a status menu and a tooltip replace them; when the watcher goes, the XEmbed
// icon takes over.
TEST(ShellGui, TrayIsAStatusNotifierItemWhereAWatcherRuns) {
  WatcherProcess watcher;
  ASSERT_TRUE(watcher.wait_for("ready", 30s)) << "the stand-in watcher did not start";
  std::mutex mutex;
  std::vector<std::string> chosen;
  int left_clicks = 0;
  auto chosen_now = [&] {
    std::lock_guard lock(mutex);
    return chosen;
  };
  run_scenario(WxShellOptions{}, [&](Driver& d) {
    TrayOptions tray;
    tray.id = "main";
    tray.icon_path = std::filesystem::path(TESSALINE_RESOURCE_DIR) / "icons/32x32.png";
    tray.menu = start_menu();
    tray.on_menu_item = [&](const std::string& id) {
      std::lock_guard lock(mutex);
      chosen.push_back(id);
    };
    tray.on_left_click = [&] {
      std::lock_guard lock(mutex);
      ++left_clicks;
    };
    ASSERT_TRUE(d.on_main([&] { return d.shell().create_tray(tray); }).ok());
    ASSERT_TRUE(watcher.wait_for("registered")) << "the tray did not register with the watcher";
    EXPECT_TRUE(d.wait_until([&] { return tray_presentation_for_test(d.shell(), "main") == "status-notifier"; }));

    std::optional<Json> item = watcher.item_until([](const Json& i) { return i["menu"].size() == 5; });
    ASSERT_TRUE(item);
    const Json& props = (*item)["properties"];
    EXPECT_EQ(props["Id"], "tessaline");
    EXPECT_EQ(props["Status"], "Active");
    EXPECT_EQ(props["Title"], "Tessaline");  // the name: there is no tooltip yet
    // The panel finds the icon by name in the hicolor tree of the resources, at every size.
    const std::filesystem::path theme = props["IconThemePath"].get<std::string>();
    for (const char* size : {"16x16", "22x22", "32x32", "48x48"}) {
      EXPECT_TRUE(std::filesystem::exists(theme / "hicolor" / size / "apps" /
                                          (props["IconName"].get<std::string>() + ".png")))
          << size << " in " << theme;
    }
    EXPECT_EQ(menu_texts(*item), (std::vector<std::string>{"Open Tessaline", "Add access token…",
                                                           "Set up Claude Code (optional)…", "-",
                                                           "Quit"}));
    for (const Json& entry : (*item)["menu"]) {
      EXPECT_TRUE(entry["enabled"].get<bool>() && entry["visible"].get<bool>()) << entry.dump();
    }

    watcher.send("activate");
    ASSERT_TRUE(watcher.wait_for("activated")) << "Activate was not answered";
    EXPECT_TRUE(d.wait_until([&] {
      std::lock_guard lock(mutex);
      return left_clicks == 1;
    }));

    watcher.send("click Add access token…");
    ASSERT_TRUE(watcher.wait_for("clicked"));
    EXPECT_TRUE(d.wait_until([&] { return chosen_now().size() == 1; }));
    EXPECT_EQ(chosen_now(), std::vector<std::string>{"apikey"});

    // The update flow's status: a new first item and the tooltip as the item's title.
    std::vector<MenuItem> status_menu = start_menu();
    status_menu.insert(status_menu.begin(), {MenuItem::item("restart", "↻ Restart to apply update"),
                                             MenuItem::separator()});
    ASSERT_TRUE(d.on_main([&] { return d.shell().set_tray_menu("main", status_menu); }).ok());
    ASSERT_TRUE(d.on_main([&] {
      return d.shell().set_tray_tooltip("main", "Tessaline — update ready, restart to apply");
    }).ok());
    item = watcher.item_until([](const Json& i) {
      return i["menu"].size() == 7 && i["properties"]["Title"] != "Tessaline";
    });
    ASSERT_TRUE(item);
    EXPECT_EQ(menu_texts(*item),
              (std::vector<std::string>{"↻ Restart to apply update", "-", "Open Tessaline",
                                        "Add access token…", "Set up Claude Code (optional)…", "-",
                                        "Quit"}));
    EXPECT_EQ((*item)["properties"]["Title"], "Tessaline — update ready, restart to apply");
    watcher.send("click ↻ Restart to apply update");
    ASSERT_TRUE(watcher.wait_for("clicked"));
    EXPECT_TRUE(d.wait_until([&] { return chosen_now().size() == 2; }));
    EXPECT_EQ(chosen_now().back(), "restart");

    // The panel goes away: the icon must not go with it.
    watcher.stop();
    EXPECT_TRUE(d.wait_until([&] { return tray_presentation_for_test(d.shell(), "main") == "embedded"; }))
        << tray_presentation_for_test(d.shell(), "main");
  });
}

// Notifications go to the desktop's notification service with the product name as their title
// and, once the program's icon is set, the icon's image; a file that is no image is refused and
// leaves them without one.
TEST(ShellGui, NotificationsCarryTheProgramIcon) {
  WatcherProcess service;
  ASSERT_TRUE(service.wait_for("ready", 30s)) << "the stand-in notification service did not start";
  run_scenario(WxShellOptions{}, [&](Driver& d) {
    const std::filesystem::path not_an_image = std::filesystem::path(TESSALINE_SOURCE_DIR) / "README.md";
    EXPECT_FALSE(d.on_main([&] { return set_program_icon(d.shell(), not_an_image); }).ok());
    d.on_main([&] { d.shell().notify("Access code saved."); });
    std::optional<Json> plain = service.wait_for("notified");
    ASSERT_TRUE(plain) << "no notification reached the service";
    EXPECT_EQ((*plain)["summary"], "Tessaline");
    EXPECT_EQ((*plain)["body"], "Access code saved.");
    EXPECT_TRUE((*plain)["image"].is_null()) << plain->dump();

    const std::filesystem::path icon = std::filesystem::path(TESSALINE_RESOURCE_DIR) / "icons/128x128.png";
    ASSERT_TRUE(d.on_main([&] { return set_program_icon(d.shell(), icon); }).ok());
    d.on_main([&] { d.shell().notify("Second notice."); });
    std::optional<Json> with_icon = service.wait_for("notified");
    ASSERT_TRUE(with_icon) << "no second notification reached the service";
    EXPECT_EQ((*with_icon)["body"], "Second notice.");
    EXPECT_EQ((*with_icon)["image"], Json::array({128, 128})) << with_icon->dump();
  });
}

}  // namespace
}  // namespace tessaline::gui
