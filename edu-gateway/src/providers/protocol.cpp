/*
 * Converts a Protocol to and from its text and gives both JSON types the same behaviour through
 * shared templates. Writing goes through protocol_id, while reading compares the text itself, so a
 * new protocol must be added in both places.
 */
#include "edu-gateway/src/providers/protocol.hpp"

#include <string>

#include "support/json.hpp"

namespace edu_gateway::providers {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace {

template <class J>
void protocol_to_json(J& j, Protocol protocol) {
  j = std::string(protocol_id(protocol));
}

template <class J>
void protocol_from_json(const J& j, Protocol& protocol) {
  // A match assigns and returns at once; a non-string and an unknown text both fall through to the
  // same refusal, with the output untouched.
  if (j.is_string()) {
    const auto& text = j.template get_ref<const std::string&>();
    if (text == "openai") return void(protocol = Protocol::openai);
    if (text == "anthropic") return void(protocol = Protocol::anthropic);
  }
  throw support::json::Refused(
      support::json::fault_text(support::json::Fault::other_error, "protocol must be \"openai\" or \"anthropic\""));
}

}  // namespace

// A value other than anthropic is written as "openai", so a further enumerator would be
// mislabelled until it has its own case.
std::string_view protocol_id(Protocol protocol) { return protocol == Protocol::anthropic ? "anthropic" : "openai"; }

void to_json(Json& j, Protocol protocol) { protocol_to_json(j, protocol); }
void from_json(const Json& j, Protocol& protocol) { protocol_from_json(j, protocol); }
void to_json(OrderedJson& j, Protocol protocol) { protocol_to_json(j, protocol); }
void from_json(const OrderedJson& j, Protocol& protocol) { protocol_from_json(j, protocol); }

}  // namespace edu_gateway::providers
