#include "deep_links/deep_link.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/files.h"
#include "deep_links/code_change.h"
#include "settings/credentials.h"
#include "settings/text.h"
#include "shell/setup_window.h"
#include "shell/shell.h"
#include "support/ascii.h"
#include "support/log.h"

namespace tessaline {
namespace {

// How long the store waits for a further code before it confirms what it stored.
constexpr std::chrono::milliseconds kSavedNoticeSettle{300};

bool is_tab_or_line_break(char c) { return c == '\t' || c == '\n' || c == '\r'; }
bool is_c0_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Reads the part of a link before its code the way a URL parser reads it: the tabs and line
// breaks a link picks up on its way (a wrapped line in a mail, say) are passed over there.
class LinkReader {
 public:
  explicit LinkReader(std::string_view text) : text_(text) {}

  enum class LetterCase { kExact, kAny };

  // Takes `word` (lower-case ASCII; with kAny its letters may come in either case) with any tabs
  // and line breaks between its characters; takes nothing when the text does not go on with it.
  bool take(std::string_view word, LetterCase letter_case = LetterCase::kExact) {
    std::size_t at = pos_;
    for (char expected : word) {
      while (at < text_.size() && is_tab_or_line_break(text_[at])) ++at;
      if (at == text_.size()) return false;
      const char c = letter_case == LetterCase::kAny ? ascii_lower(text_[at]) : text_[at];
      if (c != expected) return false;
      ++at;
    }
    pos_ = at;
    return true;
  }

  std::string_view rest() const { return text_.substr(pos_); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::string> token_from_deep_link(std::string_view url) {
  // The shell hands links over as the browser or the command line wrote them: the scheme is
  // compared the way a URL parser sees it, in lower case, and controls around the link go as a
  // URL parser drops them.
  std::string_view text = trim(url);
  while (!text.empty() && is_c0_control_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_control_or_space(text.back())) text.remove_suffix(1);

  LinkReader link(text);
  if (!link.take("tessaline", LinkReader::LetterCase::kAny) || !link.take("://")) return std::nullopt;
  while (link.take("/")) {
  }
  (void)link.take("token");
  while (link.take("/") || link.take("?")) {
  }
  (void)link.take("value=");

  // The code is read from the link's text whatever it holds (no URL host rules apply to it),
  // except that a tab or line break inside it means the link was broken on its way: gluing its
  // halves together would store a code nobody was given.
  const std::string_view code = trim(link.rest());
  if (code.empty() || std::ranges::any_of(code, is_tab_or_line_break)) return std::nullopt;
  return std::string(code);
}

namespace {

// Hands a code to the practice form: the setup window forward, then the event.
void deliver_to_form(Shell& shell, const std::string& code) {
  if (bring_setup_window_forward(shell)) (void)shell.emit("deep-link-token", Json(code));
}

}  // namespace

void SetupFormCodes::offer(Shell& shell, std::string code) {
  if (!shell.has_window(kSetupWindowLabel)) return;  // no form to take the code
  {
    std::lock_guard lock(mutex_);
    if (!page_ready_) {
      kept_ = std::move(code);
      return;
    }
  }
  deliver_to_form(shell, code);
}

void SetupFormCodes::page_ready(Shell& shell) {
  std::optional<std::string> code;
  {
    std::lock_guard lock(mutex_);
    if (page_ready_) return;
    page_ready_ = true;
    code = std::move(kept_);
    kept_.reset();
  }
  if (code) deliver_to_form(shell, *code);
}

struct DeepLinkStore::State {
  State(MainThread& m, PageEvents& p, DataDir d, std::function<void()> r)
      : main_thread(m), desktop(p), data_dir(std::move(d)), restart_server(std::move(r)) {}

  // The notice goes out on the main thread; the shell runs its own tasks, so it outlives them.
  void notify(std::string_view notice) {
    (void)main_thread.run_on_main_thread([&desktop = desktop, text = std::string(notice)]() mutable {
      desktop.notify(std::move(text));
    });
  }

  MainThread& main_thread;
  PageEvents& desktop;
  const DataDir data_dir;
  const std::function<void()> restart_server;

  std::mutex mutex;  // the members below
  std::condition_variable idle;
  std::condition_variable arrived;  // a code was queued
  std::vector<std::string> queued;
  bool storing = false;  // codes are queued or being stored

  // The worker's job: stores what is queued until nothing more comes.
  void store_queued();
};

void DeepLinkStore::State::store_queued() {
  // Whether codes were stored since the last "saved" notice.
  bool saved = false;
  for (;;) {
    std::vector<std::string> batch;
    {
      std::unique_lock lock(mutex);
      // The "saved" notice waits until no further code has come for a moment, so that a burst of
      // links gets one. The main thread shows it, for a good fraction of a second where the
      // desktop has no notification service; one per batch spaced the codes of a burst out past
      // the server's restart settle, and each gap started a server of its own.
      if (queued.empty() && saved) {
        arrived.wait_for(lock, kSavedNoticeSettle, [&] { return !queued.empty(); });
      }
      if (queued.empty()) {
        if (saved) notify(kCodeSavedNotice);
        storing = false;
        idle.notify_all();
        return;
      }
      batch.swap(queued);
    }
    StoredAccessCode stored = store_access_codes(data_dir, batch);
    if (!stored.credential) {
      log_line(LogTag::kTessaline, "deep-link token write failed: " + stored.credential.error());
      notify(kCodeNotSavedNotice);
      continue;
    }
    if (!stored.provider) {
      log_line(LogTag::kTessaline,
               "deep-link config.yaml update failed: " + stored.provider.error());
    }
    saved = true;
    restart_server();
  }
}

DeepLinkStore::DeepLinkStore(MainThread& main_thread, PageEvents& desktop, DataDir data_dir,
                             std::function<void()> restart_server, Env& env)
    : state_(std::make_unique<State>(main_thread, desktop, std::move(data_dir),
                                     std::move(restart_server))),
      worker_(env, "deep-link store", [state = state_.get()](const StopSignal&) {
        // Codes already handed over are stored even when the run is ending: each was confirmed
        // to nobody yet, and storing one takes a moment.
        state->store_queued();
      }) {}

// The worker goes first (members are destroyed in reverse), then the state it used.
DeepLinkStore::~DeepLinkStore() = default;

void DeepLinkStore::add(std::string code) {
  State& state = *state_;
  {
    std::lock_guard lock(state.mutex);
    state.queued.push_back(std::move(code));
    if (state.storing) {
      // The running job takes it; should the job be past its last look, the request below
      // brings one more run.
      state.arrived.notify_one();
    }
    state.storing = true;
  }
  if (Status requested = worker_.request(); !requested) {
    std::lock_guard lock(state.mutex);
    // Refused only when no run is going (or the store is stopping): nothing else takes the
    // queue, so it is dropped as one failed write.
    state.queued.clear();
    state.storing = false;
    state.idle.notify_all();
    log_line(LogTag::kTessaline, "deep-link token write failed: " + requested.error());
  }
}

void DeepLinkStore::wait_idle() {
  std::unique_lock lock(state_->mutex);
  state_->idle.wait(lock, [&] { return !state_->storing; });
}

void DeepLinkStore::stop() { worker_.stop(); }

Status DeepLinkStore::join(Deadline deadline) { return worker_.join(deadline); }

namespace {

// Logs why a link was ignored and tells the practitioner that nothing was changed.
void refuse_with_reason(Shell& shell, std::string_view reason) {
  log_line(LogTag::kTessaline, "deep link ignored: " + std::string(reason));
  shell.notify(std::string(kLinkRefusedNotice));
}

}  // namespace

void receive_deep_link_code(Shell& shell, const DataDir& data_dir, const std::string& code,
                            CodeChangeGate& gate, SetupFormCodes& form_codes) {
  // Any web page can open a link of our scheme: one without a usable code changes nothing.
  if (is_empty_access_code(code)) return refuse_with_reason(shell, kEmptyCodeText);
  if (has_control_character_or_line_separator(clean_access_code(code))) {
    return refuse_with_reason(shell, kControlInCodeText);
  }

  // The branch is chosen anew for every code: one that arrives after the form was saved is
  // stored directly.
  if (!path_exists(data_dir.setup_complete())) {
    form_codes.offer(shell, code);
    return;
  }

  gate.offer(code);
}

void refuse_deep_link(Shell& shell) { refuse_with_reason(shell, "no access code in the link"); }

}  // namespace tessaline
