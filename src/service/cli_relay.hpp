// What becomes of the local service's output: database-migration lines turn
// into "sqlite-migration-progress" events (their records are here), the
// readiness line settles the
// announced port, every other line goes to the desktop log inside the span
// "sidecar", and the termination is passed on to whoever started the service.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "src/service/cli_process.hpp"
#include "src/service/server_ready.hpp"
#include "support/json.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
}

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
