/*
 * Builds the scripts that connect a page to the host and checks the messages that come back.
 * bridge_script fills the template with the key, the origin and the transport's channel; the page
 * then posts each call as JSON with an id, a command, its arguments and that key.
 * parse_bridge_request accepts a message only with the same key. reply_script carries the id back,
 * by which the page finds the waiting promise, and event_script reaches the page's listeners by
 * event name. Both pass their data as JSON text inside a string literal.
 */
#include "shell/bridge.h"

#include <cstdio>
#include <random>

#include "support/ascii.h"
#include "support/dashboard_address.h"
#include "support/json_parse.h"

namespace tessaline {
namespace {

// The bridge as the page sees it. @KEY@ is replaced by the process key, @PROTOCOL@ and @HOST@ by
// the parts of the transport's origin, all as string literals, and @CHANNEL@ by the transport's
// channel expression.
// The receiver (__tessalineBridge) is frozen and cannot be replaced by page script; replies and
// events arrive as JSON texts and are only ever parsed.
constexpr std::string_view kBridgeTemplate = R"JS((function () {
  'use strict';
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, 'tessaline')) return;
  if (location.protocol !== @PROTOCOL@ || location.host !== @HOST@) return;
  var post = @CHANNEL@;
  if (typeof post !== 'function') return;
  var key = @KEY@;
  var nextId = 1;
  var pending = new Map();
  var listeners = new Map();

  function send(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        post(JSON.stringify({ id: id, cmd: String(cmd), args: args === undefined ? null : args, key: key }));
      } catch (e) {
        pending.delete(id);
        reject(String(e && e.message ? e.message : e));
      }
    });
  }

  function reply(id, ok, text) {
    var entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    var value;
    try { value = JSON.parse(text); } catch (e) { entry.reject('invalid reply'); return; }
    if (ok) entry.resolve(value);
    else entry.reject(typeof value === 'string' ? value : JSON.stringify(value));
  }

  function dispatch(name, text) {
    var set = listeners.get(name);
    if (!set || set.size === 0) return;
    var payload = JSON.parse(text);
    Array.from(set).forEach(function (handler) {
      try { handler(payload); } catch (e) { setTimeout(function () { throw e; }); }
    });
  }

  function listen(name, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    name = String(name);
    var set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    // Registered at once, so an event emitted right after this call is not lost.
    var entry = function (payload) { handler(payload); };
    set.add(entry);
    var unlisten = function () {
      if (set.delete(entry)) send('shell:event.unlisten', { event: name }).catch(function () {});
    };
    return send('shell:event.listen', { event: name }).then(
      function () { return unlisten; },
      function (err) { set.delete(entry); throw err; });
  }

  var api = Object.freeze({
    invoke: function (cmd, args) { return send(cmd, args); },
    listen: listen,
    resizeWindow: function (width, height) {
      return send('shell:window.set_size', { width: width, height: height });
    },
    openUrl: function (url) { return send('shell:opener.open_url', { url: String(url) }); },
    pickFolder: function (options) {
      var args = { directory: true };
      if (options && typeof options.title === 'string') args.title = options.title;
      return send('shell:dialog.open', args);
    }
  });
  Object.defineProperty(window, 'tessaline', { value: api, enumerable: true });
  Object.defineProperty(window, '__tessalineBridge', {
    value: Object.freeze({ reply: reply, event: dispatch })
  });
})();
)JS";

// Collects the differences of all bytes instead of stopping at the first, so the time taken does
// not tell how much of a guessed key was right. Only a wrong length returns early, and the length
// of a key from make_bridge_key is fixed.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// The marker must be in the script: find would otherwise give npos, and replace throws
// std::out_of_range for it. Only the first occurrence is replaced, which is enough as each marker
// stands once in the template.
void replace_marker(std::string& script, std::string_view marker, const std::string& text) {
  script.replace(script.find(marker), marker.size(), text);
}

}  // namespace

// The channel is a JavaScript expression that gives the bound postMessage, or null if the handler
// is not registered; on null the bridge script returns without defining anything. The bind matters
// because the script calls the function on its own, without its object. The name goes in as a
// quoted literal, so quotes in it cannot end the expression.
BridgeTransport webkit_transport(std::string_view handler_name, std::string_view origin) {
  return BridgeTransport{
      "(function () { var h = window.webkit && window.webkit.messageHandlers; var c = h && h[" +
          js_string_literal(handler_name) + "]; return c ? c.postMessage.bind(c) : null; })()",
      std::string(origin)};
}

BridgeTransport webview2_transport(std::string_view origin) {
  return BridgeTransport{
      "(function () { var w = window.chrome && window.chrome.webview; "
      "return w ? w.postMessage.bind(w) : null; })()",
      std::string(origin)};
}

// The prefix alone is not enough: the origin must be the whole url or be followed by '/'. A url
// that goes on with '.' or ':' could name another host or port and is refused; one that goes on
// directly with '?' or '#' is refused too.
bool is_same_origin(std::string_view url, std::string_view origin) {
  if (!starts_with_ignoring_ascii_case(url, origin)) return false;
  return url.size() == origin.size() || url[origin.size()] == '/';
}

bool is_host_origin(std::string_view url) { return is_same_origin(url, kHostOrigin); }

std::string make_bridge_key() {
  // std::random_device reads the kernel's random source on Linux and rand_s on Windows.
  std::random_device source;
  // Eight draws of 32 bits, each written as eight hex digits with leading zeros, give 64
  // characters. The buffer's ninth byte is for the terminating NUL.
  std::string key;
  for (int i = 0; i < 8; ++i) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(source()));
    key += buf;
  }
  return key;
}

// Whatever is not listed falls back to 'none'. base-uri, form-action and frame-ancestors do not
// fall back to default-src, so they have to be written out. script-src 'self' also rules out
// inline scripts in the page.
std::string host_page_policy() {
  return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
         "font-src 'self'; connect-src " + std::string(kDashboardBaseUrl) + "; frame-src 'none'; "
         "child-src 'none'; worker-src 'none'; object-src 'none'; media-src 'none'; "
         "manifest-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

std::string bridge_script(std::string_view key, const BridgeTransport& transport) {
  // location.protocol is the scheme with its colon; location.host the host, in lower case.
  const std::string_view origin = transport.origin;
  const std::size_t separator = origin.find("://");
  const std::string protocol = ascii_lowercase(origin.substr(0, separator)) + ":";
  const std::string host =
      separator == std::string_view::npos ? std::string() : ascii_lowercase(origin.substr(separator + 3));
  std::string script(kBridgeTemplate);
  replace_marker(script, "@KEY@", js_string_literal(key));
  replace_marker(script, "@PROTOCOL@", js_string_literal(protocol));
  replace_marker(script, "@HOST@", js_string_literal(host));
  // The channel goes in unquoted because it is code, not text. It comes last, so its text is not
  // searched for the other markers.
  replace_marker(script, "@CHANNEL@", transport.channel);
  return script;
}

// Each early return leaves `request` unset, so a caller must look at that before using it. The key
// is checked ahead of id and command: a message with a wrong key is reported as such even if the
// rest is malformed, while a missing key or one that is not a string does not count as a wrong
// key.
ParsedRequest parse_bridge_request(std::string_view text, std::string_view key) {
  ParsedRequest parsed;
  // Requests carry a command's arguments, which are flat: nothing a page sends needs more.
  constexpr JsonLimits kRequestLimits{4u << 20, 64};
  JsonParseError why;
  Result<Json> parsed_message = parse_json(text, kRequestLimits, &why);
  if (!parsed_message) {
    // Only these two failures pass on the parser's text as the reason; for other broken JSON the
    // reason stays as it was.
    if (why.kind == JsonFailure::kTooLarge || why.kind == JsonFailure::kTooDeep) {
      parsed.reason = parsed_message.error();
    }
    return parsed;
  }
  const Json& message = *parsed_message;
  if (!message.is_object()) return parsed;
  auto id = message.find("id");
  auto cmd = message.find("cmd");
  auto given_key = message.find("key");
  if (given_key == message.end() || !given_key->is_string()) return parsed;
  if (!constant_time_equal(given_key->get_ref<const std::string&>(), key)) {
    parsed.problem = RequestProblem::kWrongKey;
    return parsed;
  }
  // 2^53 - 1 is the largest integer up to which a JavaScript number is exact. A larger id could
  // come back rounded and miss its entry in the page's pending map.
  constexpr std::int64_t kMaxSafeInteger = (std::int64_t{1} << 53) - 1;
  if (id == message.end() || !id->is_number_integer()) return parsed;
  if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return parsed;
  }
  // An unsigned id may not fit into int64_t, so it is capped at one above the limit before the
  // cast: 2^63 becomes 2^53 and fails the range check below instead of turning negative.
  std::int64_t id_value = id->is_number_unsigned()
                              ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                    id->get<std::uint64_t>(), kMaxSafeInteger + 1))
                              : id->get<std::int64_t>();
  if (id_value < 1 || id_value > kMaxSafeInteger) return parsed;
  BridgeRequest request;
  request.id = id_value;
  request.cmd = cmd->get<std::string>();
  auto args = message.find("args");
  if (args != message.end()) request.args = *args;
  parsed.request = std::move(request);
  return parsed;
}

std::string js_string_literal(std::string_view text) {
  // ensure_ascii escapes every character beyond ASCII, U+2028 and U+2029 included; replace
  // keeps invalid UTF-8 from throwing.
  std::string literal =
      Json(std::string(text)).dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
  std::string out;
  out.reserve(literal.size());
  for (std::size_t i = 0; i < literal.size(); ++i) {
    out += literal[i];
    // Writes "</" as "<\/", which JavaScript reads as the same text, so a "</script>" in the data
    // cannot close a script element around it. The loop reads `literal` and writes `out`, so the
    // added backslashes do not shift the index.
    if (literal[i] == '<' && i + 1 < literal.size() && literal[i + 1] == '/') out += '\\';
  }
  return out;
}

// The outcome is encoded twice: to JSON text, then to a string literal that the page parses again.
// For id 7 the value true gives reply(7,true,"true"), and the error no gives
// reply(7,false,"\"no\""). The && in front makes the script do nothing in a page without the
// bridge.
std::string reply_script(std::int64_t id, const Result<Json>& outcome) {
  std::string text = outcome.ok() ? outcome.value().dump(-1, ' ', false, Json::error_handler_t::replace)
                                  : Json(outcome.error()).dump(-1, ' ', false,
                                                                Json::error_handler_t::replace);
  return "window.__tessalineBridge&&window.__tessalineBridge.reply(" + std::to_string(id) + "," +
         (outcome.ok() ? "true" : "false") + "," + js_string_literal(text) + ");";
}

// The payload is encoded twice, as in reply_script. The page parses it only if the event has
// listeners, and then once, so its handlers share one object.
std::string event_script(std::string_view event, const Json& payload) {
  return "window.__tessalineBridge&&window.__tessalineBridge.event(" + js_string_literal(event) +
         "," + js_string_literal(payload.dump(-1, ' ', false, Json::error_handler_t::replace)) +
         ");";
}

}  // namespace tessaline
