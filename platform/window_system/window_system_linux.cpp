#include "platform/window_system/window_system_linux.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

#include <gio/gio.h>

#include "platform/window_system/x11_desktop.hpp"
#include "support/process_start.hpp"

namespace platform::window_system {

namespace {

// The most windows read from the display: one more than any scan looks at, so
// that a caller can tell a list that is too long.
constexpr std::size_t windows_read_limit = 10001;
constexpr int bus_call_limit_ms = 1000;
constexpr std::uintmax_t entry_file_bytes_limit = 256 * 1024;

std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Runs `work` on a thread of its own and waits at most `limit` for it. A work
// that overruns is left to finish on its own; only what it captured by value
// and the shared slot outlive the wait.
template <class T>
std::optional<T> within(std::chrono::milliseconds limit, std::function<T()> work) {
  struct Slot {
    std::mutex lock;
    std::condition_variable done;
    std::optional<T> value;
  };
  auto slot = std::make_shared<Slot>();
  std::thread([slot, work = std::move(work)] {
    T value = work();
    std::lock_guard hold(slot->lock);
    slot->value = std::move(value);
    slot->done.notify_all();
  }).detach();
  std::unique_lock hold(slot->lock);
  slot->done.wait_for(hold, limit, [&] { return slot->value.has_value(); });
  return std::move(slot->value);
}

support::Result<x11::Desktop> look_at(const std::optional<std::string>& display, std::chrono::milliseconds limit) {
  if (!display) return support::fail("no X display is set (DISPLAY)");
  auto answer = within<support::Result<x11::Desktop>>(
      limit, [name = *display] { return x11::read_desktop(name, windows_read_limit); });
  if (!answer) return support::fail("the X display did not answer in time");
  return std::move(*answer);
}

struct GObjectRelease {
  void operator()(void* object) const { g_object_unref(object); }
};
template <class T>
using GOwned = std::unique_ptr<T, GObjectRelease>;

struct VariantRelease {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantOwned = std::unique_ptr<GVariant, VariantRelease>;

// A bus of the address, connected within the time limit; none for addresses
// that would start a program.
GOwned<GDBusConnection> connect_to(const std::string& address, std::chrono::milliseconds limit) {
  if (!g_dbus_is_supported_address(address.c_str(), nullptr) || address.find("autolaunch:") != std::string::npos)
    return nullptr;
  GOwned<GCancellable> cancellable(g_cancellable_new());
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  std::thread watcher([&] {
    std::unique_lock hold(lock);
    if (!finished.wait_for(hold, limit, [&] { return done; })) g_cancellable_cancel(cancellable.get());
  });
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable.get(), &error);
  {
    std::lock_guard hold(lock);
    done = true;
  }
  finished.notify_all();
  watcher.join();
  if (error != nullptr) g_error_free(error);
  return GOwned<GDBusConnection>(connection);
}

VariantOwned call(GDBusConnection* bus, const char* name, const char* path, const char* interface, const char* method,
                  GVariant* arguments, const GVariantType* reply) {
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_sync(bus, name, path, interface, method, arguments, reply,
                                                 G_DBUS_CALL_FLAGS_NO_AUTO_START, bus_call_limit_ms, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return VariantOwned(answer);
}

// A property of a login1 object, unboxed, or none.
VariantOwned login1_property(GDBusConnection* bus, const std::string& path, const char* interface, const char* name) {
  auto answer = call(bus, "org.freedesktop.login1", path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"));
  if (!answer) return nullptr;
  GVariant* boxed = nullptr;
  g_variant_get(answer.get(), "(v)", &boxed);
  return VariantOwned(boxed);
}

std::optional<bool> boolean_of(const VariantOwned& value) {
  if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
  return g_variant_get_boolean(value.get()) != FALSE;
}

LogindSession logind_facts() {
  LogindSession facts;
  const auto address = environment_text("DBUS_SYSTEM_BUS_ADDRESS").value_or("unix:path=/run/dbus/system_bus_socket");
  auto bus = connect_to(address, std::chrono::milliseconds(bus_call_limit_ms));
  if (!bus) return facts;
  std::optional<std::string> path;
  if (auto own = call(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                      "GetSessionByPID", g_variant_new("(u)", static_cast<guint32>(getpid())), G_VARIANT_TYPE("(o)"))) {
    const gchar* text = nullptr;
    g_variant_get(own.get(), "(&o)", &text);
    if (text != nullptr) path = text;
  }
  if (!path) {
    // Not in a session of its own (started by a service): the user's display session.
    if (auto user = call(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager", "GetUser",
                         g_variant_new("(u)", static_cast<guint32>(getuid())), G_VARIANT_TYPE("(o)"))) {
      const gchar* user_path = nullptr;
      g_variant_get(user.get(), "(&o)", &user_path);
      if (user_path != nullptr) {
        auto display = login1_property(bus.get(), user_path, "org.freedesktop.login1.User", "Display");
        if (display && g_variant_is_of_type(display.get(), G_VARIANT_TYPE("(so)"))) {
          const gchar* id = nullptr;
          const gchar* session_path = nullptr;
          g_variant_get(display.get(), "(&s&o)", &id, &session_path);
          if (id != nullptr && *id != '\0' && session_path != nullptr && std::string_view(session_path) != "/")
            path = session_path;
        }
      }
    }
  }
  if (path) {
    facts.found = true;
    facts.active = boolean_of(login1_property(bus.get(), *path, "org.freedesktop.login1.Session", "Active"));
    facts.locked = boolean_of(login1_property(bus.get(), *path, "org.freedesktop.login1.Session", "LockedHint"));
    auto type = login1_property(bus.get(), *path, "org.freedesktop.login1.Session", "Type");
    if (type && g_variant_is_of_type(type.get(), G_VARIANT_TYPE_STRING)) facts.type = g_variant_get_string(type.get(), nullptr);
  }
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  return facts;
}

std::optional<std::string> accessibility_bus_address() {
  if (auto address = environment_text("AT_SPI_BUS_ADDRESS")) return address;
  const auto session_address = environment_text("DBUS_SESSION_BUS_ADDRESS");
  if (!session_address) return std::nullopt;
  auto session = connect_to(*session_address, std::chrono::milliseconds(bus_call_limit_ms));
  if (!session) return std::nullopt;
  std::optional<std::string> address;
  if (auto reply = call(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                        G_VARIANT_TYPE("(s)"))) {
    const gchar* text = nullptr;
    g_variant_get(reply.get(), "(&s)", &text);
    if (text != nullptr && *text != '\0') address = text;
  }
  g_dbus_connection_close_sync(session.get(), nullptr, nullptr);
  return address;
}

bool accessibility_ping() {
  const auto address = accessibility_bus_address();
  if (!address) return false;
  auto bus = connect_to(*address, std::chrono::milliseconds(bus_call_limit_ms));
  if (!bus) return false;
  const bool answered = call(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer",
                             "Ping", nullptr, nullptr) != nullptr;
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  return answered;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The installed entry of a running application: its application id's entry,
// else one named like its WM_CLASS class or instance (case aside).
std::optional<std::string> entry_for(const x11::WindowFacts& window, const std::vector<DesktopEntry>& entries) {
  std::vector<std::string> wanted;
  if (window.application_id) wanted.push_back(*window.application_id + ".desktop");
  if (window.wm_class) wanted.push_back(*window.wm_class + ".desktop");
  if (window.wm_instance) wanted.push_back(*window.wm_instance + ".desktop");
  for (const auto& name : wanted)
    for (const auto& entry : entries)
      if (entry.id == name) return entry.id;
  for (const auto& name : wanted)
    for (const auto& entry : entries)
      if (lower(entry.id) == lower(name)) return entry.id;
  return std::nullopt;
}

// Collects desktop entry files below `folder` (see find_entries).
void collect(const std::filesystem::path& folder, const std::filesystem::path& base, int depth,
             std::vector<std::pair<std::string, std::filesystem::path>>& found) {
  if (depth == entry_depth_limit || found.size() >= entry_count_limit) return;
  std::error_code ec;
  std::filesystem::directory_iterator listing(folder, ec);
  if (ec) return;
  for (std::filesystem::directory_iterator end; listing != end; listing.increment(ec)) {
    if (ec) return;
    if (found.size() >= entry_count_limit) return;
    const auto& path = listing->path();
    if (path.extension() == ".desktop") {
      auto relative = path.lexically_relative(base).string();
      std::replace(relative.begin(), relative.end(), '/', '-');
      found.emplace_back(std::move(relative), path);
      continue;
    }
    std::error_code type_ec;
    if (listing->is_directory(type_ec) && !listing->is_symlink(type_ec)) collect(path, base, depth + 1, found);
  }
}

// The entry of a desktop file that shows an application, or none.
std::optional<DesktopEntry> read_entry(const std::string& id, const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > entry_file_bytes_limit) return std::nullopt;
  GKeyFile* file = g_key_file_new();
  std::optional<DesktopEntry> out;
  if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
    constexpr const char* group = "Desktop Entry";
    gchar* type = g_key_file_get_string(file, group, "Type", nullptr);
    const bool application = type != nullptr && std::string_view(type) == "Application";
    g_free(type);
    const bool hidden = g_key_file_get_boolean(file, group, "Hidden", nullptr) != FALSE;
    const bool no_display = g_key_file_get_boolean(file, group, "NoDisplay", nullptr) != FALSE;
    if (application && !hidden && !no_display) {
      DesktopEntry entry;
      entry.id = id;
      entry.path = path.string();
      if (gchar* name = g_key_file_get_locale_string(file, group, "Name", nullptr, nullptr)) {
        entry.name = name;
        g_free(name);
      } else {
        entry.name = id.substr(0, id.size() - std::string_view(".desktop").size());
      }
      out = std::move(entry);
    }
  }
  g_key_file_free(file);
  return out;
}

}  // namespace

Session session_of(const LogindSession& facts) {
  if (!facts.found || !facts.active || !facts.locked || !facts.type) return Session::unavailable;
  if (*facts.type != "x11") return Session::unavailable;
  if (!*facts.active) return Session::inactive;
  if (*facts.locked) return Session::locked;
  return Session::active;
}

std::vector<std::filesystem::path> xdg_data_folders() {
  std::vector<std::filesystem::path> out;
  if (auto home = environment_text("XDG_DATA_HOME"); home && home->starts_with('/'))
    out.emplace_back(*home);
  else if (auto user = environment_text("HOME"))
    out.emplace_back(std::filesystem::path(*user) / ".local/share");
  const auto dirs = environment_text("XDG_DATA_DIRS").value_or("/usr/local/share:/usr/share");
  for (std::size_t at = 0; at <= dirs.size();) {
    const auto end = std::min(dirs.find(':', at), dirs.size());
    const auto dir = dirs.substr(at, end - at);
    if (dir.starts_with('/')) out.emplace_back(dir);  // relative folders are ignored, as the desktop does
    at = end + 1;
  }
  return out;
}

std::vector<DesktopEntry> find_entries(const std::vector<std::filesystem::path>& folders) {
  std::vector<std::pair<std::string, std::filesystem::path>> found;
  for (const auto& folder : folders) {
    if (found.size() >= entry_count_limit) break;
    const auto applications = folder / "applications";
    collect(applications, applications, 0, found);
  }
  std::vector<DesktopEntry> out;
  std::set<std::string> seen;
  for (const auto& [id, path] : found) {
    if (!seen.insert(id).second) continue;  // an earlier folder's entry of the same ID wins
    if (id == own_entry) continue;
    if (auto entry = read_entry(id, path)) out.push_back(std::move(*entry));
  }
  return out;
}

namespace {

std::vector<Window> windows_of(const x11::Desktop& desktop) {
  std::vector<Window> out;
  out.reserve(desktop.windows.size());
  for (const auto& facts : desktop.windows) out.push_back({facts.id, facts.pid, facts.layer, facts.viewable, facts.bounds});
  return out;
}

// The process of the window in front: the active window under a manager, the
// focused one without.
std::optional<std::int32_t> foreground_of(const x11::Desktop& desktop) {
  const auto front = desktop.window_manager ? desktop.active : desktop.focus;
  if (!front) return std::nullopt;
  for (const auto& window : desktop.windows)
    if (window.id == *front && window.pid && *window.pid > 0 && *window.pid <= INT32_MAX)
      return static_cast<std::int32_t>(*window.pid);
  return std::nullopt;
}

}  // namespace

LinuxWindowSystem::LinuxWindowSystem(std::shared_ptr<workspace::Workspace> workspace, Options options)
    : workspace_(std::move(workspace)), options_(std::move(options)) {}

std::optional<std::string> LinuxWindowSystem::display() const {
  return options_.display ? options_.display : environment_text("DISPLAY");
}

Status LinuxWindowSystem::status() {
  const auto name = display();
  auto desktop = look_at(name, options_.limit);
  if (!desktop) return {false, false, "No X display: " + desktop.error()};
  if (desktop->window_manager)
    return {true, true, "X display " + *name + " with an EWMH window manager"};
  return {true, false,
          "X display " + *name +
              " without a window manager: windows come in the root's stacking order and the foreground is the "
              "window holding the input focus"};
}

support::Result<std::vector<Window>> LinuxWindowSystem::windows() {
  auto desktop = look_at(display(), options_.limit);
  if (!desktop) return support::fail(desktop.error());
  return windows_of(*desktop);
}

Session LinuxWindowSystem::session() {
  if (options_.session) return options_.session();
  auto facts = within<LogindSession>(options_.limit, [] { return logind_facts(); });
  return facts ? session_of(*facts) : Session::unavailable;
}

std::vector<RunningApplication> LinuxWindowSystem::running() {
  auto desktop = look_at(display(), options_.limit);
  if (!desktop) return {};
  return running_of(*desktop);
}

std::vector<RunningApplication> LinuxWindowSystem::running_of(const x11::Desktop& desktop) {
  const auto installed = entries();
  std::vector<RunningApplication> out;
  std::set<std::int64_t> seen;
  for (const auto& window : desktop.windows) {
    if (window.layer != normal_layer || !window.pid || *window.pid <= 0 || *window.pid > INT32_MAX) continue;
    const auto id = window.application_id ? window.application_id : window.wm_class ? window.wm_class : window.wm_instance;
    if (!id) continue;
    if (!seen.insert(*window.pid).second) continue;
    RunningApplication app;
    app.pid = static_cast<std::int32_t>(*window.pid);
    app.application_id = *id;
    app.entry = entry_for(window, installed);
    if (auto launched = support::process_start::of(app.pid)) app.launched = *launched;
    out.push_back(std::move(app));
  }
  return out;
}

bool LinuxWindowSystem::still_running(const RunningApplication& application) {
  if (application.pid <= 0) return false;
  auto started = support::process_start::of(application.pid);
  if (!started) return false;
  return !application.launched || *started == *application.launched;
}

std::optional<std::int32_t> LinuxWindowSystem::foreground() {
  auto desktop = look_at(display(), options_.limit);
  if (!desktop) return std::nullopt;
  return foreground_of(*desktop);
}

support::Result<Scene> LinuxWindowSystem::scene() {
  auto desktop = look_at(display(), options_.limit);
  if (!desktop) return support::fail(desktop.error());
  return Scene{windows_of(*desktop), running_of(*desktop), foreground_of(*desktop)};
}

bool LinuxWindowSystem::accessibility_answers() {
  return within<bool>(options_.limit, [] { return accessibility_ping(); }).value_or(false);
}

bool LinuxWindowSystem::screen_readable() {
  const auto name = display();
  if (!name) return false;
  return within<bool>(options_.limit, [name = *name] { return x11::image_readable(name); }).value_or(false);
}

std::vector<DesktopEntry> LinuxWindowSystem::entries() {
  return find_entries(options_.data_folders ? *options_.data_folders : xdg_data_folders());
}

std::optional<std::string> LinuxWindowSystem::icon_png(const DesktopEntry& entry) {
  if (!workspace_) return std::nullopt;
  auto png = workspace_->icon_png(entry.path, icon_pixels);
  if (!png || png->size() > icon_bytes_limit) return std::nullopt;
  return png;
}

support::Status LinuxWindowSystem::activate(std::int32_t pid) {
  const auto name = display();
  if (!name) return support::fail("no X display is set (DISPLAY)");
  auto answer = within<support::Status>(options_.limit, [name = *name, pid] { return x11::activate(name, pid); });
  if (!answer) return support::fail("the X display did not answer in time");
  return std::move(*answer);
}

}  // namespace platform::window_system
