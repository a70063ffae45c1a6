/*
 * Runs one GUI scenario against a live shell and supplies the surroundings it needs. The scenario
 * runs on a worker thread, while the toolkit loop keeps the thread that called run_scenario;
 * Driver methods post work to the loop and block until it answers. PageServer answers HTTP
 * requests on a loopback port from its own thread, sharing the request log and the stop flag under
 * a mutex. TrayHost keeps a trayer child process alive for its lifetime and clicks in its window
 * through xdotool.
 */
#include "gui_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

namespace tessaline::gui {

// Must be called off the main thread: it blocks for up to 10 s on an answer that only the running
// loop can produce.
Result<std::string> Driver::eval(const std::string& label, const std::string& script) {
  // Shared with the callback, because an answer that arrives after the timeout still sets this
  // promise when eval has already returned.
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  bool posted = shell_.run_on_main_thread([this, promise, label, script] {
    evaluate_for_result(shell_, label, script,
                        [promise](Result<std::string> r) { promise->set_value(std::move(r)); });
  });
  if (!posted) return make_error("the loop is gone");
  if (future.wait_for(10s) != std::future_status::ready) return make_error("no answer");
  return future.get();
}

void Driver::run(const std::string& label, const std::string& script) {
  auto r = eval(label, script);
  EXPECT_TRUE(r.ok()) << script << ": " << r.error();
}

// An error from eval counts as "not yet" and is retried. The deadline is checked only between
// attempts, so one slow eval can overrun the timeout.
bool Driver::wait_for_eval(const std::string& label, const std::string& script,
                           const std::string& expected, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = eval(label, script);
    last = r ? r.value() : "error: " + r.error();
    if (r && r.value() == expected) return true;
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "waited for " << script << " == " << expected << ", last: " << last;
  return false;
}

// Evaluates the condition on the main thread. Unlike wait_for_eval it records no test failure on
// timeout, so the caller has to check the result.
bool Driver::wait_until(std::function<bool()> cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (on_main(cond)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string run_tool(const std::vector<std::string>& argv) {
  int out[2];
  if (pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when exec failed. _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  // While the parent holds a write end, the read loop below would never see end of file.
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  // Reaped only after the output is drained; a child blocked on a full pipe would never exit.
  waitpid(pid, &status, 0);
  return text;
}

void run_scenario(WxShellOptions options, std::function<void(Driver&)> scenario,
                  std::chrono::seconds limit) {
  static bool ran = false;
  ASSERT_FALSE(ran) << "the toolkit starts once per process: run each GUI test on its own";
  ran = true;

  std::thread worker;
  std::atomic<bool> finished{false};
  // Kept aside because the wrapper replaces options.assemble and calls the caller's version first.
  auto assemble = options.assemble;
  options.assemble = [&](Shell& shell) {
    if (assemble) assemble(shell);
    // The scenario starts once the loop runs; it ends the loop when it is done, also when an
    // assertion inside it failed.
    shell.run_on_main_thread([&] {
      worker = std::thread([&] {
        Driver driver(shell);
        try {
          scenario(driver);
        } catch (const std::exception& e) {
          // An exception leaving the thread function would terminate the process.
          ADD_FAILURE() << "scenario failed: " << e.what();
        }
        finished = true;
        shell.run_on_main_thread([&] { (void)shell.exit(0); });
      });
    });
  };
  // A watchdog: a hung loop must fail the test, not the whole CI run.
  std::thread watchdog([&, limit] {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!finished && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    if (!finished) {
      std::fprintf(stderr, "GUI scenario did not finish within %lld s\n",
                   static_cast<long long>(limit.count()));
      // Skips destructors and exit handlers, since joining the stuck threads would hang as well.
      std::_Exit(3);
    }
  });
  std::vector<std::string> args = {"tessaline_gui_tests"};
  char arg0[] = "tessaline_gui_tests";
  char* argv[] = {arg0, nullptr};
  auto outcome = run_wx_shell(1, argv, std::move(options));
  if (worker.joinable()) worker.join();
  // Releases the watchdog when the loop returned without the scenario ever having started.
  finished = true;
  watchdog.join();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
}

// ----- PageServer -----

PageServer::PageServer(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  addr.sin_port = 0;
  bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listener_, 16);
  socklen_t len = sizeof addr;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

PageServer::~PageServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Wakes the poll in serve. The flag is set beforehand so that the failed accept ends the loop,
  // and the descriptor is closed only once the thread no longer uses it.
  shutdown(listener_, SHUT_RDWR);
  thread_.join();
  close(listener_);
}

std::string PageServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> PageServer::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

void PageServer::serve() {
  for (;;) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      continue;
    }
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      continue;
    }
    // Connections are served one at a time, so a silent client may hold up the others for only 2 s
    // per read.
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string request;
    char buf[4096];
    ssize_t n;
    while (request.find("\r\n\r\n") == std::string::npos && (n = recv(fd, buf, sizeof buf, 0)) > 0) {
      request.append(buf, static_cast<std::size_t>(n));
    }
    std::string path;
    if (auto sp = request.find(' '); sp != std::string::npos) {
      // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, giving the 6 characters "/a?x=1";
      // the cut below leaves "/a".
      path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
    }
    path = path.substr(0, path.find_first_of("?#"));
    {
      std::lock_guard lock(mutex_);
      // Logged before the reply goes out, so a test that has seen the page also finds its path in
      // requested().
      requested_.push_back(path);
    }
    auto page = pages_.find(path);
    std::string body = page == pages_.end() ? "not found" : page->second;
    std::string response = std::string(page == pages_.end() ? "HTTP/1.1 404 Not Found\r\n"
                                                            : "HTTP/1.1 200 OK\r\n") +
                           "Content-Type: text/html; charset=utf-8\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    // Without MSG_NOSIGNAL, a client that has already hung up could kill the test process with
    // SIGPIPE.
    send(fd, response.data(), response.size(), MSG_NOSIGNAL);
    close(fd);
  }
}

// ----- TrayHost -----

TrayHost::TrayHost() {
  pid_ = fork();
  if (pid_ == 0) {
    execlp("trayer", "trayer", "--edge", "top", "--align", "left", "--widthtype", "request",
           "--height", "32", "--SetDockType", "false", static_cast<char*>(nullptr));
    _exit(127);
  }
  EXPECT_GT(pid_, 0) << "could not start trayer";
  // Time to take the tray selection, so that the icon finds a tray when it is created.
  std::this_thread::sleep_for(500ms);
}

TrayHost::~TrayHost() {
  // After a failed fork pid_ is -1, and kill(-1) would signal every process the user may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

// The first matching window id, or an empty string when no visible trayer window is found.
std::string TrayHost::window() const {
  std::string found = run_tool({"xdotool", "search", "--onlyvisible", "--class", "trayer"});
  return found.substr(0, found.find('\n'));
}

// Press and release are separate xdotool runs so that the button stays down for the given time.
// The point 12,12 is relative to the strip's top left corner.
void TrayHost::click(const std::string& button, std::chrono::milliseconds held) const {
  const std::string strip = window();
  run_tool({"xdotool", "mousemove", "--window", strip, "12", "12", "mousedown", button});
  std::this_thread::sleep_for(held);
  run_tool({"xdotool", "mouseup", button});
}

}  // namespace tessaline::gui
