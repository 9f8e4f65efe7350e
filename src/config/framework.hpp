// The application context put to work in the host: the access check on the
// command channel, the asset scheme that serves the embedded front end, and the
// framework operations that pages call by name ("event.emit", "http.fetch",
// "store.get", …), each checked against the access table like an own command.
//
// Operations with real behaviour: events, windows (the small set the pages use),
// paths, the application identifier and operating-system type, deep links, the
// key/value store files, the HTTP client under its URL scope, the opener under
// its URL scope, process restart and the updater. Menus, dialogs, the clipboard,
// notifications and web sockets answer that they are not available here.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/app.hpp"
#include "src/config/context.hpp"
#include "support/net/http_client.hpp"
#include "support/result.hpp"

namespace framework {

struct Services {
  // Opens a URL with the system's handler (xdg-open when not set).
  std::function<support::Status(const std::string& url)> open_url;
  // The client of the page's HTTP requests and of the updater.
  std::shared_ptr<support::http::Client> http;
  // The running version the updater compares with (the context's version when empty).
  std::string running_version;
  // Called with each answer of the asset scheme before it reaches the page;
  // may change its headers.
  std::function<void(const host::SchemeRequest&, host::SchemeResponse&)> resource_hook;
};

// Installs the access check and the asset scheme on `app` and gives the handler
// of framework operations; the shell chains it before the command registry's
// handler (it answers false for every name that is not a framework operation).
support::Result<host::CommandHandler> install(host::App& app, std::shared_ptr<const context::ApplicationContext> ctx,
                                              Services services);

// True when `name` is one of the framework's operations (of any manifest but
// the application's own).
bool is_operation(const context::ApplicationContext& ctx, std::string_view name);

// The operating system handed links to the running application: they become the
// current links and reach every page as one "deep-link://new-url" event.
void deliver_links(host::App& app, std::vector<std::string> urls);

// The refusal of an operation this build does not provide.
std::string not_available(std::string_view operation);

}  // namespace framework
