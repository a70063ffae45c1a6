#include "platform/command_line_win.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include "platform/win_util_win.h"

namespace tessaline::win {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// What the system's own parser makes of a command line.
std::vector<std::string> parse_with_system(const std::wstring& line) {
  int count = 0;
  wchar_t** parsed = ::CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(to_utf8(parsed[i]));
  ::LocalFree(parsed);
  return args;
}

TEST(CommandLineWinTest, SystemParserGetsEveryArgumentBackUnchanged) {
  const std::string program = "C:\\Program Files\\Tessaline\\uv.exe";
  const std::vector<std::string> args = {
      "plain",
      "",
      "two words",
      "tab\there",
      "say \"hi\"",
      "\"",
      "trailing\\",
      "trailing space and backslashes \\\\",
      "backslash before quote \\\" and \\\\\"",
      "C:\\dir\\",
      "\\\\server\\share",
      "&|<>^%PATH%!",
      "\xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5 \xE6\x95\xB0\xE6\x8D\xAE",  // Cyrillic, CJK
  };
  std::vector<std::string> expected = {program};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_THAT(parse_with_system(program_command_line(to_wide(program), args)),
              ElementsAreArray(expected));
}

TEST(CommandLineWinTest, BatchLineKeepsOperatorsInsideQuotesAndEscapesVariables) {
  Result<std::wstring> line =
      batch_command_line(L"C:\\tools\\claude.cmd", {"-p", "a & b", "say \"hi\"", "%PATH%", "x"});
  ASSERT_TRUE(line.ok()) << line.error();
  EXPECT_EQ(to_utf8(*line),
            "cmd.exe /d /e:ON /v:OFF /s /c \"\"C:\\tools\\claude.cmd\" -p \"a & b\" "
            "\"say \"\"hi\"\"\" \"%%cd:~,%PATH%%cd:~,%\" x\"");
}

TEST(CommandLineWinTest, BatchLineRefusesWhatTheInterpreterCannotCarry) {
  struct Case {
    std::wstring script;
    std::string arg;
    const char* error;
  };
  const Case cases[] = {
      {L"C:\\t\\claude.cmd", "line\nbreak", "line break"},
      {L"C:\\t\\claude.cmd", "carriage\rreturn", "line break"},
      {L"C:\\t\\claude.cmd", std::string("nul\0byte", 8), "line break"},
      {L"C:\\100%\\claude.cmd", "x", "cannot be run safely"},
      {L"C:\\a^b\\claude.cmd", "x", "cannot be run safely"},
  };
  for (const Case& c : cases) {
    Result<std::wstring> line = batch_command_line(c.script, {c.arg});
    ASSERT_FALSE(line.ok()) << to_utf8(c.script) << " " << c.arg;
    EXPECT_THAT(line.error(), HasSubstr(c.error));
  }
}

TEST(CommandLineWinTest, BatchFilesAreKnownByExtensionInAnyCase) {
  EXPECT_TRUE(is_batch_file("C:\\t\\claude.cmd"));
  EXPECT_TRUE(is_batch_file("C:\\t\\CLAUDE.CMD"));
  EXPECT_TRUE(is_batch_file("C:\\t\\setup.Bat"));
  EXPECT_FALSE(is_batch_file("C:\\t\\claude.exe"));
  EXPECT_FALSE(is_batch_file("C:\\t\\claude"));
  EXPECT_FALSE(is_batch_file("C:\\t.cmd\\claude"));
}

TEST(CommandLineWinTest, PathListSplitsAtSemicolonsOutsideQuotes) {
  struct Case {
    std::wstring list;
    std::vector<std::wstring> entries;
  };
  const Case cases[] = {
      {L"", {}},
      {L"C:\\a;C:\\b", {L"C:\\a", L"C:\\b"}},
      {L";;C:\\a;;", {L"C:\\a"}},
      {L"\"C:\\semi;colon\";C:\\b", {L"C:\\semi;colon", L"C:\\b"}},
      {L"C:\\Program Files\\\"x\";\"\"", {L"C:\\Program Files\\x"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_path_list(c.list), c.entries) << to_utf8(c.list);
  }
}

}  // namespace
}  // namespace tessaline::win
