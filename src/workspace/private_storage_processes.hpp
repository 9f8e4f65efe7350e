// The check for other programs holding files in the mounted private volume,
// run before the local service is killed and the volume detached. It asks
// `lsof` which processes hold files on the volume, lists every process with its
// parent and process group, drops the holders that the shutdown itself ends
// (this application, the local service's own group and the terminals the
// service reported) and names the rest. It only reads; it never signals.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
}

namespace private_storage::processes {

// The one text of every failure to look (M1).
inline constexpr std::string_view kCannotCheck =
    "Cannot safely check which applications are using private storage. Orvella remains open; retry quitting.";
inline constexpr std::size_t kOutputLimit = 262144;
inline constexpr std::size_t kNameLimit = 80;
inline constexpr std::size_t kProcessLimit = 65536;

struct Holder {
  std::uint32_t pid = 0;
  std::string name;
  bool operator==(const Holder&) const = default;
};

struct Process {
  std::uint32_t parent = 0;
  std::uint32_t group = 0;
};

using Table = std::map<std::uint32_t, Process>;

// `lsof -nP -Fpc0 +f -- <root>` under a 5 s limit; its standard output.
runtime::Task<support::Result<std::string>> output(std::filesystem::path lsof, std::filesystem::path root);
// The holders of lsof's "-F pc" output, one per process id, ascending.
support::Result<std::vector<Holder>> holders(std::string_view bytes);
// Every process with its parent and group, from `proc` (the /proc form); the
// process `own` must be among them.
support::Result<Table> parents(const std::filesystem::path& proc, std::uint32_t own);
// The holders that remain once the application's own tree in the service's
// group or an accepted terminal's group is dropped.
std::vector<Holder> external(const std::vector<Holder>& holders, const Table& table, std::uint32_t own,
                             std::optional<std::uint32_t> service, const std::vector<std::uint32_t>& terminals);
// The message naming the remaining holders (the first eight, then a count).
std::string message(const std::vector<Holder>& remaining);

runtime::Task<support::Status> check(std::filesystem::path lsof, std::filesystem::path root,
                                     std::optional<std::uint32_t> service, std::vector<std::uint32_t> terminals);

}  // namespace private_storage::processes

namespace private_storage {

// Succeeds at once without an open profile or once storage is locked; else
// the volume must be mounted and no other program may hold files in it.
runtime::Task<support::Status> preflight_external_users(host::App& app, std::vector<std::uint32_t> terminals);

}  // namespace private_storage
