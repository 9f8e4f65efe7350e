// Admission: the gate every request passes (its Host and browser marks), the
// admission steps of the route table, and the rules for the request headers
// the gateway reads or passes on.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "edu-gateway/src/proxy/answers.hpp"
#include "edu-gateway/src/proxy/exchange.hpp"
#include "edu-gateway/src/proxy/headers.hpp"
#include "edu-gateway/src/proxy/route_rows.hpp"

namespace edu_gateway::proxy::admission {

// A refusal for a request that no route may take: a foreign Host, a target that
// is not a path, or the marks of a browser.
std::optional<Refusal> gate(const Shared& s, const headers::Fields& fields, std::string_view target);

// Whether the body's framing is one the gateway reads safely: no
// "transfer-encoding" at all, or exactly "chunked" on HTTP/1.1 with no
// "content-length" beside it. Anything else is answered 400 and the connection
// closed, so that no body is ever read as a second request.
bool framing_accepted(const headers::Fields& fields, unsigned version);

// Runs the route's steps in order: the first that fails gives its refusal.
std::expected<Admitted, Refusal> admit(const Exchange& x, const Route& route, std::string_view path, bool has_query);

enum class VersionRule { absent, accepted, refused };
VersionRule anthropic_version(const headers::Fields& fields);
// The allowed "anthropic-beta" tokens the caller named, once each, comma-joined.
std::optional<std::string> anthropic_beta(const headers::Fields& fields);
std::optional<std::string> traceparent(const headers::Fields& fields);

}  // namespace edu_gateway::proxy::admission
