// The gateway token: the signed-in device's authorisation for the model
// gateway, kept in the secret-store item "gatewayToken" and refreshed from the
// account service ("/api/desktop/gateway-token") when it is missing, rejected
// or within 72 hours of its expiry.
//
// A refresh never waits on the network with a lock held: it captures the
// account (revision, token, device id) under the account-write lock, releases
// it for the request, and stores the answer under the lock again only when the
// account is unchanged. Refreshes run one at a time: a second one waits for the
// first to finish (holding no lock) and then decides again, so it finds the
// token the first stored. It takes the account-write lock itself, so it must
// not be called from work under `license::with_current_revision` (such a call
// gets none rather than a deadlock).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "src/account_store/license.hpp"
#include "support/clock.hpp"
#include "support/result.hpp"
#include "support/secret.hpp"

namespace host {
class App;
}
namespace support::http {
class Client;
}

namespace license {

inline constexpr std::string_view kGatewayChanged = "The account changed before its gateway token could be saved";
inline constexpr std::string_view kInvalidGateway = "Invalid gateway token";
inline constexpr std::string_view kGatewayNotSaved = "The gateway token could not be saved";
inline constexpr std::chrono::milliseconds kReuseMargin{259'200'000};  // 72 hours
inline constexpr std::size_t kMaxGatewayAnswer = 131072;

// The stored gateway token when it has the valid form (a legacy value in the
// store file is moved into its item on the way).
std::optional<support::Secret> stored_gateway(const Storage& storage);
support::Status persist_gateway(const Storage& storage, const support::Secret& token);
// The stored gateway token while the store holds settled credentials.
std::optional<support::Secret> get_gateway_token();

// Where the refresh asks for a new token.
struct GatewayService {
  std::string origin;
  std::optional<std::filesystem::path> extra_ca_file;
  std::shared_ptr<support::http::Client> client;                     // the application's
  std::shared_ptr<support::Clock> clock = support::Clock::system();  // the wall clock "exp" is compared with
};
GatewayService gateway_service_of(host::App& app);

// A token to use, or none when none can be had now.
std::optional<support::Secret> refresh_gateway_token(const GatewayService& service,
                                                     std::optional<std::string> rejected_fingerprint,
                                                     std::optional<std::string> expected_revision);
std::optional<support::Secret> refresh_gateway_token(host::App& app, std::optional<std::string> rejected_fingerprint,
                                                     std::optional<std::string> expected_revision);

namespace gateway {

// The account a refresh was started for.
struct Context {
  std::string revision;
  support::Secret license_token;
  std::string device_id;
  // None unless the store is settled and holds a token and a device id.
  static std::optional<Context> capture(const license_vault::Vault& vault);
  // The token to use once the request is done; the account-write lock is held.
  std::optional<support::Secret> complete(std::optional<support::Secret> previous,
                                          std::optional<support::Secret> fresh) const;
};

// Stores `token` only for the sign-in whose revision is `expected`. The
// account-write lock is held: the store's own lock is taken for the check and
// released before the secret store is written (the account cannot change
// meanwhile, as every change takes the account-write lock).
support::Status save(std::string_view expected, const support::Secret& token);

// Milliseconds since 1970 of the token's "exp", when it has one that counts.
std::optional<long long> expiry_ms(std::string_view token);

// The form in which the local service reports gateway tokens: the lower-case
// hexadecimal SHA-256 of the token's bytes.
std::string fingerprint(std::string_view token);

}  // namespace gateway

// The command: stores a gateway token for the exact sign-in of `expected_revision`.
support::Status save_gateway_token_if_current(support::Secret gateway_token, std::string expected_revision);

}  // namespace license
