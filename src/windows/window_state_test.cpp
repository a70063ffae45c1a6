/*
 * Checks the window-state text in both directions: parse_window_state turns JSON, plain text or
 * damaged input into routes and a focused position, and window_state_json writes such text from
 * window entries. Expected results are built with small helpers and compared as whole structs, so
 * a wrong focus fails a case even when the routes match. The label rule is tested by itself at the
 * end.
 */
#include "windows/window_state.h"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

SavedWindows only(std::vector<std::string> routes, std::size_t focused = 0) {
  return SavedWindows{std::move(routes), focused};
}

// Gives the inside of a JSON array without its brackets: a count of 2 yields "/r0","/r1", with a
// comma before each item but the first.
std::string numbered_routes(int count) {
  std::string list;
  for (int i = 0; i < count; ++i) list += (i ? ",\"/r" : "\"/r") + std::to_string(i) + "\"";
  return list;
}

std::vector<std::string> first_numbered(int count) {
  std::vector<std::string> routes;
  for (int i = 0; i < count; ++i) routes.push_back("/r" + std::to_string(i));
  return routes;
}

TEST(WindowStateTest, ReadsSavedWindowsAndFallsBackToTheDefault) {
  const std::string long_route = "/" + std::string(2048, 'a');  // 2049 bytes
  const std::string longest = "/" + std::string(2047, 'a');     // 2048 bytes
  struct Case {
    std::string text;
    SavedWindows want;
  };
  const Case cases[] = {
      {"", only({"/workshop"})},
      {" \n\t", only({"/workshop"})},
      {R"({"focused":1,"routes":["/workshop","/clients/3"]})", only({"/workshop", "/clients/3"}, 1)},
      {"  {\"routes\":[\"/a\"]}\n", only({"/a"})},
      // the older form: one route as plain text
      {"/clients/3\n", only({"/clients/3"})},
      {"http://evil.example/", only({"/workshop"})},
      // not JSON, or JSON of the wrong shape
      {"{not json", only({"/workshop"})},
      {R"({"routes":"/a","focused":0})", only({"/workshop"})},
      {R"({"routes":{"0":"/a"}})", only({"/workshop"})},
      {R"({"focused":2})", only({"/workshop"})},
      {R"({"routes":[1,"/a",null,["/x"],"/b"],"focused":1})", only({"/a", "/b"}, 1)},
      // invalid routes are dropped, order kept
      {R"({"routes":["","rel","//evil.example","/x://y","/ok","/"]})", only({"/ok", "/"})},
      {"{\"routes\":[\"" + long_route + "\",\"" + longest + "\"]}", only({longest})},
      {R"({"routes":["","//x"],"focused":1})", only({"/workshop"})},
      // focused: only a non-negative integer counts; past the end means the last
      {R"({"focused":-1,"routes":["/a","/b"]})", only({"/a", "/b"})},
      {R"({"focused":1.5,"routes":["/a","/b"]})", only({"/a", "/b"})},
      {R"({"focused":"1","routes":["/a","/b"]})", only({"/a", "/b"})},
      {R"({"focused":9,"routes":["/a","/b"]})", only({"/a", "/b"}, 1)},
      {R"({"focused":18446744073709551615,"routes":["/a","/b"]})", only({"/a", "/b"}, 1)},
      // at most 20, the first ones
      {"{\"focused\":30,\"routes\":[" + numbered_routes(25) + "]}", only(first_numbered(20), 19)},
      // routes with odd characters are kept as they are
      {R"({"routes":["/notes/a b?q=\"x\"#é"]})", only({"/notes/a b?q=\"x\"#é"})},
  };
  // The focus is limited after routes are dropped and cut: with 25 routes and focus 30, 20 routes
  // are kept and the focus becomes 19.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_window_state(c.text), c.want) << c.text.substr(0, 120);
  }
}

TEST(WindowStateTest, HugeFileStillGivesTwentyWindows) {
  // This text is about 2 MB, within the 4 MiB the reader accepts, so it is parsed whole and then
  // cut to 20 routes.
  const std::string text = "{\"focused\":3,\"routes\":[" + numbered_routes(200000) + "]}";
  EXPECT_EQ(parse_window_state(text), only(first_numbered(20), 3));
  // Deep nesting is refused as malformed, without exhausting the stack.
  EXPECT_EQ(parse_window_state("{\"routes\":" + std::string(100000, '[')),
            only({"/workshop"}));
  // The brackets balance here and a valid route comes first, yet a refused parse yields no routes
  // at all, so "/clients/3" is not kept.
  EXPECT_EQ(parse_window_state(R"({"routes":["/clients/3",)" + std::string(100000, '[') +
                               std::string(100000, ']') + "]}"),
            only({"/workshop"}));
}

TEST(WindowStateTest, WritesCompactJsonWithTheFocusedPosition) {
  // "main-1" labels positions 1 and 3, so looking it up must give 1, the first match.
  const std::vector<WindowEntry> entries = {
      {"main", "/workshop"}, {"main-1", "/clients/3"}, {"main-2", "/a\"b\\c"}, {"main-1", "/x"}};
  EXPECT_EQ(window_state_json(entries, "main-1"),
            R"({"focused":1,"routes":["/workshop","/clients/3","/a\"b\\c","/x"]})");
  // An empty label skips the lookup and an unknown one finds no match; both leave the focus at 0.
  EXPECT_EQ(window_state_json(entries, ""),
            R"({"focused":0,"routes":["/workshop","/clients/3","/a\"b\\c","/x"]})");
  EXPECT_EQ(window_state_json(entries, "main-9"),
            R"({"focused":0,"routes":["/workshop","/clients/3","/a\"b\\c","/x"]})");
  // Reading this text back would give the default route, not an empty list.
  EXPECT_EQ(window_state_json({}, ""), R"({"focused":0,"routes":[]})");
  // What is written reads back the same.
  EXPECT_EQ(parse_window_state(window_state_json(entries, "main-2")),
            only({"/workshop", "/clients/3", "/a\"b\\c", "/x"}, 2));
}

TEST(WindowStateTest, DashboardLabels) {
  // "main-" counts because nothing need follow the hyphen, while "main1" lacks it and "Main"
  // differs in case.
  for (const char* label : {"main", "main-1", "main-20", "main-"}) {
    EXPECT_TRUE(is_dashboard_label(label)) << label;
  }
  for (const char* label : {"setup", "", "mai", "main1", "Main", "xmain-1"}) {
    EXPECT_FALSE(is_dashboard_label(label)) << label;
  }
}

}  // namespace
}  // namespace tessaline
