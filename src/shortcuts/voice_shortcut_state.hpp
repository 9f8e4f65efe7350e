// The voice shortcut's records and its token state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe.hpp>

#include "src/shortcuts/shortcut_state.hpp"
#include "support/json.hpp"

namespace voice_shortcut::state {

// The key that asks the main page for a voice conversation.
enum class VoiceShortcutChoice { none, commandShiftSpace, commandOptionSpace };
BOOST_DESCRIBE_ENUM(VoiceShortcutChoice, none, commandShiftSpace, commandOptionSpace)

// The detail of "orvella:voice-start-requested", handed back by the page.
struct VoiceShortcutRequest {
  std::uint32_t generation = 0;
  std::string token;
  static constexpr bool kIssueClearsError = false;
  bool operator==(const VoiceShortcutRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(VoiceShortcutRequest, (), (generation, token))

struct VoiceShortcutStatus {
  VoiceShortcutChoice choice = VoiceShortcutChoice::none;
  bool registered = false;
  std::uint32_t generation = 0;
  std::optional<std::string> error;
};
BOOST_DESCRIBE_STRUCT(VoiceShortcutStatus, (), (choice, registered, generation, error))

using ShortcutState = shortcuts::ShortcutState<VoiceShortcutChoice, VoiceShortcutRequest>;

// Reads a request strictly: both keys, nothing else.
void read(const support::json::Json& j, VoiceShortcutRequest& value);

}  // namespace voice_shortcut::state

namespace nlohmann {

template <>
struct adl_serializer<voice_shortcut::state::VoiceShortcutRequest> {
  template <class J>
  static void to_json(J& j, const voice_shortcut::state::VoiceShortcutRequest& value) {
    j = J::object();
    j["generation"] = value.generation;
    j["token"] = value.token;
  }
  template <class J>
  static void from_json(const J& j, voice_shortcut::state::VoiceShortcutRequest& value) {
    voice_shortcut::state::read(support::json::Json(j), value);
  }
};

}  // namespace nlohmann
