// Reads lines "input<TAB>base" from standard input (the tab and base may be left out; anything after
// a second tab is ignored) and prints one line for each: the href that parse_url gives for input
// against base, or "failure". A base that does not parse itself gives "failure" too.
//
// Both fields use escapes so that any byte survives the line format: \t, \n, \r, \\ and \xHH.

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "support/url.h"

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    if (next == 't') {
      out += '\t';
    } else if (next == 'n') {
      out += '\n';
    } else if (next == 'r') {
      out += '\r';
    } else if (next == 'x' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += next;  // "\\" and any other escaped character stand for themselves
    }
  }
  return out;
}

std::string resolve(const std::string& line) {
  const std::size_t tab = line.find('\t');
  const std::string input = unescape(line.substr(0, tab));
  std::optional<tessaline::Url> base;
  if (tab != std::string::npos && tab + 1 < line.size()) {
    const std::size_t end = line.find('\t', tab + 1);
    const std::string base_text = line.substr(tab + 1, end == std::string::npos ? end : end - tab - 1);
    if (!base_text.empty()) {
      base = tessaline::parse_url(unescape(base_text));
      if (!base) return "failure";
    }
  }
  const std::optional<tessaline::Url> url = tessaline::parse_url(input, base ? &*base : nullptr);
  return url ? url->href() : "failure";
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::cout << resolve(line) << '\n';
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}
