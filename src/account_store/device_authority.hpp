// The device authority: asks the account service ("/api/me") whether the
// stored account token and device id belong to an account it accepts, keeps a
// positive answer for at most 300 s as a grant, and hands out permits that are
// re-checked cheaply before every account-bound step.
//
// Every event that can change the answer (a verification starting, a grant
// dropped, a credential change starting or ending, a shutdown) raises the
// credential epoch; a permit is bound to the epoch of its grant. The authority
// knows nothing of windows or of the account store: its clock and its
// credential source are interfaces. It writes no messages; every failure is a
// `Failure` value that callers interpret.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/clock.hpp"
#include "support/runtime.hpp"
#include "support/secret.hpp"

namespace support::http {
class Client;
class Authorities;
}  // namespace support::http

namespace device_authority {

enum class Failure {
  NoCredentials,
  Credentials,
  Unavailable,
  Rejected,
  InvalidResponse,
  ResponseTooLarge,
  TimedOut,
  Changed,
  Expired,
  Busy,
  Persistence,
  Closed,
};
const char* name(Failure failure);

template <class T>
using Outcome = std::expected<T, Failure>;

// The account token and device id as read from the account store.
class Credentials {
 public:
  // A token of 1 to 4096 and a device id of 1 to 256 visible ASCII characters
  // (0x21 to 0x7E), else Failure::Credentials.
  static Outcome<Credentials> make(support::Secret token, std::string device_id);
  bool matches(const Credentials& other) const;
  const support::Secret& token() const { return token_; }
  const std::string& device_id() const { return device_id_; }

 private:
  Credentials(support::Secret token, std::string device_id)
      : token_(std::move(token)), device_id_(std::move(device_id)) {}
  support::Secret token_;
  std::string device_id_;
};

struct ClockReading {
  std::chrono::steady_clock::time_point monotonic;
  std::chrono::system_clock::time_point wall;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual ClockReading now() const = 0;
};

// The system's monotonic and wall clocks.
class Monotonic final : public Clock {
 public:
  ClockReading now() const override;
};

class CredentialSource {
 public:
  virtual ~CredentialSource() = default;
  // The stored credentials, none when signed out, or Failure::Credentials.
  virtual Outcome<std::optional<Credentials>> read() = 0;
};

struct Inner;

struct Permit {
  std::string account;
  std::optional<std::string> user;
  std::weak_ptr<Inner> authority;
  std::uint64_t epoch = 0;
};

// Guard of a credential change; finished by Authority::finish_change. Dropped
// unfinished, it marks the last change as not saved.
class Change {
 public:
  Change(std::weak_ptr<Inner> authority, std::uint64_t epoch) : authority_(std::move(authority)), epoch_(epoch) {}
  Change(Change&& other) noexcept;
  Change& operator=(Change&&) = delete;
  Change(const Change&) = delete;
  ~Change();

 private:
  friend class Authority;
  std::weak_ptr<Inner> authority_;
  std::uint64_t epoch_;
  bool finished_ = false;
};

struct Options {
  std::string origin;  // the account service's https origin
  std::optional<std::filesystem::path> extra_ca_file;
  // The client the requests go through: the application's.
  std::shared_ptr<support::http::Client> client = nullptr;
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};  // verification, connect and each read
  std::chrono::seconds grant_lifetime{300};
  std::shared_ptr<Clock> clock;                 // default: Monotonic
  std::shared_ptr<support::Clock> timer_clock;  // what the time limits sleep on; default: the system's
};

// The User-Agent of the application's account-service requests.
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) OrvellaEduDesktop";
inline constexpr std::size_t kMaxAnswer = 65536;

// A shared handle; copies are the same authority.
class Authority {
 public:
  // Unavailable without an HTTP client, or when the authority file cannot be read.
  static Outcome<Authority> create(std::shared_ptr<CredentialSource> source, Options options);

  runtime::Task<Outcome<Permit>> verify() const;
  Outcome<void> check(const Permit& permit) const;
  // Completes once the permit is no longer valid; never reads the account service.
  runtime::Task<void> until_invalid(Permit permit) const;
  void invalidate() const;
  Outcome<Change> begin_change() const;
  Outcome<void> finish_change(Change& change, bool persisted) const;
  void shutdown() const;
  runtime::WatchReceiver<std::uint64_t> subscribe() const;
  // Requests to the account service still under way (a verification that gave
  // up leaves its request to end by its own time limit).
  int requests_in_flight() const;

  bool same(const Authority& other) const { return inner_ == other.inner_; }
  const std::shared_ptr<Inner>& inner() const { return inner_; }

 private:
  explicit Authority(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace device_authority
