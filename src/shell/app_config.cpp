/*
 * Parses the application's JSON configuration into an AppConfig and stops at the first thing that
 * is wrong. The identity and the window list are required, the plug-in settings are optional. The
 * result is built in a local value, so a caller gets a complete configuration or an error, never a
 * half-filled one.
 */
#include "shell/app_config.h"

#include "support/json_parse.h"

namespace tessaline {
namespace {

Error invalid(const std::string& what) {
  return make_error("Invalid application configuration: " + what);
}

// Copies a member into `out` only if it is there with the type of `out`. A missing member and one
// of the wrong type both give false and leave `out` as it was, so the caller decides whether that
// is an error.
template <typename T>
bool read(const Json& object, const char* name, T& out) {
  auto it = object.find(name);
  if (it == object.end()) return false;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else {
    // Integers only: a width written as 800.0 is a floating-point number and is refused.
    if (!it->is_number_integer()) return false;
  }
  out = it->get<T>();
  return true;
}

}  // namespace

Result<AppConfig> parse_app_config(std::string_view json_text) {
  constexpr JsonLimits kConfigLimits{1u << 20, 64};
  Result<Json> parsed = parse_json(json_text, kConfigLimits);
  if (!parsed) return invalid(parsed.error());
  const Json& doc = *parsed;
  if (!doc.is_object()) return invalid("not a JSON object");
  AppConfig config;
  // An empty identifier fails like a missing one; the product name and the version may be empty.
  if (!read(doc, "product_name", config.identity.product_name) ||
      !read(doc, "version", config.identity.version) ||
      !read(doc, "identifier", config.identity.identifier) ||
      config.identity.identifier.empty()) {
    return invalid("product_name, version and identifier must be texts");
  }
  auto windows = doc.find("windows");
  if (windows == doc.end() || !windows->is_array()) return invalid("windows must be a list");
  for (const auto& w : *windows) {
    ConfiguredWindow window;
    if (!w.is_object() || !read(w, "label", window.label) || !read(w, "page", window.page) ||
        !read(w, "title", window.title) || !read(w, "width", window.size.width) ||
        !read(w, "height", window.size.height) || window.label.empty() ||
        window.size.width <= 0 || window.size.height <= 0) {
      return invalid("each window needs a label, a page, a title and a positive size");
    }
    // The results are ignored on purpose here: without a usable value the default from
    // ConfiguredWindow stays, so a window is hidden unless "visible" is true.
    read(w, "visible", window.visible);
    read(w, "centred", window.centred);
    read(w, "resizable", window.resizable);
    read(w, "focus", window.focus);
    config.windows.push_back(std::move(window));
  }
  if (auto plugins = doc.find("plugins"); plugins != doc.end()) {
    if (!plugins->is_object()) return invalid("plugins must be an object");
    config.plugins = *plugins;
    // Each missing level falls back to an empty value, so a configuration without deep links goes
    // on with no schemes.
    const Json schemes = config.plugins.value("deep_link", Json::object())
                             .value("desktop_schemes", Json::array());
    if (!schemes.is_array()) return invalid("deep_link.desktop_schemes must be a list");
    {
      for (const auto& s : schemes) {
        if (!s.is_string()) return invalid("deep_link.desktop_schemes must hold texts");
        config.identity.deep_link_schemes.push_back(s.get<std::string>());
      }
    }
  }
  return config;
}

}  // namespace tessaline
