// The account session's store: the account token, the device id and the
// account revision, kept once per process in `VAULT` and written only here.
//
// Storage: "orvella.license.dat" in the application data folder holds
// "deviceId" (the legacy keys "licenseToken" and "gatewayToken" are moved out
// when read); the account token and the gateway token are secret-store items
// of the service "<application identifier>.account-store.v1", accounts
// "licenseToken" and "gatewayToken".
//
// Locks, always in this order: the account-write lock (`write_lock()`, held by
// every credential write and all work under `with_current_revision`), then the
// store's own mutex (`vault()`, held only briefly, never over a file or
// secret-store write: a write persists with the account-write lock alone, which
// keeps writes in order, while readers see the store as it was until the write
// is in place). The model-connection recovery state is a leaf lock taken after
// the account-write lock is released. The writers reach the secret store, which
// may wait for the student: a task calls them on the blocking pool.
// Neither lock is re-entrant: taking the account-write lock again on a thread
// that holds it answers "The account store is unavailable" instead of hanging.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "src/account_store/license_vault.hpp"
#include "src/guards/account_revision.hpp"
#include "src/account_store/device_authority.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"
#include "support/secret.hpp"

namespace host {
class App;
}
namespace platform::secret_store {
class SecretStore;
}

namespace license {

// The log target of the license lines.
inline constexpr std::string_view kLogTarget = "ridavavoviz_lib::license";
// The most a license store file may hold.
inline constexpr std::size_t kMaxStoreBytes = 1 << 20;

struct LicenseStatus {
  bool is_valid = false;
  std::optional<std::string> email;
  std::optional<std::string> error;
};
BOOST_DESCRIBE_STRUCT(LicenseStatus, (), (is_valid, email, error))

struct LicenseContext {
  std::string device_id;
  std::string revision;
};
BOOST_DESCRIBE_STRUCT(LicenseContext, (), (device_id, revision))

// Payload of the "oauth-ticket" event: the activation code that the loopback
// sign-in listener received, and that listener's port.
struct OauthTicket {
  std::string ticket;
  std::uint16_t port = 0;
};
BOOST_DESCRIBE_STRUCT(OauthTicket, (), (ticket, port))

inline constexpr std::string_view kStoreFile = "orvella.license.dat";
inline constexpr std::string_view kAccountStoreSuffix = ".account-store.v1";
inline constexpr std::string_view kLicenseTokenItem = "licenseToken";
inline constexpr std::string_view kGatewayTokenItem = "gatewayToken";

inline constexpr std::string_view kStoreInvalid = "The account store is invalid";
inline constexpr std::string_view kWriteChanged = "The account changed before this sign-in completed";
inline constexpr std::string_view kProfileOpen =
    "Sign out and lock the current private account before signing in again";
inline constexpr std::string_view kServiceRunning =
    "Sign out and restart Orvella before changing the local service account";
inline constexpr std::string_view kNoDevice = "The device identity is unavailable";
inline constexpr std::string_view kBusy = "The account store is busy. Try opening Orvella again shortly.";
inline constexpr std::string_view kRestoreChanged = "The account changed before the window could be restored";

// Where the store lives.
struct Storage {
  std::filesystem::path file;
  std::shared_ptr<platform::secret_store::SecretStore> secrets;
  std::string service;  // the secret-store service of both token items
};
// The storage of `app`: its data folder and the secret store it was given.
Storage storage_of(host::App& app);

// The locked store.
class VaultGuard {
 public:
  VaultGuard(PoisonMutex::Guard guard, license_vault::Vault& vault) : guard_(std::move(guard)), vault_(&vault) {}
  license_vault::Vault* operator->() const { return vault_; }
  license_vault::Vault& operator*() const { return *vault_; }

 private:
  PoisonMutex::Guard guard_;
  license_vault::Vault* vault_;
};
// Locks the store (blocking): "The account store is not initialized" or
// "The account store is unavailable".
support::Result<VaultGuard> vault();
// The storage the store was loaded from (empty before loading).
std::optional<Storage> loaded_storage();

// What a token write asks of the folders above the store, registered as a
// managed state by the application's set-up: whether a local service state
// exists (a new token is then refused with kServiceRunning), and the
// model-connection recovery to forget once a write is done. Unregistered,
// neither applies.
struct WriteNeighbours {
  std::function<bool(const host::App&)> service_running;
  std::function<void(host::App&)> forget_recovery;
};

// The store's answers to the account revision guard (src/guards/account_revision),
// which the application registers (register_revisions) when it is assembled.
std::shared_ptr<Revisions> store_revisions();

// Loads the store once per process from `app`'s storage; later calls do nothing.
void initialize(host::App& app);
// The same from a given storage (the application's set-up and tests).
void initialize_from(Storage storage);

// The single writer of the account token; no token signs out. Gives the new revision.
support::Result<std::string> write_license(host::App& app, std::optional<support::Secret> token,
                                           std::optional<std::string> expected_revision);
support::Result<std::string> save_license_if_current(host::App& app, support::Secret token, std::string expected);
support::Result<std::string> get_or_create_device_id(host::App& app);
// The account token while the store is settled; none otherwise.
std::optional<support::Secret> get_license_token();
support::Result<LicenseContext> get_license_context(host::App& app);
// The credentials of the device authority: Failure::Credentials when the store
// cannot be read or holds values outside the forms; none when signed out.
device_authority::Outcome<std::optional<device_authority::Credentials>> device_credentials();

// Stores a write (see license_vault::Persist) in `storage`.
support::Status persist(const Storage& storage, const std::optional<support::Secret>& token,
                        const std::string& device_id, bool remove_gateway);

// ---- commands ----
license::LicenseStatus get_license_status();
std::optional<std::string> get_license_token_command();
support::Result<LicenseContext> get_license_context_command();
support::Status save_license(support::Secret license_token);
support::Result<std::string> save_license_if_current_command(support::Secret license_token,
                                                             std::string expected_revision);
support::Result<std::string> get_device_id(host::App& app);

// Tests only: an unloaded store; then initialize_from loads again.
void reset_for_tests();
// Tests only: a write without the application's checks (profile, local
// service, device authority).
support::Result<std::string> write_for_tests(std::optional<support::Secret> token);

}  // namespace license
