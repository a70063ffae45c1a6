#pragma once

// The script bridge between pages of the host's own origin and native code, written once for
// every toolkit backend; a backend supplies only the transport (a native message handler that
// receives request texts, and a way to run a script in the page's top frame).
//
// Request (page -> host): a JSON text {"id": positive integer, "cmd": text, "args": any,
// "key": text}. The key is a random secret of this process that only the injected bridge script
// knows; a message without it (another frame, another origin, a page that guessed the handler's
// name) is dropped. Commands whose name starts with kServicePrefix are the shell's own services
// and are governed by the permission set; every other name is a host command.
//
// Reply and events (host -> page): scripts that call the bridge's receiver with the JSON text as
// a string literal; the page parses it with JSON.parse, so a reply value is never evaluated.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace tessaline {

// The host's own origin: the scheme the setup front end is served from and its one host.
inline constexpr std::string_view kHostScheme = "tessaline-app";
inline constexpr std::string_view kHostOrigin = "tessaline-app://setup";
// The name of the native script message handler the bridge posts to.
inline constexpr std::string_view kBridgeHandlerName = "tessaline";
// Shell service calls: "shell:" followed by the operation, e.g. "shell:window.set_size".
inline constexpr std::string_view kServicePrefix = "shell:";

// True when url belongs to the host's own origin: scheme "tessaline-app", host "setup" (both
// compared without regard to case, as URL parsers lower-case them), then "/" or the end.
bool is_host_origin(std::string_view url);

// 64 hexadecimal digits from the system's random source. Generated once per process.
std::string make_bridge_key();

// The script injected at document start into the top frame of host-origin pages. It defines
// window.tessaline (invoke, listen, resizeWindow, openUrl, pickFolder) with `key` captured in a
// closure and does nothing in a frame or on any other origin.
std::string bridge_script(std::string_view key);

struct BridgeRequest {
  std::int64_t id = 0;
  std::string cmd;
  Json args;  // null when the page passed none
};

enum class RequestProblem { kMalformed, kWrongKey };

// Parses and checks one message text. A text that is not a JSON object with a positive integer
// "id" (at most 2^53 - 1), a non-empty text "cmd" and a text "key" is kMalformed; a key that does
// not equal `key` (compared in constant time) is kWrongKey.
struct ParsedRequest {
  std::optional<BridgeRequest> request;
  RequestProblem problem = RequestProblem::kMalformed;
};
ParsedRequest parse_bridge_request(std::string_view text, std::string_view key);

// A JavaScript string literal holding `text`: only ASCII (so U+2028 and U+2029 are escaped) and
// "</" written as "<\/". It is also a valid JSON string.
std::string js_string_literal(std::string_view text);

// The script that settles request `id` in the page: resolves with the JSON value or rejects with
// the error text (a string).
std::string reply_script(std::int64_t id, const Result<Json>& outcome);

// The script that hands an event to the page's listeners.
std::string event_script(std::string_view event, const Json& payload);

}  // namespace tessaline
