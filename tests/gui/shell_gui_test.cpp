// The real wx shell under Xvfb. Each test runs in a process of its own (see gui_harness.h).

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/menu.h>

#include "gui_harness.h"
#include "menus/app_menu.h"
#include "platform/relaunch.h"
#include "windows/dashboard_windows.h"

namespace tessaline::gui {
namespace {

// A host page for the setup window: reports what it can see of the bridge.
constexpr const char* kBridgePage = R"(<!doctype html><html><head><title>bridge test</title></head>
<body><p>bridge test</p><script>
window.seen = { bridge: typeof window.tessaline };
</script></body></html>)";

struct Recorder {
  std::mutex mutex;
  std::vector<CommandCall> calls;
  std::vector<std::string> loads;
  std::vector<std::string> new_windows;
  std::vector<std::string> menu_items;
  std::vector<std::string> tray_items;
  int left_clicks = 0;

  template <typename T>
  std::vector<T> copy(const std::vector<T>& v) {
    std::lock_guard lock(mutex);
    return v;
  }
};

// Answers "echo" with its args.text and "record" with null; everything else is unknown.
CommandHandler recording_handler(Recorder& rec) {
  return [&rec](const CommandCall& call, Responder r) {
    {
      std::lock_guard lock(rec.mutex);
      rec.calls.push_back(call);
    }
    if (call.command == "echo") {
      r.resolve(call.args.value("text", Json()));
    } else if (call.command == "later") {
      // Answers from another thread, after the handler returned.
      std::thread([r] {
        std::this_thread::sleep_for(50ms);
        r.resolve(Json{{"late", true}});
      }).detach();
    } else if (call.command == "record") {
      r.resolve(nullptr);
    } else {
      r.reject(unknown_command_text(call.command));
    }
  };
}

// A tray with the host's menu in small ("Open Tessaline", a separator, "Quit"), whose chosen
// items and left clicks go to rec.
TrayOptions recorded_tray(Recorder& rec, bool menu_on_left_click) {
  TrayOptions tray;
  tray.id = "main";
  tray.icon_path = std::filesystem::path(TESSALINE_SOURCE_DIR) / "icons/32x32.png";
  tray.menu = {MenuItem::item("open", "Open Tessaline"), MenuItem::separator(),
               MenuItem::item("quit", "Quit")};
  tray.menu_on_left_click = menu_on_left_click;
  tray.on_menu_item = [&rec](const std::string& id) {
    std::lock_guard lock(rec.mutex);
    rec.tray_items.push_back(id);
  };
  tray.on_left_click = [&rec] {
    std::lock_guard lock(rec.mutex);
    ++rec.left_clicks;
  };
  return tray;
}

// Creates `tray` and gives the tray host time to embed its icon.
testing::AssertionResult show_tray(Driver& d, const TrayHost& tray_host, const TrayOptions& tray) {
  if (!d.on_main([&] { return d.shell().create_tray(tray); }).ok()) {
    return testing::AssertionFailure() << "the tray was not created";
  }
  std::this_thread::sleep_for(800ms);
  if (tray_host.window().empty()) return testing::AssertionFailure() << "trayer is not running";
  return testing::AssertionSuccess();
}

// The visible top-level window with this exact title, "" when none. GTK names windows in
// _NET_WM_NAME only, which xdotool's --name does not read.
std::string window_id(const std::string& title) {
  std::string ids = run_tool({"xdotool", "search", "--onlyvisible", "--class", "."});
  std::size_t start = 0;
  while (start < ids.size()) {
    std::size_t end = ids.find('\n', start);
    std::string id = ids.substr(start, end - start);
    start = end == std::string::npos ? ids.size() : end + 1;
    if (id.empty()) continue;
    std::string name = run_tool({"xprop", "-id", id, "_NET_WM_NAME"});
    if (name.find("= \"" + title + "\"") != std::string::npos) return id;
  }
  return "";
}

TEST(ShellGui, SetupWindowStartsHiddenShowsAndCloseHides) {
  WxShellOptions options;
  options.assemble = [](Shell& shell) {
    // The app's rule: the setup window's close becomes a hide.
    shell.set_window_event_handler([&shell](const WindowEvent& e) {
      if (e.kind == WindowEventKind::kCloseRequested && e.label == "setup") {
        (void)shell.hide_window("setup");
        return CloseAnswer::kPrevent;
      }
      return CloseAnswer::kProceed;
    });
  };
  run_scenario(std::move(options), [](Driver& d) {
    EXPECT_EQ(d.on_main([&] { return d.shell().window_labels(); }),
              std::vector<std::string>{"setup"});
    EXPECT_FALSE(d.on_main([&] { return is_window_shown_for_test(d.shell(), "setup"); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(window_id("Tessaline — Setup"), "") << "the setup window is on screen at start";

    // The embedded front end is served from the host's own origin.
    EXPECT_TRUE(d.wait_for_eval("setup", "location.href", "\"tessaline-app://setup/index.html\""));
    EXPECT_TRUE(d.wait_for_eval("setup", "document.readyState", "\"complete\""));
    EXPECT_TRUE(d.wait_for_eval("setup", "typeof window.tessaline.invoke", "\"function\""));

    ASSERT_TRUE(d.on_main([&] { return d.shell().show_window("setup"); }).ok());
    std::string id;
    ASSERT_TRUE(d.wait_until([&] { return true; }));
    for (int i = 0; i < 40 && id.empty(); ++i) {
      id = window_id("Tessaline — Setup");
      if (id.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(id.empty()) << "the setup window did not appear";
    std::string geometry = run_tool({"xdotool", "getwindowgeometry", id});
    EXPECT_NE(geometry.find("480x"), std::string::npos) << geometry;

    // Look at it.
    std::this_thread::sleep_for(1500ms);
    if (const char* shot = std::getenv("TESSALINE_GUI_SCREENSHOT")) {
      run_tool({"import", "-window", "root", shot});
    }

    EXPECT_FALSE(d.on_main([&] { return request_close_for_test(d.shell(), "setup"); }))
        << "the close was not refused";
    EXPECT_TRUE(d.on_main([&] { return d.shell().has_window("setup"); }));
    EXPECT_FALSE(d.on_main([&] { return is_window_shown_for_test(d.shell(), "setup"); }));
    // The page survived the hide.
    EXPECT_TRUE(d.wait_for_eval("setup", "typeof window.tessaline", "\"object\""));
  });
}

// The web processes below this process (WebKit names them WebKitWebProcess; the kernel keeps 15
// characters).
std::vector<int> web_process_pids() {
  std::map<int, std::vector<int>> children;
  std::map<int, std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > text.size()) continue;
    const int pid = std::stoi(name);
    names[pid] = text.substr(open + 1, close - open - 1);
    children[std::atoi(text.c_str() + close + 4)].push_back(pid);
  }
  std::vector<int> found;
  std::vector<int> stack{static_cast<int>(::getpid())};
  while (!stack.empty()) {
    const int pid = stack.back();
    stack.pop_back();
    if (names[pid].rfind("WebKitWebProc", 0) == 0) found.push_back(pid);
    for (int child : children[pid]) stack.push_back(child);
  }
  return found;
}

int web_processes() { return static_cast<int>(web_process_pids().size()); }

// A host page that listens, then makes its first host command, as the setup page does; its
// script is inline, so it goes without the host pages' policy.
constexpr const char* kListeningHostPage = R"(<!doctype html><title>host</title><script>
  window.got = [];
  window.tessaline.listen('ev', (p) => window.got.push(p))
    .then(() => window.tessaline.invoke('record', {from: 'page'}));
</script>)";

TEST(ShellGui, ExternalPagesShareOneProcessAndAnUnloadedHostPageComesBackWithItsEvents) {
  PageServer server(std::map<std::string, std::string>{{"/a.html", "<!doctype html><title>a</title><p>a</p>"}});
  Recorder rec;
  WxShellOptions options;
  // Listens, then makes its first host command, as the setup page does.
  options.extra_host_pages["/test.html"] = kListeningHostPage;
  options.page_override = "test.html";
  options.host_page_policy = "";  // the page's script is inline
  options.assemble = [&](Shell& shell) { shell.set_command_handler(recording_handler(rec)); };
  run_scenario(std::move(options), [&](Driver& d) {
    ASSERT_TRUE(d.wait_until([&] { return rec.copy(rec.calls).size() == 1; }));
    ASSERT_TRUE(d.wait_until([] { return web_processes() == 1; })) << web_processes();

    d.on_main([&] { d.shell().warm_up_external_pages(server.url("/")); });
    for (const char* label : {"main", "main-1", "main-2"}) {
      ASSERT_TRUE(d.on_main([&] {
        WindowOptions w;
        w.label = label;
        w.url = server.url("/a.html");
        w.title = "Tessaline";
        w.inner_size = Size{640, 480};
        return d.shell().create_window(std::move(w));
      }).ok());
    }
    ASSERT_TRUE(d.wait_until([&] { return server.requested().size() == 3; }));
    // On screen once their pages arrived, without being asked.
    EXPECT_TRUE(d.wait_until([&] {
      return is_window_shown_for_test(d.shell(), "main") &&
             is_window_shown_for_test(d.shell(), "main-2");
    }));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(web_processes(), 2) << "the setup page's process and one for the three windows";

    // The hidden host page goes with its process; what it showed and the events emitted
    // meanwhile come back with it.
    d.run("setup", "document.body.dataset.screen = 'second'; 0");
    ASSERT_TRUE(d.on_main([&] {
      return d.shell().unload_page(
          "setup", Shell::PageSnapshot{"document.body.dataset.screen", [](const std::string& s) {
                                         return "document.body.dataset.screen = " + s + ";";
                                       }});
    }).ok());
    EXPECT_FALSE(d.on_main([&] { return d.shell().unload_page("setup", {}); }).ok())
        << "freed twice";
    EXPECT_TRUE(d.wait_until([] { return web_processes() == 1; }, 10s)) << web_processes();
    d.shell().emit("ev", 1);
    d.shell().emit("ev", Json{{"two", 2}});

    ASSERT_TRUE(d.on_main([&] { return d.shell().show_window("setup"); }).ok());
    EXPECT_TRUE(d.wait_for_eval("setup", "window.got", R"([1,{"two":2}])"));
    EXPECT_EQ(d.eval("setup", "document.body.dataset.screen").value(), "\"second\"");
    EXPECT_EQ(rec.copy(rec.calls).size(), 2u);
    // Once back, events go straight to the page again.
    d.shell().emit("ev", 3);
    EXPECT_TRUE(d.wait_for_eval("setup", "window.got.length", "3"));
    EXPECT_FALSE(d.on_main([&] { return d.shell().unload_page("setup", {}); }).ok())
        << "freed while shown";
  });
}

// A freed host page brought back by a show comes on screen only once it stands on the screen it
// was brought back for (here: once the page says so), not as a blank window or its first screen;
// a page that never says so comes at the latest after the bound.
TEST(ShellGui, AFreedHostPageComesOnScreenOnlyOnceItIsReady) {
  Recorder rec;
  WxShellOptions options;
  options.extra_host_pages["/test.html"] = kListeningHostPage;
  options.page_override = "test.html";
  options.host_page_policy = "";
  options.assemble = [&](Shell& shell) { shell.set_command_handler(recording_handler(rec)); };
  run_scenario(std::move(options), [&](Driver& d) {
    ASSERT_TRUE(d.wait_until([&] { return rec.copy(rec.calls).size() == 1; }));
    d.run("setup", "document.body.dataset.screen = 'second'; 0");
    auto unload = [&](std::string ready_script) {
      return d.on_main([&] {
        return d.shell().unload_page(
            "setup",
            Shell::PageSnapshot{"document.body.dataset.screen",
                                [](const std::string& s) {
                                  return "document.body.dataset.screen = " + s + ";";
                                },
                                ready_script});
      });
    };
    ASSERT_TRUE(unload("window.ready === true").ok());
    ASSERT_TRUE(d.wait_until([] { return web_processes() == 0; }));
    d.shell().emit("ev", 1);
    auto shown = [&] { return is_window_shown_for_test(d.shell(), "setup"); };

    ASSERT_TRUE(d.on_main([&] { return d.shell().show_window("setup"); }).ok());
    // Back, with its screen and the event, but not ready: still off screen.
    ASSERT_TRUE(d.wait_for_eval("setup", "[window.got, document.body.dataset.screen]",
                                R"([[1],"second"])"));
    for (int i = 0; i < 10; ++i) {
      EXPECT_FALSE(d.on_main(shown)) << "on screen before the page was ready";
      std::this_thread::sleep_for(100ms);
    }
    d.run("setup", "window.ready = true; 0");
    EXPECT_TRUE(d.wait_until(shown, 2s));

    // Never ready: on screen at the latest after the bound, focus included.
    ASSERT_TRUE(d.on_main([&] { return d.shell().hide_window("setup"); }).ok());
    ASSERT_TRUE(unload("false").ok());
    ASSERT_TRUE(d.wait_until([] { return web_processes() == 0; }));
    ASSERT_TRUE(d.on_main([&] { return d.shell().focus_window("setup"); }).ok());
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(d.on_main(shown));
    EXPECT_TRUE(d.wait_until(shown, std::chrono::milliseconds(kPageBackWaitMs) + 5s));
    EXPECT_TRUE(d.wait_for_eval("setup", "document.body.dataset.screen", "\"second\""));
  });
}

// When the web process of the windows with external pages ends, every one of them loads its page
// again where it was, in one process again, and scripts run in them again.
TEST(ShellGui, ExternalPagesLoadAgainWhenTheirWebProcessEnds) {
  PageServer server(std::map<std::string, std::string>{
      {"/a.html", "<!doctype html><title>a</title><p>a</p>"},
      {"/b.html", "<!doctype html><title>b</title><p>b</p>"},
      {"/c.html", "<!doctype html><title>c</title><p>c</p>"}});
  WxShellOptions options;
  options.extra_host_pages["/bridge.html"] = kBridgePage;
  options.page_override = "bridge.html";
  run_scenario(std::move(options), [&](Driver& d) {
    ASSERT_TRUE(d.wait_until([] { return web_processes() == 1; }));
    const std::vector<int> host_page_process = web_process_pids();
    for (const auto& [label, path] : {std::pair{"main", "/a.html"}, std::pair{"main-1", "/b.html"}}) {
      ASSERT_TRUE(d.on_main([&] {
        WindowOptions w;
        w.label = label;
        w.url = server.url(path);
        w.title = "Tessaline";
        w.inner_size = Size{640, 480};
        return d.shell().create_window(std::move(w));
      }).ok());
    }
    ASSERT_TRUE(d.wait_for_eval("main", "document.title", "\"a\""));
    ASSERT_TRUE(d.wait_for_eval("main-1", "document.title", "\"b\""));
    // The second window moves on: it comes back where it is, not where it was opened.
    d.run("main-1", "location.href = '/c.html'; 0");
    ASSERT_TRUE(d.wait_for_eval("main-1", "document.title", "\"c\""));
    ASSERT_TRUE(d.wait_until([] { return web_processes() == 2; }));

    std::vector<int> shared;
    for (int pid : web_process_pids()) {
      if (std::find(host_page_process.begin(), host_page_process.end(), pid) == host_page_process.end()) {
        shared.push_back(pid);
      }
    }
    ASSERT_EQ(shared.size(), 1u);
    const std::vector<std::string> before = server.requested();
    ASSERT_EQ(::kill(shared[0], SIGKILL), 0);

    auto count = [&](const std::string& path) {
      const std::vector<std::string> requested = server.requested();
      return std::count(requested.begin(), requested.end(), path);
    };
    EXPECT_TRUE(d.wait_until([&] { return count("/a.html") == 2 && count("/c.html") == 2; }))
        << "a: " << count("/a.html") << ", c: " << count("/c.html");
    EXPECT_EQ(count("/b.html"), 1);
    EXPECT_TRUE(d.wait_for_eval("main", "document.title", "\"a\""));
    EXPECT_TRUE(d.wait_for_eval("main-1", "document.title", "\"c\""));
    EXPECT_TRUE(d.wait_until([] { return web_processes() == 2; })) << web_processes();
    // The Reload action's script works in them again.
    d.run("main", "window.location.reload(); 0");
    EXPECT_TRUE(d.wait_until([&] { return count("/a.html") == 3; }));
  });
}

TEST(ShellGui, BridgeRoundTripNeverEvaluatesReplies) {
  Recorder rec;
  WxShellOptions options;
  options.extra_host_pages["/test.html"] = kBridgePage;
  options.page_override = "test.html";
  options.host_page_policy = "";  // the page's script is inline
  options.assemble = [&](Shell& shell) { shell.set_command_handler(recording_handler(rec)); };
  run_scenario(std::move(options), [&](Driver& d) {
    ASSERT_TRUE(d.wait_for_eval("setup", "window.seen && window.seen.bridge", "\"object\""));
    const std::string nasty = "</script><script>window.pwned=1</script>\"); window.pwned=2; (\"\u2028";
    d.run("setup", "window.tessaline.invoke('echo', {text: " + Json(nasty).dump() +
                        "}).then(v => window.echoed = v, e => window.echoed = 'rejected: ' + e); 0");
    ASSERT_TRUE(d.wait_for_eval("setup", "window.echoed !== undefined", "true"));
    EXPECT_EQ(d.eval("setup", "window.echoed").value(), Json(nasty).dump());
    EXPECT_EQ(d.eval("setup", "typeof window.pwned").value(), "\"undefined\"");

    // Rejections carry the text; an unknown command rejects; a late answer from another thread
    // arrives.
    d.run("setup",
           "window.tessaline.invoke('nope').catch(e => window.unknown = e);"
           "window.tessaline.invoke('later').then(v => window.late = v); 0");
    EXPECT_TRUE(d.wait_for_eval("setup", "window.unknown", Json(unknown_command_text("nope")).dump()));
    EXPECT_TRUE(d.wait_for_eval("setup", "window.late", R"({"late":true})"));

    // Events reach listeners in order; after unlisten they do not.
    d.run("setup",
           "window.got = []; window.tessaline.listen('setup-progress', p => window.got.push(p))"
           ".then(u => window.unlisten = u); 0");
    ASSERT_TRUE(d.wait_for_eval("setup", "typeof window.unlisten", "\"function\""));
    d.shell().emit("setup-progress", Json{{"step", "Installing Python…"}, {"percent", 10}});
    d.shell().emit("setup-progress", Json{{"step", "</script>"}, {"percent", 30}});
    EXPECT_TRUE(d.wait_for_eval("setup", "window.got.map(p => p.percent)", "[10,30]"));
    EXPECT_EQ(d.eval("setup", "window.got[0].step").value(), Json("Installing Python…").dump());
    d.run("setup", "window.unlisten(); 0");
    d.shell().emit("setup-progress", Json{{"step", "x"}, {"percent", 50}});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(d.eval("setup", "window.got.length").value(), "2");

    // Services: a granted resize takes effect; a URL outside the opener's scope is refused.
    ASSERT_TRUE(d.on_main([&] { return d.shell().show_window("setup"); }).ok());
    EXPECT_TRUE(d.wait_for_eval("setup", "[window.innerWidth, window.innerHeight]", "[480,720]"));
    d.run("setup",
           "window.tessaline.resizeWindow(560, 640).then(() => window.resized = true);"
           "window.tessaline.openUrl('file:///etc/passwd').catch(e => window.refused = e); 0");
    EXPECT_TRUE(d.wait_for_eval("setup", "window.resized", "true"));
    EXPECT_TRUE(d.wait_for_eval("setup", "window.refused", "\"not allowed\""));
    EXPECT_TRUE(d.wait_for_eval("setup", "[window.innerWidth, window.innerHeight]", "[560,640]"));

    auto calls = rec.copy(rec.calls);
    ASSERT_GE(calls.size(), 1u);
    EXPECT_EQ(calls[0].window_label, "setup");
    EXPECT_EQ(calls[0].command, "echo");
  });
}

// Pages from anywhere but the host's origin reach nothing: not in a dashboard window (which has
// no bridge at all), not in a frame of the setup page (which is refused before it is even
// requested), and the setup window does not follow a navigation away from the host's pages.
TEST(ShellGui, OtherOriginsCannotInvokeAndSetupStaysOnItsOrigin) {
  // Each page tries the native handler directly with guessed keys, then reports that it ran.
  const std::string attack = R"(<script>
    window.report = { bridge: typeof window.tessaline,
      handler: typeof (window.webkit && window.webkit.messageHandlers &&
                       window.webkit.messageHandlers.tessaline) };
    try {
      const h = window.webkit.messageHandlers.tessaline;
      for (const key of ['', 'guess', undefined])
        h.postMessage(JSON.stringify({id: 1, cmd: 'record', args: {from: location.pathname}, key}));
    } catch (e) {}
    try { window.parent.tessaline.invoke('record', {from: 'parent'}); } catch (e) {}
    fetch('/done' + location.pathname).catch(() => {});
  </script>)";
  PageServer server({{"/dash.html", "<!doctype html><title>dash</title>" + attack},
                     {"/frame.html", "<!doctype html>" + attack},
                     {"/away.html", "<!doctype html><script>document.title = 'away'</script>"},
                     {"/done/dash.html", "ok"}, {"/done/frame.html", "ok"}});
  Recorder rec;
  WxShellOptions options;
  options.extra_host_pages["/test.html"] =
      "<!doctype html><title>host</title><iframe src='" + server.url("/frame.html") + "'></iframe>";
  options.page_override = "test.html";
  // Without the host's policy, which would keep the frame out: the navigation refusal alone
  // must stop it.
  options.host_page_policy = "";
  options.assemble = [&](Shell& shell) { shell.set_command_handler(recording_handler(rec)); };
  run_scenario(std::move(options), [&](Driver& d) {
    ASSERT_TRUE(d.on_main([&] {
      WindowOptions w;
      w.label = "main";
      w.url = server.url("/dash.html");
      w.title = "Tessaline";
      w.inner_size = Size{800, 600};
      return d.shell().create_window(std::move(w));
    }).ok());
    auto dash_ran = [&] {
      auto paths = server.requested();
      return std::count(paths.begin(), paths.end(), "/done/dash.html") == 1;
    };
    for (int i = 0; i < 200 && !dash_ran(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(dash_ran()) << "the attacking page did not run";
    {
      auto paths = server.requested();
      EXPECT_EQ(std::count(paths.begin(), paths.end(), "/frame.html"), 0)
          << "the setup page's frame left the host's origin";
    }
    EXPECT_EQ(Json::parse(d.eval("main", "window.report").value()),
              (Json{{"bridge", "undefined"}, {"handler", "undefined"}}));

    // The host page itself still gets through: the channel works, so silence above is a refusal.
    d.run("setup", "window.tessaline.invoke('record', {from: 'top'}).then(() => window.done = 1); 0");
    ASSERT_TRUE(d.wait_for_eval("setup", "window.done", "1"));
    std::this_thread::sleep_for(300ms);
    auto calls = rec.copy(rec.calls);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (Json{{"from", "top"}}));

    d.run("setup", "location.href = " + Json(server.url("/away.html")).dump() + "; 0");
    for (int i = 0; i < 100; ++i) {
      auto paths = server.requested();
      if (std::find(paths.begin(), paths.end(), "/away.html") != paths.end()) break;
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(d.eval("setup", "location.href").value(), "\"tessaline-app://setup/test.html\"");
    EXPECT_EQ(d.eval("setup", "document.title").value(), "\"host\"");
  });
}

// What hostile script does wherever it runs: every way in it can find, with keys it can guess,
// for a host command, a window resize and a browser launch; then it reports that it ran. With
// raw_only, only the native handler is tried (in the host's own page the bridge is the way in).
std::string attack_script(const std::string& tag, bool raw_only = false) {
  std::string script = R"JS((function (tag) {
    const tries = [['record', {from: tag}], ['shell:window.set_size', {width: 300, height: 300}],
                   ['shell:opener.open_url', {url: 'https://example.org/' + tag}]];
    for (const w of [window, window.parent, window.top]) {
      try {
        const h = w.webkit.messageHandlers.tessaline;
        for (const [cmd, args] of tries)
          for (const key of ['', 'guess', undefined, '0'.repeat(64)])
            h.postMessage(JSON.stringify({id: 1, cmd, args, key}));
      } catch (e) {}
      if (RAW_ONLY) continue;
      try { for (const [cmd, args] of tries) w.tessaline.invoke(cmd, args).catch(() => {}); } catch (e) {}
    }
    try { fetch('/done/' + tag).catch(() => {}); } catch (e) {}
    return 0;
  })(TAG))JS";
  script.replace(script.find("RAW_ONLY"), 8, raw_only ? "true" : "false");
  script.replace(script.find("TAG"), 3, Json(tag).dump());
  return script;
}

// The isolation table: pages and messages from anywhere but the host's own pages in the setup
// window reach no host command and no shell service, and the setup window never leaves its page.
// The setup page here is the real one, under the host's content security policy.
TEST(ShellGui, IsolationTableNothingOutsideTheSetupPageReachesTheHost) {
  const auto scratch = std::filesystem::temp_directory_path() /
                       ("tessaline-isolation-" + std::to_string(::getpid()));
  std::filesystem::create_directories(scratch);
  // A browser launch would run this xdg-open, which leaves a mark.
  const auto opened = scratch / "opened";
  {
    std::ofstream opener(scratch / "xdg-open");
    opener << "#!/bin/sh\necho \"$@\" >> '" << opened.string() << "'\n";
  }
  std::filesystem::permissions(scratch / "xdg-open", std::filesystem::perms::owner_all);
  const std::string path = scratch.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ::setenv("PATH", path.c_str(), 1);
  {
    std::ofstream page(scratch / "away.html");
    page << "<!doctype html><script>" << attack_script("file") << "</script>";
  }

  auto wrap = [](const std::string& tag) {
    return "<!doctype html><title>" + tag + "</title><script>" + attack_script(tag) + "</script>";
  };
  std::map<std::string, std::string> pages = {{"/dash.html", wrap("dash")},
                                              {"/away.html", wrap("away")},
                                              {"/frame.html", wrap("frame")}};
  for (const char* tag : {"dash", "away", "frame", "file", "data", "blob", "blank", "srcdoc", "hostpage"}) {
    pages["/done/" + std::string(tag)] = "ok";
  }
  PageServer server(pages);
  Recorder rec;
  WxShellOptions options;
  options.assemble = [&](Shell& shell) { shell.set_command_handler(recording_handler(rec)); };
  run_scenario(std::move(options), [&](Driver& d) {
    // The real page runs under its policy: its script (ui_ready), the wizard's script and its
    // style are all there, and its later screens start hidden.
    ASSERT_TRUE(d.on_main([&] { return d.shell().show_window("setup"); }).ok());
    ASSERT_TRUE(d.wait_until([&] {
      auto calls = rec.copy(rec.calls);
      return std::any_of(calls.begin(), calls.end(), [](auto& c) { return c.command == "ui_ready"; });
    })) << "the setup page's script did not run";
    EXPECT_TRUE(d.wait_for_eval("setup", "typeof window.__wizard", "\"object\""));
    EXPECT_EQ(d.eval("setup", "getComputedStyle(document.body).backgroundColor").value(),
              "\"rgb(247, 243, 236)\"");
    EXPECT_EQ(d.eval("setup", "['progress-screen', 'config-screen', 'wizard'].map("
                              "id => getComputedStyle(document.getElementById(id)).display !== 'none')")
                  .value(),
              "[true,false,false]");
    EXPECT_TRUE(d.wait_for_eval("setup", "[window.innerWidth, window.innerHeight]", "[480,720]"));
    const std::string start_url = d.eval("setup", "location.href").value();
    EXPECT_EQ(start_url, "\"tessaline-app://setup/index.html\"");
    d.run("setup", "window.marker = 'still here'; 0");

    // The policy holds: no inline script, no eval, no connection but to the dashboard.
    d.run("setup",
          "const s = document.createElement('script'); s.textContent = 'window.inlineRan = 1';"
          "document.body.appendChild(s);"
          "try { eval('window.evalRan = 1'); } catch (e) {}"
          "fetch(" + Json(server.url("/done/hostpage")).dump() + ").catch(() => {}); 0");

    // A hostile page in a dashboard window, and a dashboard window pointed at the host's page.
    for (const auto& [label, url] : {std::pair<std::string, std::string>{"main", server.url("/dash.html")},
                                     {"main-2", "tessaline-app://setup/index.html"}}) {
      ASSERT_TRUE(d.on_main([&, label = label, url = url] {
        WindowOptions w;
        w.label = label;
        w.url = url;
        w.title = "Tessaline";
        w.inner_size = Size{800, 600};
        return d.shell().create_window(std::move(w));
      }).ok());
    }
    ASSERT_TRUE(d.wait_until([&] {
      auto paths = server.requested();
      return std::find(paths.begin(), paths.end(), "/done/dash") != paths.end();
    })) << "the hostile dashboard page did not run";
    ASSERT_TRUE(d.wait_for_eval("main-2", "document.readyState", "\"complete\""));
    EXPECT_EQ(d.eval("main-2", "typeof window.tessaline").value(), "\"undefined\"");
    d.run("main-2", attack_script("main-2"));

    // The setup window made to navigate away, and frames put into its page.
    const std::vector<std::pair<std::string, std::string>> away = {
        {"http", "location.href = " + Json(server.url("/away.html")).dump()},
        {"file", "location.href = " + Json("file://" + (scratch / "away.html").string()).dump()},
        {"data", "location.href = 'data:text/html,' + encodeURIComponent('<script>' + " +
                     Json(attack_script("data")).dump() + " + '</script>')"},
        {"blob", "location.href = URL.createObjectURL(new Blob(['<script>' + " +
                     Json(attack_script("blob")).dump() + " + '</script>'], {type: 'text/html'}))"},
        {"about:blank", "location.href = 'about:blank'"},
        {"about:blank, replaced", "location.replace('about:blank')"},
        {"a cross-origin frame",
         "document.body.appendChild(Object.assign(document.createElement('iframe'), {src: " +
             Json(server.url("/frame.html")).dump() + "}))"},
        {"a srcdoc frame",
         "document.body.appendChild(Object.assign(document.createElement('iframe'), {srcdoc: "
         "'<script>' + " + Json(attack_script("srcdoc")).dump() + " + '</script>'}))"},
    };
    for (const auto& [what, script] : away) {
      d.run("setup", script + "; 0");
      std::this_thread::sleep_for(400ms);
      EXPECT_EQ(d.eval("setup", "location.href").value(), start_url) << what;
      EXPECT_EQ(d.eval("setup", "window.marker").value(), "\"still here\"") << what;
    }

    // A message with no key or a wrong one, straight from the host's own page.
    d.run("setup", attack_script("setup-top", true));

    // Control: the host's page, with the bridge's key, gets through; so silence above is a
    // refusal and not a broken channel.
    std::this_thread::sleep_for(1s);
    d.run("setup", "window.tessaline.invoke('record', {from: 'control'}).then(() => window.done = 1); 0");
    ASSERT_TRUE(d.wait_for_eval("setup", "window.done", "1"));

    EXPECT_EQ(d.eval("setup", "[typeof window.inlineRan, typeof window.evalRan]").value(),
              R"(["undefined","undefined"])");
    auto requested = server.requested();
    std::sort(requested.begin(), requested.end());
    // Only the hostile dashboard page loaded (and ran); nothing the setup window was pointed at
    // or framed was even asked for, and its page could not connect to another origin.
    EXPECT_EQ(requested, (std::vector<std::string>{"/dash.html", "/done/dash"}));
    // The setup page's own start-up calls aside, the control is the one call that arrived.
    std::vector<Json> recorded;
    for (const auto& c : rec.copy(rec.calls)) {
      if (c.window_label != "setup" || c.command == "record") {
        recorded.push_back(Json{{"window", c.window_label}, {"cmd", c.command}, {"args", c.args}});
      }
    }
    EXPECT_EQ(Json(recorded), Json::array({Json{{"window", "setup"}, {"cmd", "record"}, {"args", {{"from", "control"}}}}}));
    EXPECT_FALSE(std::filesystem::exists(opened)) << "a page reached the browser launch";
    EXPECT_EQ(d.eval("setup", "[window.innerWidth, window.innerHeight]").value(), "[480,720]")
        << "a page reached the window resize";
  });
  std::filesystem::remove_all(scratch);
}

// The top half of the page is a button that calls window.open, the bottom half a
// target="_blank" link.
constexpr const char* kClickPage = R"(<!doctype html><title>click</title>
<style>html,body{margin:0;height:100%} #open,#link{display:block;width:100%;height:50%}</style>
<button id="open" onclick="window.open('/popup.html?x=1', 'other'); window.clicked = true">open</button>
<a id="link" href="/linked.html" target="_blank">link</a>)";

TEST(ShellGui, WindowOpenAfterAClickAndSameDocumentNavigationReachTheHandlers) {
  PageServer server(std::map<std::string, std::string>{{"/click.html", kClickPage}});
  Recorder rec;
  run_scenario(WxShellOptions{}, [&](Driver& d) {
    ASSERT_TRUE(d.on_main([&] {
      WindowOptions w;
      w.label = "main-1";
      w.url = server.url("/click.html");
      w.title = "Tessaline dashboard";
      w.inner_size = Size{400, 300};
      w.min_inner_size = Size{300, 200};
      w.init_script = "window.initRan = (window.initRan || 0) + 1;";
      w.on_page_load = [&](const std::string& url) {
        std::lock_guard lock(rec.mutex);
        rec.loads.push_back(url);
      };
      w.on_new_window = [&](const std::string& url) {
        std::lock_guard lock(rec.mutex);
        rec.new_windows.push_back(url);
      };
      return d.shell().create_window(std::move(w));
    }).ok());
    ASSERT_TRUE(d.wait_for_eval(
        "main-1", "location.pathname + ' ' + document.readyState", "\"/click.html complete\""));
    EXPECT_EQ(d.eval("main-1", "window.initRan").value(), "1");

    std::string id;
    for (int i = 0; i < 40 && id.empty(); ++i) {
      id = window_id("Tessaline dashboard");
      if (id.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(id.empty());
    run_tool({"xdotool", "mousemove", "--window", id, "200", "75", "click", "1"});
    ASSERT_TRUE(d.wait_for_eval("main-1", "window.clicked === true", "true"));
    ASSERT_TRUE(d.wait_until([&] { return !rec.copy(rec.new_windows).empty(); }));
    EXPECT_EQ(rec.copy(rec.new_windows), std::vector<std::string>{server.url("/popup.html?x=1")});
    run_tool({"xdotool", "mousemove", "--window", id, "200", "225", "click", "1"});
    ASSERT_TRUE(d.wait_until([&] { return rec.copy(rec.new_windows).size() >= 2; }));
    EXPECT_EQ(rec.copy(rec.new_windows).back(), server.url("/linked.html"));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rec.copy(rec.new_windows).size(), 2u) << "one request was reported twice";
    EXPECT_EQ(d.eval("main-1", "location.pathname").value(), "\"/click.html\"");
    EXPECT_EQ(d.on_main([&] { return d.shell().window_labels(); }),
              (std::vector<std::string>{"setup", "main-1"}))
        << "the page opened a window of its own";

    d.run("main-1", "history.pushState({}, '', '/clients?id=4'); location.hash = 'notes'; 0");
    auto seen = [&](const std::string& url) {
      auto loads = rec.copy(rec.loads);
      return std::find(loads.begin(), loads.end(), url) != loads.end();
    };
    EXPECT_TRUE(d.wait_until([&] { return seen(server.url("/clients?id=4#notes")); }));
    EXPECT_TRUE(seen(server.url("/clients?id=4")));
    EXPECT_TRUE(seen(server.url("/click.html")));
  });
}

// A page that routes its own links, as single-page applications do: a listener that cancels
// every click on a link. The top half of the page is a target="_blank" link, the bottom half a
// plain one.
constexpr const char* kRoutedLinksPage = R"(<!doctype html><title>routed</title>
<style>html,body{margin:0;height:100%} a{display:block;width:100%;height:50%}</style>
<a id="blank" href="/elsewhere.html" target="_blank">blank</a>
<a id="plain" href="/plain.html">plain</a>
<script>
window.routed = [];
document.addEventListener('click', (e) => {
  const a = e.target.closest('a');
  if (a) { e.preventDefault(); window.routed.push(a.id); }
}, true);
</script>)";

// The dashboard windows' link-interception script, in the engine that runs it: a
// target="_blank" link opens a window even when the page's own script would cancel the click, and
// a plain link is left to the page. The same page without the script shows that the page would
// indeed have cancelled it.
TEST(ShellGui, LinkInterceptionLetsATargetBlankLinkOpenAWindow) {
  PageServer server(std::map<std::string, std::string>{{"/routed.html", kRoutedLinksPage}});
  Recorder rec;
  run_scenario(WxShellOptions{}, [&](Driver& d) {
    for (const char* label : {"main-1", "main-2"}) {
      const bool intercepted = std::string(label) == "main-1";
      ASSERT_TRUE(d.on_main([&] {
        WindowOptions w;
        w.label = label;
        w.url = server.url("/routed.html");
        w.title = intercepted ? "with the script" : "without the script";
        w.inner_size = Size{400, 300};
        if (intercepted) w.init_script = std::string(kLinkInterceptionScript);
        w.on_new_window = [&rec, label](const std::string& url) {
          std::lock_guard lock(rec.mutex);
          rec.new_windows.push_back(std::string(label) + " " + url);
        };
        return d.shell().create_window(std::move(w));
      }).ok());
      ASSERT_TRUE(d.wait_for_eval(label, "document.readyState", "\"complete\""));

      std::string id;
      for (int i = 0; i < 40 && id.empty(); ++i) {
        id = window_id(intercepted ? "with the script" : "without the script");
        if (id.empty()) std::this_thread::sleep_for(50ms);
      }
      ASSERT_FALSE(id.empty());
      run_tool({"xdotool", "mousemove", "--window", id, "200", "75", "click", "1"});
      run_tool({"xdotool", "mousemove", "--window", id, "200", "225", "click", "1"});
      ASSERT_TRUE(d.wait_for_eval(label, "window.routed.includes('plain')", "true"));
      std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(d.eval("main-1", "JSON.stringify(window.routed)").value(), "\"[\\\"plain\\\"]\"");
    EXPECT_EQ(d.eval("main-2", "JSON.stringify(window.routed)").value(),
              "\"[\\\"blank\\\",\\\"plain\\\"]\"");
    // The request for a new window reaches the handler from the engine's own loop, after the
    // click; a loaded machine may take a moment.
    d.wait_until([&] { return !rec.copy(rec.new_windows).empty(); });
    EXPECT_EQ(rec.copy(rec.new_windows),
              std::vector<std::string>{"main-1 " + server.url("/elsewhere.html")});
    EXPECT_EQ(d.eval("main-1", "location.pathname").value(), "\"/routed.html\"");
  });
}

// The host's application menu as this platform shows it: the submenus, the host's own items
// with their accelerators (after a tab) and the texts of the shell's standard items, where "&"
// marks the access key.
TEST(ShellGui, ApplicationMenuAsThePractitionerSeesIt) {
  run_scenario(WxShellOptions{}, [&](Driver& d) {
    ASSERT_TRUE(d.on_main([&] { return build_app_menu(d.shell()); }).ok());
    const std::vector<std::string> rows = d.on_main([] {
      std::vector<std::string> out;
      for (wxWindow* window : wxTopLevelWindows) {
        auto* frame = dynamic_cast<wxFrame*>(window);
        if (frame == nullptr || frame->GetMenuBar() == nullptr) continue;
        const wxMenuBar* bar = frame->GetMenuBar();
        for (std::size_t i = 0; i < bar->GetMenuCount(); ++i) {
          out.push_back("== " + bar->GetMenuLabel(i).utf8_string());
          for (const wxMenuItem* item : bar->GetMenu(i)->GetMenuItems()) {
            out.push_back(item->IsSeparator() ? "-" : item->GetItemLabel().utf8_string());
          }
        }
        break;
      }
      return out;
    });
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "== Tessaline", "&About", "-", "Services", "-", "&Hide", "Hide Others",
                        "Show All", "-", "&Exit",
                        "== File", "New Window\tCtrl+N", "New Tab\tCtrl+T", "-", "Close",
                        "== Edit", "Undo", "Redo", "-", "Cu&t", "&Copy", "&Paste", "Select &All",
                        "== View", "Reload\tCtrl+R", "-", "Toggle Full Screen",
                        "== Window", "&Minimize", "Ma&ximize",
                        "== Help", "Open data folder", "Open logs folder", "-", "About Tessaline",
                    }));
  });
}

// A question comes up on its own, on top, with the keyboard on the answer that changes nothing:
// Return and Escape decline, Tab then Space accepts; each answer arrives once.
TEST(ShellGui, QuestionDialogDeclinesByDefault) {
  run_scenario(WxShellOptions{}, [&](Driver& d) {
    auto answers = std::make_shared<std::vector<Answer>>();
    const auto ask = [&](const std::string& title) {
      d.on_main([&] {
        d.shell().ask(Question{title, "Replace it?\n\nSaved now: token ending in 1234",
                               "Replace", "Keep"},
                      [answers](Answer answer) { answers->push_back(answer); });
      });
      std::string id;
      for (int i = 0; i < 100 && (id = window_id(title)).empty(); ++i) {
        std::this_thread::sleep_for(100ms);
      }
      EXPECT_FALSE(id.empty()) << "no dialog titled " << title;
      return id;
    };
    const auto keys = [](const std::string& id, std::vector<std::string> pressed) {
      run_tool({"xdotool", "windowfocus", "--sync", id});
      std::this_thread::sleep_for(200ms);
      for (const std::string& key : pressed) run_tool({"xdotool", "key", key});
    };
    const auto answered = [&](std::size_t count) {
      return d.wait_until([&] { return answers->size() == count; });
    };

    std::string id = ask("Question one");
    keys(id, {"Return"});
    ASSERT_TRUE(answered(1));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(window_id("Question one"), "") << "the answered dialog stayed";

    id = ask("Question two");
    keys(id, {"Tab", "space"});
    ASSERT_TRUE(answered(2));

    id = ask("Question three");
    keys(id, {"Escape"});
    ASSERT_TRUE(answered(3));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(d.on_main([&] { return *answers; }),
              (std::vector<Answer>{Answer::kDecline, Answer::kAccept, Answer::kDecline}));

    // One left open when the loop ends goes unanswered.
    ask("Question four");
  });
}

TEST(ShellGui, MenuAcceleratorReachesTheHandlerWhileThePageHasFocus) {
  Recorder rec;
  WxShellOptions options;
  options.extra_host_pages["/test.html"] =
      "<!doctype html><title>keys</title>"
      "<input id=field style='display:block;width:90%;height:400px;margin-top:100px'>"
      "<script>window.keys = []; addEventListener('keydown', e => window.keys.push(e.key));</script>";
  options.page_override = "test.html";
  options.host_page_policy = "";  // the page's script and style are inline
  options.assemble = [&](Shell& shell) {
    shell.set_menu_handler([&](const std::string& id) {
      std::lock_guard lock(rec.mutex);
      rec.menu_items.push_back(id);
    });
  };
  run_scenario(std::move(options), [&](Driver& d) {
    ASSERT_TRUE(d.on_main([&] {
      return d.shell().set_application_menu(
          {{"File",
            {MenuItem::item("new_window", "New Window", "CmdOrCtrl+N"),
             MenuItem::item("new_tab", "New Tab", "CmdOrCtrl+T"), MenuItem::separator(),
             MenuItem::standard_item(StandardItem::kCloseWindow)}},
           {"View", {MenuItem::item("reload", "Reload", "CmdOrCtrl+R")}}});
    }).ok());
    EXPECT_FALSE(d.on_main([&] {
      return d.shell().set_application_menu({{"File", {MenuItem::item("x", "X", "Hyper+Q")}}});
    }).ok()) << "an unreadable accelerator was accepted";
    ASSERT_TRUE(d.on_main([&] { return d.shell().focus_window("setup"); }).ok());
    ASSERT_TRUE(d.wait_for_eval("setup", "document.readyState", "\"complete\""));
    std::string id;
    for (int i = 0; i < 40 && id.empty(); ++i) {
      id = window_id("Tessaline — Setup");
      if (id.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(id.empty());
    // focus_window alone gives the page the keyboard (no click yet)...
    run_tool({"xdotool", "windowfocus", "--sync", id});
    run_tool({"xdotool", "key", "x"});
    ASSERT_TRUE(d.wait_for_eval("setup", "window.keys", R"(["x"])"));
    // ...and so does a click into its field (below the menu bar): typed text lands in the field,
    // and the menu's accelerators still work.
    run_tool({"xdotool", "mousemove", "--window", id, "200", "300", "click", "1"});
    run_tool({"xdotool", "type", "--delay", "20", "ab"});
    ASSERT_TRUE(d.wait_for_eval("setup", "document.getElementById('field').value", "\"ab\""));
    EXPECT_TRUE(d.on_main([&] { return d.shell().is_window_focused("setup"); }).value());
    run_tool({"xdotool", "key", "ctrl+n"});
    run_tool({"xdotool", "key", "ctrl+r"});
    ASSERT_TRUE(d.wait_until([&] { return rec.copy(rec.menu_items).size() >= 2; }));
    EXPECT_EQ(rec.copy(rec.menu_items), (std::vector<std::string>{"new_window", "reload"}));
  });
}

// A tray host (trayer) embeds the icon; a left press reveals, the menu's items reach the item
// handler by their ids, and a replaced menu takes effect.
TEST(ShellGui, TrayIconAndMenuItemsFire) {
  TrayHost tray_host;
  Recorder rec;
  run_scenario(WxShellOptions{}, [&](Driver& d) {
    TrayOptions tray = recorded_tray(rec, /*menu_on_left_click=*/false);
    tray.menu = {MenuItem::item("open", "Open Tessaline"), MenuItem::item("apikey", "Add access token…"),
                 MenuItem::separator(), MenuItem::item("quit", "Quit")};
    TrayOptions missing = tray;
    missing.id = "other";
    missing.icon_path = "/nonexistent/icon.png";
    EXPECT_FALSE(d.on_main([&] { return d.shell().create_tray(missing); }).ok());
    ASSERT_TRUE(show_tray(d, tray_host, tray));

    tray_host.click("1");
    EXPECT_TRUE(d.wait_until([&] {
      std::lock_guard lock(rec.mutex);
      return rec.left_clicks == 1;
    }));

    auto choose_second_item = [&] {
      tray_host.click("3");
      std::this_thread::sleep_for(400ms);
      run_tool({"xdotool", "key", "Down", "Down", "Return"});
    };
    choose_second_item();
    ASSERT_TRUE(d.wait_until([&] { return !rec.copy(rec.tray_items).empty(); }));
    EXPECT_EQ(rec.copy(rec.tray_items), std::vector<std::string>{"apikey"});

    ASSERT_TRUE(d.on_main([&] {
      return d.shell().set_tray_menu("main", {MenuItem::item("restart", "↻ Restart to apply update"),
                                              MenuItem::separator(), MenuItem::item("open", "Open Tessaline")});
    }).ok());
    ASSERT_TRUE(d.on_main([&] {
      return d.shell().set_tray_tooltip("main", "Tessaline — update ready, restart to apply");
    }).ok());
    // The first item is now the status item; Down, Return picks it.
    tray_host.click("3");
    std::this_thread::sleep_for(400ms);
    run_tool({"xdotool", "key", "Down", "Return"});
    ASSERT_TRUE(d.wait_until([&] { return rec.copy(rec.tray_items).size() == 2; }));
    EXPECT_EQ(rec.copy(rec.tray_items).back(), "restart");
    EXPECT_FALSE(d.on_main([&] { return d.shell().set_tray_menu("nope", {}); }).ok());
  });
}

// A window restore or a server launch that finishes while the tray menu is open must not open
// and focus windows over it: the menu would close or lose the keyboard, and a "Quit" chosen there
// would never arrive. Main-thread tasks wait until the menu has closed.
TEST(ShellGui, TrayMenuHoldsWindowTasksBackUntilItCloses) {
  TrayHost tray_host;
  PageServer server(std::map<std::string, std::string>{{"/dash.html", "<!doctype html><title>d</title>"}});
  Recorder rec;
  run_scenario(WxShellOptions{}, [&](Driver& d) {
    TrayOptions tray = recorded_tray(rec, /*menu_on_left_click=*/false);
    ASSERT_TRUE(show_tray(d, tray_host, tray));

    // The main thread's own processor time: it sleeps while the menu waits for the practitioner,
    // also when it holds a task back.
    const pthread_t main_thread = d.on_main([] { return pthread_self(); });
    clockid_t main_clock;
    ASSERT_EQ(pthread_getcpuclockid(main_thread, &main_clock), 0);
    auto main_thread_cpu = [main_clock] {
      timespec t{};
      clock_gettime(main_clock, &t);
      return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };

    tray_host.click("3");
    std::this_thread::sleep_for(400ms);
    // What a restore does, from another thread, while the menu is open.
    std::atomic<bool> opened{false};
    ASSERT_TRUE(d.shell().run_on_main_thread([&] {
      WindowOptions w;
      w.label = "main";
      w.url = server.url("/dash.html");
      w.title = "Tessaline";
      w.inner_size = Size{1000, 700};
      (void)d.shell().create_window(std::move(w));
      (void)d.shell().focus_window("main");
      opened = true;
    }));
    const auto cpu_before = main_thread_cpu();
    std::this_thread::sleep_for(1000ms);
    EXPECT_LT(main_thread_cpu() - cpu_before, 250ms)
        << "the main thread spun while the menu held a task back";
    EXPECT_FALSE(opened.load()) << "a window opened over the open tray menu";
    run_tool({"xdotool", "key", "Up", "Return"});
    ASSERT_TRUE(d.wait_until([&] { return !rec.copy(rec.tray_items).empty(); }))
        << "the item chosen in the menu never arrived";
    EXPECT_EQ(rec.copy(rec.tray_items), std::vector<std::string>{"quit"});
    // Once the menu has closed, the held task runs.
    EXPECT_TRUE(d.wait_until([&] { return opened.load(); }));
  });
}

// The icon reports a click's press; a menu opened before the release took the pointer, got the
// release and closed again at once, so a click held as people hold one (about a tenth of a
// second) never left the menu open. The menu opens once the button is up, whichever button and
// however long it was held, and an item chosen from it with the keys arrives.
TEST(ShellGui, TrayMenuStaysOpenAfterAClickHeldDown) {
  TrayHost tray_host;
  Recorder rec;
  run_scenario(WxShellOptions{}, [&](Driver& d) {
    TrayOptions tray = recorded_tray(rec, /*menu_on_left_click=*/true);
    ASSERT_TRUE(show_tray(d, tray_host, tray));

    struct Click {
      const char* button;
      std::chrono::milliseconds held;
    };
    const Click clicks[] = {{"1", 150ms}, {"1", 700ms}, {"3", 150ms}, {"3", 700ms}};
    std::size_t chosen = 0;
    for (const Click& click : clicks) {
      SCOPED_TRACE(std::string("button ") + click.button + ", held " +
                   std::to_string(click.held.count()) + " ms");
      tray_host.click(click.button, click.held);
      std::this_thread::sleep_for(600ms);
      run_tool({"xdotool", "key", "Up", "Return"});
      ++chosen;
      ASSERT_TRUE(d.wait_until([&] { return rec.copy(rec.tray_items).size() == chosen; }))
          << "the menu was not open for the keys";
      EXPECT_EQ(rec.copy(rec.tray_items).back(), "quit");
    }
    std::lock_guard lock(rec.mutex);
    EXPECT_EQ(rec.left_clicks, 2);
  });
}

// Launch, restore and update threads are never joined: they may still call the shell after its
// loop has ended, and even after run_wx_shell has returned. Such calls are refused, not a crash.
TEST(ShellGui, WorkersMayStillCallTheShellAfterTheLoopHasEnded) {
  std::atomic<bool> stop{false};
  std::atomic<bool> loop_ended{false};
  std::atomic<int> refused_after_the_loop{0};
  std::thread late_worker;
  WxShellOptions options;
  options.assemble = [&](Shell& shell) {
    late_worker = std::thread([&] {
      while (!stop) {
        const bool queued = shell.run_on_main_thread([] {});
        const bool emitted = shell.emit("late", Json(nullptr));
        if (!queued && !emitted && loop_ended) ++refused_after_the_loop;
        std::this_thread::sleep_for(1ms);
      }
    });
  };
  // The owner of the worker joins it here, while the shell still exists.
  options.disassemble = [&](Shell&, const ShellOutcome&) {
    loop_ended = true;
    for (int i = 0; i < 1000 && refused_after_the_loop == 0; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    stop = true;
    late_worker.join();
  };
  run_scenario(std::move(options), [](Driver& driver) {
    EXPECT_TRUE(driver.wait_until([] { return true; }));
  });
  EXPECT_FALSE(late_worker.joinable());
  EXPECT_GT(refused_after_the_loop.load(), 0) << "the worker never called the shell after the loop";
}

// The restart path: the process image is replaced by a new run of the same executable with the
// given arguments (here: gtest listing its tests, which shows the arguments arrived).
TEST(ShellGui, RelaunchRunsTheSameExecutableWithTheArguments) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    close(out[0]);
    Status s = relaunch_self({"ignored", "--gtest_list_tests", "--gtest_filter=ShellGui.Relaunch*"});
    std::fprintf(stderr, "%s\n", s.error().c_str());
    _exit(9);
  }
  close(out[1]);
  std::string text;
  char buf[1024];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(text.find("RelaunchRunsTheSameExecutableWithTheArguments"), std::string::npos) << text;
  EXPECT_EQ(text.find("TrayIconAndMenuItemsFire"), std::string::npos) << "the filter argument was lost";
}

}  // namespace
}  // namespace tessaline::gui
