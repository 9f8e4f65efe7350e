// The voice orb: a small floating window ("voice-orb", page "voice-orb.html")
// that shows the level and state of a voice conversation. The commands create
// it on the first show and place it in its display's bottom-right corner, then
// only show and hide it; updates go to its page alone as "voice-orb-update".
//
// Which pages may call the three commands is decided by the capability tables
// alone: the commands receive no calling window.
#pragma once

#include <string>
#include <string_view>

#include "host/window.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
}

namespace voice_orb {

inline constexpr std::string_view kLabel = "voice-orb";
inline constexpr std::string_view kUpdateEvent = "voice-orb-update";

// Held by a show and a hide for their whole run: they never interleave and the
// window is made once.
runtime::Mutex& WINDOW();

// Where a new orb goes on `monitor` (desktop pixels): 24 points from the right
// edge and 72 from the bottom edge of that display, its origin included.
host::Geometry corner(const host::Monitor& monitor, host::Geometry current);

runtime::Task<support::Status> voice_orb_show(host::App& app);
runtime::Task<support::Status> voice_orb_hide(host::App& app);
support::Status voice_orb_update(host::App& app, double level, std::string state);

}  // namespace voice_orb
