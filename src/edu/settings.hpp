// The edition settings, "edu.settings.dat" in the application data folder: the
// last user name (offered again in the sign-in form) under "username" and the
// reason the last session ended under "notice". Nothing here fails its caller:
// a store that cannot be opened or saved is logged and the session goes on.
// The saves are tasks: the file is written on the blocking pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/edu/records.hpp"
#include "support/json.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
}

namespace edu::settings {

inline constexpr std::string_view kFile = "edu.settings.dat";

struct Loaded {
  std::optional<std::string> username;
  std::optional<session::EduNotice> notice;
};

// A stored notice: one of the five strings, or a one-member object naming one
// with the value null; anything else is refused with the reader's message.
support::Result<session::EduNotice> notice_from(const support::json::Json& value);

// Both fields absent when the store cannot be opened or holds nothing usable.
Loaded load(host::App& app);
runtime::Task<void> save_notice(host::App& app, std::optional<session::EduNotice> notice);
// Sets the last user name, or removes it with none.
runtime::Task<void> save_last(host::App& app, std::optional<std::string> username);

}  // namespace edu::settings
