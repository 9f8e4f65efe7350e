// The voice shortcut's records and its token state.
//
// The choices are "none", "commandShiftSpace" and "commandOptionSpace"; a
// token is issued for one generation of the registration and redeemed once by
// the page (`shortcut_state`: at most 8 pending, 750 ms between issues, each
// valid for 10 s on the facilities' monotonic clock). `voice_shortcut::STATE`
// keeps it in a `shortcuts::Guarded`, which a holder that throws leaves
// unavailable for the process.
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

// Reads a request strictly: every key, each of its kind, nothing else (the
// rules after the namespace), refused in these words.
std::string request_words(const support::json::Refusal& refusal);

}  // namespace voice_shortcut::state

template <>
inline constexpr support::json::RecordRules support::json::record_rules<voice_shortcut::state::VoiceShortcutRequest> = {
    .name = "VoiceShortcutRequest",
    .refuse_unknown = true,
    .walk = support::json::Walk::input,
    .wording = voice_shortcut::state::request_words};
