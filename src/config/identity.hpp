// The application's identifier: it names the per-user folders (data, logs,
// caches), as the bundle identifier names them on macOS.
#pragma once

#include <string_view>

namespace identity {

inline constexpr std::string_view app_identifier = "edu.orvella.desk";

}  // namespace identity
