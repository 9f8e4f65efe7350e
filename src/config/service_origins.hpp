// The built-in addresses of the services the application talks to, in one
// place: the maker's account service and model gateway, and the public model
// catalogue. The proxy bypass list is made from these hosts, and the clients of
// those services take their default origins from here.
#pragma once

#include <string_view>

namespace service_origins {

inline constexpr std::string_view account_service_host = "account.orvella.app";
inline constexpr std::string_view account_service_origin = "https://account.orvella.app";

inline constexpr std::string_view model_gateway_host = "gateway.orvella.app";
inline constexpr std::string_view model_gateway_origin = "https://gateway.orvella.app";

inline constexpr std::string_view model_catalogue_host = "modelcatalog.dev";
// The same domain as a proxy bypass rule for every host under it.
inline constexpr std::string_view model_catalogue_domain = ".modelcatalog.dev";
inline constexpr std::string_view model_catalogue_origin = "https://modelcatalog.dev";

// Each origin is "https://" and its host, so the two cannot drift apart.
static_assert(account_service_origin.substr(0, 8) == "https://" &&
              account_service_origin.substr(8) == account_service_host);
static_assert(model_gateway_origin.substr(0, 8) == "https://" && model_gateway_origin.substr(8) == model_gateway_host);
static_assert(model_catalogue_origin.substr(0, 8) == "https://" &&
              model_catalogue_origin.substr(8) == model_catalogue_host);
static_assert(model_catalogue_domain.substr(0, 1) == "." && model_catalogue_domain.substr(1) == model_catalogue_host);

}  // namespace service_origins
