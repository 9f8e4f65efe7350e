// The checkpoint exchange with the owned local service, over loopback HTTP:
// POST "/global/shutdown" with Basic authentication and {"action", "id"}, where
// the action is "prepare" (checkpoint your tasks; repeated while the answer
// is not ready), "inspect" (which terminal processes do you run) or "cancel"
// (withdraw the checkpoint). Replies are read strictly and bounded; every
// request has a total time limit, and every wait of the prepare exchange gives
// up as soon as the attempt is cancelled.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/app.hpp"
#include "src/quit/task_shutdown_state.hpp"
#include "support/clock.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace support::http {
struct Error;
}

namespace task_shutdown {

// The log target of the task shutdown lines.
inline constexpr std::string_view kLogTarget = "ridavavoviz_lib::task_shutdown";

inline constexpr std::string_view kEndpointPath = "/global/shutdown";
inline constexpr std::string_view kDefaultUsername = "ridavavoviz";
inline constexpr std::chrono::seconds kPrepareLimit{12};
inline constexpr std::chrono::seconds kShortLimit{3};
inline constexpr std::chrono::milliseconds kNotReadyPause{250};
inline constexpr std::size_t kReplyLimit = 4096;
inline constexpr std::uint64_t kLeastLeaseMs = 2001;
inline constexpr std::uint64_t kLongestLeaseMs = 31000;
inline constexpr std::size_t kMostTerminals = 128;

enum class Action { prepare, inspect, cancel };

// The service's answer.
struct Reply {
  std::string id;
  bool ready = false;
  std::uint64_t expires_at = 0;
  std::optional<std::vector<std::uint32_t>> terminals;
};

struct NotReady {};
struct Prepared {
  support::Clock::Monotonic deadline;
  std::uint64_t expires_at = 0;
};
struct Cancelled {};
struct Inspected {
  std::vector<std::uint32_t> terminals;
};
using Acknowledgement = std::variant<NotReady, Prepared, Cancelled, Inspected>;

// The endpoint below a base URL that must be plain http on 127.0.0.1 without
// user information or fragment; path and query of the base are dropped.
support::Result<std::string> endpoint(std::string_view base_url);
// Reads a reply body strictly (duplicate keys, wrong types or ranges and
// trailing bytes refuse it).
support::Result<Reply> parse_reply(std::string_view body);
// Accepts a reply for the request `id` of `action`.
support::Result<Acknowledgement> acknowledgement(const Reply& reply, std::string_view id, Action action,
                                                 const support::Clock& clock);
// The text of a transport failure, while sending or while reading the reply.
std::string request_error(const support::http::Error& error, bool reading);

// One request on a connection of its own (the connection's client), no proxy,
// no redirects.
runtime::Task<support::Result<Acknowledgement>> request(std::shared_ptr<const Connection> connection, Action action,
                                                        std::string id, std::chrono::milliseconds limit,
                                                        std::shared_ptr<support::Clock> clock);

// The steps below run for the coordinator `shutdown` (the application's
// `Shutdown`, handed in by the checkpoint step): they wait on its clock, and
// the checkpoint goes on only while `attempt` is its current, uncancelled
// Preparing attempt.

// The pre-check's first half: the service's terminal processes (none asked
// for while no private profile was opened or no live service is owned).
runtime::Task<support::Result<std::vector<std::uint32_t>>> terminal_processes(std::shared_ptr<host::App> app,
                                                                              std::shared_ptr<Coordinator> shutdown,
                                                                              std::shared_ptr<Attempt> attempt);
// The checkpoint proper: the permit for the owned service as it is now.
runtime::Task<support::Result<Permit>> prepare(std::shared_ptr<host::App> app, std::shared_ptr<Coordinator> shutdown,
                                               std::shared_ptr<Attempt> attempt);
// The pre-check, then (unless a reusable permit is handed in) the checkpoint.
runtime::Task<std::expected<Permit, PreparationError>> checked_prepare(std::shared_ptr<host::App> app,
                                                                       std::shared_ptr<Coordinator> shutdown,
                                                                       std::shared_ptr<Attempt> attempt,
                                                                       std::optional<Permit> reusable);
// Withdraws the attempt's checkpoint at the service it was asked of; sends
// nothing when no "prepare" was sent. Never fails towards the caller.
runtime::Task<void> cancel_fence(std::shared_ptr<Attempt> attempt, std::shared_ptr<support::Clock> clock);

}  // namespace task_shutdown
