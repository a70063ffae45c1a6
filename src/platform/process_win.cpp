#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cwchar>
#include <mutex>
#include <vector>

#include "platform/command_line_win.h"
#include "platform/os_error.h"
#include "platform/win_util_win.h"

namespace tessaline {
namespace {

using win::Handle;

// The system folder's command interpreter, never one found through PATH or %ComSpec%.
std::wstring command_interpreter() {
  wchar_t folder[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
  std::wstring path(folder, length > 0 && length < MAX_PATH ? length : 0);
  if (path.empty()) path = L"C:\\Windows\\System32";
  return path + L"\\cmd.exe";
}

bool names_a_file(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A program named without a folder is looked for in the system folder and then in the folders
// of PATH; without an extension, .exe, .cmd and .bat are tried in this order. The current folder
// is not searched: a file planted there must not be run in place of the real program.
Result<std::filesystem::path> resolve_program(const std::filesystem::path& program) {
  if (program.has_parent_path() || program.has_root_name()) return program;
  std::vector<std::wstring> folders;
  wchar_t system[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
  if (length > 0 && length < MAX_PATH) folders.emplace_back(system, length);
  const DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (size > 0) {
    std::wstring path(size, L'\0');
    path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), size));
    for (std::wstring& folder : win::split_path_list(path)) folders.push_back(std::move(folder));
  }
  std::vector<std::wstring> names;
  if (program.has_extension()) {
    names.push_back(program.native());
  } else {
    for (const wchar_t* extension : {L".exe", L".cmd", L".bat"}) {
      names.push_back(program.native() + extension);
    }
  }
  for (const std::wstring& folder : folders) {
    for (const std::wstring& name : names) {
      std::filesystem::path candidate = std::filesystem::path(folder) / name;
      if (names_a_file(candidate)) return candidate;
    }
  }
  return os_error("", ERROR_FILE_NOT_FOUND);
}

// The child's environment: the host's own with `added` put in place of variables of the same
// name (names compare without regard to case, as Windows does), sorted as Windows expects.
Result<std::wstring> environment_block(
    const std::vector<std::pair<std::string, std::string>>& added) {
  std::vector<std::wstring> entries;
  if (wchar_t* strings = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = strings; *entry; entry += std::wcslen(entry) + 1) {
      entries.emplace_back(entry);
    }
    ::FreeEnvironmentStringsW(strings);
  }
  // The name ends at the first '=' after the first character: "=C:=C:\dir" is named "=C:".
  auto name_of = [](const std::wstring& entry) {
    const std::size_t equals = entry.find(L'=', 1);
    return std::wstring_view(entry).substr(0, equals);
  };
  auto same_name = [](std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
  };
  for (const auto& [name, value] : added) {
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
        value.find('\0') != std::string::npos) {
      return os_error("", ERROR_INVALID_PARAMETER);
    }
    const std::wstring wide_name = win::to_wide(name);
    std::erase_if(entries, [&](const std::wstring& entry) { return same_name(name_of(entry), wide_name); });
    entries.push_back(wide_name + L"=" + win::to_wide(value));
  }
  std::stable_sort(entries.begin(), entries.end(), [&](const std::wstring& a, const std::wstring& b) {
    const std::wstring_view x = name_of(a), y = name_of(b);
    return ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                                  static_cast<int>(y.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// The handles a child is started with: the child's ends (inheritable, closed here once the child
// has its copies) and the host's ends of pipes.
struct StreamSetup {
  std::array<Handle, 3> child_ends;
  Handle stdin_write;
  Handle stdout_read;
  Handle stderr_read;
};

Handle open_null_device() {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return Handle(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inherit, OPEN_EXISTING, 0, nullptr));
}

// Sets up the child's end of one stream. For a pipe, `host_end` receives the host's end.
Status prepare_stream(StreamMode mode, DWORD std_id, Handle& child_end, Handle* host_end,
                      const std::filesystem::path& output_file) {
  switch (mode) {
    case StreamMode::kAppendToFile: {
      if (std_id == STD_INPUT_HANDLE) {
        return make_error("standard input cannot be appended to a file");
      }
      SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
      child_end.reset(::CreateFileW(output_file.wstring().c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    &inherit, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!child_end.valid()) return last_os_error("");
      return {};
    }
    case StreamMode::kInherit: {
      // A copy of the host's own stream, made inheritable; a host without that stream (a GUI
      // program has no console) gives the child the null device instead.
      HANDLE own = ::GetStdHandle(std_id);
      HANDLE copy = nullptr;
      if (own != nullptr && own != INVALID_HANDLE_VALUE &&
          ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                            DUPLICATE_SAME_ACCESS)) {
        child_end.reset(copy);
        return {};
      }
      [[fallthrough]];
    }
    case StreamMode::kNull:
      child_end = open_null_device();
      if (!child_end.valid()) return last_os_error("");
      return {};
    case StreamMode::kPipe: {
      HANDLE read = nullptr;
      HANDLE write = nullptr;
      if (!::CreatePipe(&read, &write, nullptr, 1 << 16)) return last_os_error("");
      const bool child_reads = std_id == STD_INPUT_HANDLE;
      child_end.reset(child_reads ? read : write);
      host_end->reset(child_reads ? write : read);
      // Only the child's end becomes inheritable; the handle list below still keeps it from any
      // child but this one.
      if (!::SetHandleInformation(child_end.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        return last_os_error("");
      }
      return {};
    }
  }
  return {};
}

// A job object whose processes all end when its last handle closes (the host's, at the latest
// when the host ends, however it ends).
Result<Handle> kill_on_close_job() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return last_os_error("");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    return last_os_error("");
  }
  return job;
}

bool job_is_empty(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting,
                                   sizeof accounting, nullptr)) {
    return false;
  }
  return accounting.ActiveProcesses == 0;
}

ExitStatus exit_status_of(DWORD code) { return ExitStatus{ExitStatus::Kind::kExited, code}; }

// The jobs of children that end with the host, for end_children_with_host(). A job is taken out
// of the list before its handle is closed; a job left open on purpose (see ~Impl) stays in it.
std::mutex g_jobs_mutex;
std::vector<HANDLE> g_jobs;

void add_job(HANDLE job) {
  std::lock_guard lock(g_jobs_mutex);
  g_jobs.push_back(job);
}

void remove_job(HANDLE job) {
  std::lock_guard lock(g_jobs_mutex);
  g_jobs.erase(std::remove(g_jobs.begin(), g_jobs.end(), job), g_jobs.end());
}

}  // namespace

struct Process::Impl {
  Handle process;
  Handle job;  // for ChildLifetime::kEndsWithHost
  DWORD id = 0;
  Handle stdin_write;
  Handle stdout_read;
  Handle stderr_read;
  std::optional<ExitStatus> status;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    // Closing the job's last handle would end the child with its handle; a child that ends with
    // the host must instead live on until the host ends. So a job that still has processes is
    // left open on purpose, and the system closes it when the host exits.
    if (!job.valid()) return;
    if (job_is_empty(job.get())) {
      remove_job(job.get());
    } else {
      job.release();
    }
  }

  Result<ExitStatus> settle() {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) return last_os_error("");
    status = exit_status_of(code);
    return *status;
  }

  // Waits at most `milliseconds` (INFINITE for no limit).
  Result<std::optional<ExitStatus>> wait(DWORD milliseconds) {
    if (status) return status;
    switch (::WaitForSingleObject(process.get(), milliseconds)) {
      case WAIT_OBJECT_0: {
        Result<ExitStatus> settled = settle();
        if (!settled) return settled.take_error();
        return std::optional<ExitStatus>(*settled);
      }
      case WAIT_TIMEOUT:
        return std::optional<ExitStatus>();
      default:
        return last_os_error("");
    }
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

Result<Process> Process::start(const ProcessOptions& options) {
  Result<std::filesystem::path> program = resolve_program(options.program);
  if (!program) return program.take_error();

  std::wstring application;
  std::wstring command_line;
  if (win::is_batch_file(*program)) {
    // A batch file is run by the command interpreter; CreateProcess would do the same, but
    // without quoting the arguments for it. The script must exist: the interpreter would only
    // print an error of its own and exit.
    if (!names_a_file(*program)) return os_error("", ERROR_FILE_NOT_FOUND);
    Result<std::wstring> line = win::batch_command_line(program->native(), options.args);
    if (!line) return line.take_error();
    application = command_interpreter();
    command_line = std::move(*line);
  } else {
    application = program->native();
    command_line = win::program_command_line(application, options.args);
  }

  std::optional<std::wstring> environment;
  if (!options.env.empty()) {
    Result<std::wstring> block = environment_block(options.env);
    if (!block) return block.take_error();
    environment = std::move(*block);
  }

  StreamSetup streams;
  if (Status s = prepare_stream(options.stdin_mode, STD_INPUT_HANDLE, streams.child_ends[0],
                                &streams.stdin_write, options.output_file);
      !s) {
    return s.take_error();
  }
  if (Status s = prepare_stream(options.stdout_mode, STD_OUTPUT_HANDLE, streams.child_ends[1],
                                &streams.stdout_read, options.output_file);
      !s) {
    return s.take_error();
  }
  if (Status s = prepare_stream(options.stderr_mode, STD_ERROR_HANDLE, streams.child_ends[2],
                                &streams.stderr_read, options.output_file);
      !s) {
    return s.take_error();
  }

  // The child inherits exactly its three standard handles and nothing else the host has open,
  // even handles that other code made inheritable.
  std::vector<HANDLE> inherited;
  for (const Handle& end : streams.child_ends) {
    if (std::find(inherited.begin(), inherited.end(), end.get()) == inherited.end()) {
      inherited.push_back(end.get());
    }
  }
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<unsigned char> list_memory(list_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &list_size)) return last_os_error("");
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListGuard() { ::DeleteProcThreadAttributeList(list); }
  } guard{attributes};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return last_os_error("");
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = streams.child_ends[0].get();
  startup.StartupInfo.hStdOutput = streams.child_ends[1].get();
  startup.StartupInfo.hStdError = streams.child_ends[2].get();
  startup.lpAttributeList = attributes;

  Result<Handle> job = Handle();
  const bool ends_with_host = options.lifetime == ChildLifetime::kEndsWithHost;
  if (ends_with_host) {
    job = kill_on_close_job();
    if (!job) return job.take_error();
  }

  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  // A host without a console of its own (the GUI host) must not make a console window pop up
  // for every console program it starts; a host with one shares it, as usual.
  if (::GetConsoleWindow() == nullptr) flags |= CREATE_NO_WINDOW;
  // Suspended until it is in its job, so that nothing it starts escapes the job.
  if (ends_with_host) flags |= CREATE_SUSPENDED;

  const wchar_t* working_dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                        environment ? environment->data() : nullptr, working_dir,
                        &startup.StartupInfo, &info)) {
    return last_os_error("");
  }
  Handle thread(info.hThread);
  auto impl = std::make_unique<Impl>();
  impl->process.reset(info.hProcess);
  impl->id = info.dwProcessId;
  if (ends_with_host) {
    if (!::AssignProcessToJobObject(job->get(), impl->process.get())) {
      Error error = last_os_error("");
      ::TerminateProcess(impl->process.get(), 1);
      return error;
    }
    impl->job = std::move(*job);
    add_job(impl->job.get());
    ::ResumeThread(thread.get());
  }
  impl->stdin_write = std::move(streams.stdin_write);
  impl->stdout_read = std::move(streams.stdout_read);
  impl->stderr_read = std::move(streams.stderr_read);
  return Process(std::move(impl));
}

std::uint64_t Process::id() const { return impl_->id; }

std::uint64_t current_process_id() { return ::GetCurrentProcessId(); }

// A duplicate of the child's process handle (signalled when it ends) and an event that carries
// the cancellation.
struct ExitSignal::Impl {
  Handle process;
  Handle cancelled;
};

ExitSignal::ExitSignal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ExitSignal::~ExitSignal() = default;

ExitSignal::Woken ExitSignal::wait() {
  const HANDLE handles[2] = {impl_->cancelled.get(), impl_->process.get()};
  const DWORD woken = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  return woken == WAIT_OBJECT_0 ? Woken::kCancelled : Woken::kEnded;
}

void ExitSignal::cancel() { ::SetEvent(impl_->cancelled.get()); }

Result<std::shared_ptr<ExitSignal>> Process::exit_signal() const {
  if (impl_->status) return make_error("the process has already ended");
  auto impl = std::make_unique<ExitSignal::Impl>();
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), impl_->process.get(), ::GetCurrentProcess(), &copy,
                         SYNCHRONIZE, FALSE, 0)) {
    return last_os_error("");
  }
  impl->process = Handle(copy);
  // Manual reset: once cancelled, every later wait ends at once too.
  impl->cancelled = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!impl->cancelled.valid()) return last_os_error("");
  return std::shared_ptr<ExitSignal>(new ExitSignal(std::move(impl)));
}


Result<std::optional<ExitStatus>> Process::try_wait() { return impl_->wait(0); }

Result<ExitStatus> Process::wait() {
  Result<std::optional<ExitStatus>> waited = impl_->wait(INFINITE);
  if (!waited) return waited.take_error();
  return **waited;
}

Result<std::optional<ExitStatus>> Process::wait_for(std::chrono::milliseconds limit) {
  // Below INFINITE (0xFFFFFFFF), which would mean no limit at all.
  const auto capped = std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, 0xFFFFFFFE);
  return impl_->wait(static_cast<DWORD>(capped));
}

Status Process::terminate() {
  // Exit code 1, the code a terminated child reports.
  if (impl_->job.valid()) {
    // The whole job: processes the child started go with it, even after the child has ended.
    const bool ended = ::TerminateJobObject(impl_->job.get(), 1);
    const DWORD error = ::GetLastError();
    if (impl_->status) return make_error("the process has already ended");
    if (!ended) return os_error("", error);
    return {};
  }
  if (impl_->status) return make_error("the process has already ended");
  if (!::TerminateProcess(impl_->process.get(), 1)) {
    const DWORD error = ::GetLastError();
    // Terminating a process that has just ended on its own is refused; it has ended all the
    // same, which is what the caller wants.
    if (error == ERROR_ACCESS_DENIED && ::WaitForSingleObject(impl_->process.get(), 0) == WAIT_OBJECT_0) {
      return {};
    }
    return os_error("", error);
  }
  return {};
}

Status Process::write_stdin(std::string_view data) {
  if (!impl_->stdin_write.valid()) return make_error("standard input is not a pipe or was closed");
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
    DWORD written = 0;
    if (!::WriteFile(impl_->stdin_write.get(), data.data(), chunk, &written, nullptr)) {
      return last_os_error("");
    }
    data.remove_prefix(written);
  }
  return {};
}

void Process::close_stdin() { impl_->stdin_write.reset(); }

Result<bool> Process::read_output(OutputCapture* out, OutputCapture* err,
                                  std::chrono::steady_clock::time_point deadline) {
  // Anonymous pipes cannot be read with a time limit, so the host only reads what is already
  // there and otherwise sleeps a little: a grandchild holding a pipe open must not keep the
  // caller past its deadline.
  struct Stream {
    Handle* pipe;
    OutputCapture* into;
  };
  const std::array<Stream, 2> streams = {Stream{&impl_->stdout_read, out},
                                         Stream{&impl_->stderr_read, err}};
  char buffer[65536];
  DWORD pause_ms = 1;
  for (;;) {
    bool progressed = false;
    bool open = false;
    for (const Stream& stream : streams) {
      if (!stream.pipe->valid()) continue;
      DWORD available = 0;
      if (!::PeekNamedPipe(stream.pipe->get(), nullptr, 0, nullptr, &available, nullptr)) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_BROKEN_PIPE) return os_error("", error);
        stream.pipe->reset();  // every writer has closed its end: this stream has ended
        progressed = true;
        continue;
      }
      open = true;
      if (available == 0) continue;
      DWORD got = 0;
      const DWORD wanted = std::min<DWORD>(available, sizeof buffer);
      if (!::ReadFile(stream.pipe->get(), buffer, wanted, &got, nullptr)) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_BROKEN_PIPE) return os_error("", error);
        stream.pipe->reset();
        progressed = true;
        continue;
      }
      if (stream.into) stream.into->append(std::string_view(buffer, got));
      progressed = true;
    }
    if (!open) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    if (progressed) {
      pause_ms = 1;
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    ::Sleep(static_cast<DWORD>(std::clamp<long long>(left, 1, pause_ms)));
    pause_ms = std::min<DWORD>(pause_ms * 2, 10);
  }
}

void end_children_with_host(std::chrono::milliseconds limit) {
  std::lock_guard lock(g_jobs_mutex);
  for (HANDLE job : g_jobs) (void)::TerminateJobObject(job, 1);
  // Termination is asynchronous: a job counts its processes until each has really gone.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (HANDLE job : g_jobs) {
    while (!job_is_empty(job) && std::chrono::steady_clock::now() < deadline) ::Sleep(10);
  }
}

}  // namespace tessaline
