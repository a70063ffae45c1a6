#include "platform/single_instance.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/instance_inbox.h"
#include "platform/os_error.h"
#include "support/json_parse.h"
#include "platform/win_util_win.h"

#include <sddl.h>

// The lock is a named mutex in the session's namespace: the first process that creates it is
// the running instance. The hand-over is a named pipe; FILE_FLAG_FIRST_PIPE_INSTANCE alone would
// decide too, but Wine ignores it, so the mutex decides and the flag only guards against a pipe
// that someone else made first. Both objects carry a DACL that lets only the current user in,
// and both names hold the user's SID (pipe names are machine-wide, hence the session too).
//
// A message on the pipe: its length as four bytes, least significant first, then the JSON text
// {"args": [...], "cwd": "..."}. The running instance answers "ok" and the sender closes.

namespace tessaline {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMaxMessageBytes = 1 << 20;
constexpr auto kPeerTimeout = std::chrono::seconds(5);
constexpr auto kConnectTimeout = std::chrono::seconds(2);
constexpr DWORD kPipeBufferBytes = 64 * 1024;

Error failure(std::string_view what, DWORD code) {
  return os_error("Single instance: " + std::string(what), code);
}

Error last_failure(std::string_view what) { return failure(what, ::GetLastError()); }

// The current user's SID as text ("S-1-5-21-...").
Result<std::wstring> user_sid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return last_failure("OpenProcessToken: ");
  }
  win::Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return last_failure("GetTokenInformation: ");
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) return last_failure("ConvertSidToStringSid: ");
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

// Full access for `sid`, nobody else; inherited entries are not added ("P").
class OwnerOnlySecurity {
 public:
  static Result<std::unique_ptr<OwnerOnlySecurity>> make(const std::wstring& sid) {
    auto security = std::unique_ptr<OwnerOnlySecurity>(new OwnerOnlySecurity);
    const std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")";
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            sddl.c_str(), SDDL_REVISION_1, &security->descriptor_, nullptr)) {
      return last_failure("security descriptor: ");
    }
    security->attributes_.nLength = sizeof security->attributes_;
    security->attributes_.lpSecurityDescriptor = security->descriptor_;
    security->attributes_.bInheritHandle = FALSE;
    return security;
  }
  ~OwnerOnlySecurity() { ::LocalFree(descriptor_); }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  OwnerOnlySecurity() = default;
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

std::wstring pipe_name_for(const std::wstring& app, const std::wstring& sid) {
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  return L"\\\\.\\pipe\\" + app + L"." + sid + L"." + std::to_wstring(session);
}

// One overlapped read or write on `handle`, bounded by `deadline` and ended early when `stop`
// (optional) is set. Reads stop at the end of the pipe: `done` then holds what came.
enum class IoResult { kDone, kClosed, kFailed };

IoResult transfer(HANDLE handle, bool write, char* data, DWORD size, DWORD& done, HANDLE stop,
                  Clock::time_point deadline) {
  done = 0;
  win::Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) return IoResult::kFailed;
  while (done < size) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    ::ResetEvent(event.get());
    DWORD moved = 0;
    BOOL ok = write ? ::WriteFile(handle, data + done, size - done, nullptr, &overlapped)
                    : ::ReadFile(handle, data + done, size - done, nullptr, &overlapped);
    DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
    if (!ok && error == ERROR_IO_PENDING) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      DWORD wait_ms = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
      HANDLE waits[2] = {event.get(), stop};
      DWORD woke = ::WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, wait_ms);
      if (woke != WAIT_OBJECT_0) ::CancelIoEx(handle, &overlapped);
      // Waits for the cancelled operation too: the buffer must not be written to afterwards.
      ok = ::GetOverlappedResult(handle, &overlapped, &moved, TRUE);
      error = ok ? ERROR_SUCCESS : ::GetLastError();
      if (woke != WAIT_OBJECT_0 && !ok) return IoResult::kFailed;
    } else if (ok) {
      ::GetOverlappedResult(handle, &overlapped, &moved, FALSE);
    }
    if (!ok) {
      return (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) ? IoResult::kClosed
                                                                                : IoResult::kFailed;
    }
    if (moved == 0 && !write) return IoResult::kClosed;
    done += moved;
  }
  return IoResult::kDone;
}

bool transfer_all(HANDLE handle, bool write, char* data, DWORD size, HANDLE stop,
                  Clock::time_point deadline) {
  DWORD done = 0;
  return transfer(handle, write, data, size, done, stop, deadline) == IoResult::kDone;
}

std::string frame(const InstanceMessage& message) {
  std::string payload = nlohmann::json{{"args", message.args}, {"cwd", message.cwd}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto size = static_cast<std::uint32_t>(payload.size());
  std::string framed;
  for (int i = 0; i < 4; ++i) framed.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
  return framed + payload;
}

// Opens the pipe of the running instance, waiting up to two seconds for it: the first instance
// creates the pipe right after the mutex, so a launch that comes fast may be early.
Result<win::Handle> open_pipe(const std::wstring& name) {
  const auto deadline = Clock::now() + kConnectTimeout;
  DWORD last_error = ERROR_FILE_NOT_FOUND;
  for (;;) {
    // The running instance may identify the sender but not act as it.
    win::Handle pipe(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                   nullptr));
    if (pipe.valid()) return pipe;
    last_error = ::GetLastError();
    if (last_error != ERROR_FILE_NOT_FOUND && last_error != ERROR_PIPE_BUSY) break;
    if (Clock::now() >= deadline) break;
    if (last_error == ERROR_PIPE_BUSY) {
      ::WaitNamedPipeW(name.c_str(), 100);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return failure("could not reach the running instance: ", last_error);
}

// True when the process at the other end of `pipe` runs as `sid`: arguments (access codes among
// them) go to no one else, whoever made a pipe of that name.
bool served_by_user(HANDLE pipe, const std::wstring& sid) {
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &pid)) return false;
  win::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return false;
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) return false;
  win::Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return false;
  }
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return false;
  }
  const bool same = sid == text;
  ::LocalFree(text);
  return same;
}

Status forward(const std::wstring& pipe_name, const std::wstring& sid,
               const InstanceMessage& message) {
  Result<win::Handle> pipe = open_pipe(pipe_name);
  if (!pipe) return pipe.take_error();
  if (!served_by_user(pipe->get(), sid)) {
    return failure("the pipe does not belong to this user: ", ERROR_ACCESS_DENIED);
  }
  std::string framed = frame(message);
  const auto deadline = Clock::now() + kPeerTimeout;
  char ack[2] = {};
  if (!transfer_all(pipe->get(), true, framed.data(), static_cast<DWORD>(framed.size()), nullptr,
                    deadline) ||
      !transfer_all(pipe->get(), false, ack, sizeof ack, nullptr, deadline) ||
      std::string_view(ack, sizeof ack) != "ok") {
    const DWORD error = ::GetLastError();
    return failure("the running instance did not answer: ",
                   error != ERROR_SUCCESS ? error : ERROR_BAD_PIPE);
  }
  return {};
}

std::optional<InstanceMessage> parse(const std::string& text) {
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

}  // namespace

struct SingleInstance::Impl {
  win::Handle lock;        // the named mutex: held by the running instance
  std::wstring pipe_name;
  std::unique_ptr<OwnerOnlySecurity> security;
  win::Handle stop;        // set when the instance goes; every wait below ends on it
  win::Handle listening;   // the pipe instance that the next launch connects to
  std::thread accepting;

  // The threads serving connected launches; finished ones are joined when the next one starts.
  struct Client {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex clients_mutex;  // guards clients
  std::vector<Client> clients;

  InstanceInbox inbox;

  Result<win::Handle> create_pipe(bool first) {
    DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (first) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    const DWORD pipe_mode =
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    win::Handle pipe(::CreateNamedPipeW(pipe_name.c_str(), open_mode, pipe_mode,
                                        PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes,
                                        kPipeBufferBytes, 0, security->attributes()));
    if (!pipe.valid()) return last_failure("CreateNamedPipe: ");
    return pipe;
  }

  void serve(win::Handle pipe) {
    const auto deadline = Clock::now() + kPeerTimeout;
    char size_bytes[4];
    if (!transfer_all(pipe.get(), false, size_bytes, sizeof size_bytes, stop.get(), deadline)) return;
    std::uint32_t size = 0;
    for (int i = 3; i >= 0; --i) size = (size << 8) | static_cast<unsigned char>(size_bytes[i]);
    if (size > kMaxMessageBytes) return;
    std::string text(size, '\0');
    if (size > 0 && !transfer_all(pipe.get(), false, text.data(), size, stop.get(), deadline)) return;
    std::optional<InstanceMessage> message = parse(text);
    if (!message) return;
    char ack[] = {'o', 'k'};
    if (!transfer_all(pipe.get(), true, ack, sizeof ack, stop.get(), deadline)) return;
    inbox.deliver(std::move(*message));
    // The sender closes once it has the answer; closing first could discard the unread answer.
    char rest[1];
    DWORD done = 0;
    transfer(pipe.get(), false, rest, sizeof rest, done, stop.get(), deadline);
  }

  // Waits for launches on the listening instance; each connected one is served on a thread of
  // its own while a fresh instance listens for the next.
  void accept_loop() {
    win::Handle connected_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!connected_event.valid()) return;
    for (;;) {
      if (!listening.valid()) {
        Result<win::Handle> next = create_pipe(false);
        if (!next) {
          // Out of resources for the moment: try again shortly unless the instance goes.
          if (::WaitForSingleObject(stop.get(), 200) == WAIT_OBJECT_0) return;
          continue;
        }
        listening = std::move(*next);
      }
      OVERLAPPED overlapped{};
      overlapped.hEvent = connected_event.get();
      ::ResetEvent(connected_event.get());
      bool connected = false;
      if (::ConnectNamedPipe(listening.get(), &overlapped)) {
        connected = true;
      } else {
        DWORD error = ::GetLastError();
        if (error == ERROR_PIPE_CONNECTED) {
          connected = true;
        } else if (error == ERROR_IO_PENDING) {
          HANDLE waits[2] = {stop.get(), connected_event.get()};
          DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
          DWORD unused = 0;
          if (woke != WAIT_OBJECT_0 + 1) {
            ::CancelIoEx(listening.get(), &overlapped);
            ::GetOverlappedResult(listening.get(), &overlapped, &unused, TRUE);
            return;
          }
          connected = ::GetOverlappedResult(listening.get(), &overlapped, &unused, FALSE) != 0 ||
                      ::GetLastError() == ERROR_PIPE_CONNECTED;
        }
      }
      win::Handle client = std::move(listening);
      if (!connected) continue;  // a sender that gave up at once; listen anew
      std::lock_guard guard(clients_mutex);
      std::erase_if(clients, [](Client& c) {
        if (!c.done->load()) return false;
        c.thread.join();
        return true;
      });
      auto done = std::make_shared<std::atomic<bool>>(false);
      clients.push_back({std::thread([this, done, pipe = std::move(client)]() mutable {
                           serve(std::move(pipe));
                           done->store(true);
                         }),
                         done});
    }
  }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SingleInstance::~SingleInstance() {
  ::SetEvent(impl_->stop.get());
  if (impl_->accepting.joinable()) impl_->accepting.join();
  std::vector<Impl::Client> clients;
  {
    std::lock_guard guard(impl_->clients_mutex);
    clients.swap(impl_->clients);
  }
  for (auto& client : clients) client.thread.join();
  // The pipe goes while the mutex is still ours, so that no later instance loses its own.
  impl_->listening.reset();
  impl_->lock.reset();
}

Result<SingleInstance::Outcome> SingleInstance::start(const std::string& app_id,
                                                     const InstanceMessage& message,
                                                     const std::optional<std::filesystem::path>&) {
  Result<std::wstring> sid = user_sid();
  if (!sid) return sid.take_error();
  auto impl = std::make_unique<Impl>();
  Result<std::unique_ptr<OwnerOnlySecurity>> security = OwnerOnlySecurity::make(*sid);
  if (!security) return security.take_error();
  impl->security = std::move(*security);
  const std::wstring app = win::to_wide(app_id);
  impl->pipe_name = pipe_name_for(app, *sid);

  const std::wstring mutex_name = L"Local\\" + app + L"." + *sid;
  impl->lock.reset(::CreateMutexW(impl->security->attributes(), FALSE, mutex_name.c_str()));
  const DWORD created = ::GetLastError();
  if (!impl->lock.valid()) {
    // A mutex of that name that this user may not open is someone else's: not ours to use.
    return failure("CreateMutex: ", created);
  }
  if (created == ERROR_ALREADY_EXISTS) {
    if (Status s = forward(impl->pipe_name, *sid, message); !s) return s.take_error();
    Outcome outcome;
    outcome.forwarded = true;
    return outcome;
  }

  // The mutex is ours. Listen at once so that a launch arriving while this one is still
  // starting finds the pipe and is queued.
  Result<win::Handle> pipe = impl->create_pipe(true);
  if (!pipe) return pipe.take_error();
  impl->listening = std::move(*pipe);
  impl->stop.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!impl->stop.valid()) return last_failure("CreateEvent: ");
  Impl* raw = impl.get();
  impl->accepting = std::thread([raw] { raw->accept_loop(); });

  Outcome outcome;
  outcome.instance.reset(new SingleInstance(std::move(impl)));
  return outcome;
}

void SingleInstance::listen(std::function<void(InstanceMessage)> listener) {
  impl_->inbox.listen(std::move(listener));
}

}  // namespace tessaline
