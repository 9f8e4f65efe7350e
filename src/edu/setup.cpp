#include "src/edu/setup.hpp"

#include <filesystem>

#include "host/app.hpp"
#include "src/account_store/account_services.hpp"
#include "platform/secret_store/secret_store.hpp"
#include "src/edu/session.hpp"
#include "src/account_store/license.hpp"
#include "src/config/identity.hpp"
#include "src/config/service_origins.hpp"
#include "support/files.hpp"
#include "support/log.hpp"

namespace edu {

namespace {

constexpr std::string_view kTarget = "ridavavoviz_lib::edu";
constexpr std::size_t kMaxStoreBytes = 1 << 20;

void clear_stored_session(host::App& app) {
  const auto path = app.dirs().app_data / std::string(license::kStoreFile);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return;  // nothing stored
  const auto text = support::files::read_private(path, kMaxStoreBytes);
  auto data =
      text ? support::json::parse_strict(*text) : support::Result<support::json::Json>(support::fail(text.error()));
  if (!data || !data->is_object()) {
    support::log::warn(kTarget, "Edu could not open the account store to clear a stored session",
                       {{"error", data ? std::string("not a JSON object") : data.error()}});
    return;
  }
  const bool had = data->erase("licenseToken") + data->erase("gatewayToken") > 0;
  if (!had) return;
  auto bytes = support::json::dump(*data);
  auto saved = bytes ? support::files::write_atomic(path, *bytes) : support::Status(support::fail(bytes.error()));
  if (!saved) support::log::warn(kTarget, "Edu could not save the cleared account store", {{"error", saved.error()}});
}

// Both token items of the account store; a store that cannot be reached keeps
// them, and the account store refuses a session it cannot verify anyway.
void clear_stored_items(host::App& app) {
  const auto storage = license::storage_of(app);
  if (!storage.secrets) return;
  for (const auto item : {license::kLicenseTokenItem, license::kGatewayTokenItem}) {
    auto removed = storage.secrets->remove(storage.service, item);
    if (!removed && removed.error().code != platform::secret_store::Code::item_not_found)
      support::log::warn(kTarget, "Edu could not remove a stored session item", {{"error", removed.error().message}});
  }
}

}  // namespace

session::Config default_config() {
  session::Config config;
  config.identifier = std::string(identity::app_identifier);
  config.account_origin = *edu_gateway::Url::parse(service_origins::account_service_origin);
  config.gateway_origin = *edu_gateway::Url::parse(service_origins::model_gateway_origin);
  config.user_agent = std::string(session::kUserAgent);
  return config;
}

void setup(host::App& app) {
  clear_stored_items(app);
  clear_stored_session(app);
  auto given = app.try_state<session::Config>();
  auto config = given ? *given : default_config();
  // The account service given at start for this run (a stand-in) replaces the built-in one.
  if (!given) {
    if (auto chosen = app.try_state<account_services::Setting>()) {
      if (auto origin = edu_gateway::Url::parse(chosen->origin)) config.account_origin = *origin;
      config.client_options.extra_ca_file = chosen->ca_file;
    }
  }
  session::install(app, std::move(config));
}

}  // namespace edu
