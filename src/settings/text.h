#pragma once

// Small text helpers shared by the settings and credentials line edits.

#include <string_view>

namespace tessaline {

// White space is Unicode's White_Space set (ASCII tab, line feed, vertical tab, form feed,
// carriage return and space, plus the other spaces and line separators), as text pasted from a
// web page or a mail may carry a no-break space or similar around a code. The text is UTF-8.
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

}  // namespace tessaline
