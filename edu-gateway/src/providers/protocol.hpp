// The request protocol of a provider's endpoint, shared by the provider record
// and the coding-plan table: the enumeration and its JSON form.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace edu_gateway::providers {

// The request protocol of an endpoint; JSON "openai" or "anthropic".
enum class Protocol { openai, anthropic };

std::string_view protocol_id(Protocol protocol);

void to_json(nlohmann::json& j, Protocol protocol);
void from_json(const nlohmann::json& j, Protocol& protocol);
void to_json(nlohmann::ordered_json& j, Protocol protocol);
void from_json(const nlohmann::ordered_json& j, Protocol& protocol);

}  // namespace edu_gateway::providers
