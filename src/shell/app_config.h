#pragma once

// The static configuration (config/app.json): identity, the windows created at start-up and the
// plug-in settings. Data fixed at build time; the shell reads it once at start-up.

#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace tessaline {

// A window the shell creates at start-up with a page of the embedded front end.
struct ConfiguredWindow {
  std::string label;
  std::string page;   // key of the embedded front end, without the leading "/"
  std::string title;
  Size size;
  bool visible = false;
  bool centred = true;
  bool resizable = true;
  bool focus = true;
};

struct AppConfig {
  AppIdentity identity;
  std::vector<ConfiguredWindow> windows;
  Json plugins;  // the "plugins" object as written, for the services that read their settings
};

// Fails with "Invalid application configuration: " and what is wrong.
Result<AppConfig> parse_app_config(std::string_view json_text);

}  // namespace tessaline
