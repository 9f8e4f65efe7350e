// The dictation service and its records.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include "src/named_type.hpp"

namespace dictation {

struct DictationAudio : named_type::Opaque {};
struct DictationPreferences : named_type::Opaque {};
struct DictationRecord : named_type::Opaque {};
struct DictationStatus : named_type::Opaque {};

}  // namespace dictation
