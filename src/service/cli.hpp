// The local service executable and what its output tells the core.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include "support/json.hpp"

namespace host {
class App;
}

namespace cli {

// Brings the installed command-line copy of the local service up to date, on
// the blocking pool; nothing waits for it. No copy is installed by this build
// yet, so it logs "No CLI installation found, skipping sync".
void spawn_cli_sync_task(host::App& app);

}  // namespace cli

namespace cli::sqlite_migration {

// Progress of the local service's database migration, tagged by "type":
// {"type": "InProgress", "value": N} or {"type": "Done"}.
struct MigrationInProgress {
  std::uint8_t value = 0;
};
struct MigrationDone {};

struct SqliteMigrationProgress {
  using InProgress = MigrationInProgress;
  using Done = MigrationDone;
  std::variant<InProgress, Done> step;
};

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
  const auto& type = j.at("type").template get_ref<const std::string&>();
  if (type == "Done") {
    value.step = SqliteMigrationProgress::Done{};
    return;
  }
  if (type != "InProgress") throw nlohmann::detail::other_error::create(501, "unknown variant \"" + type + "\"", &j);
  const auto& n = j.at("value");
  if (!n.is_number_integer() || n.template get<std::int64_t>() < 0 || n.template get<std::int64_t>() > 255)
    throw nlohmann::detail::type_error::create(302, "value must be an integer from 0 to 255", &j);
  value.step = SqliteMigrationProgress::InProgress{static_cast<std::uint8_t>(n.template get<std::int64_t>())};
}

}  // namespace cli::sqlite_migration
