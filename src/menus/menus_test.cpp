#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "menus/app_menu.h"
#include "menus/tray.h"
#include "platform/testing/scratch_dir.h"
#include "shell/testing/fake_shell.h"

namespace tessaline {
namespace {

using testing::FakeShell;

// A row of a menu as the practitioner sees it: "-" for a separator, "[std N]" for a standard
// item, otherwise "id|text|accelerator".
std::string describe(const MenuItem& item) {
  switch (item.kind) {
    case MenuItem::Kind::kSeparator: return "-";
    case MenuItem::Kind::kStandard:
      return "[std " + std::to_string(static_cast<int>(item.standard)) + "]";
    case MenuItem::Kind::kItem:
      return item.id + "|" + item.text + "|" + item.accelerator + (item.enabled ? "" : "|off");
  }
  return "?";
}

std::vector<std::string> describe(const std::vector<MenuItem>& items) {
  std::vector<std::string> rows;
  for (const MenuItem& item : items) rows.push_back(describe(item));
  return rows;
}

// Records what the menus and the tray asked for.
class RecordingActions final : public AppMenuActions, public TrayActions {
 public:
  void new_window() override { calls.push_back("new_window"); }
  void new_tab() override { calls.push_back("new_tab"); }
  void reload() override { calls.push_back("reload"); }
  void open_data_folder() override { calls.push_back("open_data_folder"); }
  void open_logs_folder() override { calls.push_back("open_logs_folder"); }
  void show_about() override { calls.push_back("show_about"); }
  void reveal_application() override { calls.push_back("reveal_application"); }
  void start_claude_wizard() override { calls.push_back("start_claude_wizard"); }
  bool dashboard_answers() override {
    calls.push_back("probe");
    return answers;
  }
  bool setup_complete() override { return complete; }
  void open_help() override { calls.push_back("help"); }
  bool start_update_installer() override {
    calls.push_back("installer");
    return installer_starts;
  }

  std::vector<std::string> calls;
  bool answers = false;
  bool complete = false;
  bool installer_starts = false;
};

// A host with the menus and the tray built, for trying one menu item on it.
struct MenuHost {
  MenuHost() {
    std::filesystem::create_directories(dir / "icons");
    std::ofstream(dir / "icons" / "32x32.png") << "png";
    EXPECT_TRUE(build_app_menu(shell));
    EXPECT_TRUE(build_tray(shell, dir.path(), actions));
  }

  // Everything an item may do that the practitioner or the host would notice: an action, an
  // event to the page, a task for the main thread, an exit or a restart.
  std::string footprint() const {
    std::string trace;
    for (const std::string& call : actions->calls) trace += call + ";";
    for (const auto& event : shell.events()) trace += event.event + ";";
    trace += "tasks=" + std::to_string(shell.pending_tasks());
    if (shell.exit_code()) trace += ";exit";
    if (shell.restart_requested()) trace += ";restart";
    return trace;
  }

  ScratchDir dir;
  FakeShell shell;
  std::shared_ptr<RecordingActions> actions = std::make_shared<RecordingActions>();
};

std::vector<std::string> custom_ids(const std::vector<MenuItem>& items) {
  std::vector<std::string> ids;
  for (const MenuItem& item : items) {
    if (item.kind == MenuItem::Kind::kItem) ids.push_back(item.id);
  }
  return ids;
}

// An item whose id its handler does not know would sit in the menu and do nothing when chosen.
TEST(MenuItems, EveryItemIdReachesAnAction) {
  std::vector<std::string> app_ids;
  for (const Submenu& submenu : app_menu_table()) {
    for (std::string& id : custom_ids(submenu.items)) app_ids.push_back(std::move(id));
  }
  std::vector<std::string> tray_ids = custom_ids(tray_start_menu());
  for (const TrayStatus& status : {kTrayStatusRestart, kTrayStatusUpdateFailed}) {
    tray_ids.push_back(custom_ids(tray_status_menu(std::string(status.id), "s")).front());
  }
  ASSERT_EQ(app_ids.size(), 6u);
  ASSERT_EQ(tray_ids.size(), 6u);

  for (const std::string& id : app_ids) {
    MenuHost host;
    const std::string before = host.footprint();
    handle_app_menu_item(host.shell, host.actions, id);
    EXPECT_NE(host.footprint(), before) << "application menu item " << id << " does nothing";
  }
  for (const std::string& id : tray_ids) {
    MenuHost host;
    const std::string before = host.footprint();
    handle_tray_item(host.shell, host.actions, id);
    EXPECT_NE(host.footprint(), before) << "tray item " << id << " does nothing";
  }

  // The check itself: an id that no table holds leaves no trace.
  MenuHost host;
  const std::string before = host.footprint();
  handle_app_menu_item(host.shell, host.actions, "no_such_item");
  handle_tray_item(host.shell, host.actions, "no_such_item");
  EXPECT_EQ(host.footprint(), before);
}

TEST(TrayMenus, StartAndStatusMenus) {
  const std::vector<std::string> start{
      "open|Open Tessaline|", "apikey|Add access token…|",
      "claude|Set up Claude Code (optional)…|", "-", "quit|Quit|"};
  EXPECT_EQ(describe(tray_start_menu()), start);

  std::vector<std::string> status{"restart|↻ Restart to apply update|", "-"};
  status.insert(status.end(), start.begin(), start.end());
  EXPECT_EQ(describe(tray_status_menu("restart", "↻ Restart to apply update")), status);
}

// The menu bar as the practitioner finds it: submenus in order, each item top to bottom, the
// shell's standard items by their kind.
TEST(AppMenu, BarSubmenusAndItemsInOrder) {
  auto kind = [](StandardItem item) -> std::string {
    switch (item) {
      case StandardItem::kAbout: return "About";
      case StandardItem::kServices: return "Services";
      case StandardItem::kHide: return "Hide";
      case StandardItem::kHideOthers: return "Hide Others";
      case StandardItem::kShowAll: return "Show All";
      case StandardItem::kQuit: return "Quit";
      case StandardItem::kCloseWindow: return "Close Window";
      case StandardItem::kUndo: return "Undo";
      case StandardItem::kRedo: return "Redo";
      case StandardItem::kCut: return "Cut";
      case StandardItem::kCopy: return "Copy";
      case StandardItem::kPaste: return "Paste";
      case StandardItem::kSelectAll: return "Select All";
      case StandardItem::kToggleFullScreen: return "Toggle Full Screen";
      case StandardItem::kMinimize: return "Minimize";
      case StandardItem::kMaximize: return "Maximize";
    }
    return "?";
  };
  std::vector<std::string> rows;
  for (const Submenu& submenu : app_menu_table()) {
    rows.push_back("== " + submenu.title);
    for (const MenuItem& item : submenu.items) {
      rows.push_back(item.kind == MenuItem::Kind::kStandard ? "[" + kind(item.standard) + "]"
                                                            : describe(item));
    }
  }
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "== Tessaline", "[About]", "-", "[Services]", "-", "[Hide]",
                      "[Hide Others]", "[Show All]", "-", "[Quit]",
                      "== File", "new_window|New Window|CmdOrCtrl+N", "new_tab|New Tab|CmdOrCtrl+T",
                      "-", "[Close Window]",
                      "== Edit", "[Undo]", "[Redo]", "-", "[Cut]", "[Copy]", "[Paste]",
                      "[Select All]",
                      "== View", "reload|Reload|CmdOrCtrl+R", "-", "[Toggle Full Screen]",
                      "== Window", "[Minimize]", "[Maximize]",
                      "== Help", "open_data_folder|Open data folder|",
                      "open_logs_folder|Open logs folder|", "-", "about|About Tessaline|",
                  }));
}

TEST(AppMenu, AboutNamesVersionBuildDataFolderAndLogs) {
  const AppIdentity identity{"Tessaline", "0.1.1078", "com.tessaline.desktop", {"tessaline"}};
  const AboutBox about = about_box(identity, "0123456789ab", DataDir("/home/p/.local/share/x"));
  EXPECT_EQ(about.version, "0.1.1078");
  EXPECT_EQ(about.details,
            "Build 0123456789ab\n\nData folder:\n/home/p/.local/share/x\n\n"
            "Logs (server.log, setup.log, updater.log):\n/home/p/.local/share/x");
}

class MenusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "icons");
    std::ofstream(dir_ / "icons" / "32x32.png") << "png";
    shell_.set_menu_handler(
        [this](const std::string& id) { handle_app_menu_item(shell_, actions_, id); });
    ASSERT_TRUE(build_app_menu(shell_));
    ASSERT_TRUE(build_tray(shell_, dir_.path(), actions_));
  }

  const std::vector<std::string>& calls() const { return actions_->calls; }

  ScratchDir dir_;
  FakeShell shell_;
  std::shared_ptr<RecordingActions> actions_ = std::make_shared<RecordingActions>();
};

TEST_F(MenusTest, TrayIsBuiltFromTheResourceIcon) {
  const TrayOptions* tray = shell_.tray("main");
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(tray->icon_path, dir_ / "icons" / "32x32.png");
  EXPECT_EQ(tray->tooltip, "");
  EXPECT_TRUE(tray->menu_on_left_click);
  EXPECT_EQ(describe(tray->menu), describe(tray_start_menu()));
}

TEST_F(MenusTest, AppMenuItemsQueueTheirActionsOnTheMainThread) {
  std::size_t ran = 0;
  for (const char* id :
       {"new_window", "new_tab", "reload", "open_data_folder", "open_logs_folder", "about"}) {
    shell_.choose_menu_item(id);
    EXPECT_EQ(calls().size(), ran) << id << " must not run inside the menu event";
    EXPECT_EQ(shell_.run_pending_tasks(), 1u);
    ++ran;
  }
  handle_app_menu_item(shell_, actions_, "services");
  handle_app_menu_item(shell_, actions_, "NEW_WINDOW");
  EXPECT_EQ(shell_.pending_tasks(), 0u);
  EXPECT_EQ(calls(), (std::vector<std::string>{"new_window", "new_tab", "reload",
                                               "open_data_folder", "open_logs_folder",
                                               "show_about"}));
}

// The queued action holds its owner weakly: once the owner is gone the task does nothing.
TEST(AppMenu, AQueuedActionIsDroppedWhenItsOwnerIsGone) {
  FakeShell shell;
  auto actions = std::make_shared<RecordingActions>();
  std::weak_ptr<RecordingActions> weak = actions;
  handle_app_menu_item(shell, actions, "new_window");
  actions.reset();
  EXPECT_TRUE(weak.expired()) << "the queued task must not keep the actions alive";
  EXPECT_EQ(shell.run_pending_tasks(), 1u);
}

TEST_F(MenusTest, TrayItemsDispatchById) {
  shell_.choose_tray_item("main", "open");
  shell_.click_tray_icon("main");
  shell_.choose_tray_item("main", "claude");
  handle_tray_item(shell_, actions_, "Open");  // ids are exact
  handle_tray_item(shell_, actions_, "new_window");
  EXPECT_EQ(calls(), (std::vector<std::string>{"reveal_application", "reveal_application",
                                               "start_claude_wizard"}));
}

// The page picks its form from the payload: the whole practice form while setup is pending, the
// access code alone on a completed install. The event comes before the window shows, so the
// screen it showed last is never seen again.
TEST_F(MenusTest, AddAccessTokenEmitsThenShowsAndFocuses) {
  for (bool complete : {false, true}) {
    ASSERT_TRUE(shell_.hide_window("setup").ok());
    shell_.clear_events();
    actions_->complete = complete;
    shell_.choose_tray_item("main", "apikey");
    EXPECT_TRUE(shell_.window("setup")->visible);
    EXPECT_TRUE(shell_.window("setup")->focused);
    ASSERT_EQ(shell_.events().size(), 1u);
    EXPECT_EQ(shell_.events()[0].event, "show-api-key-form");
    const Json expected = complete ? Json{{"setup_complete", true}} : Json(nullptr);
    EXPECT_EQ(shell_.events()[0].payload, expected);
    EXPECT_EQ(shell_.events()[0].setup_window_visible, std::optional<bool>(false))
        << "emitted after the window showed";
  }
}

TEST(TrayWithoutSetupWindow, AddAccessTokenDoesNothing) {
  ScratchDir dir;
  std::filesystem::create_directories(dir / "icons");
  std::ofstream(dir / "icons" / "32x32.png") << "png";
  FakeShell shell(testing::FakeShellOptions{false, {}, {}});
  auto actions = std::make_shared<RecordingActions>();
  ASSERT_TRUE(build_tray(shell, dir.path(), actions));
  shell.choose_tray_item("main", "apikey");
  EXPECT_TRUE(shell.events().empty());
}

TEST_F(MenusTest, QuitAsksTheLoopToExitAndOnlyLogsOnceItIsGone) {
  shell_.choose_tray_item("main", "quit");
  EXPECT_EQ(shell_.exit_code(), 0);
  EXPECT_TRUE(calls().empty());

  // The loop has ended: the host is on its way out already, and nothing ends it any sooner.
  shell_.end_loop();
  ::testing::internal::CaptureStderr();
  handle_tray_item(shell_, actions_, "quit");
  handle_tray_item(shell_, actions_, "restart");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[shell] quit: the host is already ending\n"
            "[shell] restart: the host is already ending\n");
  EXPECT_EQ(calls(), (std::vector<std::string>{"installer"}));
}

TEST_F(MenusTest, RestartAndUpdateFailedItems) {
  set_tray_status(shell_, "update_failed", "⚠ Last update didn't complete — open Help", "t");
  shell_.run_pending_tasks();

  actions_->answers = true;
  shell_.choose_tray_item("main", "update_failed");
  EXPECT_EQ(calls(), std::vector<std::string>{"probe"}) << "Help runs as a task";
  shell_.run_pending_tasks();
  actions_->answers = false;
  shell_.choose_tray_item("main", "update_failed");
  EXPECT_EQ(calls(), (std::vector<std::string>{"probe", "help", "probe", "reveal_application"}));

  set_tray_status(shell_, "restart", "↻ Restart to apply update", "t");
  shell_.run_pending_tasks();
  shell_.choose_tray_item("main", "restart");
  EXPECT_TRUE(shell_.restart_requested());
  EXPECT_EQ(shell_.exit_code(), 0);
}

TEST_F(MenusTest, RestartWithAKeptInstallerEndsTheHostWithoutStartingItAgain) {
  actions_->installer_starts = true;
  set_tray_status(shell_, "restart", "↻ Restart to apply update", "t");
  shell_.run_pending_tasks();
  shell_.choose_tray_item("main", "restart");
  EXPECT_EQ(calls(), std::vector<std::string>{"installer"});
  EXPECT_FALSE(shell_.restart_requested());
  EXPECT_EQ(shell_.exit_code(), 0);
}

TEST_F(MenusTest, SetTrayStatusFromAWorkerReplacesTheStatusItem) {
  const TrayStatus statuses[] = {kTrayStatusUpdateFailed, kTrayStatusRestart};
  for (const TrayStatus& status : statuses) {
    std::thread worker([&] {
      set_tray_status(shell_, std::string(status.id), std::string(status.text),
                      std::string(status.tooltip));
    });
    worker.join();
    EXPECT_EQ(shell_.run_pending_tasks(), 1u);
  }
  const TrayOptions* tray = shell_.tray("main");
  EXPECT_EQ(describe(tray->menu), describe(tray_status_menu("restart",
                                                            "↻ Restart to apply update")));
  EXPECT_EQ(tray->tooltip, "Tessaline — update ready, restart to apply");
}

TEST_F(MenusTest, SetTrayStatusSetsTheTooltipWhenTheMenuCannotBeSet) {
  shell_.fail_tray_menu("the menu could not be built");
  set_tray_status(shell_, "restart", "↻ Restart to apply update",
                  "Tessaline — update ready, restart to apply");
  EXPECT_EQ(shell_.run_pending_tasks(), 1u);
  const TrayOptions* tray = shell_.tray("main");
  EXPECT_EQ(describe(tray->menu), describe(tray_start_menu()));
  EXPECT_EQ(tray->tooltip, "Tessaline — update ready, restart to apply");
}

TEST(TrayStatusWithoutTray, ChangesNothing) {
  FakeShell shell;
  set_tray_status(shell, "restart", "↻ Restart to apply update", "t");
  EXPECT_EQ(shell.run_pending_tasks(), 1u);
  EXPECT_FALSE(shell.has_tray("main"));
}

}  // namespace
}  // namespace tessaline
