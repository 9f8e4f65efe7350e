// The in-memory account store: the account token, the device id, and the
// revision that numbers every credential write of this process.
//
// A revision is "<instance id>:<write count>": a new instance id at every load
// (so once per process) and a count raised by every write, successful or not,
// so a revision captured before any write never matches again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/result.hpp"
#include "support/secret.hpp"

namespace license_vault {

// The credential forms: 1 to `max` bytes, each a visible ASCII character
// (0x21 to 0x7E; no space, no controls).
inline constexpr std::size_t kMaxLicenseToken = 4096;
inline constexpr std::size_t kMaxDeviceId = 256;
inline constexpr std::size_t kMaxGatewayToken = 65536;
bool visible_ascii(std::string_view text, std::size_t max);

inline constexpr std::string_view kInvalidValues = "Invalid native credential values";
inline constexpr std::string_view kExhausted = "Native credential revision is exhausted";
inline constexpr std::string_view kNotSaved = "Native credential storage could not be saved";
inline constexpr std::string_view kUnsettled = "Native credentials require an explicit successful save or clear";

// Stores a write: the account token (none: delete it) and the device id, and
// deletes the stored gateway token.
using Persist =
    std::function<support::Status(const std::optional<support::Secret>& token, const std::string& device_id)>;

struct Credentials {
  support::Secret license_token;
  std::string device_id;
};

struct Vault {
  std::string instance_id;
  std::optional<support::Secret> license_token;
  std::optional<std::string> device_id;
  std::uint64_t write_count = 0;
  bool settled = false;

  // A settled store of what storage holds, or "Invalid native credential values".
  static support::Result<Vault> load(std::optional<support::Secret> token, std::optional<std::string> device_id);
  // The store after a failed load: nothing usable, but a device id already
  // kept in storage stays, so that no second device id is ever made.
  static Vault unsettled(std::optional<std::string> device_id);

  // The one credential write (see the header comment of license.hpp).
  support::Status write(std::optional<support::Secret> token, std::string device_id, const Persist& persist);
  // Both values while settled; none when signed out.
  support::Result<std::optional<Credentials>> credentials() const;
  std::string revision() const;
};

}  // namespace license_vault
