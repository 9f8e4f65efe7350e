#include "src/service/gateway_recovery.hpp"

#include "support/crypto.hpp"

namespace gateway_recovery {

std::string fingerprint(std::string_view token) { return support::crypto::sha256_hex(token); }

const support::Secret& secret() {
  static const support::Secret value(support::crypto::uuid_v4() + support::crypto::uuid_v4());
  return value;
}

}  // namespace gateway_recovery
