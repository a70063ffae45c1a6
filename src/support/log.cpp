/*
 * Builds each diagnostic as one tagged string, line feed included, and hands it to a single fwrite
 * on standard error, flushed before log_line returns.
 */
#include "support/log.h"

#include <cstdio>

namespace tessaline {

std::string_view log_tag_text(LogTag tag) {
  return tag == LogTag::kShell ? "[shell] " : "[tessaline] ";
}

std::string tagged_line(LogTag tag, std::string_view message) {
  std::string line(log_tag_text(tag));
  line.append(message);
  return line;
}

void log_line(LogTag tag, std::string_view message) {
  std::string line = tagged_line(tag, message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tessaline
