#include "support/lines.h"

namespace tessaline {

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

std::vector<Line> split_lines_keeping_ends(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(Line{std::string(text), ""});
      break;
    }
    std::string_view line = text.substr(0, end);
    const bool crlf = line.ends_with('\r');
    if (crlf) line.remove_suffix(1);
    lines.push_back(Line{std::string(line), crlf ? "\r\n" : "\n"});
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string join_lines_keeping_ends(const std::vector<Line>& lines) {
  std::string text;
  for (const Line& line : lines) {
    text += line.text;
    text += line.end;
  }
  return text;
}

void append_line(std::vector<Line>& lines, std::string text) {
  std::string style = "\n";
  for (const Line& line : lines) {
    if (!line.end.empty()) {
      style = line.end;
      break;
    }
  }
  std::string end;
  if (!lines.empty()) {
    end = lines.back().end;
    Line& last = lines.back();
    // A line feed right after a carriage return that ends the text would make the two one line
    // end and take the carriage return out of the line: that line gets a CRLF of its own.
    if (last.end.empty()) last.end = last.text.ends_with('\r') ? "\r\n" : style;
  }
  lines.push_back(Line{std::move(text), std::move(end)});
}

}  // namespace tessaline
