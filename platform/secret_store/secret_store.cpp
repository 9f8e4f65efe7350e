#include "platform/secret_store/secret_store.hpp"

#include "support/log.hpp"
#include "support/runtime.hpp"

namespace platform::secret_store {

namespace {

constexpr std::string_view kTarget = "ridavavoviz_lib::secret_store";

std::unexpected<Failure> bad_name() {
  return std::unexpected(Failure{Code::bad_parameter, "an item needs a service and an account"});
}

// A store may wait as long as the student takes to unlock it, and the runtime's
// threads serve every task (the model gateway among them): a call from one of
// them is refused before the backend, so a path that forgot the blocking pool
// fails where its tests see it instead of stalling the runtime.
std::optional<Failure> off_the_runtime(std::string_view call) {
  if (!runtime::on_runtime_thread()) return std::nullopt;
  support::log::error(kTarget, "Secret store called on a runtime thread", {{"call", std::string(call)}});
  return Failure{Code::not_available, "the secret store is not reachable from a runtime thread"};
}

}  // namespace

Outcome<support::Secret> SecretStore::read(std::string_view service, std::string_view account) {
  if (service.empty() || account.empty()) return bad_name();
  if (auto refused = off_the_runtime("read")) return std::unexpected(std::move(*refused));
  return read_item(service, account);
}

Outcome<void> SecretStore::write(std::string_view service, std::string_view account, const support::Secret& password) {
  if (service.empty() || account.empty()) return bad_name();
  if (auto refused = off_the_runtime("write")) return std::unexpected(std::move(*refused));
  return write_item(service, account, password);
}

Outcome<void> SecretStore::remove(std::string_view service, std::string_view account) {
  if (service.empty() || account.empty()) return bad_name();
  if (auto refused = off_the_runtime("remove")) return std::unexpected(std::move(*refused));
  return remove_item(service, account);
}

}  // namespace platform::secret_store
