#include "src/app/commands.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "src/app/command_table.hpp"
#include "src/commands/dispatch.hpp"
#include "tools/permission_names.hpp"

namespace commands {

namespace {

using command_table::Id;

// ---- the permission list ------------------------------------------------------------
// config/commands.txt names every command's permissions; the build turns it into
// the two lists of tools/permission_names.hpp. A command without its permission
// name, or a name that is neither a command nor marked as a permission without
// one, fails the build.

constexpr bool listed(std::span<const std::string_view> list, std::string_view name) {
  return std::ranges::find(list, name) != list.end();
}

static_assert(
    [] {
      for (const auto name : command_table::command_names)
        if (!listed(permission_names::commands, name)) return false;
      return true;
    }(),
    "a command has no permission name in config/commands.txt");
static_assert(
    [] {
      for (const auto name : permission_names::commands)
        if (!listed(command_table::command_names, name)) return false;
      return true;
    }(),
    "config/commands.txt names a command that the table does not have; mark a permission without a command as such");
static_assert(
    [] {
      for (const auto name : permission_names::without_command)
        if (listed(command_table::command_names, name)) return false;
      return true;
    }(),
    "config/commands.txt marks a name as a permission without a command, but the table has that command");

// ---- matching a name -------------------------------------------------------------
// The names sorted by length, then bytes, with the first position of each length:
// a lookup branches on the length and compares the few names of that length.
// Both arrays are built by the compiler.

struct NameEntry {
  std::string_view name;
  std::uint16_t index;
};

inline constexpr std::size_t longest_name =
    std::ranges::max(command_table::command_names, {}, &std::string_view::size).size();

inline constexpr auto by_length = [] {
  std::array<NameEntry, command_table::count> out{};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = {command_table::command_names[i], static_cast<std::uint16_t>(i)};
  std::ranges::sort(out, [](const NameEntry& a, const NameEntry& b) {
    return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
  });
  return out;
}();

inline constexpr auto first_of_length = [] {
  std::array<std::uint16_t, longest_name + 2> out{};
  std::size_t i = 0;
  for (std::size_t length = 0; length < out.size(); ++length) {
    while (i < by_length.size() && by_length[i].name.size() < length) ++i;
    out[length] = static_cast<std::uint16_t>(i);
  }
  return out;
}();

static_assert(
    [] {
      for (std::size_t i = 1; i < by_length.size(); ++i)
        if (by_length[i - 1].name == by_length[i].name) return false;
      return true;
    }(),
    "two commands share a name");

std::optional<std::size_t> lookup(std::string_view name) {
  if (name.size() > longest_name) return std::nullopt;
  for (auto i = first_of_length[name.size()]; i < first_of_length[name.size() + 1]; ++i)
    if (by_length[i].name == name) return by_length[i].index;
  return std::nullopt;
}

using Arm = bool (*)(host::Invocation&&);
#define ORVELLA_ARM(name, mode, caller, signature, params, doc, command_body) \
  &dispatch::arm<command_table::Command<Id::name>, command_table::Command<Id::name>::body>,
inline constexpr std::array<Arm, command_table::count> arms{ORVELLA_COMMANDS(ORVELLA_ARM)};
#undef ORVELLA_ARM

}  // namespace

std::size_t command_count() { return command_table::count; }

std::optional<std::size_t> find(std::string_view name) { return lookup(name); }

std::vector<std::string_view> names() {
  return {command_table::command_names.begin(), command_table::command_names.end()};
}

host::CommandHandler make_command_builder() {
  return [](host::Invocation&& invocation) {
    const auto index = lookup(invocation.command);
    if (!index) return false;  // left untouched: the host answers with its not-found error
    return arms[*index](std::move(invocation));
  };
}

}  // namespace commands
