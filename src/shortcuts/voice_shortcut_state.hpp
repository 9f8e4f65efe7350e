// The saved voice shortcut and its one-time tokens.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include "src/commands/named_type.hpp"

namespace voice_shortcut::state {

struct VoiceShortcutChoice : named_type::Opaque {};
struct VoiceShortcutRequest : named_type::Opaque {};
struct VoiceShortcutStatus : named_type::Opaque {};

}  // namespace voice_shortcut::state
