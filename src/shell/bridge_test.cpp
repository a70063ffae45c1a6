/*
 * Tests the parts the router is built on, each without a window or a toolkit: origin matching,
 * request parsing, the string literal and reply script that carry values into a page, and the
 * injected script. Then come the permission set's matching rules on an inline set, the shipped
 * config files read from the source tree, and the picking of deep links out of the command line.
 * The tests share no state, and only the shipped-config test depends on files outside the code.
 */
#include "shell/bridge.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "shell/app_config.h"
#include "shell/permissions.h"

namespace tessaline {
namespace {

TEST(BridgeTest, HostOriginIsSchemeAndHostExactly) {
  struct Case {
    const char* url;
    bool host;
  } cases[] = {
      {"tessaline-app://setup/index.html", true},
      {"tessaline-app://setup", true},
      {"TESSALINE-APP://SETUP/wizard.js", true},
      {"tessaline-app://setup.evil/index.html", false},
      {"tessaline-app://setupx/", false},
      {"tessaline-app://other/index.html", false},
      {"http://127.0.0.1:9222/", false},
      {"http://tessaline-app://setup/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_host_origin(c.url), c.host) << c.url;
}

TEST(BridgeTest, RequestsNeedTheKeyAndAWellFormedShape) {
  const std::string key = make_bridge_key();
  ASSERT_EQ(key.size(), 64u);
  // Each call draws a new key, so a caller has to keep the one it put in the script in order to
  // check requests against it.
  EXPECT_NE(key, make_bridge_key());

  auto good = parse_bridge_request(
      Json{{"id", 7}, {"cmd", "save_config"}, {"args", {{"name", "A"}}}, {"key", key}}.dump(), key);
  ASSERT_TRUE(good.request);
  EXPECT_EQ(good.request->id, 7);
  EXPECT_EQ(good.request->cmd, "save_config");
  EXPECT_EQ(good.request->args["name"], "A");

  // Leaving out "args" is allowed and gives null, which is also what an explicit null gives.
  auto no_args = parse_bridge_request(Json{{"id", 1}, {"cmd", "ui_ready"}, {"key", key}}.dump(), key);
  ASSERT_TRUE(no_args.request);
  EXPECT_TRUE(no_args.request->args.is_null());

  // The split between the two problems: a key that is text but differs is kWrongKey, even when
  // empty; a key that is missing or a number is kMalformed. The first row drops one digit and
  // appends another, so the length stays 64 and the content must decide. The id 9007199254740992
  // is 2^53, one above the largest accepted, and "1" as text is not converted.
  struct Case {
    std::string text;
    RequestProblem problem;
  } bad[] = {
      {Json{{"id", 1}, {"cmd", "ui_ready"}, {"key", key.substr(1) + "0"}}.dump(), RequestProblem::kWrongKey},
      {Json{{"id", 1}, {"cmd", "ui_ready"}, {"key", ""}}.dump(), RequestProblem::kWrongKey},
      {Json{{"id", 1}, {"cmd", "ui_ready"}}.dump(), RequestProblem::kMalformed},
      {Json{{"id", 1}, {"cmd", "ui_ready"}, {"key", 5}}.dump(), RequestProblem::kMalformed},
      {Json{{"id", 0}, {"cmd", "ui_ready"}, {"key", key}}.dump(), RequestProblem::kMalformed},
      {Json{{"id", -3}, {"cmd", "ui_ready"}, {"key", key}}.dump(), RequestProblem::kMalformed},
      {Json{{"id", 1.5}, {"cmd", "ui_ready"}, {"key", key}}.dump(), RequestProblem::kMalformed},
      {Json{{"id", 9007199254740992ull}, {"cmd", "x"}, {"key", key}}.dump(), RequestProblem::kMalformed},
      {Json{{"id", "1"}, {"cmd", "ui_ready"}, {"key", key}}.dump(), RequestProblem::kMalformed},
      {Json{{"id", 1}, {"cmd", ""}, {"key", key}}.dump(), RequestProblem::kMalformed},
      {Json{{"id", 1}, {"cmd", 3}, {"key", key}}.dump(), RequestProblem::kMalformed},
      {"[1,2]", RequestProblem::kMalformed},
      {"{not json", RequestProblem::kMalformed},
  };
  for (const auto& c : bad) {
    auto parsed = parse_bridge_request(c.text, key);
    EXPECT_FALSE(parsed.request) << c.text;
    EXPECT_EQ(parsed.problem, c.problem) << c.text;
  }
  // Arguments nested 200,000 deep are refused with the reason, before anything is built.
  const std::string deep = R"({"id":1,"cmd":"wizard_save_state","key":")" + key + R"(","args":)" +
                           std::string(200000, '[') + std::string(200000, ']') + "}";
  // The key, id and command are all good here, so the depth alone causes the refusal. The reason
  // is filled in for this kind of refusal and is what the router logs in place of "malformed".
  auto refused = parse_bridge_request(deep, key);
  EXPECT_FALSE(refused.request);
  EXPECT_EQ(refused.problem, RequestProblem::kMalformed);
  EXPECT_EQ(refused.reason, "the JSON text nests deeper than 64 levels");
}

TEST(BridgeTest, StringLiteralsCannotBreakOutOfTheScript) {
  const std::string nasty[] = {
      "</script><script>alert(1)</script>",
      "\");window.pwned=1;(\"",
      "line\u2028sep\u2029para",
      "back\\slash\nnew line\ttab",
      "caf\u00e9 \U0001F600",
  };
  for (const auto& text : nasty) {
    std::string literal = js_string_literal(text);
    // The cast matters: where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass
    // the comparison with 0x80.
    for (char c : literal) ASSERT_LT(static_cast<unsigned char>(c), 0x80) << literal;
    EXPECT_EQ(literal.find("</"), std::string::npos) << literal;
    // The literal is also a JSON string: reading it back gives the text unchanged.
    EXPECT_EQ(Json::parse(literal).get<std::string>(), text);
  }
}

// A value is encoded twice: once to JSON text and then to a string literal holding that text. The
// page therefore receives a string to parse, never an expression.
TEST(BridgeTest, ReplyCarriesTheValueOnlyAsJsonText) {
  std::string ok = reply_script(12, Result<Json>(Json("</script><script>x()</script>")));
  // rfind with position 0 can match only at the start, so this tests the prefix. The quote at its
  // end shows that the third argument is a string.
  EXPECT_EQ(ok.rfind("window.__tessalineBridge&&window.__tessalineBridge.reply(12,true,\"", 0), 0u)
      << ok;
  EXPECT_EQ(ok.find("</"), std::string::npos);
  // The third argument, read as a JSON string, is the JSON text of the value.
  std::string arg = ok.substr(ok.find(",true,") + 6);
  arg = arg.substr(0, arg.size() - 2);  // ");"
  // The inner parse undoes the literal and gives JSON text that still has its own quotes; the
  // outer one gives the value.
  EXPECT_EQ(Json::parse(Json::parse(arg).get<std::string>()), Json("</script><script>x()</script>"));

  std::string failed = reply_script(3, Result<Json>(make_error("Could not write .env: denied")));
  EXPECT_NE(failed.find("reply(3,false,"), std::string::npos);
  // The error takes the same double encoding, so the quotes of its JSON text show up as \" in the
  // script.
  EXPECT_NE(failed.find(R"(\"Could not write .env: denied\")"), std::string::npos) << failed;
}

TEST(BridgeTest, ScriptBakesInTheKeyAndRefusesFramesAndOtherOrigins) {
  // No transport is passed, so the default one for WebKit and the host's own origin applies.
  std::string script = bridge_script("abc123");
  EXPECT_NE(script.find("var key = \"abc123\";"), std::string::npos);
  EXPECT_EQ(script.find("@KEY@"), std::string::npos);
  EXPECT_NE(script.find("window.top !== window"), std::string::npos);
  EXPECT_NE(script.find(R"(location.protocol !== "tessaline-app:" || location.host !== "setup")"),
            std::string::npos);
}

// Window, host origin, operation and target must all fit. "main-*" covers "main-3" but not
// "mainx". A scoped operation needs a target that matches one of its patterns, so an empty one is
// refused; an operation without scopes accepts no target, so "extra" is refused too. Schemes match
// in either case.
TEST(PermissionSetTest, GrantsFollowWindowOriginOperationAndScope) {
  auto set = PermissionSet::parse(R"({"grants": [{
      "windows": ["main", "main-*", "setup"],
      "operations": ["window.set_size", "opener.open_url", "dialog.open"],
      "scopes": {"opener.open_url": ["http://*", "https://*", "mailto:*", "tel:*"]}}]})");
  // Stops the test here on failure, since the loop below dereferences the set.
  ASSERT_TRUE(set.ok()) << set.error();
  struct Case {
    const char* label;
    bool host;
    const char* op;
    const char* target;
    bool allowed;
  } cases[] = {
      {"setup", true, "window.set_size", "", true},
      {"main-3", true, "dialog.open", "", true},
      {"main", true, "dialog.open", "", true},
      {"mainx", true, "dialog.open", "", false},
      {"other", true, "dialog.open", "", false},
      {"setup", false, "window.set_size", "", false},  // a page from another origin
      {"setup", true, "window.close", "", false},      // not granted
      {"setup", true, "opener.open_url", "https://example.com/a", true},
      {"setup", true, "opener.open_url", "HTTPS://example.com/a", true},
      {"setup", true, "opener.open_url", "mailto:a@b.c", true},
      {"setup", true, "opener.open_url", "file:///etc/passwd", false},
      {"setup", true, "opener.open_url", "javascript:alert(1)", false},
      {"setup", true, "opener.open_url", "", false},
      {"setup", true, "window.set_size", "extra", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set->allows(c.label, c.host, c.op, c.target), c.allowed)
        << c.label << " " << c.host << " " << c.op << " " << c.target;
  }
}

TEST(PermissionSetTest, MalformedSetsAreRefused) {
  // In order: empty text, a top level that is not an object, grants that are not a list, a grant
  // without operations, an empty window name, and a scope given as a text instead of a list of
  // patterns.
  for (const char* text : {"", "[]", R"({"grants": 3})", R"({"grants": [{"windows": ["setup"]}]})",
                           R"({"grants": [{"windows": [""], "operations": []}]})",
                           R"({"grants": [{"windows": [], "operations": [], "scopes": {"a": "x"}}]})"}) {
    auto set = PermissionSet::parse(text);
    ASSERT_FALSE(set.ok()) << text;
    EXPECT_EQ(set.error().rfind("Invalid permission set: ", 0), 0u) << set.error();
  }
}

// A file that can't be opened gives an empty string, not an error. For the permissions that still
// fails the test, because the parser refuses empty text.
std::string read_source_file(const char* relative) {
  std::ifstream in(std::string(TESSALINE_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Ties the shipped files to values the code expects: the window label "setup", for instance, has
// to be the one the permission grants name.
TEST(ShippedConfigTest, SetupWindowAndPermissionsParse) {
  auto config = parse_app_config(read_source_file("config/app.json"));
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->identity.product_name, "Tessaline");
  EXPECT_EQ(config->identity.deep_link_schemes, std::vector<std::string>{"tessaline"});
  // Must be an ASSERT, as the next line takes the first window by index.
  ASSERT_EQ(config->windows.size(), 1u);
  const auto& setup = config->windows[0];
  EXPECT_EQ(setup.label, "setup");
  EXPECT_EQ(setup.title, "Tessaline \u2014 Setup");
  EXPECT_EQ(setup.size, (Size{480, 720}));
  EXPECT_FALSE(setup.visible);

  auto permissions = PermissionSet::parse(read_source_file("config/permissions.json"));
  ASSERT_TRUE(permissions.ok()) << permissions.error();
  // The target is left out here because this operation has no scopes; the opener calls below pass
  // one.
  EXPECT_TRUE(permissions->allows("setup", true, "window.set_size"));
  EXPECT_TRUE(permissions->allows("setup", true, "opener.open_url", "tel:+441234"));
  EXPECT_FALSE(permissions->allows("setup", true, "opener.open_url", "ftp://x"));
  // "main" is refused because the flag says its page is not of the host's origin, whatever its
  // grants are.
  EXPECT_FALSE(permissions->allows("main", false, "dialog.open"));
  EXPECT_FALSE(permissions->allows("setup", true, "window.close"));
}

// An argument counts when it starts with a configured scheme and a colon, in either case; the
// slashes are not needed, so "TESSALINE:x" is taken. The bare word "tessaline" has no colon and
// "tessalinex" is another scheme. Matches keep their order and spelling.
TEST(ShellTest, DeepLinkUrlsAreTheArgumentsOfTheConfiguredSchemes) {
  EXPECT_EQ(deep_link_urls({"/bin/tessaline", "tessaline://t?c=1", "TESSALINE:x", "tessaline",
                            "tessalinex://y", "https://a"},
                           {"tessaline"}),
            (std::vector<std::string>{"tessaline://t?c=1", "TESSALINE:x"}));
}

}  // namespace
}  // namespace tessaline
