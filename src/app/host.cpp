#include "app/host.h"

#include <utility>

#include "deep_links/deep_link.h"
#include "menus/app_menu.h"
#include "menus/tray.h"
#include "platform/browser.h"
#include "platform/files.h"
#include "provisioning/provisioning.h"
#include "settings/updater_log.h"
#include "shell/setup_window.h"
#include "support/build_info.h"
#include "support/log.h"
#include "update/program_folder.h"

namespace tessaline {

// What the start-up hook, the menus and the tray ask of the features, answered by the features
// themselves. The features are handles to shared state, so copies here act on the same windows
// and server.
class HostActions final : public StartupActions, public AppMenuActions, public TrayActions {
 public:
  HostActions(Shell& shell, const HostPaths& paths, DashboardWindows windows,
              DashboardServer server, Provisioning provisioning, SetupFormCodes& setup_form_codes,
              CodeChangeGate& code_gate, ClaudeWizardEntry wizard_entry,
              UpdateService& update)
      : shell_(shell),
        paths_(paths),
        windows_(std::move(windows)),
        server_(std::move(server)),
        provisioning_(std::move(provisioning)),
        setup_form_codes_(setup_form_codes),
        code_gate_(code_gate),
        wizard_entry_(std::move(wizard_entry)),
        update_(update) {}

  // ----- StartupActions -----
  void provision() override { provisioning_.run(); }
  void start_server() override {
    // The dashboard windows' web process starts while the server does.
    (void)shell_.run_on_main_thread(
        [&shell = shell_] { shell.warm_up_external_pages(std::string(kDashboardBaseUrl)); });
    server_.spawn_launch();
  }
  void start_update_worker() override {
    if (Status started = update_.start_worker(); !started) {
      log_line(LogTag::kTessaline, "update check not started: " + started.error());
    }
  }
  void receive_deep_link_code(const std::string& code) override {
    tessaline::receive_deep_link_code(shell_, paths_.data_dir, code, code_gate_,
                                      setup_form_codes_);
  }
  void refuse_deep_link() override { tessaline::refuse_deep_link(shell_); }

  // ----- AppMenuActions -----
  void new_window() override { windows_.new_window(); }
  void new_tab() override { windows_.new_tab(); }
  void reload() override { windows_.reload(); }
  void open_data_folder() override { open_folder(paths_.data_dir.root()); }
  void open_logs_folder() override { open_folder(paths_.data_dir.logs_dir()); }
  void show_about() override {
    shell_.show_about(about_box(shell_.identity(), build_id(), paths_.data_dir));
  }

  // ----- TrayActions -----
  void reveal_application() override { server_.reveal(); }
  void start_claude_wizard() override { wizard_entry_.open(); }
  bool dashboard_answers() override { return server_.answers(); }
  bool setup_complete() override { return path_exists(paths_.data_dir.setup_complete()); }
  void open_help() override { windows_.open_help(); }
  bool start_update_installer() override { return update_.start_kept_installer(); }

 private:
  Shell& shell_;
  const HostPaths paths_;
  DashboardWindows windows_;
  DashboardServer server_;
  Provisioning provisioning_;
  SetupFormCodes& setup_form_codes_;
  CodeChangeGate& code_gate_;
  ClaudeWizardEntry wizard_entry_;
  UpdateService& update_;
};

namespace {

// ----- the server's supervision and the dashboard windows -----
// What the dashboard windows do when the server is gone and when it was started anew.
ServerHooks windows_follow_server(DashboardWindows windows) {
  ServerHooks hooks;
  hooks.on_started_again = [windows]() mutable { windows.load_routes_again(); };
  hooks.on_down = [windows](ServerDown down, const std::string& detail) mutable {
    switch (down) {
      case ServerDown::kRestarting: windows.show_notice(DashboardNotice::kServerRestarting, detail); break;
      case ServerDown::kGaveUp: windows.show_notice(DashboardNotice::kServerGaveUp, detail); break;
      case ServerDown::kPortTaken: windows.show_notice(DashboardNotice::kPortTaken, detail); break;
    }
  };
  return hooks;
}
// ----- end of the server's supervision -----

// What the update worker asks of the host: the pause before the check, the log writer and the tray.
UpdateHooks update_hooks(Shell& shell) {
  UpdateHooks hooks;
  hooks.append_log_line = [](const std::optional<std::filesystem::path>& log_dir,
                             std::string_view message) { append_log_line(log_dir, message); };
  hooks.set_tray_status = [&shell](UpdateTrayStatus status) {
    const TrayStatus& shown =
        status == UpdateTrayStatus::kInstalled ? kTrayStatusRestart : kTrayStatusUpdateFailed;
    set_tray_status(shell, std::string(shown.id), std::string(shown.text),
                    std::string(shown.tooltip));
  };
  return hooks;
}

}  // namespace

Host::Host(Shell& shell, HostPaths paths, std::shared_ptr<ServerSlot> server_slot, Env& env,
           Outside outside)
    : Host(shell, std::move(paths), std::move(server_slot), env, std::move(outside),
           make_ui_ready_channel()) {}

Host::Host(Shell& shell, HostPaths paths, std::shared_ptr<ServerSlot> server_slot, Env& env,
           Outside outside, UiReadyChannel ui_ready)
    : shell_(shell),
      paths_(std::move(paths)),
      server_slot_(std::move(server_slot)),
      env_(env),
      outside_(std::move(outside)),
      ui_ready_(std::move(ui_ready.first)),
      ui_ready_receiver_(std::move(ui_ready.second)),
      windows_(shell_, paths_.data_dir, env_),
      // Once the server answers, the dashboard windows come up (on the main thread); the hidden
      // setup page is freed after the launch has hidden it.
      server_(shell_, paths_.data_dir, paths_.resource_dir, server_slot_, flags_.event_loop_ready,
              env_,
              [windows = windows_, &shell = shell_, &flags = flags_]() mutable {
                windows.show_or_restore_dashboards();
                (void)shell.run_on_main_thread([&shell, &flags] {
                  if (!flags.setup_page_busy) release_hidden_setup_page(shell);
                });
              },
              kDashboardPort, windows_follow_server(windows_)),
      // Stored access codes restart the server (without waiting for the old one).
      deep_link_store_(shell_, shell_, paths_.data_dir,
                       [server = server_]() mutable { server.restart(); },
                       env_),
      code_gate_(shell_, paths_.data_dir,
                 [&store = deep_link_store_](std::string code) { store.add(std::move(code)); }),
      provisioning_(shell_, paths_.uv, paths_.data_dir, paths_.resource_dir, env_,
                    outside_.baked_access_token),
      // The wizard's page gets the data folder, the resources and the environment's interpreter.
      wizard_entry_(shell_,
                    WizardEnv{paths_.data_dir.root(), paths_.resource_dir,
                              paths_.data_dir.venv_interpreter()},
                    [&shell = shell_] { (void)bring_setup_window_forward(shell); }),
      // updater.log goes to the data folder.
      update_(outside_.updater, paths_.data_dir.root(), update_hooks(shell_), env_),
      slow_commands_(env_, "slow commands", kSlowCommandThreads, kSlowCommandQueue),
      commands_{*ui_ready_,          paths_.data_dir, server_,          ClaudeCode(env_),
                wizard_entry_.env(), shell_,          setup_form_codes_, provisioning_,
                &flags_.setup_page_busy, slow_commands_},
      startup_workers_(env_),
      actions_(std::make_shared<HostActions>(shell_, paths_, windows_, server_, provisioning_,
                                             setup_form_codes_, code_gate_, wizard_entry_,
                                             update_)) {}

Host::~Host() {
  if (!finished_) (void)finish(deadline_in(kStopLimit));
  shell_.set_run_event_handler({});
}

Status Host::finish(Deadline deadline) {
  finished_ = true;
  // Nothing of the host stays behind in the shell's handlers (the run-event handler, which may
  // be the caller, goes with the host).
  shell_.set_second_instance_handler({});
  shell_.set_menu_handler({});
  shell_.set_command_handler({});
  shell_.set_window_event_handler({});
  shell_.set_deep_link_handler({});
  // The start-up worker may still wait for the setup page: the end of the sending side ends that
  // wait.
  ui_ready_.reset();
  // Asked in the reverse order of building, so that no worker is asked for work by one that
  // still runs; then all are waited for together.
  startup_workers_.stop();
  slow_commands_.stop();
  update_.stop();
  provisioning_.stop();
  deep_link_store_.stop();
  server_.stop();
  windows_.stop();
  std::string overdue;
  for (Status joined : {startup_workers_.join(deadline), slow_commands_.join(deadline),
                        update_.join(deadline), provisioning_.join(deadline),
                        deep_link_store_.join(deadline), server_.join(deadline),
                        windows_.join(deadline)}) {
    if (joined) continue;
    if (!overdue.empty()) overdue += "; ";
    overdue += joined.error();
  }
  if (!overdue.empty()) return make_error(overdue);
  return {};
}

void Host::install_hooks(std::function<void()> after_exit) {
  // The shell hands the deep-link URLs among a second launch's arguments to the deep-link
  // handler first; the working directory is not used.
  shell_.set_second_instance_handler(
      [actions = actions_](const std::vector<std::string>&, const std::string&) {
        actions->reveal_application();
      });
  shell_.set_menu_handler([&shell = shell_, actions = actions_](const std::string& id) {
    handle_app_menu_item(shell, actions, id);
  });
  shell_.set_command_handler([this](const CommandCall& call, Responder responder) {
    dispatch_command(commands_, call, responder);
  });
  shell_.set_window_event_handler([this](const WindowEvent& event) {
    return handle_window_event(shell_, flags_, windows_, event);
  });
  shell_.set_run_event_handler([this, slot = server_slot_,
                                after_exit = std::move(after_exit)](RunEvent event) {
    if (event == RunEvent::kExit) {
      // What was handed to a worker to write is on disk before the process ends.
      deep_link_store_.wait_idle();
      windows_.flush_saves();
    }
    handle_run_event(flags_, *slot, event);
    // ----- the server's supervision -----
    // The server is stopped: its launches and its watch end now.
    if (event == RunEvent::kExit) {
      server_.stop();
      if (Status joined = server_.join(deadline_in(std::chrono::seconds(2))); !joined) {
        env_.log(LogTag::kShell, joined.error());
      }
    }
    // ----- end of the server's supervision -----
    if (event == RunEvent::kExit && after_exit) after_exit();
  });
}

Status Host::start() {
  if (!ui_ready_receiver_) return make_error("the host was started twice");
  StartupParams params{paths_, outside_.register_scheme, std::move(*ui_ready_receiver_),
                       outside_.ui_ready_limit};
  ui_ready_receiver_.reset();
  // An install that a kill cut short left its unpacking under versions/; this instance holds the
  // single-instance lock and its update worker has not started, so no install is under way.
  remove_unfinished_installs(outside_.updater.program_dir);
  if (Status started = run_startup_hook(shell_, std::move(params), actions_, startup_workers_);
      !started) {
    return started;
  }
  if (Status menu = build_app_menu(shell_); !menu) return menu;
  if (Status tray = build_tray(shell_, paths_.resource_dir, actions_); !tray) return tray;
  // ----- the server's supervision -----
  // After the computer sleeps, the server is checked again.
  if (outside_.time_asleep) {
    if (Status watch = server_.watch_for_resume(outside_.time_asleep); !watch) {
      env_.log(LogTag::kShell, watch.error());
    }
  }
  // ----- end of the server's supervision -----
  return {};
}

}  // namespace tessaline
