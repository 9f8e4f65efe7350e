// The applications that can open a file, for the front end's Open menu: the
// default application first, each with its name and a small icon, answered from
// two process-wide caches where possible.
//
// Command (asynchronous):
//   list_openers  {"path": string} -> [OpenerApp]
//     registry calls, on the blocking pool, with the application's one Openers
//     (a managed state, made at start from the chosen workspace and clock):
//       support::Result<std::vector<file_openers::OpenerApp>> file_openers::Openers::list(const std::string& path)
//     When that background job fails, the reply is file_openers::lookup_failed(reason).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/workspace/workspace.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"
#include "src/commands/kinds.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace file_openers {

struct OpenerApp {
  std::string name;                 // the application's file name without its last extension
  std::optional<std::string> icon;  // "data:image/png;base64,…" of a 36 × 36 PNG, or null
  bool default_ = false;            // JSON key "default"
  bool operator==(const OpenerApp&) const = default;
};
BOOST_DESCRIBE_STRUCT(OpenerApp, (), (name, icon, default_))

constexpr std::size_t kCacheCapacity = 128;  // a full cache is emptied before the next insert
constexpr std::chrono::seconds kListLifetime{60};
constexpr int kIconPixels = 36;
constexpr std::size_t kMaxIconBytes = 16384;

// "Application lookup failed: " followed by how the background job failed.
std::string lookup_failed(std::string_view reason);

class Openers {
 public:
  // The key that list_openers' state error names while none is installed.
  static constexpr std::string_view state_key = "openers";

  Openers(std::shared_ptr<platform::workspace::Workspace> workspace, std::shared_ptr<support::Clock> clock);

  // The openers of the file at `path` (absolute; the file need not exist), from
  // the list cache while its entry is younger than 60 s. Blocking.
  support::Result<std::vector<OpenerApp>> list(const std::string& path);

  // The desktop's answer for `path`, mapped to records in the desktop's order;
  // an application listed under a name already taken is dropped.
  std::vector<OpenerApp> enumerate(const std::string& path);

  // The icon of the application at `application` as a data URL, from the icon
  // cache or made now; none when it cannot be made or is over 16384 bytes.
  std::optional<std::string> icon(const std::string& application);

 private:
  struct Listed {
    support::Clock::Monotonic stored;
    std::vector<OpenerApp> apps;
  };

  std::shared_ptr<platform::workspace::Workspace> workspace_;
  std::shared_ptr<support::Clock> clock_;
  std::mutex lists_mutex_;
  std::map<std::string, Listed> lists_;
  std::mutex icons_mutex_;
  std::map<std::string, std::string> icons_;
};

// The command body, with the signature of its row (src/shell/command_rows.hpp):
// the look-up runs on the blocking pool; one that throws is answered with
// lookup_failed of its text.
namespace command {
runtime::Task<support::Result<std::vector<OpenerApp>>> list_openers(commands::State<Openers> openers, std::string path);
}  // namespace command

}  // namespace file_openers
