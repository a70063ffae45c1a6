#pragma once

// Lines of a text file for comparing an edit's input and output: split at line feeds, carriage
// returns at the end of a line set aside, blank lines at the end set aside. Line ends and
// trailing blank lines are what the editors' unit tests hold; the fuzz targets check that no
// line's content moves or changes.

#include <string>
#include <string_view>
#include <vector>

inline void drop_trailing_blank_lines(std::vector<std::string>& lines) {
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
}

inline std::vector<std::string> fuzz_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  drop_trailing_blank_lines(lines);
  return lines;
}
