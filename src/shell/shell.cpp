/*
 * Holds the parts of the shell that need no toolkit: the single answer of a command and the
 * picking of deep links from a command line. Copies of a responder share one state, whose flag
 * lets one delivery through.
 */
#include "shell/shell.h"

#include <atomic>
#include <utility>

#include "support/ascii.h"

namespace tessaline {

struct Responder::State {
  explicit State(Deliver d) : deliver(std::move(d)) {}
  ~State() {
    // The last copy is gone: make sure the page does not wait for ever.
    if (!answered.exchange(true)) deliver(make_error(std::string(kCommandDroppedText)));
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  Deliver deliver;
  std::atomic<bool> answered{false};
};

Responder::Responder(Deliver deliver) : state_(std::make_shared<State>(std::move(deliver))) {}

void Responder::answer(Result<Json> outcome) const {
  // Reading and setting the flag is one atomic step; with a separate check, two threads could both
  // find it unset and both deliver.
  if (state_->answered.exchange(true)) return;
  state_->deliver(std::move(outcome));
}

void Responder::resolve(Json value) const { answer(Result<Json>(std::move(value))); }

void Responder::reject(std::string text) const { answer(make_error(std::move(text))); }

// The flag is set before delivery, so true does not mean the page has the answer yet.
bool Responder::answered() const { return state_->answered.load(); }

std::string unknown_command_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::vector<std::string> deep_link_urls(const std::vector<std::string>& args,
                                        const std::vector<std::string>& schemes) {
  std::vector<std::string> urls;
  for (const auto& arg : args) {
    for (const auto& scheme : schemes) {
      // The length test keeps the index in range. For "tessalinex:y", position 9 holds "x", not
      // the colon.
      if (arg.size() <= scheme.size() || arg[scheme.size()] != ':') continue;
      if (starts_with_ignoring_ascii_case(arg, scheme)) {
        urls.push_back(arg);
        // One matching scheme is enough; going on could list the same argument twice.
        break;
      }
    }
  }
  return urls;
}

}  // namespace tessaline
