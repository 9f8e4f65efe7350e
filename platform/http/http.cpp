#include "platform/http/http.hpp"

#include "host/app.hpp"

namespace platform::http {

std::shared_ptr<support::http::Client> client(host::App& app) {
  if (auto held = app.try_state<support::http::Client>()) return held;
  // Without an extra authority file nothing can fail here: libcurl and the
  // workers come with the first request.
  support::http::ClientOptions options;
  options.workers = kWorkers;
  auto made = support::http::Client::create(std::move(options));
  if (!made) return nullptr;
  // Two first uses at once: the first registration stays, and both use it.
  app.manage_shared(std::move(*made));
  return app.try_state<support::http::Client>();
}

}  // namespace platform::http
