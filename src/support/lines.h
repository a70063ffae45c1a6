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

// A line of a file that is edited in place (config.yaml, .env): its text, and the line end that
// followed it in the file ("\n", "\r\n", or "" for a last line without one). Splitting at line
// feeds exactly as split_lines does, but keeping every line end, lets an edit change the text of
// one line and leave every byte of the others, their line ends and trailing blank lines included.
struct Line {
  std::string text;
  std::string end;
  friend bool operator==(const Line&, const Line&) = default;
};

// The lines of text with their ends; joining them gives text back byte for byte.
std::vector<Line> split_lines_keeping_ends(std::string_view text);
std::string join_lines_keeping_ends(const std::vector<Line>& lines);

// Adds a line after the last one, in the file's own style: a last line without a line end gets
// the file's line end (that of its first line end; a line feed when it has none), and the new
// line takes the place of the last line, ending as the last line did.
void append_line(std::vector<Line>& lines, std::string text);

}  // namespace tessaline
