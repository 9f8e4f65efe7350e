// Whether a request of the HTTPS upstream would go through a proxy, decided
// from the environment as libcurl decides it. Private to
// support/net/https_upstream*.
#pragma once

#include <string_view>

namespace support::http::detail {

// Whether any of https_proxy, HTTPS_PROXY, all_proxy or ALL_PROXY is set and
// no_proxy (else NO_PROXY) neither is "*" nor names `host` or a domain above
// it. Lists this cannot judge (ports, masks, an empty no_proxy) count as a
// proxy. The environment is read afresh at each call.
bool proxy_applies(std::string_view host);

}  // namespace support::http::detail
