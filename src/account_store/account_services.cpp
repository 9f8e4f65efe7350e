#include "src/account_store/account_services.hpp"

#include <unistd.h>

#include <boost/url/parse.hpp>

#include "host/app.hpp"
#include "src/config/service_origins.hpp"

namespace account_services {

Setting built_in() { return Setting{std::string(service_origins::account_service_origin), std::nullopt}; }

support::Result<Setting> checked(std::string_view origin, std::optional<std::filesystem::path> ca_file) {
  auto url = boost::urls::parse_absolute_uri(origin);
  if (!url || url->scheme() != "https" || url->encoded_host().empty() || url->has_userinfo() ||
      !url->encoded_path().empty() || url->has_query() || url->has_fragment())
    return support::fail("the account service origin \"" + std::string(origin) +
                         "\" is not an https origin (https://host or https://host:port)");
  if (ca_file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*ca_file, ec) || ::access(ca_file->c_str(), R_OK) != 0)
      return support::fail("the certificate authority file " + ca_file->string() + " cannot be read");
  }
  return Setting{std::string(origin), std::move(ca_file)};
}

Services from(const platform::Facilities& facilities, const Setting& setting) {
  Services out;
  out.secrets = facilities.secret_store;
  out.origin = setting.origin;
  out.extra_ca_file = setting.ca_file;
  out.browser = facilities.browser;
  out.sheet = facilities.auth_sheet;
  return out;
}

Services from(const platform::Facilities& facilities) { return from(facilities, built_in()); }

void install(host::App& app, Services services) { app.manage(std::move(services)); }

support::Result<std::shared_ptr<Services>> of(const host::App& app) { return app.state<Services>(); }

}  // namespace account_services
