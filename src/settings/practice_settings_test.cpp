#include "settings/practice_settings.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "settings/testing/settings_fixture.h"

namespace tessaline {
namespace {

using testing::SettingsFixture;

TEST(YamlQuoteEscape, DoublesBackslashesThenEscapesQuotes) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {R"(say "hi")", R"(say \"hi\")"},
      {R"(C:\notes)", R"(C:\\notes)"},
      // The backslash written for the quote is not doubled again.
      {R"(\")", R"(\\\")"},
      {"Zoë Ó", "Zoë Ó"},
  };
  for (const auto& c : cases) EXPECT_EQ(yaml_quote_escape(c.in), c.out) << c.in;
}

TEST(SetPractitioner, EditsOnlyTheSectionsKeyLines) {
  const struct {
    const char* what;
    std::string_view in, out;
  } cases[] = {
      {"all three keys, indentation kept",
       "practitioner:\n  name: \"\"\n  business_name: old\n    email: x@y\n",
       "practitioner:\n  name: \"Ann\"\n  business_name: \"Calm Rooms\"\n    email: \"ann@example.org\"\n"},
      {"a blank line ends the section", "practitioner:\n\n  name: old\n",
       "practitioner:\n\n  name: old\n"},
      {"top-level and other sections' keys stay",
       "name: top\nclinic:\n  name: other\npractitioner:\n  email: x\n",
       "name: top\nclinic:\n  name: other\npractitioner:\n  email: \"ann@example.org\"\n"},
      {"header with a trailing comment", "practitioner:   # who you are\n  name: x",
       "practitioner:   # who you are\n  name: \"Ann\""},
      {"a longer header is another section", "practitioners:\n  name: x", "practitioners:\n  name: x"},
      {"tabs as indentation", "practitioner:\n\tname: x\n\t\temail: y",
       "practitioner:\n\tname: \"Ann\"\n\t\temail: \"ann@example.org\""},
      // Every line keeps its own line end, and the end of the file stays as it was.
      {"CRLF and a final line end", "practitioner:\r\n  name: x\r\n  other: 1\r\n",
       "practitioner:\r\n  name: \"Ann\"\r\n  other: 1\r\n"},
      {"trailing blank lines", "practitioner:\n  name: x\n\n\n", "practitioner:\n  name: \"Ann\"\n\n\n"},
      {"CRLF, trailing blank lines, no final line end",
       "practitioner:\r\n  email: x\r\n\r\n\r\nend", "practitioner:\r\n  email: \"ann@example.org\"\r\n\r\n\r\nend"},
      {"a mixed file", "practitioner:\r\n  name: x\n  email: y\r\n",
       "practitioner:\r\n  name: \"Ann\"\n  email: \"ann@example.org\"\r\n"},
      {"a key present twice is replaced twice", "practitioner:\n  name: a\n  name: b",
       "practitioner:\n  name: \"Ann\"\n  name: \"Ann\""},
      {"comments and look-alike keys stay",
       "practitioner:\n  # name: example\n  nickname: n\n  email_backup: e\n  names: s",
       "practitioner:\n  # name: example\n  nickname: n\n  email_backup: e\n  names: s"},
      {"missing keys are not added", "practitioner:\n  timezone: UTC\n",
       "practitioner:\n  timezone: UTC\n"},
      {"the line's own comment goes with the old value", "practitioner:\n  name: x  # full name",
       "practitioner:\n  name: \"Ann\""},
      {"no section at all", "ai:\n  provider: x\n", "ai:\n  provider: x\n"},
      {"empty text", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set_practitioner(c.in, "Ann", "Calm Rooms", "ann@example.org").value(), c.out)
        << c.what;
    // Saving the same details again changes nothing.
    EXPECT_EQ(set_practitioner(c.out, "Ann", "Calm Rooms", "ann@example.org").value(), c.out)
        << c.what;
  }
}

TEST(SetPractitioner, EscapesValuesAndWritesEmptyOnes) {
  EXPECT_EQ(set_practitioner("practitioner:\n  name: x\n  business_name: y\n  email: z",
                             R"(Zoë "Z" O\Neil)", "", "ó@example.org")
                .value(),
            "practitioner:\n  name: \"Zoë \\\"Z\\\" O\\\\Neil\"\n  business_name: \"\"\n"
            "  email: \"ó@example.org\"");
}

// A line feed in a value would end the section (later saves would stop finding the keys after
// it); other control characters have no place in a name or an address either.
TEST(SetPractitioner, RefusesValuesWithControlCharacters) {
  constexpr std::string_view kText = "practitioner:\n  name: x\n  business_name: y\n  email: z";
  const struct {
    std::string_view name, business, email;
  } cases[] = {
      {"Ann\nai:", "Calm", "a@b"},
      {"Ann", "Calm\r\nprovider: x", "a@b"},
      {"Ann", "Calm", "a@b\t"},
      {"Ann\x1b[31m", "Calm", "a@b"},
      {"Ann", "Calm\xC2\x9b", "a@b"},
  };
  for (const auto& c : cases) {
    Result<std::string> edited = set_practitioner(kText, c.name, c.business, c.email);
    ASSERT_FALSE(edited.ok()) << c.name << c.business << c.email;
    EXPECT_EQ(edited.error(), kControlInDetailsText);
  }
}

TEST(SetAiProvider, SwitchesProviderAndModelOnlyWhenTheKindChanges) {
  constexpr std::string_view kOpenAiLines =
      "  provider: \"openai\"          # anthropic | openai | ollama\n  model: \"gpt-5.6\"";
  constexpr std::string_view kAnthropicLines =
      "  provider: \"anthropic\"          # anthropic | openai | ollama\n"
      "  model: \"claude-sonnet-4-6\"";
  const struct {
    const char* what;
    std::string_view in, code;
    std::string out;
  } cases[] = {
      {"OpenAI key over a single-quoted anthropic with a comment",
       "ai:\n  provider: 'anthropic'   # which one\n  model: \"claude-sonnet-4-6\"\n", "sk-proj-abc",
       "ai:\n" + std::string(kOpenAiLines) + "\n"},
      {"a CRLF file with trailing blank lines",
       "ai:\r\n  provider: anthropic\r\n  model: m\r\n\r\n\r\n", "sk-proj-abc",
       "ai:\r\n  provider: \"openai\"          # anthropic | openai | ollama\r\n"
       "  model: \"gpt-5.6\"\r\n\r\n\r\n"},
      {"Groq key counts as OpenAI", "ai:\n  provider: anthropic\n  model: m", "gsk_abc",
       "ai:\n" + std::string(kOpenAiLines)},
      {"product token over openai", "ai:\n  provider: \"openai\"\n  model: gpt-4", "tok-123",
       "ai:\n" + std::string(kAnthropicLines)},
      {"a pasted credentials line is cleaned first", "ai:\n  provider: anthropic\n  model: m",
       "OPENAI_API_KEY=\"sk-abc\"", "ai:\n" + std::string(kOpenAiLines)},
      {"the comparison is case-sensitive", "ai:\n  provider: Anthropic\n  model: m", "sk-ant-x",
       "ai:\n" + std::string(kAnthropicLines)},
      {"the same provider leaves the text byte for byte",
       "ai:\r\n  provider: \"anthropic\" # x\r\n  model: whatever\r\n", "sk-ant-api03-x",
       "ai:\r\n  provider: \"anthropic\" # x\r\n  model: whatever\r\n"},
      {"the last provider line wins", "ai:\n  provider: openai\n  provider: 'anthropic'\n",
       "sk-ant-x", "ai:\n  provider: openai\n  provider: 'anthropic'\n"},
      {"provider lines of other sections are neither read nor changed",
       "llm:\n  provider: openai\nai:\n  provider: anthropic\n  model: m", "sk-abc",
       "llm:\n  provider: openai\nai:\n" + std::string(kOpenAiLines)},
      {"a blank line ends the ai section", "ai:\n  provider: anthropic\n\n  model: m", "sk-abc",
       "ai:\n  provider: \"openai\"          # anthropic | openai | ollama\n\n  model: m"},
      {"no provider line: the model line still changes", "ai:\n  model: m\n", "sk-abc",
       "ai:\n  model: \"gpt-5.6\"\n"},
      {"no ai section: nothing is added", "practitioner:\r\n  name: x\r\n", "sk-abc",
       "practitioner:\r\n  name: x\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set_ai_provider(c.in, c.code), c.out) << c.what;
    EXPECT_EQ(set_ai_provider(c.out, c.code), c.out) << c.what << " (stored again)";
  }
}

TEST(TranscriptionReady, FollowsTheMarker) {
  SettingsFixture t;
  EXPECT_FALSE(transcription_ready(t.data()));
  t.put("transcription_ready", "");
  EXPECT_TRUE(transcription_ready(t.data()));
}

}  // namespace
}  // namespace tessaline
