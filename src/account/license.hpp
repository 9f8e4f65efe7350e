// The account session: the stored account and its revision.
//
// The process-wide vault holds the account token of the signed-in account and
// the revision of the stored account (a fresh text whenever the stored account
// changes). Account-bound work runs under `with_current_revision`, which holds
// the account-write lock while it compares and runs, so a change of the stored
// account never overlaps it.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "src/commands/named_type.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/secret.hpp"

namespace host {
class App;
}

namespace license {

struct LicenseContext : named_type::Opaque {};
struct LicenseStatus : named_type::Opaque {};

// Payload of the "oauth-ticket" event: the activation code that the loopback
// sign-in listener received, and that listener's port.
struct OauthTicket {
  std::string ticket;
  std::uint16_t port = 0;
};
BOOST_DESCRIBE_STRUCT(OauthTicket, (), (ticket, port))

// The account store file in the application data folder.
inline constexpr std::string_view kStoreFile = "orvella.license.dat";
inline constexpr std::string_view kStoreUnavailable = "The account store is unavailable";
inline constexpr std::string_view kStoreInvalid = "The account store is invalid";
inline constexpr std::string_view kAccountChanged = "The account changed before sign-in completed";

// Loads the account store file into the vault once per process; a later call
// does nothing. A store that cannot be read, or holds a value of the wrong
// kind, stays in the vault as its error.
void initialize(host::App& app);

// The revision of the stored account; nullopt when no account token is stored;
// the store's error text when the store cannot be used.
support::Result<std::optional<std::string>> current_revision();

// Stores a new account token and gives the new revision.
support::Result<std::string> store_account_token(support::Secret token);
// Forgets the stored account token.
void clear_account_token();

// What `with_current_revision` gives: the action's result when it ran, else
// the refusal text.
template <class R>
struct Guarded {
  std::optional<R> result;
  std::string refusal;
  bool ran() const { return result.has_value(); }
};

namespace detail {
std::unique_lock<std::mutex> account_write_lock();
// Under the account-write lock: empty when `expected` is the stored revision
// and a token is stored, else the refusal text.
std::optional<std::string> refusal_for(std::string_view expected);
}  // namespace detail

// Runs `action` with the account-write lock held, only while the stored
// revision equals `expected` and an account token is stored.
template <class F>
auto with_current_revision(std::string_view expected, F&& action) -> Guarded<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "the action gives a value");
  Guarded<R> out;
  auto lock = detail::account_write_lock();
  if (!lock.owns_lock()) {
    out.refusal = std::string(kStoreUnavailable);
    return out;
  }
  if (auto refusal = detail::refusal_for(expected)) {
    out.refusal = std::move(*refusal);
    return out;
  }
  out.result.emplace(action());
  return out;
}

// Tests only: an empty, unloaded vault.
void reset_for_tests();

}  // namespace license
