// Custom pet assets chosen by the user.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include "src/commands/named_type.hpp"

namespace companion_assets {

struct CompanionAssetBundle : named_type::Opaque {};

}  // namespace companion_assets
