#include "platform/secret_store/secret_store.hpp"

namespace platform::secret_store {

namespace {

std::unexpected<Failure> bad_name() {
  return std::unexpected(Failure{Code::bad_parameter, "an item needs a service and an account"});
}

}  // namespace

Outcome<support::Secret> SecretStore::read(std::string_view service, std::string_view account) {
  if (service.empty() || account.empty()) return bad_name();
  return read_item(service, account);
}

Outcome<void> SecretStore::write(std::string_view service, std::string_view account, const support::Secret& password) {
  if (service.empty() || account.empty()) return bad_name();
  return write_item(service, account, password);
}

Outcome<void> SecretStore::remove(std::string_view service, std::string_view account) {
  if (service.empty() || account.empty()) return bad_name();
  return remove_item(service, account);
}

}  // namespace platform::secret_store
