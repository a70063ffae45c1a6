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

// True when the UTF-8 text holds a control character (Unicode's Cc: U+0000 to U+001F, U+007F to
// U+009F). A value with one would break the line-by-line files: a line feed or a lone carriage
// return starts a new line for the programs that read them.
bool has_control_character(std::string_view text);

// True when the UTF-8 text holds a control character or one of Unicode's line and paragraph
// separators (U+2028, U+2029). An access code with either would not stay one line of .env:
// Python's line splitting, and YAML 1.1, break lines at the separators too.
bool has_control_character_or_line_separator(std::string_view text);

}  // namespace tessaline
