#include "settings/credentials.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "settings/testing/settings_fixture.h"

namespace tessaline {
namespace {

using testing::SettingsFixture;

TEST(CleanAccessCode, AcceptsPastedCredentialLinesAndQuotes) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"  abc  ", "abc"},
      {"ANTHROPIC_API_KEY=\"sk-ant-api03-x\"", "sk-ant-api03-x"},
      {"Anthropic_Api_Key=  \"sk-ant-x\"  ", "sk-ant-x"},
      {"openai_api_key=sk-1", "sk-1"},
      {"TESSALINE_TOKEN=tok", "tok"},
      {"GROQ_API_KEY=gsk_1", "GROQ_API_KEY=gsk_1"},  // not one of ours: kept whole
      {"\"' abc '\"", "abc"},
      {"\xC2\xA0sk-abc\xE2\x80\x83", "sk-abc"},  // no-break and em spaces around a pasted code
      {"\"\"", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_access_code(c.in), c.out) << c.in;
}

TEST(ClassifyAccessCode, UsesThePublishedPrefixesCaseSensitively) {
  const struct {
    std::string_view code;
    CredentialKey key;
  } cases[] = {
      {"sk-ant-api03-abc", CredentialKey::kAnthropicApiKey},
      {"sk-ant-", CredentialKey::kAnthropicApiKey},
      {"sk-proj-abc", CredentialKey::kOpenAiApiKey},
      {"sk-an", CredentialKey::kOpenAiApiKey},
      {"gsk_abc", CredentialKey::kOpenAiApiKey},
      {"SK-ANT-abc", CredentialKey::kTessalineToken},
      {"GSK_abc", CredentialKey::kTessalineToken},
      {"sk_abc", CredentialKey::kTessalineToken},
      {"tok-123", CredentialKey::kTessalineToken},
      {"", CredentialKey::kTessalineToken},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_access_code(c.code), c.key) << c.code;
}

TEST(UpsertAccessCode, StoresOneCredentialAndLeavesOtherLinesAlone) {
  const struct {
    const char* what;
    std::string_view text, code, out;
  } cases[] = {
      {"OpenAI key empties the others and replaces its line",
       "TESSALINE_TOKEN=tok\nANTHROPIC_API_KEY=sk-ant-old\nOPENAI_API_KEY=sk-old\nPORT=1\n",
       "sk-new", "TESSALINE_TOKEN=\nANTHROPIC_API_KEY=\nOPENAI_API_KEY=sk-new\nPORT=1\n"},
      // An appended line follows the file's line ends; trailing blank lines stay where they are.
      {"a missing line is appended at the end", "TESSALINE_TOKEN=tok\r\nANTHROPIC_API_KEY=a\r\n",
       "sk-new", "TESSALINE_TOKEN=\r\nANTHROPIC_API_KEY=\r\nOPENAI_API_KEY=sk-new\r\n"},
      {"trailing blank lines", "X=1\nOPENAI_API_KEY=old\n\n\n", "sk-new",
       "X=1\nOPENAI_API_KEY=sk-new\n\n\n"},
      {"commented and indented lines are not credential lines",
       "# ANTHROPIC_API_KEY=x\n  ANTHROPIC_API_KEY=y\nexport ANTHROPIC_API_KEY=z", "sk-ant-k",
       "# ANTHROPIC_API_KEY=x\n  ANTHROPIC_API_KEY=y\nexport ANTHROPIC_API_KEY=z\n"
       "ANTHROPIC_API_KEY=sk-ant-k"},
      {"keys are case-sensitive and need the equals sign",
       "anthropic_api_key=a\nANTHROPIC_API_KEY_OLD=b\nANTHROPIC_API_KEY =c", "sk-ant-k",
       "anthropic_api_key=a\nANTHROPIC_API_KEY_OLD=b\nANTHROPIC_API_KEY =c\n"
       "ANTHROPIC_API_KEY=sk-ant-k"},
      {"every line of the key is replaced", "TESSALINE_TOKEN=a\nX=1\nTESSALINE_TOKEN=b", "tok",
       "TESSALINE_TOKEN=tok\nX=1\nTESSALINE_TOKEN=tok"},
      {"a pasted line is stored as the bare code", "",
       " Anthropic_API_Key=\"sk-ant-api03-q\" ", "ANTHROPIC_API_KEY=sk-ant-api03-q"},
      {"a last line without a line end gets one before the new line", "X=1\r\nY=2", "tok",
       "X=1\r\nY=2\r\nTESSALINE_TOKEN=tok"},
      {"Unicode values elsewhere survive", "NAME=Zoë\nOPENAI_API_KEY=x", "gsk_1",
       "NAME=Zoë\nOPENAI_API_KEY=gsk_1"},
  };
  for (const auto& c : cases) {
    Result<std::string> stored = upsert_access_code(c.text, c.code);
    ASSERT_TRUE(stored.ok()) << c.what << ": " << stored.error();
    EXPECT_EQ(*stored, c.out) << c.what;
    EXPECT_EQ(upsert_access_code(*stored, c.code).value(), c.out) << c.what << " (stored again)";
  }
}

// A code that is empty once cleaned would empty every credential line; one with a line break,
// another control character or a line separator would put a second line (or a broken one) into
// the file.
TEST(UpsertAccessCode, RefusesEmptyCodesAndControlCharacters) {
  const struct {
    std::string_view code;
    std::string_view error;
  } cases[] = {
      {"", kEmptyCodeText},
      {"''", kEmptyCodeText},
      {"\"\"", kEmptyCodeText},
      {" TESSALINE_TOKEN= ", kEmptyCodeText},
      {"openai_api_key=''", kEmptyCodeText},
      {"\xC2\xA0\t", kEmptyCodeText},
      {"tok-1\nOPENAI_API_KEY=sk-x", kControlInCodeText},
      {"tok-1\rOPENAI_API_KEY=sk-x", kControlInCodeText},
      {"sk-ant-a\tb", kControlInCodeText},
      {"tok\x7f", kControlInCodeText},
      {"tok\xC2\x85more", kControlInCodeText},  // U+0085, next line
      // Unicode's line and paragraph separators end a line for Python and YAML readers.
      {"tok-1\xE2\x80\xA8OPENAI_API_KEY=sk-x", kControlInCodeText},
      {"tok\xE2\x80\xA9more", kControlInCodeText},
      {std::string_view("tok\0x", 5), kControlInCodeText},
  };
  for (const auto& c : cases) {
    Result<std::string> stored = upsert_access_code("TESSALINE_TOKEN=keep\nX=1", c.code);
    ASSERT_FALSE(stored.ok()) << c.code;
    EXPECT_EQ(stored.error(), c.error) << c.code;
  }
  // Other Unicode is no control character, and a separator around the code is trimmed away.
  EXPECT_TRUE(upsert_access_code("", "tok-Zo\xC3\xAB\xE2\x80\xA8").ok());
}

TEST(HasStoredCredential, NeedsANonBlankValueOnACredentialLine) {
  const struct {
    std::string_view text;
    bool stored;
  } cases[] = {
      {"", false},
      {"TESSALINE_TOKEN=\nANTHROPIC_API_KEY=  \nOPENAI_API_KEY=\t", false},
      {"# OPENAI_API_KEY=sk-x\n OPENAI_API_KEY=sk-x\nOTHER=1", false},
      {"TESSALINE_TOKEN=\nOPENAI_API_KEY= sk-x ", true},
      {"X=1\r\nANTHROPIC_API_KEY=a\r\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(has_stored_credential(c.text), c.stored) << c.text;
}

TEST(AiAlreadyConfigured, ABakedTokenOrAStoredValueCounts) {
  SettingsFixture t;
  EXPECT_FALSE(ai_configured_in(t.data_dir.path(), ""));  // no .env at all
  EXPECT_TRUE(ai_configured_in(t.data_dir.path(), "baked"));
  EXPECT_FALSE(ai_configured_in(t.data_dir.path(), " \t"));
  t.put(".env", "TESSALINE_TOKEN=\nANTHROPIC_API_KEY= \n");
  EXPECT_FALSE(ai_already_configured(t.data()));
  t.put(".env", "TESSALINE_TOKEN=\nANTHROPIC_API_KEY=sk-ant-x\n");
  EXPECT_TRUE(ai_already_configured(t.data()));
}

TEST(SeedBakedAccessToken, FillsOnlyAnEnvWithoutCredentials) {
  const struct {
    const char* what;
    std::optional<std::string_view> env_before;
    std::string_view token;
    std::string env_after;
  } cases[] = {
      {"empty token: nothing", "TESSALINE_TOKEN=\n", "", "TESSALINE_TOKEN=\n"},
      {"blank token: nothing", std::nullopt, "  ", "<missing>"},
      {"no credential yet", "# c\nTESSALINE_TOKEN=\nANTHROPIC_API_KEY=\n", " baked-1 ",
       "# c\nTESSALINE_TOKEN=baked-1\nANTHROPIC_API_KEY=\n"},
      {"no .env at all", std::nullopt, "baked-1", "TESSALINE_TOKEN=baked-1"},
      {"a stored credential wins", "OPENAI_API_KEY=sk-x\n", "baked-1", "OPENAI_API_KEY=sk-x\n"},
  };
  for (const auto& c : cases) {
    SettingsFixture t;
    if (c.env_before) t.put(".env", *c.env_before);
    seed_baked_access_token(t.data_dir.path(), c.token);
    EXPECT_EQ(t.get(".env"), c.env_after) << c.what;
  }
}

}  // namespace
}  // namespace tessaline
