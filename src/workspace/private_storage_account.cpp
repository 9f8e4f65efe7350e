/*
 * Adapts the system's secret store and the device authority to the interfaces that the opening
 * flow works with. A Verification carries account, user and epoch out of `verify`; `check` and
 * `until_invalid` rebuild the authority's permit from those values. The three lambdas share
 * ownership of the authority, so it lives at least as long as the verifier.
 */
#include "src/workspace/private_storage_account.hpp"

namespace private_storage::account {

namespace ss = platform::secret_store;

std::expected<support::Secret, keychain::StoreStatus> SecretStoreKeys::find(std::string_view service,
                                                                            std::string_view account) {
  auto item = store_->read(service, account);
  // The code's number is passed on unchanged, so keychain() recognises a missing item only while
  // ss::Code uses the same values as StoreStatus.
  if (!item) return std::unexpected(static_cast<keychain::StoreStatus>(item.error().code));
  return std::move(*item);
}

keychain::StoreStatus SecretStoreKeys::add(std::string_view service, std::string_view account,
                                           const support::Secret& data) {
  // Reading first is what keeps an existing key: only item_not_found leads on to the write.
  // Another read failure does not prove that the item is missing, so it is returned and nothing is
  // written.
  auto existing = store_->read(service, account);
  if (existing) return keychain::kDuplicateItem;
  if (existing.error().code != ss::Code::item_not_found)
    return static_cast<keychain::StoreStatus>(existing.error().code);
  auto written = store_->write(service, account, data);
  return written ? keychain::kSuccess : static_cast<keychain::StoreStatus>(written.error().code);
}

namespace {

FailureKind kind_of(device_authority::Failure failure) {
  using F = device_authority::Failure;
  switch (failure) {
    case F::NoCredentials:
      return FailureKind::NoCredentials;
    case F::Rejected:
      return FailureKind::Rejected;
    case F::Unavailable:
    case F::TimedOut:
      return FailureKind::Network;
    default:
      return FailureKind::Other;
  }
}

device_authority::Permit permit_of(const device_authority::Authority& authority, const Verification& v) {
  return device_authority::Permit{v.account, v.user, authority.inner(), v.epoch};
}

}  // namespace

AccountVerifier verifier(std::shared_ptr<device_authority::Authority> authority) {
  AccountVerifier out;
  out.verify = [authority]() -> runtime::Task<std::expected<Verification, VerifyFailure>> {
    auto asked = authority->verify();
    auto permit = co_await std::move(asked);
    if (!permit)
      co_return std::unexpected(VerifyFailure{kind_of(permit.error()), device_authority::name(permit.error())});
    co_return Verification{permit->account, permit->user, permit->epoch};
  };
  out.check = [authority](const Verification& v) { return authority->check(permit_of(*authority, v)).has_value(); };
  out.until_invalid = [authority](Verification v) -> runtime::Task<void> {
    auto ended = authority->until_invalid(permit_of(*authority, v));
    co_await std::move(ended);
  };
  return out;
}

}  // namespace private_storage::account
