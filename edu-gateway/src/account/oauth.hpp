// The browser sign-in: a short-lived HTTP listener on 127.0.0.1 that waits for
// the account service to send the browser back with an authorization code.
//
//   auto attempt = co_await Loopback::bind();          // listener, state, verifier
//   open_browser(attempt->start_url(origin, Provider::github, invite).serialize());
//   auto authorized = co_await Loopback::wait(std::move(*attempt), cancel, 300s);
//
// The state is checked in constant time; the verifier's S256 challenge goes in
// the start address; the code and verifier are wiped when their holder dies.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "edu-gateway/src/error.hpp"
#include "edu-gateway/src/origin.hpp"
#include "support/secret.hpp"

namespace edu_gateway::oauth {

using error::EduError;
using error::EduResult;

enum class Provider { google, github };
std::string_view provider_name(Provider provider);

// The outcome of a successful wait, for the exchange request.
struct Authorized {
  support::Secret code;
  support::Secret verifier;
};

// Completes a running wait with "EDU_OAUTH_CANCELLED". Copies share one
// signal; cancelling before the wait starts ends it at once. Any thread.
class Cancel {
 public:
  Cancel();
  void cancel() const;
  bool cancelled() const;

  struct State;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// A fresh 43-character base64url text of 32 random bytes.
EduResult<support::Secret> random();

// The S256 challenge of a verifier: base64url of its SHA-256 digest.
std::string challenge(std::string_view verifier);

// What every request of an attempt is checked against.
struct Expected {
  std::string host;  // "127.0.0.1:" and the port
  support::Secret state;
  std::atomic<bool> taken{false};
};

struct Callback {
  struct Code {
    support::Secret code;
  };
  struct NotAuthorised {};
  struct Failed {};
  std::variant<Code, NotAuthorised, Failed> outcome;
};

// The parts of a request that decide whether it is an acceptable callback.
struct Request {
  std::string method;
  std::string target;
  std::vector<std::string> hosts;  // every Host header, in order
};

// The outcome of an acceptable callback, or none for any other request.
std::optional<Callback> callback(const Request& request, const Expected& expected);

// The result page shown in the browser for an outcome.
std::string page(const Callback& outcome);

// Limits of an attempt's listener; tests shorten them.
struct Limits {
  std::chrono::milliseconds head = std::chrono::seconds{10};  // wait for a request's head
  std::size_t connections = 32;                               // served at once
};

class Loopback {
 public:
  // Binds 127.0.0.1 on a port of the system's choice and draws the state and
  // verifier. Failure: "EDU_INTERNAL".
  static boost::asio::awaitable<EduResult<Loopback>> bind(Limits limits = {});

  Loopback(Loopback&&) noexcept;
  Loopback& operator=(Loopback&&) noexcept;
  ~Loopback();

  std::uint16_t port() const;

  // The account service's start address: "/desktop/oauth/start" on `origin`
  // with provider, port, state, code_challenge and, with a code, invite.
  Url start_url(const Url& origin, Provider provider, const std::optional<std::string>& invite) const;

  // Serves callbacks until one is acceptable, `cancel` fires, or `limit` runs
  // out ("EDU_OAUTH_TIMEOUT"). The listener is closed when it returns.
  static boost::asio::awaitable<EduResult<Authorized>> wait(Loopback attempt, Cancel cancel,
                                                            std::chrono::milliseconds limit);

  struct Impl;

 private:
  explicit Loopback(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace edu_gateway::oauth
