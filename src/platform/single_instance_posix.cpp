#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/instance_inbox.h"
#include "platform/os_error.h"
#include "support/json_parse.h"

namespace tessaline {
namespace {

constexpr std::size_t kMaxMessageBytes = 1 << 20;
// How long a second launch waits for the running instance to answer.
constexpr int kPeerTimeoutMs = 5000;

Error failure(std::string_view what, int code) {
  return os_error("Single instance: " + std::string(what), code);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) return failure("socket path too long: ", ENAMETOOLONG);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

void set_timeouts(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes its end; false on error, timeout or an oversized message.
bool read_all(int fd, std::string& out, std::size_t limit) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return false;
  }
}

// Sends the message to the running instance and waits for its acknowledgement.
Status forward(const std::filesystem::path& socket_path, const InstanceMessage& message) {
  auto addr = socket_address(socket_path);
  if (!addr) return addr.take_error();
  std::string payload = nlohmann::json{{"args", message.args}, {"cwd", message.cwd}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  int last_error = 0;
  // The first instance creates its socket right after taking the lock; give a launch that
  // lost that race a moment to get there.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return failure("socket: ", errno);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr.value()), sizeof(sockaddr_un)) == 0) {
      set_timeouts(fd.get(), kPeerTimeoutMs);
      std::string ack;
      if (send_all(fd.get(), payload) && ::shutdown(fd.get(), SHUT_WR) == 0 &&
          read_all(fd.get(), ack, 16) && ack == "ok") {
        return {};
      }
      return failure("the running instance did not answer: ", errno ? errno : EPROTO);
    }
    last_error = errno;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return failure("could not reach the running instance: ", last_error);
}

}  // namespace

Result<std::filesystem::path> single_instance_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A runtime folder that is named but missing (a session torn down under us) falls back too.
  struct stat runtime_st{};
  if (runtime && runtime[0] == '/' && ::stat(runtime, &runtime_st) == 0 && S_ISDIR(runtime_st.st_mode)) {
    return std::filesystem::path(runtime);
  }
  return private_folder_in("/tmp");
}

Result<std::filesystem::path> private_folder_in(const std::filesystem::path& parent) {
  const std::filesystem::path dir = parent / ("tessaline-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return failure("mkdir: ", errno);
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return failure("stat: ", errno);
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return failure(dir.string() + " is not a folder: ", ENOTDIR);
  }
  if (st.st_uid != ::getuid()) return failure(dir.string() + " belongs to another user: ", EPERM);
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return failure("chmod: ", errno);
  return dir;
}

struct SingleInstance::Impl {
  Fd lock;
  Fd listener;
  Fd wake_read, wake_write;
  std::filesystem::path socket_path;
  std::thread thread;
  InstanceInbox inbox;

  // One connection being read. Each has its own deadline, and all are served by one poll
  // loop, so a client that connects and then stalls holds up no one else.
  struct Client {
    Fd fd;
    std::string text;
    std::chrono::steady_clock::time_point deadline;
  };

  // A second launch sends a few hundred bytes at once: a connection that has not finished
  // within this time is dropped.
  static constexpr std::chrono::milliseconds kClientDeadline{2000};
  // Same-user connections only, but a runaway client must not use up the descriptors.
  static constexpr std::size_t kMaxClients = 64;

  void accept_clients(std::vector<Client>& clients) {
    for (;;) {
      Fd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (fd.get() < 0) return;  // EAGAIN: the backlog is empty (other errors: try next time)
      // Only the same user may hand over a command line.
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
          cred.uid != ::getuid()) {
        continue;
      }
      if (clients.size() >= kMaxClients) {
        // Drop the oldest: it has had the longest to send its message.
        clients.erase(clients.begin());
      }
      clients.push_back(Client{std::move(fd), {}, std::chrono::steady_clock::now() + kClientDeadline});
    }
  }

  // Reads what the client has sent so far. True when the client is done with (answered or
  // dropped); false while its message is still incomplete.
  bool read_client(Client& client) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(client.fd.get(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
      if (n == 0) break;
      client.text.append(buf, static_cast<std::size_t>(n));
      if (client.text.size() > kMaxMessageBytes) return true;
    }
    // The peer closed its sending side: the message is complete.
    std::optional<InstanceMessage> message = parse_message(client.text);
    if (!message) return true;
    // Two bytes into an empty socket buffer: a non-blocking send cannot stall here.
    send_all(client.fd.get(), "ok");
    inbox.deliver(std::move(*message));
    return true;
  }

  static std::optional<InstanceMessage> parse_message(const std::string& text) {
    // A second launch sends its arguments and folder: a flat object.
    Result<nlohmann::json> parsed = parse_json(text, JsonLimits{kMaxMessageBytes, 8});
    if (!parsed) return std::nullopt;
    nlohmann::json& json = *parsed;
    if (!json.is_object() || !json.contains("args") || !json["args"].is_array() ||
        !json.contains("cwd") || !json["cwd"].is_string()) {
      return std::nullopt;
    }
    InstanceMessage message;
    for (const auto& a : json["args"]) {
      if (!a.is_string()) return std::nullopt;
      message.args.push_back(a.get<std::string>());
    }
    message.cwd = json["cwd"].get<std::string>();
    return message;
  }

  void run() {
    std::vector<Client> clients;
    for (;;) {
      std::vector<pollfd> fds = {{listener.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
      auto now = std::chrono::steady_clock::now();
      auto next_deadline = now + std::chrono::hours(1);
      for (const Client& c : clients) {
        fds.push_back({c.fd.get(), POLLIN, 0});
        next_deadline = std::min(next_deadline, c.deadline);
      }
      const int timeout_ms =
          clients.empty()
              ? -1
              : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(
                                     std::max(next_deadline - now, std::chrono::steady_clock::duration::zero()))
                                     .count());
      int r = ::poll(fds.data(), fds.size(), timeout_ms);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (fds[1].revents & (POLLIN | POLLHUP))) return;
      // Clients first, in the order they came: their pollfd entries follow the two fixed ones.
      now = std::chrono::steady_clock::now();
      std::vector<Client> still_open;
      for (std::size_t i = 0; i < clients.size(); ++i) {
        const short revents = fds[i + 2].revents;
        bool done = false;
        if (revents & (POLLIN | POLLHUP | POLLERR)) done = read_client(clients[i]);
        if (!done && now >= clients[i].deadline) done = true;  // too slow: dropped unanswered
        if (!done) still_open.push_back(std::move(clients[i]));
      }
      clients = std::move(still_open);
      if (fds[0].revents & POLLIN) accept_clients(clients);
    }
  }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SingleInstance::~SingleInstance() {
  if (impl_->thread.joinable()) {
    impl_->wake_write.reset();  // the reader sees the pipe close and the thread ends
    impl_->thread.join();
  }
  // Remove the socket while the lock is still ours, so that no later instance loses its own.
  ::unlink(impl_->socket_path.c_str());
}

Result<SingleInstance::Outcome> SingleInstance::start(const std::string& app_id,
                                                     const InstanceMessage& message,
                                                     const std::optional<std::filesystem::path>& dir) {
  std::filesystem::path folder;
  if (dir) {
    folder = *dir;
  } else {
    auto d = single_instance_dir();
    if (!d) return d.take_error();
    folder = d.value();
  }
  auto impl = std::make_unique<Impl>();
  impl->socket_path = folder / (app_id + ".sock");
  std::filesystem::path lock_path = folder / (app_id + ".lock");

  impl->lock.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (impl->lock.get() < 0) return failure("open lock file: ", errno);
  if (::flock(impl->lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return failure("lock: ", errno);
    if (Status s = forward(impl->socket_path, message); !s) return s.take_error();
    Outcome outcome;
    outcome.forwarded = true;
    return outcome;
  }

  // The lock is ours: any socket file left is stale. Listen at once so that a second launch
  // that arrives while this one is still starting waits in the backlog.
  auto addr = socket_address(impl->socket_path);
  if (!addr) return addr.take_error();
  ::unlink(impl->socket_path.c_str());
  impl->listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (impl->listener.get() < 0) return failure("socket: ", errno);
  mode_t old_mask = ::umask(0077);
  int bound = ::bind(impl->listener.get(), reinterpret_cast<const sockaddr*>(&addr.value()),
                     sizeof(sockaddr_un));
  int bind_error = errno;
  ::umask(old_mask);
  if (bound != 0) return failure("bind: ", bind_error);
  if (::listen(impl->listener.get(), 16) != 0) return failure("listen: ", errno);
  // The serving loop accepts until the backlog is empty; it must never block in accept().
  if (::fcntl(impl->listener.get(), F_SETFL, O_NONBLOCK) != 0) return failure("fcntl: ", errno);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return failure("pipe: ", errno);
  impl->wake_read.reset(pipe_fds[0]);
  impl->wake_write.reset(pipe_fds[1]);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });

  Outcome outcome;
  outcome.instance.reset(new SingleInstance(std::move(impl)));
  return outcome;
}

void SingleInstance::listen(std::function<void(InstanceMessage)> listener) {
  impl_->inbox.listen(std::move(listener));
}

}  // namespace tessaline
