#include "src/computer/desktop/computer_desktop.hpp"

#include <glib.h>

#include <algorithm>
#include <map>
#include <memory>

#include "host/app.hpp"
#include "platform/facilities.hpp"
#include "src/computer/computer_access.hpp"
#include "src/computer/desktop/computer_activation.hpp"
#include "src/config/identity.hpp"
#include "support/crypto.hpp"
#include "support/runtime.hpp"
#include "support/utf8.hpp"

namespace computer::desktop {

namespace ws = platform::window_system;

namespace {

// The window system of an application that was given none: no session, no
// window list, nothing running, nothing installed, no permission.
class NoDesktop final : public WindowSystem {
 public:
  ws::Status status() override { return {false, false, "No window system"}; }
  support::Result<std::vector<ws::Window>> windows() override { return support::fail(std::string(kNoWindowList)); }
  ws::Session session() override { return ws::Session::unavailable; }
  std::vector<RunningApplication> running() override { return {}; }
  std::optional<std::int32_t> foreground() override { return std::nullopt; }
  bool accessibility_answers() override { return false; }
  bool screen_readable() override { return false; }
  std::vector<ws::DesktopEntry> entries() override { return {}; }
  std::optional<std::string> icon_png(const ws::DesktopEntry&) override { return std::nullopt; }
  support::Status activate(std::int32_t) override { return support::fail("No window system"); }
};

// The entry named `id` among `entries`.
const ws::DesktopEntry* entry_named(const std::vector<ws::DesktopEntry>& entries, std::string_view id) {
  for (const auto& entry : entries)
    if (entry.id == id) return &entry;
  return nullptr;
}

std::optional<std::string> icon_of(WindowSystem& system, const ws::DesktopEntry& entry) {
  auto png = system.icon_png(entry);
  // The facility drops larger icons; one that slips through is dropped here too,
  // never cut.
  if (!png || png->size() > ws::icon_bytes_limit) return std::nullopt;
  return icon_data_url(*png);
}

// What describing a running application needs of the desktop, read once.
struct DesktopFacts {
  std::vector<ws::DesktopEntry> entries;
  std::optional<std::int32_t> front;
};

// The record of `application` against `desktop`; the icon only when asked
// (the application list takes the installed entry's instead).
// Why `application` cannot be described, if it cannot: no entry, or an
// identifier that is invalid or the application's own.
support::Status identity_refusal(const RunningApplication& application, std::string_view own) {
  if (!application.entry) return support::fail(std::string(kNoIdentity));
  const auto identifier = ws::entry_identifier(*application.entry);
  if (!policy::identifier(identifier) || policy::own_application(identifier, own))
    return support::fail(std::string(kNotRegular));
  return support::ok();
}

support::Result<ComputerApplication> describe_running(WindowSystem& system, const DesktopFacts& desktop,
                                                      const RunningApplication& application, std::string_view own,
                                                      bool with_icon) {
  TRY_STATUS(identity_refusal(application, own));
  const auto identifier = ws::entry_identifier(*application.entry);
  ComputerApplication out;
  out.bundle_id = identifier;
  out.running = true;
  out.foreground = desktop.front && *desktop.front == application.pid;
  const auto* entry = entry_named(desktop.entries, *application.entry);
  out.name = entry ? entry->name : identifier;
  if (with_icon && entry) out.icon = icon_of(system, *entry);
  return out;
}

DesktopFacts read_desktop(WindowSystem& system) { return {system.entries(), system.foreground()}; }

std::string lower_case_name(const std::string& text) {
  if (!support::utf8::valid(text)) return text;
  gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  if (!lowered) return text;
  std::string out(lowered);
  g_free(lowered);
  return out;
}

}  // namespace

std::shared_ptr<WindowSystem> system_of(host::App& app) {
  static const auto none = std::make_shared<NoDesktop>();
  auto facilities = app.try_state<platform::Facilities>();
  if (!facilities || !facilities->window_system) return none;
  return facilities->window_system;
}

ComputerDesktopSession desktop_session(WindowSystem& system) {
  switch (system.session()) {
    case ws::Session::active:
      return ComputerDesktopSession::active;
    case ws::Session::locked:
      return ComputerDesktopSession::locked;
    case ws::Session::inactive:
    case ws::Session::unavailable:
      break;
  }
  return ComputerDesktopSession::unavailable;
}
ComputerDesktopSession desktop_session(host::App& app) { return desktop::desktop_session(*system_of(app)); }

support::Status unlocked(WindowSystem& system) {
  if (desktop::desktop_session(system) != ComputerDesktopSession::active)
    return support::fail(std::string(kDesktopRefusal));
  return support::ok();
}
support::Status unlocked(host::App& app) { return desktop::unlocked(*system_of(app)); }

ComputerStatus permissions(WindowSystem& system) {
  ComputerStatus status;
  status.screen_recording = system.screen_readable();
  status.accessibility = system.accessibility_answers();
  status.desktop_session = desktop::desktop_session(system);
  return status;
}
ComputerStatus permissions(host::App& app) {
  auto status = desktop::permissions(*system_of(app));
  // Granted only while the facility itself can read trees: a facility that
  // could not reach the accessibility bus tries again here.
  if (const auto facilities = app.try_state<platform::Facilities>(); facilities && facilities->accessibility)
    status.accessibility = status.accessibility && facilities->accessibility->trusted();
  return status;
}

std::string icon_data_url(std::string_view png) {
  return "data:image/png;base64," + support::crypto::base64_encode(png);
}

support::Result<ComputerApplication> info(WindowSystem& system, const RunningApplication& application,
                                          std::string_view own) {
  // The cheap refusals first: they need no look at the desktop.
  TRY_STATUS(identity_refusal(application, own));
  return describe_running(system, read_desktop(system), application, own, true);
}
support::Result<ComputerApplication> info(host::App& app, const RunningApplication& application) {
  return desktop::info(*system_of(app), application, identity::app_identifier);
}

support::Result<RunningApplication> target(WindowSystem& system, std::string_view bundle_id, std::string_view own) {
  for (auto& running : system.running()) {
    if (!running.entry || ws::entry_identifier(*running.entry) != bundle_id) continue;
    // The first instance decides; a refusal is not passed over to a later one.
    // (Only the identity can refuse: the record itself is not needed here.)
    TRY_STATUS(identity_refusal(running, own));
    return std::move(running);
  }
  return support::fail(std::string(kNotRunning));
}
support::Result<RunningApplication> target(host::App& app, std::string_view bundle_id) {
  return desktop::target(*system_of(app), bundle_id, identity::app_identifier);
}

support::Status foreground(WindowSystem& system, const RunningApplication& application) {
  return ws::foreground(system, application);
}
support::Status foreground(host::App& app, const RunningApplication& application) {
  return desktop::foreground(*system_of(app), application);
}

support::Status still_running(WindowSystem& system, const RunningApplication& application) {
  if (!system.still_running(application)) return support::fail(std::string(kClosed));
  return support::ok();
}

support::Result<RunningApplication> front_process(WindowSystem& system) {
  const auto front = system.foreground();
  if (!front) return support::fail(std::string(kNoForeground));
  RunningApplication application;
  application.pid = *front;
  for (auto& running : system.running())
    if (running.pid == *front) return std::move(running);
  return application;
}

support::Result<ComputerApplication> foreground_application(WindowSystem& system, std::string_view own) {
  auto application = TRY(front_process(system));
  TRY_STATUS(desktop::foreground(system, application));
  return desktop::info(system, application, own);
}
support::Result<ComputerApplication> foreground_application(host::App& app) {
  return desktop::foreground_application(*system_of(app), identity::app_identifier);
}

support::Result<std::optional<TargetWindow>> input_window(WindowSystem& system, std::int64_t pid) {
  return ws::input_window(system, pid);
}
support::Result<std::optional<TargetWindow>> input_window(host::App& app, std::int64_t pid) {
  return desktop::input_window(*system_of(app), pid);
}

support::Result<TargetWindow> window(WindowSystem& system, std::int64_t pid) { return ws::visible_window(system, pid); }
support::Result<TargetWindow> window(host::App& app, std::int64_t pid) { return desktop::window(*system_of(app), pid); }

support::Result<TargetWindow> window_matching(WindowSystem& system, std::int64_t pid) {
  return ws::visible_window(system, pid);
}
support::Result<TargetWindow> window_matching(host::App& app, std::int64_t pid) {
  return desktop::window_matching(*system_of(app), pid);
}

support::Result<std::vector<ws::Window>> on_screen(WindowSystem& system) {
  auto rows = system.windows();
  if (!rows) return support::fail(std::string(kNoWindowList));
  std::erase_if(*rows, [](const ws::Window& row) { return !row.on_screen; });
  return std::move(*rows);
}

support::Result<CaptureTarget> capture_target(WindowSystem& system, std::string_view bundle_id,
                                              std::optional<std::uint32_t> window, const Recheck& recheck,
                                              std::string_view own) {
  TRY_STATUS(recheck());
  TRY_STATUS(desktop::unlocked(system));
  const auto application = TRY(desktop::target(system, bundle_id, own));
  // A given window may be off screen (minimised, on another desktop); without
  // one only the windows on screen count.
  const auto rows = system.windows();
  if (!rows) return support::fail(std::string(kNoWindowList));
  const auto found = ws::first_window(*rows, application.pid, !window.has_value(), window);
  if (!found) return support::fail(std::string(kNoAvailableWindow));
  TRY_STATUS(recheck());
  auto record = TRY(desktop::info(system, application, own));
  return CaptureTarget{std::move(record), found->number};
}
support::Result<CaptureTarget> capture_target(host::App& app, std::string_view bundle_id,
                                              std::optional<std::uint32_t> window, const Recheck& recheck) {
  return desktop::capture_target(*system_of(app), bundle_id, window, recheck, identity::app_identifier);
}

support::Status guard::unique(std::int64_t pid, std::uint32_t number, const ComputerBounds& bounds,
                              const std::vector<ws::Window>& rows) {
  return ws::unique(pid, number, bounds_of(bounds), rows);
}

support::Result<std::pair<double, double>> point(const ComputerBounds& bounds, double x, double y) {
  return ws::point(bounds_of(bounds), x, y);
}

ComputerBounds bounds_of(const ws::Bounds& bounds) { return {bounds.x, bounds.y, bounds.width, bounds.height}; }
ws::Bounds bounds_of(const ComputerBounds& bounds) { return {bounds.x, bounds.y, bounds.width, bounds.height}; }

std::vector<ComputerApplication> applications(WindowSystem& system, std::string_view own) {
  const auto desktop = read_desktop(system);
  // Keyed by identifier in byte order; a later record under the same key
  // replaces the earlier one.
  std::map<std::string, ComputerApplication, std::less<>> listed;
  // The facility has bounded the search already (three folder levels, 512
  // entries) and kept the first entry of each file ID, the user's own folder
  // being read first.
  for (const auto& entry : desktop.entries) {
    const auto identifier = ws::entry_identifier(entry.id);
    if (policy::own_application(identifier, own) || !policy::identifier(identifier)) continue;
    ComputerApplication record{identifier, entry.name, false, false, icon_of(system, entry)};
    listed.insert_or_assign(identifier, std::move(record));
  }
  for (const auto& running : system.running()) {
    auto record = describe_running(system, desktop, running, own, false);
    if (!record) continue;
    // The installed entry's icon, drawn above; none without an entry.
    if (auto installed = listed.find(record->bundle_id); installed != listed.end())
      record->icon = installed->second.icon;
    const auto key = record->bundle_id;
    listed.insert_or_assign(key, std::move(*record));
  }
  std::vector<std::pair<std::string, ComputerApplication>> sorted;
  sorted.reserve(listed.size());
  for (auto& [key, record] : listed) sorted.emplace_back(lower_case_name(record.name), std::move(record));
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ComputerApplication> out;
  out.reserve(sorted.size());
  for (auto& [name, record] : sorted) out.push_back(std::move(record));
  return out;
}
std::vector<ComputerApplication> applications(host::App& app, std::string_view own) {
  return desktop::applications(*system_of(app), own);
}

support::Status activate(WindowSystem& system, support::Clock& clock, const RunningApplication& target,
                         const Check& check, const Commit& commit, const ActivateEntry& entry) {
  for (int pass = 0; pass < 2; ++pass) {
    TRY_STATUS(check());
    TRY_STATUS(desktop::unlocked(system));
  }
  std::int32_t code = 0;
  {
    auto permit = TRY(commit());
    code = entry(target.pid);
  }  // the gate is released as soon as the call has returned
  if (code != 0) return support::fail(std::string(kNotActivated));
  const auto deadline = clock.now() + kActivationWait;
  for (;;) {
    if (clock.now() >= deadline) return support::fail(std::string(kNotActive));
    TRY_STATUS(check());
    if (desktop::foreground(system, target)) return support::ok();
    runtime::block_for(clock, kActivationPoll);
  }
}

support::Status activate(host::App& app, const RunningApplication& target, const Check& check, const Commit& commit) {
  const auto clock = platform::clock_of(app);
  // The application's own facilities, asked as the C entry point asks them.
  const auto world = activation::world_of(app);
  return desktop::activate(*system_of(app), *clock, target, check, commit, [&world](std::int32_t pid) {
    return world ? activation::activate(*world, pid) : activation::kFailed;
  });
}

}  // namespace computer::desktop
