// The remembered session: the student's user name and account token as one
// item of the secret store (service "<bundle id>.edu-session", account
// "student"), its data the compact JSON {"username":..., "token":...}.
// Nothing here fails its caller: a failure is logged (never with the token)
// and reads as no remembered session.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "edu-gateway/src/account.hpp"

namespace host {
class App;
}

namespace platform::secret_store {
class SecretStore;
}

namespace edu::keychain {

inline constexpr std::string_view kAccount = "student";
inline constexpr std::string_view kServiceSuffix = ".edu-session";

struct Loaded {
  std::string username;
  edu_gateway::account::Bearer token;
};

// None when there is no item, or it is unreadable, foreign or malformed (the
// item is left as it is).
std::optional<Loaded> load(platform::secret_store::SecretStore* store, std::string_view service);
// True when the item was written.
bool save(platform::secret_store::SecretStore* store, std::string_view service, std::string_view username,
          const edu_gateway::account::Bearer& token);
void remove(platform::secret_store::SecretStore* store, std::string_view service);

// The secret store that keeps the remembered session: the license storage's.
platform::secret_store::SecretStore* secrets_of(host::App& app);

}  // namespace edu::keychain
