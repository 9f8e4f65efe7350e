// The local service executable: where it is, how it is started (in a process
// group of its own, with its arguments, credentials and layered environment),
// and what its output tells the core.
//
// `spawn_with_gateway` is the only place that starts the executable;
// `serve_prepared` runs it as the server ("serve") with the output relay;
// `try_serve` does that under the quit and account guards and records the
// handle as the owned child of the server state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "src/service/cli_environment.hpp"
#include "src/service/cli_process.hpp"
#include "src/service/server_ready.hpp"
#include "support/json.hpp"
#include "support/secret.hpp"

namespace host {
class App;
}

namespace cli {

inline constexpr std::string_view kSidecarName = "ridavavoviz-cli";
inline constexpr std::string_view kServerUsername = "ridavavoviz";
inline constexpr std::string_view kNotSignedIn = "Sign in before starting the local service";
inline constexpr std::string_view kStartWhileSigningOut = "The local service cannot start while signing out";

// "ridavavoviz-cli" in the folder of the running executable; whether it exists
// is not looked at.
support::Result<std::filesystem::path> get_sidecar_path();

struct Spawned {
  EventStream events;  // behind the migration filter
  CommandChild child;  // without a spawn revision
};
// Starts the executable with `arguments` (split at white space), the layered
// environment with `extra` and the gateway token, standard input from
// /dev/null and both outputs read into the stream. Blocking (the first start
// of the process may probe the login shell).
support::Result<Spawned> spawn_with_gateway(host::App& app, std::string_view arguments, const Pairs& extra,
                                            const std::optional<std::string>& gateway_token);

// What a server start gives back: the handle, the termination and the port the
// service announces (or why none came).
struct ServeStart {
  CommandChild child;
  runtime::OneshotReceiver<TerminatedPayload> terminated;
  server_ready::PortReceiver port;
};
support::Result<ServeStart> serve_prepared(host::App& app, std::string_view host, std::uint16_t port,
                                           const support::Secret& password,
                                           const std::optional<std::string>& gateway_token, std::string revision);

struct Served {
  ServeStart start;
  std::string revision;
};
// serve_prepared for the signed-in account, while no quit runs; the handle
// becomes the owned child of the server state. Blocking.
support::Result<Served> try_serve(host::App& app, std::string_view host, std::uint16_t port,
                                  const support::Secret& password);

// The commands that stop the owned local service outside a quit: the
// checkpoint, the group kill, the storage close; restart_desktop then asks for
// a restart of the application.
runtime::Task<support::Status> kill_sidecar(host::App& app);
runtime::Task<support::Status> restart_desktop(host::App& app);

// Brings the installed command-line copy of the local service up to date, on
// the blocking pool; nothing waits for it.
void spawn_cli_sync_task(host::App& app);

}  // namespace cli

namespace cli::sqlite_migration {

// Progress of the local service's database migration, tagged by "type":
// {"type": "InProgress", "value": N} or {"type": "Done"}.
struct MigrationInProgress {
  std::uint8_t value = 0;
};
BOOST_DESCRIBE_STRUCT(MigrationInProgress, (), (value))
struct MigrationDone {};
BOOST_DESCRIBE_STRUCT(MigrationDone, (), ())

struct SqliteMigrationProgress {
  using InProgress = MigrationInProgress;
  using Done = MigrationDone;
  using Step = std::variant<InProgress, Done>;
  Step step;
};
inline constexpr std::string_view kProgressTags[] = {"InProgress", "Done"};

// The words a progress that does not decode has always been refused in: the
// JSON library's lookups of "type" and "value", a value outside 0-255 or not an
// integer in words of its own.
inline std::string progress_words(const support::json::Refusal& r) {
  using Kind = support::json::Refusal::Kind;
  const std::string is(r.value.type_name());
  switch (r.kind) {
    case Kind::not_record:
      return "[json.exception.type_error.304] cannot use at() with " + is;
    case Kind::wrong_type:
      if (r.key == "type")
        return "[json.exception.type_error.303] incompatible ReferenceType for get_ref, actual type is " + is;
      [[fallthrough]];
    case Kind::out_of_range:
      return support::json::fault_text(support::json::Fault::type_error, "value must be an integer from 0 to 255");
    default:
      return support::json::library_wording(r);
  }
}

}  // namespace cli::sqlite_migration

// Other keys are ignored.
template <>
inline constexpr support::json::RecordRules support::json::record_rules<cli::sqlite_migration::MigrationInProgress> = {
    .name = "InProgress", .wording = cli::sqlite_migration::progress_words};
template <>
inline constexpr support::json::RecordRules support::json::record_rules<cli::sqlite_migration::MigrationDone> = {
    .name = "Done", .wording = cli::sqlite_migration::progress_words};
template <>
inline constexpr support::json::RecordRules
    support::json::record_rules<cli::sqlite_migration::SqliteMigrationProgress::Step> = {
        .name = "SqliteMigrationProgress", .wording = cli::sqlite_migration::progress_words};
template <>
inline constexpr std::span<const std::string_view>
    support::json::variant_tags<cli::sqlite_migration::SqliteMigrationProgress::Step> =
        cli::sqlite_migration::kProgressTags;
template <>
struct support::json::Reader<cli::sqlite_migration::SqliteMigrationProgress> {
  static Status read(const Json& j, cli::sqlite_migration::SqliteMigrationProgress& value) {
    return read_into(j, value.step);
  }
};

namespace cli::sqlite_migration {

template <class J>
void to_json(J& j, const SqliteMigrationProgress& value) {
  j = J::object();
  if (const auto* p = std::get_if<SqliteMigrationProgress::InProgress>(&value.step)) {
    j["type"] = "InProgress";
    j["value"] = p->value;
  } else {
    j["type"] = "Done";
  }
}

// Only the two shapes decode; a percentage outside 0-255 or not an integer is refused.
template <class J>
void from_json(const J& j, SqliteMigrationProgress& value) {
  support::json::ReadStrictly<SqliteMigrationProgress>::from_json(j, value);
}

}  // namespace cli::sqlite_migration
