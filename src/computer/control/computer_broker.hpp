// Tells the application's own local service the Computer Use control decision
// (POST "/global/computer-control" on its loopback address) and checks that
// the service adopted it.
//
// The local service's state belongs to its supervision (src/service), a floor
// above this folder: the broker reads it through `ServiceView`, declared at the
// end of this header, which the application registers as a managed state with
// the supervision's answers (src/service/server_broker).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "support/runtime.hpp"
#include "support/secret.hpp"

namespace host {
class App;
}

namespace computer_broker {

inline constexpr std::string_view kLogTarget = "ridavavoviz_lib::computer_broker";
inline constexpr std::string_view kEndpointPath = "/global/computer-control";
inline constexpr std::string_view kDefaultUsername = "ridavavoviz";
// How long the service may take to become ready, and to answer.
inline constexpr std::chrono::seconds kReadyLimit{5};
inline constexpr std::chrono::seconds kRequestLimit{5};
inline constexpr std::size_t kReplyLimit = 4096;
// The largest epoch an acknowledgement may name (2^53 - 1).
inline constexpr std::uint64_t kMostEpoch = 9007199254740991ULL;

inline constexpr std::string_view kStillStarting = "The local computer service is still starting";
inline constexpr std::string_view kDidNotStart = "The local computer service did not start";
inline constexpr std::string_view kUnavailable = "The local computer service is unavailable";
inline constexpr std::string_view kCannotCheck = "Could not check the owned computer service";
inline constexpr std::string_view kNotRunning = "The owned computer service is not running";
inline constexpr std::string_view kNoAuthentication = "The owned computer service has no authentication";
inline constexpr std::string_view kCannotPrepare = "Could not prepare computer control synchronization";
inline constexpr std::string_view kInvalidService = "Invalid local computer service";
inline constexpr std::string_view kNotLoopback = "Computer control requires the owned loopback sidecar";
inline constexpr std::string_view kInvalidEndpoint = "Invalid local computer endpoint";
inline constexpr std::string_view kNotConfirmed =
    "The local service did not confirm Computer Use state. Computer input remains protected.";
inline constexpr std::string_view kHttpStatus = "Computer Use synchronization returned HTTP ";
inline constexpr std::string_view kTooLarge = "Computer Use acknowledgement was too large";
inline constexpr std::string_view kIncomplete = "Computer Use acknowledgement was incomplete";
inline constexpr std::string_view kInvalid = "Computer Use acknowledgement was invalid";
inline constexpr std::string_view kMismatch = "Computer control acknowledgement did not match the current decision";
inline constexpr std::string_view kChanged = "The owned computer service changed during synchronization";

// The service's acknowledgement: the decision it holds now.
struct Reply {
  bool paused = false;
  std::uint64_t epoch = 0;
  std::uint32_t cancelled = 0;
  bool operator==(const Reply&) const = default;
};

// Sends the decision (paused, epoch) to the owned local service and checks its
// acknowledgement. Succeeds without a request when there is no local service
// or the application did not start the one it uses. The waits for readiness
// and for the answer run on the clock of the application's facilities.
runtime::Task<support::Status> request(std::shared_ptr<host::App> app, bool paused, std::uint64_t epoch);

// "/global/computer-control" on the service's base URL, which must be plain
// http on 127.0.0.1 without user information or fragment.
support::Result<std::string> endpoint(std::string_view url);

// Reads an acknowledgement body strictly: an object with "paused" (boolean),
// "epoch" (unsigned 64-bit) and "cancelled" (unsigned 32-bit), any other keys,
// nothing but white space after it, at most kReplyLimit bytes.
support::Result<Reply> parse_reply(std::string_view body);

// Whether `reply` confirms the decision (paused, epoch): the same decision, or
// a newer one (a later decision reached the service first).
bool matches(const Reply& reply, bool paused, std::uint64_t epoch);

// ---- the local service's state, as the broker reads it ---------------------

// Where and how to reach the service, from its readiness result.
struct ServiceReady {
  std::string url;
  std::optional<std::string> username;
  std::optional<support::Secret> password;
  bool is_sidecar = false;
};
// The readiness result once it has come: the service's address, or the text
// of its failed start; none when it will never come (its producer is gone).
using Readiness = std::optional<support::Result<ServiceReady>>;

// One start of the owned service, known by its identity.
class OwnedService {
 public:
  // The start's handle, as the supervision keeps it.
  class Held {
   public:
    virtual ~Held() = default;
    // True when `other` is a handle of the same start.
    virtual bool same_process(const Held& other) const = 0;
    virtual bool has_exited() const = 0;
  };
  explicit OwnedService(std::shared_ptr<const Held> held) : held_(std::move(held)) {}
  // True when both are the same start.
  bool same_process(const OwnedService& other) const;
  bool has_exited() const;

 private:
  std::shared_ptr<const Held> held_;
};

// What the broker reads of the local service's state, a managed state. Without
// it the application counts as one without local service state.
struct ServiceView {
  std::function<std::optional<runtime::Task<Readiness>>(host::App&)> readiness;
  std::function<support::Result<std::optional<OwnedService>>(host::App&)> owned_service;
};

// Waits for the readiness result; none when the application has no local
// service state at all.
std::optional<runtime::Task<Readiness>> readiness(host::App& app);

// The running child of the service state: none when there is no state or no
// child; an error when the state cannot be read.
support::Result<std::optional<OwnedService>> owned_service(host::App& app);

}  // namespace computer_broker
