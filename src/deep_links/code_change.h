#pragma once

// Whether an access code that arrives by link may simply be stored, or would replace a
// different stored credential and has to be confirmed first. Any page the practitioner opens
// can open a link of the host's scheme, so a link never swaps one stored credential for another
// without a yes.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "settings/credentials.h"
#include "settings/data_dir.h"
#include "shell/shell.h"

namespace tessaline {

enum class CodeChangeKind {
  kStore,          // no credential is stored: store the code as it comes
  kAlreadyStored,  // exactly this code is the stored credential: nothing to write
  kReplace,        // a different credential is stored: ask before storing
};

struct CodeChange {
  CodeChangeKind kind = CodeChangeKind::kStore;
  // kReplace only: the stored credential's and the new code's kinds (code_kind_text) and last
  // characters (never more of a code than that).
  std::string old_kind;
  std::string old_ending;
  std::string new_kind;
  std::string new_ending;
};

// What storing `code` would do to the credentials text `env_text` (.env as read; empty when
// missing). A credential line's value counts as stored when it is not blank once cleaned as a
// pasted code is (quotes and white space removed). The code is already stored when a line of its
// key carries it and no credential line carries anything else; otherwise the first stored value
// (in file order) that differs from it is the one a store would replace.
CodeChange classify_code_change(std::string_view env_text, std::string_view code);

// The last four characters of a code (all of a shorter one), whole UTF-8 characters.
std::string code_ending(std::string_view code);

// How the practitioner knows a (cleaned) code's kind: the product's access token, or whose API
// key it is.
std::string_view code_kind_text(std::string_view cleaned);

// The question put before a kReplace: the two kinds and endings, "Replace" and "Keep".
Question replace_code_question(const CodeChange& change);

// The desktop notice for a link whose code is the stored one already.
inline constexpr std::string_view kCodeAlreadySavedNotice =
    "This access code is already saved. Nothing was changed.";

// Stands between links' codes and storing them, on a completed install: a code that would
// replace a different stored credential is stored only once the practitioner has said "Replace"
// to replace_code_question() (Keep, the default, leaves everything as it was); a code that is
// stored already changes nothing and the practitioner is told (kCodeAlreadySavedNotice); any
// other code goes to `store` at once. Codes that arrive while a question is open wait for its
// answer, the last one winning, and are then judged in turn. Codes handed to `store` count as
// stored from then on, also while the store has not written them yet; once .env has been
// written after a hand-over, what it holds counts. Main thread only; `shell` outlives the gate.
class CodeChangeGate {
 public:
  // store(code) stores a code without waiting (DeepLinkStore::add) and restarts the server.
  CodeChangeGate(Shell& shell, DataDir data_dir, std::function<void(std::string)> store);
  ~CodeChangeGate();
  CodeChangeGate(const CodeChangeGate&) = delete;
  CodeChangeGate& operator=(const CodeChangeGate&) = delete;

  // A usable code (cleaned, not empty, without control characters) from a link.
  void offer(std::string code);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tessaline
