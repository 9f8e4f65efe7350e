#include "platform/window_system/desktop_bus.hpp"

#include <unistd.h>

#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include <gio/gio.h>

#include "platform/glib/bus.hpp"
#include "platform/glib/context_loop.hpp"
#include "platform/glib/glib.hpp"
#include "support/owner_thread.hpp"

namespace platform::window_system::desktop_bus {

namespace {

constexpr int kBusCallLimitMs = 1000;
constexpr auto kBusConnectLimit = std::chrono::milliseconds(1000);
constexpr const char* kLogin1 = "org.freedesktop.login1";
constexpr const char* kLogin1Path = "/org/freedesktop/login1";
constexpr const char* kLogin1Manager = "org.freedesktop.login1.Manager";
constexpr const char* kLogin1Session = "org.freedesktop.login1.Session";
constexpr std::string_view kSeatPathPrefix = "/org/freedesktop/login1/seat/";

glib::Variant bus_call(GDBusConnection* bus, const char* name, const char* path, const char* interface, const char* method,
                    GVariant* arguments, const GVariantType* reply) {
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_sync(bus, name, path, interface, method, arguments, reply,
                                                 G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusCallLimitMs, nullptr, &error);
  const glib::Error failure(error);
  return glib::Variant(answer);
}

// Asks the bus to route the signals of `rule` here; whether it agreed.
bool add_match(GDBusConnection* bus, const std::string& rule) {
  return bus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
                  g_variant_new("(s)", rule.c_str()), nullptr) != nullptr;
}

// A property of a login1 object, unboxed, or none.
glib::Variant login1_property(GDBusConnection* bus, const std::string& path, const char* interface, const char* name) {
  auto answer = bus_call(bus, kLogin1, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"));
  if (!answer) return nullptr;
  GVariant* boxed = nullptr;
  g_variant_get(answer.get(), "(v)", &boxed);
  return glib::Variant(boxed);
}

std::optional<bool> boolean_in(GVariant* value) {
  if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
  return g_variant_get_boolean(value) != FALSE;
}

std::optional<std::string> string_in(GVariant* value) {
  if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) return std::nullopt;
  return std::string(g_variant_get_string(value, nullptr));
}

std::optional<std::string> object_path_in(const glib::Variant& reply) {
  if (!reply) return std::nullopt;
  const gchar* text = nullptr;
  g_variant_get(reply.get(), "(&o)", &text);
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

// One connection kept on the owner thread, with the signal subscriptions made
// on it; closing it drops them.
struct KeptBus {
  glib::Object<GDBusConnection> connection;
  std::vector<guint> subscriptions;
  gulong closed_handler = 0;
  bool followed = false;  // every match rule was accepted

  GDBusConnection* get() const { return connection.get(); }
  void drop() {
    if (!connection) return;
    for (const auto id : subscriptions) g_dbus_connection_signal_unsubscribe(connection.get(), id);
    subscriptions.clear();
    if (closed_handler != 0) g_signal_handler_disconnect(connection.get(), closed_handler);
    closed_handler = 0;
    g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
    connection.reset();
    followed = false;
  }
};

// The owner thread runs the watch's own GLib context: no question waits
// longer than its deadline, the watch's limit.
support::owner_thread::Options owner_options(std::shared_ptr<glib::context_loop::ContextLoop> loop) {
  support::owner_thread::Options options;
  options.grace = std::chrono::nanoseconds::zero();
  options.loop = std::move(loop);
  return options;
}

}  // namespace

// The connections and their state, and the owner thread they belong to.
// Everything but the mirror is touched on that thread alone.
struct Watch::Owner {
  explicit Owner(Options options_in)
      : options(std::move(options_in)),
        clock(options.clock ? options.clock : support::Clock::system()),
        loop(std::make_shared<glib::context_loop::ContextLoop>()),
        thread("desktop-bus", clock, owner_options(loop)) {}

  // The connections are closed on the thread, behind the questions queued
  // before; the questions still queued then whose deadline has passed do not
  // run.
  ~Owner() {
    if (thread.started())
      thread.post([this] {
        system.drop();
        session_bus.drop();
        accessibility.drop();
      });
    thread.stop();
  }

  // Runs `work` on the owner thread (started by the first question) and waits
  // for it until the limit has passed on the clock; `gave_up` then. A work
  // whose deadline passed before it could start does not run.
  template <class T>
  T ask(T gave_up, std::function<T(Owner&)> work) {
    return thread.ask<T>(clock->now() + options.limit, std::move(gave_up),
                         [this, work = std::move(work)] { return work(*this); });
  }

  // A connection to the bus at `address`, within the connect limit.
  glib::Object<GDBusConnection> connect(const std::string& address) {
    return glib::bus::connect(address, *clock, clock->now() + kBusConnectLimit);
  }

  // ---- The session ----

  LogindSession read_session() {
    const Publish publish{*this};
    // A loss whose `closed` signal is still queued counts already.
    if (system.get() != nullptr && g_dbus_connection_is_closed(system.get()))
      system_closed(nullptr, FALSE, nullptr, this);
    if (system.get() != nullptr && system.followed && kept_session) return *kept_session;
    if (system.get() == nullptr) open_system();
    if (system.get() == nullptr) return {};
    auto facts = ask_login_manager();
    if (system.followed) kept_session = facts;
    return facts;
  }

  // The kept session as another thread may read it without a hop here: the
  // kept answer while the signals are followed, with the connection it came
  // over (closed, the answer does not count); set on this thread after every
  // step that may change the kept answer.
  struct Mirror {
    LogindSession session;
    glib::Object<GDBusConnection> connection;
  };
  void publish() {
    std::optional<Mirror> now;
    if (system.get() != nullptr && system.followed && kept_session)
      now = Mirror{*kept_session, glib::Object<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(system.get())))};
    std::lock_guard hold(mirror_lock);
    mirror = std::move(now);
  }
  struct Publish {
    Owner& owner;
    ~Publish() { owner.publish(); }
  };
  // Any thread: the kept session, while it is kept and its connection open.
  std::optional<LogindSession> mirrored() {
    std::optional<Mirror> seen;
    {
      std::lock_guard hold(mirror_lock);
      if (mirror)
        seen = Mirror{mirror->session,
                      glib::Object<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(mirror->connection.get())))};
    }
    if (!seen || g_dbus_connection_is_closed(seen->connection.get())) return std::nullopt;
    return seen->session;
  }

  void open_system() {
    const auto address = options.system_bus ? *options.system_bus
                                            : glib::bus::address_in_environment("DBUS_SYSTEM_BUS_ADDRESS")
                                                  .value_or("unix:path=/run/dbus/system_bus_socket");
    system.connection = connect(address);
    if (!system.connection) return;
    system.closed_handler = g_signal_connect(system.get(), "closed", G_CALLBACK(&Owner::system_closed), this);
    // The rules are added here, one call each, so that a refused one is known;
    // the subscriptions then add none of their own.
    const auto flags = G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE;
    system.subscriptions.push_back(g_dbus_connection_signal_subscribe(
        system.get(), nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr, nullptr, flags,
        &Owner::login1_properties_changed, this, nullptr));
    system.subscriptions.push_back(g_dbus_connection_signal_subscribe(system.get(), nullptr, kLogin1Manager, nullptr,
                                                                      kLogin1Path, nullptr, flags,
                                                                      &Owner::login1_manager_signal, this, nullptr));
    system.subscriptions.push_back(g_dbus_connection_signal_subscribe(
        system.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        kLogin1, flags, &Owner::login1_owner_changed, this, nullptr));
    const std::string sender = std::string("sender='") + kLogin1 + "',";
    system.followed =
        add_match(system.get(), "type='signal'," + sender +
                                    "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
                                    "path_namespace='" +
                                    kLogin1Path + "'") &&
        add_match(system.get(),
                  "type='signal'," + sender + "interface='" + kLogin1Manager + "',path='" + kLogin1Path + "'") &&
        add_match(system.get(), std::string("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop."
                                            "DBus',member='NameOwnerChanged',arg0='") +
                                    kLogin1 + "'");
  }

  LogindSession ask_login_manager() {
    LogindSession facts;
    session_path.reset();
    user_path.reset();
    GDBusConnection* bus = system.get();
    std::optional<std::string> path =
        object_path_in(bus_call(bus, kLogin1, kLogin1Path, kLogin1Manager, "GetSessionByPID",
                                g_variant_new("(u)", static_cast<guint32>(getpid())), G_VARIANT_TYPE("(o)")));
    if (!path) {
      // Not in a session of its own (started by a service): the user's display session.
      user_path = object_path_in(bus_call(bus, kLogin1, kLogin1Path, kLogin1Manager, "GetUser",
                                          g_variant_new("(u)", static_cast<guint32>(getuid())), G_VARIANT_TYPE("(o)")));
      if (user_path) {
        auto display = login1_property(bus, *user_path, "org.freedesktop.login1.User", "Display");
        if (display && g_variant_is_of_type(display.get(), G_VARIANT_TYPE("(so)"))) {
          const gchar* id = nullptr;
          const gchar* display_path = nullptr;
          g_variant_get(display.get(), "(&s&o)", &id, &display_path);
          if (id != nullptr && *id != '\0' && display_path != nullptr && std::string_view(display_path) != "/")
            path = display_path;
        }
      }
    }
    if (!path) return facts;
    session_path = path;
    facts.found = true;
    facts.active = boolean_in(login1_property(bus, *path, kLogin1Session, "Active").get());
    facts.locked = boolean_in(login1_property(bus, *path, kLogin1Session, "LockedHint").get());
    facts.type = string_in(login1_property(bus, *path, kLogin1Session, "Type").get());
    return facts;
  }

  static void system_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
    auto* self = static_cast<Owner*>(data);
    const Publish publish{*self};
    self->system.drop();
    self->kept_session.reset();
  }

  static void login1_properties_changed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                                        GVariant* parameters, gpointer data) {
    auto* self = static_cast<Owner*>(data);
    const Publish publish{*self};
    if (!self->kept_session) return;
    const std::string_view changed_path(path);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) {
      self->kept_session.reset();
      return;
    }
    const gchar* interface = nullptr;
    GVariant* values = nullptr;
    GVariant* invalidated = nullptr;
    g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &values, &invalidated);
    const glib::Variant own_values(values);
    const glib::Variant own_invalidated(invalidated);
    if (self->session_path && changed_path == *self->session_path) {
      if (std::string_view(interface) != kLogin1Session) return;
      self->follow_session_change(values, invalidated);
    } else if (changed_path.starts_with(kSeatPathPrefix) || (self->user_path && changed_path == *self->user_path)) {
      // A seat's active session or the user's display session moved: which
      // session is ours may have changed.
      self->kept_session.reset();
    }
  }

  // Takes the new values the signal carries; a property named without its
  // value is asked for at the next read.
  void follow_session_change(GVariant* values, GVariant* invalidated) {
    GVariantIter iter;
    const gchar* name = nullptr;
    GVariant* value = nullptr;
    g_variant_iter_init(&iter, values);
    while (g_variant_iter_next(&iter, "{&sv}", &name, &value)) {
      const glib::Variant own(value);
      const std::string_view key(name);
      if (key == "Active") kept_session->active = boolean_in(value);
      if (key == "LockedHint") kept_session->locked = boolean_in(value);
      if (key == "Type") kept_session->type = string_in(value);
    }
    g_variant_iter_init(&iter, invalidated);
    while (g_variant_iter_next(&iter, "&s", &name)) {
      const std::string_view key(name);
      if (key == "Active" || key == "LockedHint" || key == "Type") {
        kept_session.reset();
        return;
      }
    }
  }

  static void login1_manager_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                                    GVariant*, gpointer data) {
    auto* self = static_cast<Owner*>(data);
    const Publish publish{*self};
    const std::string_view name(member);
    if (name == "SessionNew" || name == "SessionRemoved") self->kept_session.reset();
  }

  static void login1_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                                   gpointer data) {
    auto* self = static_cast<Owner*>(data);
    const Publish publish{*self};
    self->kept_session.reset();
  }

  // ---- The accessibility bus ----

  bool read_accessibility() {
    if (accessibility.get() != nullptr && g_dbus_connection_is_closed(accessibility.get()))
      accessibility_closed(nullptr, FALSE, nullptr, this);
    if (session_bus.get() != nullptr && g_dbus_connection_is_closed(session_bus.get()))
      session_bus_closed(nullptr, FALSE, nullptr, this);
    if (accessibility.get() != nullptr && kept_accessibility) return true;
    const auto found = glib::bus::accessibility_address([this] { return kept_session_bus(); },
                                                        std::chrono::milliseconds(kBusCallLimitMs));
    if (!found) return false;
    if (accessibility.get() == nullptr || accessibility_address != found->address) {
      accessibility.drop();
      accessibility.connection = connect(found->address);
      if (!accessibility.connection) return false;
      accessibility_address = found->address;
      accessibility.closed_handler =
          g_signal_connect(accessibility.get(), "closed", G_CALLBACK(&Owner::accessibility_closed), this);
    }
    const bool answered = bus_call(accessibility.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr) != nullptr;
    if (!answered) {
      accessibility.drop();
      return false;
    }
    // Followed by the connection's closing, and where the address came from
    // the session bus, by org.a11y.Bus changing owner.
    kept_accessibility = found->from_environment || session_bus.followed;
    return true;
  }

  // The session bus, connected at the first need and kept, with org.a11y.Bus's
  // changes of owner followed; null when there is none.
  GDBusConnection* kept_session_bus() {
    if (session_bus.get() == nullptr) {
      const auto address = glib::bus::address_in_environment("DBUS_SESSION_BUS_ADDRESS");
      if (!address) return nullptr;
      session_bus.connection = connect(*address);
      if (!session_bus.connection) return nullptr;
      session_bus.closed_handler =
          g_signal_connect(session_bus.get(), "closed", G_CALLBACK(&Owner::session_bus_closed), this);
      session_bus.subscriptions.push_back(g_dbus_connection_signal_subscribe(
          session_bus.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
          "/org/freedesktop/DBus", "org.a11y.Bus", G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE,
          &Owner::accessibility_owner_changed, this, nullptr));
      session_bus.followed = add_match(session_bus.get(),
                                       "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                                       "member='NameOwnerChanged',arg0='org.a11y.Bus'");
    }
    return session_bus.get();
  }

  static void accessibility_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
    auto* self = static_cast<Owner*>(data);
    self->accessibility.drop();
    self->kept_accessibility = false;
  }

  static void session_bus_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
    auto* self = static_cast<Owner*>(data);
    self->session_bus.drop();
    self->kept_accessibility = false;
  }

  static void accessibility_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                          GVariant*, gpointer data) {
    static_cast<Owner*>(data)->kept_accessibility = false;
  }

  Options options;
  std::shared_ptr<support::Clock> clock;
  std::shared_ptr<glib::context_loop::ContextLoop> loop;

  KeptBus system;
  std::optional<LogindSession> kept_session;
  std::mutex mirror_lock;
  std::optional<Mirror> mirror;
  std::optional<std::string> session_path;  // the session the kept answer is of
  std::optional<std::string> user_path;     // the user whose display session it is, when found that way

  KeptBus session_bus;
  KeptBus accessibility;
  std::string accessibility_address;
  bool kept_accessibility = false;

  // Last: stopped (and joined) before anything above goes.
  support::owner_thread::OwnerThread thread;
};

Watch::Watch(Options options) : owner_(std::make_unique<Owner>(std::move(options))) {}

Watch::~Watch() = default;

LogindSession Watch::session() {
  // The kept answer needs no hop to the owner thread.
  if (auto kept = owner_->mirrored()) return *kept;
  return owner_->ask<LogindSession>(LogindSession{}, [](Owner& owner) { return owner.read_session(); });
}

bool Watch::accessibility_answers() {
  return owner_->ask<bool>(false, [](Owner& owner) { return owner.read_accessibility(); });
}

}  // namespace platform::window_system::desktop_bus
