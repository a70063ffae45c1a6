#pragma once

// The script bridge between pages of the host's own origin and native code, written once for
// every toolkit backend: the page's script, the request and reply forms, and (bridge_router.h)
// the routing of requests to host commands and the shell's services. A backend supplies only
// its transport (BridgeTransport) and a small BridgeHost.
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
// The content security policy the host's pages are served with: script and style only from
// files of the host's origin (no inline code, no eval), images from there or data: URLs, no
// frames, workers, objects or media, connections only to the dashboard's origin, no form
// submissions or base changes, and no page may frame them.
std::string host_page_policy();
// The name of the native script message handler the bridge posts to where the channel is named.
inline constexpr std::string_view kBridgeHandlerName = "tessaline";
// Shell service calls: "shell:" followed by the operation, e.g. "shell:window.set_size".
inline constexpr std::string_view kServicePrefix = "shell:";

// How requests leave a page and which pages get the bridge: the toolkit's part.
struct BridgeTransport {
  // A script expression that gives a function posting one text to the host, or null when the
  // page has no channel.
  std::string channel;
  // "scheme://host" of the pages that get the bridge.
  std::string origin;
};

// WebKit: a script message handler registered under `handler_name`.
BridgeTransport webkit_transport(std::string_view handler_name = kBridgeHandlerName,
                                 std::string_view origin = kHostOrigin);
// WebView2: window.chrome.webview.postMessage.
BridgeTransport webview2_transport(std::string_view origin = kHostOrigin);

// True when url belongs to `origin` ("scheme://host", compared without regard to case, as URL
// parsers lower-case both), followed by "/" or the end.
bool is_same_origin(std::string_view url, std::string_view origin);
// The same for the host's own origin.
bool is_host_origin(std::string_view url);

// 64 hexadecimal digits from the system's random source. Generated once per process.
std::string make_bridge_key();

// The script injected at document start into the top frame of the transport's pages. It defines
// window.tessaline (invoke, listen, resizeWindow, openUrl, pickFolder) with `key` captured in a
// closure and does nothing in a frame or on any other origin.
std::string bridge_script(std::string_view key, const BridgeTransport& transport = webkit_transport());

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
  // Why a kMalformed text was refused before it was parsed (too large, nested too deeply);
  // empty otherwise.
  std::string reason;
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
