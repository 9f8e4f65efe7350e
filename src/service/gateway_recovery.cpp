#include "src/service/gateway_recovery.hpp"

#include "support/crypto.hpp"

namespace gateway_recovery {

std::string fingerprint(std::string_view token) { return support::crypto::sha256_hex(token); }

}  // namespace gateway_recovery
