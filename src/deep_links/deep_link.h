#pragma once

// Access codes that arrive as links of the host's own URL scheme.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/data_dir.h"
#include "support/env.h"
#include "support/worker.h"

namespace tessaline {

class CodeChangeGate;
class Shell;
class MainThread;
class PageEvents;

// The access code a deep link carries, or nullopt. Accepts "tessaline://" (the scheme in any
// letter case, as a URL parser would lower-case it) followed by any run of "/", then optionally
// the word "token", any run of "/" and "?", optionally "value=", and the code, which is the rest
// of the text whatever it holds; white space around the whole and around the code is removed,
// nothing is percent-decoded. Tabs and line breaks before the code are passed over as a URL
// parser passes over them; a code with one inside is no code (the link was broken on its way).
std::optional<std::string> token_from_deep_link(std::string_view url);

// The desktop notifications of the intake. None ever shows the code.
inline constexpr std::string_view kCodeSavedNotice =
    "Access code saved \u2014 Tessaline is restarting its dashboard";
inline constexpr std::string_view kCodeNotSavedNotice =
    "Tessaline couldn't save the access code from your browser. Try the link again, or add the "
    "code from the tray menu.";
inline constexpr std::string_view kLinkRefusedNotice =
    "This Tessaline link carries no access code, so nothing was changed. Copy the whole link from "
    "the page that gave you the code and open it again.";

// A link of the host's scheme that carries no code (token_from_deep_link found none): the
// practitioner is told, nothing is written. Main thread.
void refuse_deep_link(Shell& shell);

// The practice form's side of deep links on a first run. The setup page hears `deep-link-token`
// only once its listeners are registered, which it signals with ui_ready; a code that arrives
// before that (the link that started the host, or one a second launch forwarded early) is kept,
// the last one winning, and delivered then. Safe from any thread; the window calls and the event
// are the shell's.
class SetupFormCodes {
 public:
  // Brings the setup window forward and hands the code to the form (deep-link-token), or keeps it
  // until page_ready when the page does not listen yet. Without a setup window the code is
  // dropped.
  void offer(Shell& shell, std::string code);

  // The page listens now: a kept code is delivered as offer() would. Later calls change nothing.
  void page_ready(Shell& shell);

 private:
  std::mutex mutex_;
  bool page_ready_ = false;
  std::optional<std::string> kept_;
};

// Codes of a completed install, stored on a worker thread so that the main thread never waits
// on the files. Codes that arrive while earlier ones are being stored are stored together:
// .env and config.yaml end as storing them one after another would leave them, each written
// once, and the server is asked for one restart per stored batch (the server itself merges
// restarts asked for in a burst). Stored codes are confirmed by one desktop notification through
// the shell's main thread (kCodeSavedNotice) once no further code has come for 300 ms, so that a
// burst gets one; a batch whose .env could not be written gets kCodeNotSavedNotice at once.
// Failures go to standard error, never with a code. The store owns its worker (a SerialWorker
// named "deep-link store"); the root stops and joins it at the end of the run.
class DeepLinkStore final : public BackgroundWork {
 public:
  // restart_server stops the dashboard server and starts a new launch; it is called on the
  // worker and must not wait for the server. The notices go to `desktop` from the main thread.
  // The shell's faces and `env` outlive the store.
  DeepLinkStore(MainThread& main_thread, PageEvents& desktop, DataDir data_dir,
                std::function<void()> restart_server, Env& env);
  ~DeepLinkStore() override;

  // Queues a code for storing and returns at once. Any thread.
  void add(std::string code);

  // Waits until every code queued so far is stored (or failed). Any thread except the worker;
  // at exit and in tests.
  void wait_idle();

  // After stop() codes are no longer taken; join() waits for the one being stored.
  void stop() override;
  Status join(Deadline deadline) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
  SerialWorker worker_;
};

// Hands a code to `gate` when setup is complete (which asks before a different stored code is
// replaced, and hands the code on to the store); on a first run offers it to the practice form
// through `form_codes`, writing nothing. A code that is empty once cleaned, or holds a control
// character, is refused as refuse_deep_link() does. Main thread.
void receive_deep_link_code(Shell& shell, const DataDir& data_dir, const std::string& code,
                            CodeChangeGate& gate, SetupFormCodes& form_codes);

}  // namespace tessaline
