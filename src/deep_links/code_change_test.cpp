#include "deep_links/code_change.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/testing/scratch_dir.h"
#include "shell/testing/fake_shell.h"

namespace tessaline {
namespace {

TEST(ClassifyCodeChange, AsksOnlyWhenADifferentCredentialIsStored) {
  const struct {
    const char* what;
    std::string_view env;
    std::string_view code;
    CodeChangeKind kind;
    // kReplace only.
    std::string_view old_kind = {}, old_ending = {}, new_kind = {}, new_ending = {};
  } cases[] = {
      {"no file", "", "sk-ant-api03-abcd1234", CodeChangeKind::kStore},
      {"every credential blank",
       "TESSALINE_TOKEN=\nANTHROPIC_API_KEY=  \nOPENAI_API_KEY=\"\"\nOTHER=x\n", "sk-proj-9",
       CodeChangeKind::kStore},
      {"commented and indented lines are not credentials",
       "# OPENAI_API_KEY=sk-old\n OPENAI_API_KEY=sk-old\n", "tok-1", CodeChangeKind::kStore},
      {"the same code", "TESSALINE_TOKEN=\nANTHROPIC_API_KEY=sk-ant-xyz9\n", "sk-ant-xyz9",
       CodeChangeKind::kAlreadyStored},
      {"the same code as pasted, quoted in the file",
       "ANTHROPIC_API_KEY=\"sk-ant-xyz9\"\r\n", " anthropic_api_key='sk-ant-xyz9' ",
       CodeChangeKind::kAlreadyStored},
      {"a different code of the same kind", "OPENAI_API_KEY=sk-proj-old1\n", "sk-proj-new2",
       CodeChangeKind::kReplace, "OpenAI API key", "old1", "OpenAI API key", "new2"},
      {"another kind", "TESSALINE_TOKEN=tok-aaaa5678\nANTHROPIC_API_KEY=\n",
       "sk-ant-api03-zz99", CodeChangeKind::kReplace, "Tessaline access token", "5678",
       "Anthropic API key", "zz99"},
      {"the same code beside a second stored one (a hand edit)",
       "TESSALINE_TOKEN=tok-1111\nOPENAI_API_KEY=sk-same\n", "sk-same", CodeChangeKind::kReplace,
       "Tessaline access token", "1111", "OpenAI API key", "same"},
      {"a Groq key is named as such", "OPENAI_API_KEY=gsk_abcdef\n", "sk-proj-12",
       CodeChangeKind::kReplace, "Groq API key", "cdef", "OpenAI API key", "j-12"},
      {"a short stored code shows whole", "TESSALINE_TOKEN=ab\n", "tok-new-Ωé€x",
       CodeChangeKind::kReplace, "Tessaline access token", "ab", "Tessaline access token",
       "Ωé€x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CodeChange change = classify_code_change(c.env, c.code);
    EXPECT_EQ(change.kind, c.kind);
    if (c.kind != CodeChangeKind::kReplace) continue;
    EXPECT_EQ(change.old_kind, c.old_kind);
    EXPECT_EQ(change.old_ending, c.old_ending);
    EXPECT_EQ(change.new_kind, c.new_kind);
    EXPECT_EQ(change.new_ending, c.new_ending);
  }
}

TEST(ReplaceCodeQuestion, NamesBothCodesByKindAndEndingOnly) {
  CodeChange change;
  change.kind = CodeChangeKind::kReplace;
  change.old_kind = "Tessaline access token";
  change.old_ending = "5678";
  change.new_kind = "Anthropic API key";
  change.new_ending = "zz99";
  const Question question = replace_code_question(change);
  EXPECT_EQ(question.accept, "Replace");
  EXPECT_EQ(question.decline, "Keep");
  EXPECT_NE(question.text.find("Tessaline access token ending in 5678"), std::string::npos);
  EXPECT_NE(question.text.find("Anthropic API key ending in zz99"), std::string::npos);
}


// The gate in front of the store, with a store that only records (as the real one, it writes
// later, on a worker) unless a test writes .env itself.
class CodeChangeGateTest : public ::testing::Test {
 protected:
  void write_env(const std::string& text) { ASSERT_TRUE(write_file(dir_ / ".env", text).ok()); }
  std::string read_env() { return read_file_bytes(dir_ / ".env").value(); }

  ScratchDir dir_;
  testing::FakeShell shell_;
  std::vector<std::string> stored_;
  std::unique_ptr<CodeChangeGate> gate_ = std::make_unique<CodeChangeGate>(
      shell_, DataDir(dir_.path()), [this](std::string code) { stored_.push_back(code); });
};

TEST_F(CodeChangeGateTest, StoresFreelyOnlyWhenNothingElseIsStored) {
  write_env("TESSALINE_TOKEN=\nANTHROPIC_API_KEY=\n");
  gate_->offer("tok-first");
  EXPECT_EQ(stored_, std::vector<std::string>{"tok-first"});
  EXPECT_TRUE(shell_.questions().empty());

  // Not written yet by the store, but handed to it: the next different code asks, and the same
  // code is recognised.
  gate_->offer("tok-first");
  EXPECT_EQ(shell_.notifications(), std::vector<std::string>{std::string(kCodeAlreadySavedNotice)});
  gate_->offer("sk-ant-api03-second");
  ASSERT_EQ(shell_.questions().size(), 1u);
  EXPECT_NE(shell_.questions()[0].text.find("Tessaline access token ending in irst"),
            std::string::npos);
  EXPECT_EQ(stored_.size(), 1u);
}

TEST_F(CodeChangeGateTest, KeepStoresNothingAndReplaceStoresTheCode) {
  const std::string env = "# mine\r\nTESSALINE_TOKEN=tok-old-1234\r\nOPENAI_API_KEY=\r\n";
  write_env(env);
  gate_->offer("sk-proj-new-5678");
  ASSERT_EQ(shell_.open_questions(), 1u);
  EXPECT_EQ(shell_.questions()[0].accept, "Replace");
  EXPECT_TRUE(stored_.empty()) << "nothing is stored before the answer";
  shell_.answer_question(Answer::kDecline);
  EXPECT_TRUE(stored_.empty());
  EXPECT_EQ(read_env(), env);

  gate_->offer("sk-proj-new-5678");
  ASSERT_EQ(shell_.open_questions(), 1u);
  shell_.answer_question(Answer::kAccept);
  EXPECT_EQ(stored_, std::vector<std::string>{"sk-proj-new-5678"});
  EXPECT_TRUE(shell_.notifications().empty());
}

TEST_F(CodeChangeGateTest, CodesThatComeWhileAskingWaitAndTheLastIsJudgedAfterTheAnswer) {
  write_env("TESSALINE_TOKEN=tok-old\n");
  gate_->offer("tok-a");
  gate_->offer("tok-b");
  gate_->offer("tok-c");
  EXPECT_EQ(shell_.questions().size(), 1u) << "one question at a time";
  shell_.answer_question(Answer::kAccept);
  EXPECT_EQ(stored_, std::vector<std::string>{"tok-a"});
  // tok-c would replace tok-a (handed over, not written yet): asked again; tok-b is gone.
  ASSERT_EQ(shell_.questions().size(), 2u);
  EXPECT_NE(shell_.questions()[1].text.find("ending in ok-a"), std::string::npos);
  EXPECT_NE(shell_.questions()[1].text.find("ending in ok-c"), std::string::npos);
  shell_.answer_question(Answer::kDecline);
  EXPECT_EQ(stored_, std::vector<std::string>{"tok-a"});
  EXPECT_EQ(shell_.open_questions(), 0u);
}

TEST_F(CodeChangeGateTest, ACodeSavedElsewhereAfterAHandOverCountsAsStored) {
  write_env("TESSALINE_TOKEN=\n");
  gate_->offer("tok-link");
  // The store wrote it, then the practitioner saved another code from the tray's form.
  write_env("TESSALINE_TOKEN=\nOPENAI_API_KEY=sk-from-form\n");
  gate_->offer("sk-from-form");
  EXPECT_TRUE(shell_.questions().empty());
  EXPECT_EQ(shell_.notifications().size(), 1u);
  EXPECT_EQ(stored_, std::vector<std::string>{"tok-link"});
}

TEST_F(CodeChangeGateTest, AFileWrittenBackAsItWasCountsAsWritten) {
  const std::string env = "TESSALINE_TOKEN=\n";
  write_env(env);
  gate_->offer("tok-one");
  // Someone wrote the file again with the very same text (the store failed, say, and it was
  // put back): nothing is stored, so the next code is stored without a question.
  const auto written = std::filesystem::last_write_time(dir_ / ".env");
  write_env(env);
  std::filesystem::last_write_time(dir_ / ".env", written + std::chrono::seconds(1));
  gate_->offer("tok-two");
  EXPECT_TRUE(shell_.questions().empty());
  EXPECT_EQ(stored_, (std::vector<std::string>{"tok-one", "tok-two"}));
}

TEST_F(CodeChangeGateTest, AnAnswerAfterTheGateIsGoneDoesNothing) {
  write_env("TESSALINE_TOKEN=tok-old\n");
  gate_->offer("tok-new");
  gate_.reset();
  shell_.answer_question(Answer::kAccept);
  EXPECT_TRUE(stored_.empty());
}

}  // namespace
}  // namespace tessaline
