/*
 * Takes a posted text through the parse and key check, then through a look at the page the window
 * shows now, and only then acts on it. Names under the service prefix go to run_service, which
 * combines a constant table with the permission set; other names go to the command handler. Both
 * routes answer through one Responder, whose callback builds the reply script and posts its
 * evaluation to the main thread. Service functions keep no state of their own, so a new service
 * needs a function, a table row and a grant.
 */
#include "shell/bridge_router.h"

#include <cstdint>
#include <utility>

#include "shell/command_args.h"
#include "support/log.h"

namespace tessaline {
namespace {

// One service call, after the permission check.
struct ServiceCall {
  // The members refer to run_service's locals and arguments, so they end with that call; a service
  // that answers later must copy what it needs.
  BridgeHost& host;
  const std::string& label;
  const std::string& operation;
  const Json& args;
  const std::string& target;  // the URL of opener.open_url; empty otherwise
  const Responder& responder;
};

// Serves both event.listen and event.unlisten: nothing is recorded here, so the two differ only in
// the operation name an error text carries.
void listen_service(const ServiceCall& c) {
  // Events reach every page that has the bridge; the page keeps its own listeners.
  if (Result<std::string> event = CommandArgs(c.operation, c.args).text("event"); !event) {
    c.responder.reject(event.error());
    return;
  }
  c.responder.resolve(nullptr);
}

void set_size_service(const ServiceCall& c) {
  const CommandArgs args(c.operation, c.args);
  // The range also keeps the casts to int below lossless. Width is checked first, so when both are
  // bad the page hears about width alone.
  Result<std::int64_t> width = args.whole_number("width", 1, 16384);
  if (!width) {
    c.responder.reject(width.error());
    return;
  }
  Result<std::int64_t> height = args.whole_number("height", 1, 16384);
  if (!height) {
    c.responder.reject(height.error());
    return;
  }
  // Reached only when both numbers passed, so a bad height never leaves a half-applied size.
  c.host.resize_window(c.label, Size{static_cast<int>(*width), static_cast<int>(*height)});
  c.responder.resolve(nullptr);
}

// Uses c.target rather than reading c.args again, so the URL opened is the very text the
// permission set judged.
void open_url_service(const ServiceCall& c) {
  c.host.open_url(c.target);
  c.responder.resolve(nullptr);
}

// The page's options: a text "title" is the dialog's title; anything else is ignored.
FolderPickerOptions picker_options(const Json& args) {
  FolderPickerOptions options;
  if (args.is_object() && args.contains("title") && args["title"].is_string()) {
    options.title = args["title"].get<std::string>();
  }
  return options;
}

// The responder is captured by value because the answer can come after this call's ServiceCall is
// gone. Cancelling resolves with null; it is not an error to the page.
void pick_folder_service(const ServiceCall& c) {
  c.host.pick_folder(c.label, picker_options(c.args),
                     [responder = c.responder](std::optional<std::string> folder) {
    if (folder) {
      responder.resolve(*folder);
    } else {
      responder.resolve(nullptr);
    }
  });
}

struct Service {
  std::string_view operation;
  bool takes_url;  // the "url" argument is the target the permission set's scopes check
  void (*run)(const ServiceCall&);
};

constexpr Service kServices[] = {
    {"event.listen", false, listen_service},
    {"event.unlisten", false, listen_service},
    {"window.set_size", false, set_size_service},
    {"opener.open_url", true, open_url_service},
    {"dialog.open", false, pick_folder_service},
};

const Service* find_service(std::string_view operation) {
  for (const Service& service : kServices) {
    if (service.operation == operation) return &service;
  }
  return nullptr;
}

}  // namespace

BridgeRouter::BridgeRouter(BridgeHost& host, PermissionSet permissions, BridgeTransport transport,
                           MainThreadPost post, std::string key)
    : host_(host),
      permissions_(std::move(permissions)),
      transport_(std::move(transport)),
      post_(std::move(post)),
      key_(std::move(key)) {}

void BridgeRouter::on_message(const std::string& label, const std::string& text) {
  ParsedRequest parsed = parse_bridge_request(text, key_);
  if (!parsed.request) {
    log_line(LogTag::kShell,
             std::string("dropped a bridge message (") +
                 (parsed.problem == RequestProblem::kWrongKey ? "wrong key"
                  : parsed.reason.empty()                     ? "malformed"
                                                              : parsed.reason) +
                 ")");
    return;
  }
  // The key shows who wrote the message, not what the window shows now, so the page's URL is
  // checked as well.
  const std::optional<std::string> page = host_.host_page_url(label);
  if (!page) return;
  if (!is_same_origin(*page, transport_.origin)) {
    log_line(LogTag::kShell, "dropped a bridge message from outside the host's pages");
    return;
  }
  // Drops happen above this line; from here on a refusal is sent as a rejection. The responder
  // copies the label and id, since the answer may come after on_message has returned.
  BridgeRequest request = std::move(*parsed.request);
  // The answer may come from any thread; the page hears it on the main thread.
  Responder responder([post = post_, host = &host_, label, id = request.id](Result<Json> outcome) {
    (void)post([host, label, script = reply_script(id, outcome)] { host->evaluate(label, script); });
  });
  // A prefixed name never falls through to the command handler, even when no such service exists.
  if (request.cmd.starts_with(kServicePrefix)) {
    run_service(label, request, responder);
    return;
  }
  if (!command_handler_) {
    responder.reject(unknown_command_text(request.cmd));
    return;
  }
  command_handler_(CommandCall{label, request.cmd, std::move(request.args)}, responder);
}

// The order of checks decides which error the page sees. The URL is read first because the scopes
// need it; permission comes before existence, so an unknown operation without a grant is "not
// allowed" and only a granted one is "not available".
void BridgeRouter::run_service(const std::string& label, const BridgeRequest& request,
                               const Responder& responder) {
  const std::string operation = request.cmd.substr(kServicePrefix.size());
  const Json& args = request.args;
  const Service* service = find_service(operation);
  std::string target;
  if (service && service->takes_url) {
    Result<std::string> url = CommandArgs(operation, args).text("url");
    if (!url) {
      responder.reject(url.error());
      return;
    }
    target = std::move(*url);
  }
  const std::optional<std::string> page = host_.host_page_url(label);
  // No page counts as not being a host page.
  const bool host_page = page && is_same_origin(*page, transport_.origin);
  if (!permissions_.allows(label, host_page, operation, target)) {
    responder.reject(std::string(kNotAllowedText));
    return;
  }
  if (!service) {
    responder.reject("command " + operation + " is not available");
    return;
  }
  service->run(ServiceCall{host_, label, operation, args, target, responder});
}

}  // namespace tessaline
