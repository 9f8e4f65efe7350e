// Renewal of the gateway key: one attempt at a time (the runtime's Mutex),
// never two within 10 s, the account service's wait honoured; and the renewal
// task, which renews ahead of expiry and ends the session at its end.
//
// The renewal task sleeps on the gateway's clock (`with_timeout`), woken by a
// `watch` that moves on every change of the live session, and closes the
// gateway when the session ends; the refresher answers through a `oneshot`.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "edu-gateway/src/proxy/state.hpp"

namespace edu_gateway::proxy {

struct Renewal {
  enum class Kind { fresh, recent, ended, unavailable } kind;
  Key key;                    // fresh: the key to use
  std::uint64_t seconds = 0;  // recent, unavailable: when to ask again
};

// Renews the key of `generation` in session `epoch` (or finds it renewed already).
boost::asio::awaitable<Renewal> renew(std::shared_ptr<Shared> s, std::uint64_t generation, std::uint64_t epoch);

// The renewal task: runs until `stopped` is set and the session's change signal wakes it.
boost::asio::awaitable<void> schedule(std::shared_ptr<Shared> s, std::shared_ptr<std::atomic<bool>> stopped);

}  // namespace edu_gateway::proxy
