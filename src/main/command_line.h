#pragma once

// The launcher's own options. The program takes links of its scheme as plain arguments (the
// desktop starts it with one); besides them it knows only --help and --version, which print and
// end before anything starts. Any other argument that looks like an option is refused, so that a
// mistyped option never starts the program (and a first run) by accident.

#include <string>
#include <vector>

namespace tessaline {

enum class LaunchRequest {
  kRun,      // start (or hand the arguments to the running instance)
  kHelp,     // print the help and end with 0
  kVersion,  // print the version and end with 0
  kRefused,  // print `error` and the hint to standard error and end with 2
};

struct CommandLine {
  LaunchRequest request = LaunchRequest::kRun;
  std::string error;  // for kRefused: what was wrong, without the program's name
};

// Reads args (args[0] is the program). "-h"/"--help" and "--version" are the options; an
// unknown option (an argument that begins with "-", other than "-" itself) is refused, the
// first one met is named. "--" ends the options: what follows is taken as arguments. Help wins
// over version when both are given; a refused option wins over both.
CommandLine read_command_line(const std::vector<std::string>& args);

// What --help prints: usage, the options, and where the program keeps its data and logs
// (`data_dir`; empty when it cannot be resolved). Ends with a line feed.
std::string help_text(const std::string& data_dir);

}  // namespace tessaline
