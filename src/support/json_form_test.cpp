#include "support/json_form.h"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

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

}  // namespace
}  // namespace tessaline
