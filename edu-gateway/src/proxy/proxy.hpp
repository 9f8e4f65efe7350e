// The model gateway: an HTTP/1 server on 127.0.0.1 that the local service
// calls in place of the maker's model, image, LaTeX, citation and archive
// services. It admits only callers holding its local key, forwards the allowed
// routes with the student's gateway key or account bearer, streams answers
// back, renews the gateway key, and answers the system-proxy question.
//
//   auto [sender, receiver] = edu_gateway::proxy::event_channel();
//   auto proxy = Proxy::start(runtime::executor(), config, std::move(credential), refresher, sender);
//   ... proxy->base_url(), proxy->local_key() go to the local service ...
//
// The handle owns the listener and the renewal task; releasing it stops both
// (connections already accepted run to their end). Everything network-facing
// lives in the parts under proxy/ (see proxy.cpp).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "edu-gateway/src/account/credential.hpp"
#include "edu-gateway/src/error.hpp"
#include "edu-gateway/src/origin.hpp"
#include "edu-gateway/src/proxy/events.hpp"
#include "edu-gateway/src/proxy/settings.hpp"
#include "edu-gateway/src/proxy/system_proxy.hpp"
#include <boost/asio/any_io_executor.hpp>

#include "support/clock.hpp"
#include "support/secret.hpp"

namespace support::http {
class Client;
}

namespace edu_gateway::proxy {

// The gateway's shared state (state.hpp).
struct Shared;

struct StartError {
  enum class Kind { invalid_input, other, io } kind;
  std::string message;
};

class Proxy {
 public:
  // Runs on `executor`'s context (the application passes the runtime's,
  // `runtime::executor()`): the listener, each connection and the renewal task
  // get a strand of their own there.
  static std::expected<Proxy, StartError> start(boost::asio::any_io_executor executor, ProxyConfig config,
                                                credential::Credential credential, std::shared_ptr<Refresh> refresh,
                                                EventSender events);
  Proxy(Proxy&&) noexcept;
  Proxy& operator=(Proxy&&) noexcept;
  ~Proxy();

  std::string base_url() const;                         // "http://127.0.0.1:<port>/v1"
  std::optional<std::string> system_proxy_url() const;  // when a resolver is configured
  const support::Secret& local_key() const;
  std::uint16_t port() const;
  std::uint64_t epoch() const;
  bool is_closed() const;

  void close();
  void replace_credential(credential::Credential credential);
  void set_archive_bearer(std::optional<support::Secret> bearer);

  struct Tasks;

 private:
  Proxy(std::shared_ptr<Shared> shared, std::shared_ptr<Tasks> tasks, std::uint16_t port);
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Tasks> tasks_;
  std::uint16_t port_ = 0;
};

}  // namespace edu_gateway::proxy
