#include "src/account_store/license_vault.hpp"

#include <limits>

#include "support/crypto.hpp"

namespace license_vault {

bool visible_ascii(std::string_view text, std::size_t max) {
  if (text.empty() || text.size() > max) return false;
  for (const unsigned char c : text)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

support::Result<Vault> Vault::load(std::optional<support::Secret> token, std::optional<std::string> device_id) {
  if (token && !visible_ascii(token->expose(), kMaxLicenseToken)) return support::fail(std::string(kInvalidValues));
  if (device_id && !visible_ascii(*device_id, kMaxDeviceId)) return support::fail(std::string(kInvalidValues));
  if (token && !device_id) return support::fail(std::string(kInvalidValues));
  Vault v;
  v.instance_id = support::crypto::uuid_v4();
  v.license_token = std::move(token);
  v.device_id = std::move(device_id);
  v.settled = true;
  return v;
}

Vault Vault::unsettled(std::optional<std::string> device_id) {
  Vault v;
  v.instance_id = support::crypto::uuid_v4();
  if (device_id && visible_ascii(*device_id, kMaxDeviceId)) v.device_id = std::move(device_id);
  return v;
}

support::Status Vault::write(std::optional<support::Secret> token, std::string device_id, const Persist& persist) {
  license_token.reset();  // Secret wipes itself
  settled = false;
  if (write_count == std::numeric_limits<std::uint64_t>::max()) return support::fail(std::string(kExhausted));
  ++write_count;
  if (!visible_ascii(device_id, kMaxDeviceId)) return support::fail(std::string(kInvalidValues));
  this->device_id = device_id;
  if (token && !visible_ascii(token->expose(), kMaxLicenseToken)) return support::fail(std::string(kInvalidValues));
  if (!persist(token, device_id)) return support::fail(std::string(kNotSaved));
  license_token = std::move(token);
  settled = true;
  return support::ok();
}

support::Result<std::optional<Credentials>> Vault::credentials() const {
  if (!settled) return support::fail(std::string(kUnsettled));
  if (!license_token) return std::optional<Credentials>();
  if (!device_id) return support::fail(std::string(kUnsettled));
  return std::optional<Credentials>(Credentials{*license_token, *device_id});
}

std::string Vault::revision() const { return instance_id + ":" + std::to_string(write_count); }

}  // namespace license_vault
