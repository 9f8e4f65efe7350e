#include "src/service/server_settings.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <boost/url/parse.hpp>

#include "host/app.hpp"
#include "support/ascii.hpp"
#include "support/files.hpp"

namespace server {

namespace {
constexpr std::size_t kMaxStoreBytes = 4 * 1024 * 1024;
constexpr std::string_view kAddressKey = "defaultServerUrl";
constexpr std::string_view kWslKey = "wslEnabled";

std::string open_failed(const std::string& error) { return "Failed to open settings store: " + error; }
}  // namespace

support::Result<std::shared_ptr<SettingsStore>> SettingsStore::open(const std::filesystem::path& path) {
  static std::mutex registry_mutex;
  static std::map<std::filesystem::path, std::shared_ptr<SettingsStore>> registry;
  std::lock_guard lock(registry_mutex);
  if (const auto it = registry.find(path); it != registry.end()) return it->second;
  auto data = support::json::Json::object();
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    const auto text = TRY(support::files::read_private(path, kMaxStoreBytes));
    auto parsed = support::json::parse_strict(text);
    if (!parsed || !parsed->is_object())
      return support::fail("the store file " + path.string() + " is not a JSON object");
    data = std::move(*parsed);
  }
  auto store = std::make_shared<SettingsStore>(path, std::move(data));
  registry.emplace(path, store);
  return store;
}

std::optional<support::json::Json> SettingsStore::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto it = data_.find(std::string(key));
  std::optional<support::json::Json> out;
  if (it != data_.end()) out.emplace(*it);
  return out;
}

void SettingsStore::set(std::string_view key, support::json::Json value) {
  std::lock_guard lock(mutex_);
  data_[std::string(key)] = std::move(value);
}

void SettingsStore::erase(std::string_view key) {
  std::lock_guard lock(mutex_);
  data_.erase(std::string(key));
}

support::Status SettingsStore::save() const {
  std::string text;
  std::uint64_t ticket;
  {
    std::lock_guard lock(mutex_);
    text = data_.dump(2);
    ticket = saves_.ticket();
  }
  TRY_STATUS(support::files::create_private_dir(path_.parent_path()));
  return saves_.write(ticket, path_, text);
}

bool url_is_localhost(const boost::urls::url_view& url) {
  if (!url.has_authority()) return false;
  std::string host = url.host_address();
  if (host.empty()) return false;
  if (support::ascii::lowered(host) == "localhost") return true;
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return url.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
      return url.host_ipv6_address().is_loopback();
    default:
      return false;
  }
}

bool url_is_localhost(std::string_view url) {
  const auto parsed = boost::urls::parse_uri_reference(url);
  return parsed && url_is_localhost(*parsed);
}

support::Result<std::optional<std::string>> get_default_server_url(host::App& app) {
  auto store = SettingsStore::open(app.dirs().app_data / kSettingsFile);
  if (!store) return support::fail(open_failed(store.error()));
  const auto value = (*store)->get(kAddressKey);
  if (!value || !value->is_string()) return std::optional<std::string>{};
  return value->get<std::string>();
}

runtime::Task<support::Status> set_default_server_url(host::App& app, std::optional<std::string> url) {
  const auto path = app.dirs().app_data / kSettingsFile;
  auto work = runtime::blocking([&]() -> support::Status {
    auto store = SettingsStore::open(path);
    if (!store) return support::fail(open_failed(store.error()));
    if (url)
      (*store)->set(kAddressKey, *url);
    else
      (*store)->erase(kAddressKey);
    if (auto saved = (*store)->save(); !saved) return support::fail("Failed to save settings: " + saved.error());
    return support::ok();
  });
  co_return co_await std::move(work);
}

support::Status set_wsl_config(host::App& app, WslConfig config) {
  auto store = SettingsStore::open(app.dirs().app_data / kSettingsFile);
  if (!store) return support::fail(open_failed(store.error()));
  (*store)->set(kWslKey, config.enabled);
  if (auto saved = (*store)->save(); !saved) return support::fail("Failed to save settings: " + saved.error());
  return support::ok();
}

}  // namespace server
