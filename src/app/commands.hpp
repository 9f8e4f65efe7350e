// The command registry: every command that a page can invoke by name, and the
// dispatcher that answers those invocations.
//
// Each command is one row in the folder of the subsystem that owns it
// (src/<folder>/command_rows.hpp: name, mode, signature, parameter names,
// documentation, body); src/app/command_table.hpp gathers the rows. The
// parameter kinds are in src/commands/kinds.hpp. The dispatcher
// (make_command_builder) and the metadata (src/app/metadata.hpp) are both
// derived from that one table.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "host/invoke.hpp"
#include "src/commands/kinds.hpp"

namespace commands {

// How many commands there are, and how to find one by its exact name.
std::size_t command_count();
// The index of the command named exactly `name` (byte for byte), if any.
std::optional<std::size_t> find(std::string_view name);
// Every command name, in declaration order.
std::vector<std::string_view> names();

// The dispatcher to install as the host's command handler. It answers every
// invocation of a known command exactly once and returns true; an unknown name
// is left unanswered and gives false, so that the host answers it.
host::CommandHandler make_command_builder();

}  // namespace commands
