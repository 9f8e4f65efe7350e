// The backends this build has, and the choice of the one the application shows
// its windows with. The choice is made once, at start, by whoever creates the App.
//
// The headless backend is part of every program. The webkitgtk backend is
// either linked in (the object library orvella_host_webkitgtk, which provides it
// here before main) or, in the application, a module beside the executable that
// is loaded only when a start asks for real windows: every other start neither
// carries nor loads GTK and WebKit.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/backend.hpp"
#include "support/result.hpp"

namespace host::backends {

enum class Kind {
  headless,   // in-process, no screen (host/headless)
  webkitgtk,  // real windows with GTK 3 and WebKitGTK 4.1 (host/webkitgtk)
};

// Names the backend a start should use: "headless" or "webkitgtk".
inline constexpr std::string_view variable = "ORVELLA_HOST_BACKEND";

struct Settings {
  // Where real web views keep site data and caches (empty: kept nowhere).
  std::filesystem::path data_dir = {};
  std::filesystem::path cache_dir = {};
};

// The backend a start asks for: the one `requested` names (the value of
// `variable`), or, when that is unset or empty, webkitgtk when the environment
// names a display and headless otherwise. Fails on a name of no backend.
support::Result<Kind> choose(std::optional<std::string_view> requested, bool display_named);

// Starts a backend of a library linked into this program, before main.
using Opener = support::Result<std::shared_ptr<Backend>> (*)(Settings settings);
// Makes `kind` one that `open` can start in this program (the headless backend
// always is). Called during static initialisation by the backend's library or module.
bool provide(Kind kind, Opener opener);

// Makes `kind` one that `open` loads, when no linked library provided it, from
// the module `file_name` in this program's own folder (that of /proc/self/exe,
// never a search path): the module's static initialiser calls `provide`, and
// resolves the host's symbols from the program (which exports them, -rdynamic).
void provide_module(Kind kind, std::string file_name);

// Starts a backend; fails when it cannot (webkitgtk: no display could be opened,
// its module could not be loaded, or the program was built without it).
support::Result<std::shared_ptr<Backend>> open(Kind kind, Settings settings = {});
// The same, or null when it cannot start.
std::shared_ptr<Backend> make(Kind kind);

// The backend of this start, chosen from the environment (`variable`, DISPLAY,
// WAYLAND_DISPLAY). A webkitgtk backend chosen because a display is named but
// that cannot open it gives way to headless, with one line on standard error;
// one that was asked for by name fails.
support::Result<std::shared_ptr<Backend>> at_start(Settings settings);

}  // namespace host::backends
