// What becomes of the local service's output: database-migration lines turn
// into "sqlite-migration-progress" events, the readiness line settles the
// announced port, every other line goes to the desktop log inside the span
// "sidecar", and the termination is passed on to whoever started the service.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "src/service/cli_process.hpp"
#include "src/service/server_ready.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
}

namespace cli::sqlite_migration {

inline constexpr std::string_view kPrefix = "sqlite-migration:";

// What the rest of a migration line means: a percentage, "done", or nothing.
struct Percent {
  std::uint8_t value;
};
struct Finished {};
struct Ignored {};
std::variant<Percent, Finished, Ignored> parse(std::string_view rest);

// Consumes migration lines (standard output and standard error alike) and emits
// their progress on `app`, until the finishing line; after it every line passes.
void logs_middleware(EventStream& events, std::weak_ptr<host::App> app);

}  // namespace cli::sqlite_migration

namespace cli {

inline constexpr std::string_view kRelayTarget = "ridavavoviz_lib::cli";
inline constexpr std::string_view kSidecarSpan = "sidecar";
inline constexpr std::string_view kUnreadableOutput = "Cannot read the local service startup output";

// Relays one start's events until the stream ends; settles `ready` with the
// first readiness line, read error or termination, and hands the termination on.
runtime::Task<void> relay(EventStream events, runtime::OneshotSender<server_ready::PortResult> ready,
                          runtime::OneshotSender<TerminatedPayload> terminated);

}  // namespace cli
