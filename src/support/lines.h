#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

// The line model of the text files the host edits in place (config.yaml, .env, updater.log):
// split at each line feed, a carriage return directly before it dropped along with it, and no
// empty last line for a final line feed. An empty text has no lines.
std::vector<std::string> split_lines(std::string_view text);

// Joins lines with single line feeds and adds none at the end.
std::string join_lines(const std::vector<std::string>& lines);

}  // namespace tessaline
