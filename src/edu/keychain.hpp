// The remembered session: the student's user name and account token as one
// item of the secret store (service "<bundle id>.edu-session", account
// "student"), its data the compact JSON {"username":..., "token":...}.
// Nothing here fails its caller: a failure is logged (never with the token)
// and reads as no remembered session.
//
// The session's tasks reach the item only through these three calls, each of
// which runs on the blocking pool: a keyring that waits for the student holds
// a pool thread, never a runtime thread (nor the model gateway with it).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "edu-gateway/src/account/account.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
}

namespace platform::secret_store {
class SecretStore;
}

namespace edu::keychain {

inline constexpr std::string_view kAccount = "student";
inline constexpr std::string_view kServiceSuffix = ".edu-session";

using Store = std::shared_ptr<platform::secret_store::SecretStore>;

struct Loaded {
  std::string username;
  edu_gateway::account::Bearer token;
};

// None when there is no item, or it is unreadable, foreign or malformed (the
// item is left as it is).
runtime::Task<std::optional<Loaded>> load(Store store, std::string service);
// True when the item was written.
runtime::Task<bool> save(Store store, std::string service, std::string username,
                         const edu_gateway::account::Bearer& token);
runtime::Task<void> remove(Store store, std::string service);
// `load` for the main thread at start, which is no task: it waits for the store
// itself (a runtime thread is refused by the store).
std::optional<Loaded> load_at_start(const Store& store, std::string_view service);

// The secret store that keeps the remembered session: the license storage's.
Store secrets_of(host::App& app);

}  // namespace edu::keychain
