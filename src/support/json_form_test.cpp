#include "support/json_form.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/testing/file_text.h"

#include "platform/testing/scratch_dir.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;

TEST(JsonFormTest, OutputFormSortsKeysByBytesAndIndentsByTwo) {
  // "Z" (0x5a) sorts before "a" (0x61), and "é" (0xc3 0xa9) after every ASCII key.
  auto doc = nlohmann::json::parse(R"({"b":{"y":[],"x":{}},"a":[1,{"d":null,"c":true}],"é":"ü","Z":1})");
  EXPECT_EQ(to_output_form(doc),
            "{\n"
            "  \"Z\": 1,\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": true,\n"
            "      \"d\": null\n"
            "    }\n"
            "  ],\n"
            "  \"b\": {\n"
            "    \"x\": {},\n"
            "    \"y\": []\n"
            "  },\n"
            "  \"é\": \"ü\"\n"
            "}");
  EXPECT_EQ(to_output_form(nlohmann::json::object()), "{}");
}

TEST(JsonFormTest, CompactFormHasNoWhiteSpaceAndEscapesAsJsonRequires) {
  nlohmann::json doc = {{"routes", {"/a b", "/q?x=\"1\"", "/\x01"}}, {"focused", 1}};
  EXPECT_EQ(to_compact_form(doc), R"({"focused":1,"routes":["/a b","/q?x=\"1\"","/\u0001"]})");
}

TEST(JsonFormTest, InvalidUtf8IsReplacedNotThrown) {
  nlohmann::json doc = std::string("a\xff");
  EXPECT_EQ(to_compact_form(doc), "\"a\xef\xbf\xbd\"");
}

TEST(JsonFormTest, TemporaryPathReplacesTheFinalExtension) {
  EXPECT_EQ(json_temp_path("d/wizard_state.json"), fs::path("d/wizard_state.json.tmp"));
  EXPECT_EQ(json_temp_path("d/.claude.json"), fs::path("d/.claude.json.tmp"));
  EXPECT_EQ(json_temp_path("d/state.old.txt"), fs::path("d/state.old.json.tmp"));
  EXPECT_EQ(json_temp_path("d/last_route"), fs::path("d/last_route.json.tmp"));
}

TEST(JsonFileTest, ReplaceWritesTheWholeTextAndLeavesNoTemporary) {
  ScratchDir dir;
  fs::path target = dir / "wizard_state.json";
  std::ofstream(target) << "old contents that are longer than the new ones";
  ASSERT_TRUE(replace_json_file(target, "{}").ok());
  EXPECT_EQ(file_text(target), "{}");
  EXPECT_FALSE(fs::exists(dir / "wizard_state.json.tmp"));
}

TEST(JsonFileTest, FailureLeavesTheTargetAsItWas) {
  ScratchDir dir;
  fs::path target = dir / "state.json";
  std::ofstream(target) << "kept";
  // A directory in the temporary file's place makes the write fail.
  fs::create_directories(dir / "state.json.tmp");
  Status status = replace_json_file(target, "{\"new\":1}");
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(status.error().empty());
  EXPECT_EQ(file_text(target), "kept");
}

}  // namespace
}  // namespace tessaline
