// Which profile directory holds an account's private workspace: the current
// one (the application's local data folder, named by the application
// identifier) or the previous one (the sibling folder of the other build of
// this edition, whose identifier differs only by the suffix ".local"). The
// user's answer is kept per account in "private/selections/<name>.json",
// replaced atomically under the lock file "<name>.lock" beside it.
//
// Nothing here touches user data: every check that fails reports a message
// and changes nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "src/startup/startup_status.hpp"
#include "support/result.hpp"

namespace private_storage_location {

namespace fs = std::filesystem;

// The student's answer to the start-up's workspace question.
using Choice = startup_status::Choice;

// What `inspect` is asked to take as the choice: a choice, explicitly none
// (undecided), or the saved selection (not given).
struct Selection {
  enum class Kind { choice, undecided, saved } kind = Kind::saved;
  Choice choice = Choice::current;
  static Selection of(Choice c) { return {Kind::choice, c}; }
  static Selection undecided() { return {Kind::undecided, Choice::current}; }
  static Selection saved() { return {}; }
};

struct Location {
  fs::path path;
  std::string identifier;
  bool previous = false;
};

struct Plan {
  Location current;
  std::optional<Location> previous;
  bool current_exists = false;
  bool current_legacy_import = false;
  std::optional<Choice> choice;
};

struct Preference {
  int version = 1;
  std::string account;
  std::string identity;
  std::optional<Choice> selected;
  bool current_legacy_import = false;
};

// The edition's fixed identifier (the other build's is it plus ".local").
inline constexpr std::string_view kLocalSuffix = ".local";

// Missing (false), present and safe (true), or the message.
support::Result<bool> directory(const fs::path& path);
// Checks an open preference or lock file.
support::Status safe_file(int fd);
support::Result<bool> exists(const fs::path& dir, std::string_view name);
support::Result<std::optional<Preference>> read(const fs::path& dir, std::string_view identifier,
                                                std::string_view name);
// `fixed` is the edition's fixed identifier.
support::Result<Plan> inspect(const fs::path& current_dir, std::string_view identifier, std::string_view name,
                              Selection selection, std::string_view fixed);
// `selection` is a choice or undecided.
support::Result<Plan> save(const fs::path& current_dir, std::string_view identifier, std::string_view name,
                           Selection selection, std::string_view fixed);

}  // namespace private_storage_location
