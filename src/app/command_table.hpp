// The one table of every command, gathered from the rows that each subsystem
// folder keeps next to its modules (src/<folder>/command_rows.hpp): name, mode,
// who may call, signature with the declared name of every parameter,
// documentation and body.
// The dispatcher (src/app/commands.cpp) and the metadata are both derived
// from it. Declaration order is the folders' order below, then each folder's
// own; the dispatcher's name index sorts the names at compile time and a
// duplicate name fails the build.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/account/command_rows.hpp"
#include "src/browser/command_rows.hpp"
#include "src/commands/row.hpp"
#include "src/commands/signature.hpp"
#include "src/computer/command_rows.hpp"
#include "src/quit/command_rows.hpp"
#include "src/dictation/command_rows.hpp"
#include "src/edu/command_rows.hpp"
#include "src/history/command_rows.hpp"
#include "src/menubar/command_rows.hpp"
#include "src/pet/command_rows.hpp"
#include "src/service/command_rows.hpp"
#include "src/shell/command_rows.hpp"
#include "src/shortcuts/command_rows.hpp"
#include "src/windows/command_rows.hpp"
#include "src/workspace/command_rows.hpp"

namespace command_table {

// Every folder's rows, in subsystem order.
// clang-format off
#define ORVELLA_COMMANDS(X) \
  ORVELLA_SHELL_COMMANDS(X) \
  ORVELLA_DESKTOP_COMMANDS(X) \
  ORVELLA_ACCOUNT_COMMANDS(X) \
  ORVELLA_WORKSPACE_COMMANDS(X) \
  ORVELLA_SERVICE_COMMANDS(X) \
  ORVELLA_WINDOWS_COMMANDS(X) \
  ORVELLA_EDU_COMMANDS(X) \
  ORVELLA_COMPUTER_COMMANDS(X) \
  ORVELLA_HISTORY_COMMANDS(X) \
  ORVELLA_DICTATION_COMMANDS(X) \
  ORVELLA_SHORTCUTS_COMMANDS(X) \
  ORVELLA_PET_COMMANDS(X) \
  ORVELLA_BROWSER_COMMANDS(X) \
  ORVELLA_MENUBAR_COMMANDS(X)
// clang-format on

#define ORVELLA_COMMAND_ID(name, mode, caller, signature, params, doc, body) name,
enum class Id : std::uint16_t { ORVELLA_COMMANDS(ORVELLA_COMMAND_ID) };
#undef ORVELLA_COMMAND_ID

#define ORVELLA_COMMAND_ONE(name, mode, caller, signature, params, doc, body) +1
inline constexpr std::size_t count = 0 ORVELLA_COMMANDS(ORVELLA_COMMAND_ONE);
#undef ORVELLA_COMMAND_ONE

template <class... S>
constexpr auto parameter_names(S... names) {
  return std::array<std::string_view, sizeof...(S)>{std::string_view(names)...};
}

// Command<Id::x>: the row of command x (its body included).
template <Id I>
struct Command;

#define ORVELLA_UNPAREN(...) __VA_ARGS__
#define ORVELLA_COMMAND_DECLARATION(command_name, command_mode, command_caller, command_signature, params, \
                                    documentation, command_body)                                           \
  template <>                                                                                              \
  struct Command<Id::command_name> {                                                                       \
    static constexpr std::string_view name = #command_name;                                                \
    static constexpr Mode mode = Mode::command_mode;                                                       \
    static constexpr commands::Caller caller = command_caller;                                             \
    using Function = command_signature;                                                                    \
    static constexpr auto parameters = parameter_names params;                                             \
    static constexpr std::string_view documentation_text = documentation;                                  \
    static constexpr auto body = command_body;                                                             \
    static_assert(parameters.size() == commands::signature::Of<Function>::arity,                           \
                  "every parameter of " #command_name " needs its declared name");                         \
  };
ORVELLA_COMMANDS(ORVELLA_COMMAND_DECLARATION)
#undef ORVELLA_COMMAND_DECLARATION

// Every command's name in declaration order, indexed by Id.
#define ORVELLA_COMMAND_NAME(name, mode, caller, signature, params, doc, body) std::string_view(#name),
inline constexpr std::array<std::string_view, count> command_names{ORVELLA_COMMANDS(ORVELLA_COMMAND_NAME)};
#undef ORVELLA_COMMAND_NAME

// Calls f.template operator()<Id>() for every command, in declaration order.
template <class F>
constexpr void for_each_command(F&& f) {
#define ORVELLA_COMMAND_VISIT(name, mode, caller, signature, params, doc, body) f.template operator()<Id::name>();
  ORVELLA_COMMANDS(ORVELLA_COMMAND_VISIT)
#undef ORVELLA_COMMAND_VISIT
}

}  // namespace command_table
