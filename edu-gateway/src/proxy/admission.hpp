// Admission: the gate every request passes (its Host and browser marks), the
// admission steps of the route table, and the rules for the request headers
// the gateway reads or passes on.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "edu-gateway/src/proxy/answers.hpp"
#include "edu-gateway/src/proxy/connection.hpp"
#include "edu-gateway/src/proxy/headers.hpp"
#include "edu-gateway/src/proxy/routes.hpp"

namespace edu_gateway::proxy::admission {

// A refusal for a request that no route may take: a foreign Host, a target that
// is not a path, or the marks of a browser.
std::optional<Refusal> gate(const Shared& s, const headers::Fields& fields, std::string_view target);

// Runs the route's steps in order: the first that fails gives its refusal.
std::expected<Admitted, Refusal> admit(const Exchange& x, const Route& route, std::string_view path, bool has_query);

enum class VersionRule { absent, accepted, refused };
VersionRule anthropic_version(const headers::Fields& fields);
// The allowed "anthropic-beta" tokens the caller named, once each, comma-joined.
std::optional<std::string> anthropic_beta(const headers::Fields& fields);
std::optional<std::string> traceparent(const headers::Fields& fields);

}  // namespace edu_gateway::proxy::admission
