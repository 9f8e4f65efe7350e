// The two server settings the page stores in "orvella.settings.dat" (the
// address "defaultServerUrl" and the WSL flag "wslEnabled"), and the loopback
// test that decides whether requests to a service bypass every proxy.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

#include "support/files.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace host {
class App;
}

namespace server {

inline constexpr std::string_view kSettingsFile = "orvella.settings.dat";

// The stored WSL flag.
struct WslConfig {
  bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(WslConfig, (), (enabled))

// A key/value store file: one JSON object, kept open once per file for the
// whole process and rewritten whole (two-space indentation) at each save. A
// save writes the file without holding the store's lock, in the order the saves
// took their copies of the data.
class SettingsStore {
 public:
  // The store of `path`, loaded at its first opening.
  static support::Result<std::shared_ptr<SettingsStore>> open(const std::filesystem::path& path);

  std::optional<support::json::Json> get(std::string_view key) const;
  void set(std::string_view key, support::json::Json value);
  void erase(std::string_view key);
  support::Status save() const;

  explicit SettingsStore(std::filesystem::path path, support::json::Json data)
      : path_(std::move(path)), data_(std::move(data)) {}

 private:
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  support::json::Json data_;
  mutable support::files::OrderedSaves saves_;
};

// True for "localhost" (any letter case), 127.0.0.0/8 and ::1.
bool url_is_localhost(const boost::urls::url_view& url);
// The same for a URL text; false when it does not parse.
bool url_is_localhost(std::string_view url);

// The stored address; none when the key is missing or not a string.
support::Result<std::optional<std::string>> get_default_server_url(host::App& app);

// ---- commands ----
runtime::Task<support::Status> set_default_server_url(host::App& app, std::optional<std::string> url);
support::Status set_wsl_config(host::App& app, WslConfig config);

}  // namespace server
