#include "deep_links/code_change.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "support/lines.h"
#include "support/log.h"

namespace tessaline {
namespace {

struct StoredValue {
  CredentialKey key;
  std::string value;  // cleaned; may be empty
};

// The credential lines of the text in file order: a line that begins with one of the keys
// followed by "=" (as every edit of .env reads them).
std::vector<StoredValue> credential_values(std::string_view text) {
  std::vector<StoredValue> values;
  for (const std::string& line : split_lines(text)) {
    for (std::size_t i = 0; i < kCredentialKeyNames.size(); ++i) {
      const std::string_view name = kCredentialKeyNames[i];
      if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
          line[name.size()] == '=') {
        values.push_back({static_cast<CredentialKey>(i),
                          clean_access_code(std::string_view(line).substr(name.size() + 1))});
        break;
      }
    }
  }
  return values;
}

// A stored value is described by the line it is on, which a hand edit may have chosen.
std::string_view kind_text(CredentialKey key, std::string_view cleaned) {
  switch (key) {
    case CredentialKey::kTessalineToken: return "Tessaline access token";
    case CredentialKey::kAnthropicApiKey: return "Anthropic API key";
    case CredentialKey::kOpenAiApiKey:
      // Groq's keys are stored where OpenAI's are (the dashboard talks to both alike).
      return cleaned.starts_with("gsk_") ? "Groq API key" : "OpenAI API key";
  }
  return "access code";
}

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string code_ending(std::string_view code) {
  std::size_t start = code.size();
  for (int taken = 0; taken < 4 && start > 0; ++taken) {
    --start;
    while (start > 0 && is_utf8_continuation(code[start])) --start;
  }
  return std::string(code.substr(start));
}

CodeChange classify_code_change(std::string_view env_text, std::string_view code) {
  const std::string cleaned = clean_access_code(code);
  const CredentialKey key = classify_access_code(cleaned);
  const std::vector<StoredValue> values = credential_values(env_text);

  bool stored_here = false;
  std::optional<StoredValue> replaced;
  for (const StoredValue& stored : values) {
    if (stored.value.empty()) continue;
    if (stored.key == key && stored.value == cleaned) {
      stored_here = true;
    } else if (!replaced) {
      replaced = stored;
    }
  }
  CodeChange change;
  if (replaced) {
    change.kind = CodeChangeKind::kReplace;
    change.old_kind = kind_text(replaced->key, replaced->value);
    change.old_ending = code_ending(replaced->value);
    change.new_kind = code_kind_text(cleaned);
    change.new_ending = code_ending(cleaned);
  } else {
    change.kind = stored_here ? CodeChangeKind::kAlreadyStored : CodeChangeKind::kStore;
  }
  return change;
}

std::string_view code_kind_text(std::string_view cleaned) {
  return kind_text(classify_access_code(cleaned), cleaned);
}

Question replace_code_question(const CodeChange& change) {
  const auto describe = [](const std::string& kind, const std::string& ending) {
    return kind + " ending in " + ending;
  };
  Question question;
  question.title = "Replace access code?";
  question.text = "A link wants to replace the access code Tessaline uses.\n\n"
                  "Saved now: " + describe(change.old_kind, change.old_ending) + "\n"
                  "From the link: " + describe(change.new_kind, change.new_ending) + "\n\n"
                  "Replace it only if you asked for this new code.";
  question.accept = "Replace";
  question.decline = "Keep";
  return question;
}

struct CodeChangeGate::State : std::enable_shared_from_this<State> {
  State(Shell& s, DataDir d, std::function<void(std::string)> st)
      : shell(s), data_dir(std::move(d)), store(std::move(st)) {}

  // .env as it is now; a file that cannot be read counts as empty (storing then reports it).
  std::string env_text() const {
    Result<std::string> text = read_file_bytes(data_dir.env());
    return text ? std::move(*text) : std::string();
  }

  // When .env was last written, with its size: a write that lands within the file system's
  // time resolution of the one before (a coarse clock, Windows' cached times) still shows in the
  // size unless the text keeps its length. Nothing when the file is missing or cannot be
  // examined.
  using WriteStamp = std::pair<std::filesystem::file_time_type, std::uintmax_t>;
  std::optional<WriteStamp> env_written() const {
    std::error_code error;
    const auto time = std::filesystem::last_write_time(data_dir.env(), error);
    if (error) return std::nullopt;
    const std::uintmax_t size = std::filesystem::file_size(data_dir.env(), error);
    if (error) return std::nullopt;
    return WriteStamp{time, size};
  }

  // What .env holds once the store has written what it was given: a file not written since the
  // hand-over still waits for it.
  std::string expected_env_text() const {
    std::string text = env_text();
    if (handed && env_written() == written_at_hand_over) {
      if (Result<std::string> projected = upsert_access_code(text, *handed)) return *projected;
    }
    return text;
  }

  void hand_over(std::string code) {
    written_at_hand_over = env_written();
    handed = code;
    store(std::move(code));
  }

  void offer(std::string code) {
    if (asking) {
      held = std::move(code);
      return;
    }
    const CodeChange change = classify_code_change(expected_env_text(), code);
    switch (change.kind) {
      case CodeChangeKind::kStore:
        hand_over(std::move(code));
        return;
      case CodeChangeKind::kAlreadyStored:
        log_line(LogTag::kTessaline, "deep-link code already saved; nothing changed");
        shell.notify(std::string(kCodeAlreadySavedNotice));
        return;
      case CodeChangeKind::kReplace:
        asking = true;
        shell.ask(replace_code_question(change),
                  [weak = weak_from_this(), code = std::move(code)](Answer answer) mutable {
                    if (auto self = weak.lock()) self->answered(answer, std::move(code));
                  });
        return;
    }
  }

  void answered(Answer answer, std::string code) {
    asking = false;
    if (answer == Answer::kAccept) {
      hand_over(std::move(code));
    } else {
      log_line(LogTag::kTessaline, "deep-link code not saved: the stored one was kept");
    }
    if (held) offer(*std::exchange(held, std::nullopt));
  }

  Shell& shell;
  const DataDir data_dir;
  const std::function<void(std::string)> store;
  bool asking = false;
  std::optional<std::string> held;  // the last code that came while asking
  std::optional<std::string> handed;  // the last code given to the store
  // When .env had last been written as it was given.
  std::optional<WriteStamp> written_at_hand_over;
};

CodeChangeGate::CodeChangeGate(Shell& shell, DataDir data_dir,
                               std::function<void(std::string)> store)
    : state_(std::make_shared<State>(shell, std::move(data_dir), std::move(store))) {}

CodeChangeGate::~CodeChangeGate() = default;

void CodeChangeGate::offer(std::string code) { state_->offer(std::move(code)); }

}  // namespace tessaline
