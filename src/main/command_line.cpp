#include "main/command_line.h"

namespace tessaline {

CommandLine read_command_line(const std::vector<std::string>& args) {
  bool help = false;
  bool version = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    if (arg == "-h" || arg == "--help") {
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return {LaunchRequest::kRefused, "unrecognised option '" + arg + "'"};
    }
  }
  if (help) return {LaunchRequest::kHelp, {}};
  if (version) return {LaunchRequest::kVersion, {}};
  return {};
}

std::string help_text(const std::string& data_dir) {
  std::string text =
      "Usage: tessaline [LINK]\n"
      "       tessaline --help | --version\n"
      "\n"
      "Tessaline starts the practice dashboard on this computer and shows it in windows of its\n"
      "own. It lives in the tray: closing its windows leaves it running, and \"Quit\" in the\n"
      "tray menu ends it. Starting it again while it runs brings its windows forward; a\n"
      "tessaline: link given as LINK hands the access code it carries to the running program.\n"
      "\n"
      "Options:\n"
      "  -h, --help     print this help and end\n"
      "      --version  print the version and end\n"
      "\n";
  if (data_dir.empty()) {
    text += "Data folder: none can be found (no home folder)\n";
  } else {
    text += "Data folder: " + data_dir + "\n";
  }
  text +=
      "  the settings, the credentials, the practice's records, the Python environment and\n"
      "  the logs (server.log, setup.log, updater.log) are all kept there.\n";
  return text;
}

}  // namespace tessaline
