// The application's one HTTP client, a managed state of the application: every
// request the application makes (the account service, the local service and its
// health probe, the model gateway's upstream, the pages' requests, the provider
// checks, ...) goes through it, so its workers, its kept-alive connections and
// its certificate store are made once per application. A request that needs
// another setting says so itself (`Request::authorities` for an account service
// with an authority of its own, `connect_limit`, `no_proxy`,
// `fresh_connection`), never with a client of its own.
//
//   auto answer = co_await platform::http::client(app)->fetch(std::move(request));
//
// The assembly registers it first (`lib::assemble`); an application built
// without the assembly (tests) gets the same client at its first use.
#pragma once

#include <memory>

#include "support/net/http_client.hpp"

namespace host {
class App;
}

namespace platform::http {

// Worker threads of the client: the model gateway's streams share them with the
// application's other requests.
inline constexpr std::size_t kWorkers = 3;

// The application's client, registered with `app` at the first call.
std::shared_ptr<support::http::Client> client(host::App& app);

}  // namespace platform::http
