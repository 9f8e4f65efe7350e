#include "src/edu/settings.hpp"

#include <functional>

#include "edu-gateway/src/account/account.hpp"
#include "host/app.hpp"
#include "src/service/server_settings.hpp"
#include "support/log.hpp"

namespace edu::settings {

namespace {

constexpr std::string_view kTarget = "ridavavoviz_lib::edu::settings";
using Json = support::json::Json;

support::Result<std::shared_ptr<server::SettingsStore>> open(host::App& app) {
  return server::SettingsStore::open(app.dirs().app_data / std::string(kFile));
}

// Opens the store, applies `change` and saves, on the blocking pool; every
// failure is only logged.
runtime::Task<void> update(host::App& app, std::function<void(server::SettingsStore&)> change) {
  auto work = runtime::blocking([&] {
    auto store = open(app);
    if (!store) {
      support::log::warn(kTarget, "Edu settings are unavailable", {});
      return;
    }
    change(**store);
    if (!(*store)->save()) support::log::warn(kTarget, "Edu settings could not be saved", {});
  });
  co_await std::move(work);
}

}  // namespace

support::Result<session::EduNotice> notice_from(const Json& value) {
  const auto named = [](const std::string& name) -> support::Result<session::EduNotice> {
    if (auto found = support::json::enum_from_name<session::EduNotice>(name)) return *found;
    return support::fail("unknown variant `" + name +
                         "`, expected one of `sessionExpired`, `signedOut`, `networkUnavailable`, "
                         "`accountDisabled`, `passwordChanged`");
  };
  if (value.is_string()) return named(value.get<std::string>());
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) return named(value.begin().key());
  return support::fail("invalid type: expected a notice");
}

Loaded load(host::App& app) {
  Loaded out;
  auto store = open(app);
  if (!store) return out;
  if (auto name = (*store)->get("username"); name && name->is_string()) {
    const auto& text = name->get_ref<const std::string&>();
    if (auto normal = edu_gateway::account::username(text); normal && *normal == text) out.username = text;
  }
  if (auto notice = (*store)->get("notice")) {
    if (auto read = notice_from(*notice)) out.notice = *read;
  }
  return out;
}

runtime::Task<void> save_notice(host::App& app, std::optional<session::EduNotice> notice) {
  auto work = update(app, [notice](server::SettingsStore& store) {
    if (notice)
      store.set("notice", std::string(support::json::enum_name(*notice)));
    else
      store.erase("notice");
  });
  co_await std::move(work);
}

runtime::Task<void> save_last(host::App& app, std::optional<std::string> username) {
  auto work = update(app, [username = std::move(username)](server::SettingsStore& store) {
    if (username)
      store.set("username", *username);
    else
      store.erase("username");
  });
  co_await std::move(work);
}

}  // namespace edu::settings
