/*
 * Plays the desktop panel on a D-Bus session bus, so that status items can be tested without a
 * real desktop. start() joins the bus, serves the watcher object and takes its name; from then on
 * a thread of its own runs the GLib loop that delivers method calls, property reads and signals
 * into Bus. The test's thread reads that recorded state under Bus's mutex, or waits on its
 * condition variable. The reading methods go the other way: they make blocking calls to the last
 * registered item, so they fail until one has registered.
 */
#include "tests/harness/status_notifier_host.hpp"

#include <condition_variable>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <gio/gio.h>

#include "support/process.hpp"
#include "tests/harness/session_bus.hpp"

namespace test_support {

namespace {

// start() parses this and serves its first interface. GDBus dispatches only what is declared here,
// so a new method or property needs an entry here as well as a branch in on_method or on_property.
constexpr const char* kSniWatcherXml =
    "<node>"
    " <interface name='org.kde.StatusNotifierWatcher'>"
    "  <method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
    "  <method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/></method>"
    "  <property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "  <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "  <property name='ProtocolVersion' type='i' access='read'/>"
    "  <signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "  <signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "  <signal name='StatusNotifierHostRegistered'/>"
    "  <signal name='StatusNotifierHostUnregistered'/>"
    " </interface>"
    "</node>";

constexpr const char* kSniWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kSniWatcherInterface = "org.kde.StatusNotifierWatcher";

// Takes ownership of `error` and frees it, so the caller must not use it afterwards. The message
// is copied first; null gives a fixed text.
std::string sni_error_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Turns one dbusmenu node, (ia{sv}av), into a MenuNode and recurses into its children. A property
// the item leaves out keeps MenuNode's default, which is how an entry without "type" reads as
// "standard" and one without "enabled" as enabled.
MenuNode sni_menu_node(GVariant* layout) {
  MenuNode node;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  g_variant_get(layout, "(i@a{sv}@av)", &node.id, &properties, &children);
  // "&s" lends a pointer into `properties` rather than a copy, so the texts are copied into the
  // node before `properties` is released below.
  const gchar* text = nullptr;
  if (g_variant_lookup(properties, "type", "&s", &text)) node.type = text;
  if (g_variant_lookup(properties, "label", "&s", &text)) node.label = text;
  if (g_variant_lookup(properties, "children-display", "&s", &text)) node.children_display = text;
  gboolean enabled = TRUE;
  if (g_variant_lookup(properties, "enabled", "b", &enabled)) node.enabled = enabled;
  if (GVariant* icon = g_variant_lookup_value(properties, "icon-data", G_VARIANT_TYPE("ay"))) {
    // Only the size of the icon is kept: a test can tell that an entry has an icon, not what it
    // shows.
    node.icon_bytes = g_variant_get_size(icon);
    g_variant_unref(icon);
  }
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  while (GVariant* child = g_variant_iter_next_value(&iter)) {
    // The children are an array of variants, so each one is a box around the real (ia{sv}av) node.
    // Both the box and its content are references of ours and need their own unref.
    GVariant* inner = g_variant_get_variant(child);
    node.children.push_back(sni_menu_node(inner));
    g_variant_unref(inner);
    g_variant_unref(child);
  }
  g_variant_unref(properties);
  g_variant_unref(children);
  return node;
}

}  // namespace

support::Result<std::string> session_bus_of_run_session() {
  // The static runs the lambda once, even when several threads call at the same time. A failure is
  // kept too: later calls get the same error and no second bus is tried.
  static const support::Result<std::string> address = []() -> support::Result<std::string> {
    // The shell says the bus's address, then waits on its stdin, which this
    // process holds open for its whole life: when it ends, cat ends and
    // dbus-run-session ends the bus with it.
    support::process::Options options;
    options.executable = "dbus-run-session";
    options.environment = TRY(environment_with_own_runtime_folder());
    // The address goes out as a single line, which is what the reader below waits for. cat then
    // writes to /dev/null, so nothing more arrives on the pipe once the reader is gone.
    options.arguments = {"--", "sh", "-c", "printf '%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat >/dev/null"};
    options.stdin_ = support::process::Stdio::pipe;
    options.stdout_ = support::process::Stdio::pipe;
    options.stderr_ = support::process::Stdio::null;
    auto child = TRY(support::process::spawn(options));
    // Never deleted on purpose: destroying the child object at exit or on return could close its
    // stdin, and with that end the bus while the process still uses it.
    static auto* kept = new support::process::Child(std::move(child));
    support::process::LineReader reader(kept->take_stdout(), 4096);
    auto line = TRY(reader.next(std::chrono::seconds(20)));
    if (line.kind != support::process::LineReader::Kind::line || line.text.empty())
      return support::fail("dbus-run-session gave no bus address");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", line.text.c_str(), 1);
    return line.text;
  }();
  return address;
}

// State shared by the test's thread and the loop thread. The GLib callbacks get a plain pointer to
// it, so it has to stay at one address, and outlive the loop thread, which the destructor joins.
struct StatusNotifierStandIn::Bus {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* node = nullptr;
  // Zero means not made yet, which lets the destructor undo a start() that stopped halfway.
  guint object = 0;
  guint signal_subscription = 0;
  std::thread thread;

  // Guards the four fields below it. `changed` is notified for registrations and for signals
  // alike, so a waiter must check its own condition again after each wake-up.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> registrations;
  std::map<std::string, int> signals;
  bool host = false;
  int host_reads = 0;

  // The order matters. The object and the subscription go while the connection is still there,
  // then closing it drops the watcher's name. The loop is stopped and its thread joined before the
  // connection and context are released and before the members the callbacks use are destroyed.
  // After an early failure in start() there is no thread yet, hence the joinable() check.
  ~Bus() {
    if (connection) {
      if (object) g_dbus_connection_unregister_object(connection, object);
      if (signal_subscription) g_dbus_connection_signal_unsubscribe(connection, signal_subscription);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
    }
    if (loop) {
      g_main_loop_quit(loop);
      if (thread.joinable()) thread.join();
      g_main_loop_unref(loop);
    }
    if (connection) g_object_unref(connection);
    if (node) g_dbus_node_info_unref(node);
    if (context) g_main_context_unref(context);
  }

  // The last registered item: its bus name and object path.
  support::Result<std::pair<std::string, std::string>> item() const {
    // The name is copied out and the lock released on return. Callers then make a blocking call,
    // and an item that asks the watcher something before it answers needs on_property to get this
    // same mutex.
    std::lock_guard lock(mutex);
    if (registrations.empty()) return support::fail("no item has registered");
    return std::pair<std::string, std::string>(registrations.back(), "/StatusNotifierItem");
  }

  // Blocks the calling thread for at most 5000 ms. A floating `arguments` value is consumed by the
  // call. The answer belongs to the caller, who must unref it; a reply of another type than
  // `reply` comes back as an error, so callers can unpack without checking the outer shape.
  support::Result<GVariant*> call(const std::string& name, const std::string& path, const char* interface,
                                  const char* method, GVariant* arguments, const GVariantType* reply) const {
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_sync(connection, name.c_str(), path.c_str(), interface, method, arguments,
                                                   reply, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!answer) return support::fail(sni_error_text(error));
    return answer;
  }

  support::Result<GVariant*> property(const std::string& name) const {
    const auto [service, path] = TRY(item());
    GVariant* answer =
        TRY(call(service, path, "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)")));
    // Properties.Get wraps its result in a variant. "(v)" unwraps it and gives a new reference, so
    // the answer can go at once and the caller unrefs only the value.
    GVariant* value = nullptr;
    g_variant_get(answer, "(v)", &value);
    g_variant_unref(answer);
    return value;
  }

  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    // Runs on the loop thread. Both declared methods take one string, so the arguments are
    // unpacked before the method is known. RegisterStatusNotifierHost is only acknowledged; the
    // host flag is changed by start() and set_host() alone.
    auto* bus = static_cast<Bus*>(data);
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      // A path names an object of the sender; a name is the item's own.
      std::string name = service[0] == '/' ? sender : service;
      {
        // Recorded before the signal and the reply go out, so an item whose call has returned is
        // already in registrations(). For example, the argument "/some/path" from sender ":1.7" is
        // stored as ":1.7".
        std::lock_guard lock(bus->mutex);
        bus->registrations.push_back(name);
      }
      bus->changed.notify_all();
      g_dbus_connection_emit_signal(bus->connection, nullptr, kSniWatcherPath, kSniWatcherInterface,
                                    "StatusNotifierItemRegistered", g_variant_new("(s)", name.c_str()), nullptr);
    }
    // A null value sends an empty reply. Without any reply the item's call would hang until its
    // own timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError** error, gpointer data) {
    auto* bus = static_cast<Bus*>(data);
    std::lock_guard lock(bus->mutex);
    const std::string_view property = name;
    if (property == "IsStatusNotifierHostRegistered") {
      // Each read counts, whatever the answer, so a test can see that an item asked again after a
      // change.
      ++bus->host_reads;
      return g_variant_new_boolean(bus->host);
    }
    if (property == "ProtocolVersion") return g_variant_new_int32(0);
    if (property == "RegisteredStatusNotifierItems") {
      GVariantBuilder items;
      g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
      for (const auto& item : bus->registrations) g_variant_builder_add(&items, "s", item.c_str());
      return g_variant_builder_end(&items);
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
                        gpointer data) {
    auto* bus = static_cast<Bus*>(data);
    {
      std::lock_guard lock(bus->mutex);
      // The subscription has no filters, so this counts by signal name alone, whichever sender,
      // interface or object path it came from.
      ++bus->signals[signal];
    }
    bus->changed.notify_all();
  }
};

StatusNotifierStandIn::StatusNotifierStandIn(std::unique_ptr<Bus> bus) : bus_(std::move(bus)) {}
StatusNotifierStandIn::~StatusNotifierStandIn() = default;

support::Result<std::unique_ptr<StatusNotifierStandIn>> StatusNotifierStandIn::start(const std::string& address,
                                                                                     bool host) {
  // Each early return below destroys the Bus, which undoes as much as was made.
  auto bus = std::make_unique<Bus>();
  bus->host = host;
  bus->context = g_main_context_new();
  bus->loop = g_main_loop_new(bus->context, FALSE);
  // Everything the bus calls back runs on the stand-in's own thread: the
  // connection, the object and the subscription are made with its context as
  // this thread's default, which the thread takes over once they are made.
  g_main_context_push_thread_default(bus->context);
  // A lambda, so that every way out of it passes the pop below; otherwise a failure would leave
  // this context as the caller's thread default.
  const auto made = [&]() -> support::Status {
    GError* error = nullptr;
    // Opens a private connection, not the process-wide one that g_bus_get_sync shares. The
    // destructor can therefore close it without cutting off an item in the same process.
    bus->connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus->connection) return support::fail("the stand-in could not join the bus: " + sni_error_text(error));
    bus->node = g_dbus_node_info_new_for_xml(kSniWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&Bus::on_method, &Bus::on_property, nullptr, {}};
    bus->object = g_dbus_connection_register_object(bus->connection, kSniWatcherPath, bus->node->interfaces[0], &vtable,
                                                    bus.get(), nullptr, &error);
    if (bus->object == 0) return support::fail("the watcher could not be served: " + sni_error_text(error));
    bus->signal_subscription =
        g_dbus_connection_signal_subscribe(bus->connection, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, &Bus::on_signal, bus.get(), nullptr);
    return support::ok();
  }();
  g_main_context_pop_thread_default(bus->context);
  if (!made) return support::fail(made.error());
  auto* raw = bus.get();
  bus->thread = std::thread([raw] {
    g_main_context_push_thread_default(raw->context);
    g_main_loop_run(raw->loop);
    g_main_context_pop_thread_default(raw->context);
  });
  // DO_NOT_QUEUE (4): the name now, or a failure; 1 answers "the primary owner".
  auto owned = bus->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                         g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"));
  if (!owned) return support::fail("the watcher's name could not be taken: " + owned.error());
  guint32 reply = 0;
  g_variant_get(*owned, "(u)", &reply);
  g_variant_unref(*owned);
  if (reply != 1) return support::fail("another watcher owns the name");
  return std::unique_ptr<StatusNotifierStandIn>(new StatusNotifierStandIn(std::move(bus)));
}

std::vector<std::string> StatusNotifierStandIn::registrations() const {
  std::lock_guard lock(bus_->mutex);
  return bus_->registrations;
}

bool StatusNotifierStandIn::wait_for_registrations(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(bus_->mutex);
  // `count` is the total since start(), not the number of new ones, and an item that registers
  // twice counts twice. Returns false when the limit passes first.
  return bus_->changed.wait_for(lock, limit, [&] { return bus_->registrations.size() >= count; });
}

void StatusNotifierStandIn::set_host(bool host) {
  {
    // The flag changes before the signal is sent, so an item that reads the property in answer to
    // the signal gets the new value. The signal goes out even when the flag already had this
    // value.
    std::lock_guard lock(bus_->mutex);
    bus_->host = host;
  }
  g_dbus_connection_emit_signal(bus_->connection, nullptr, kSniWatcherPath, kSniWatcherInterface,
                                host ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr,
                                nullptr);
}

int StatusNotifierStandIn::host_reads() const {
  std::lock_guard lock(bus_->mutex);
  return bus_->host_reads;
}

int StatusNotifierStandIn::signals(const std::string& signal) const {
  std::lock_guard lock(bus_->mutex);
  const auto found = bus_->signals.find(signal);
  // A signal that never came counts as 0 and adds no entry to the map.
  return found == bus_->signals.end() ? 0 : found->second;
}

support::Result<std::string> StatusNotifierStandIn::string_property(const std::string& name) const {
  GVariant* value = TRY(bus_->property(name));
  std::string out;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(value, nullptr);
  // Tells an empty string, which is a valid answer, from a value of another type, which also
  // leaves `out` empty. An object path is never empty, so the first test covers it.
  const bool text = !out.empty() || g_variant_is_of_type(value, G_VARIANT_TYPE_STRING);
  g_variant_unref(value);
  if (!text) return support::fail(name + " is not a text");
  return out;
}

support::Result<bool> StatusNotifierStandIn::bool_property(const std::string& name) const {
  GVariant* value = TRY(bus_->property(name));
  const bool boolean = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN);
  // The type is tested first because g_variant_get_boolean must only be called on a boolean.
  const bool out = boolean && g_variant_get_boolean(value);
  g_variant_unref(value);
  if (!boolean) return support::fail(name + " is not a boolean");
  return out;
}

support::Result<std::vector<Pixmap>> StatusNotifierStandIn::icon_pixmap() const {
  GVariant* value = TRY(bus_->property("IconPixmap"));
  if (!g_variant_is_of_type(value, G_VARIANT_TYPE("a(iiay)"))) {
    g_variant_unref(value);
    return support::fail("IconPixmap is not a(iiay)");
  }
  std::vector<Pixmap> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, value);
  gint32 width = 0;
  gint32 height = 0;
  GVariant* bytes = nullptr;
  // "@ay" hands out a new reference on each round, so each is released in the loop once its bytes
  // are copied.
  while (g_variant_iter_next(&iter, "(ii@ay)", &width, &height, &bytes)) {
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
    out.push_back({width, height, std::vector<std::uint8_t>(data, data + size)});
    g_variant_unref(bytes);
  }
  g_variant_unref(value);
  return out;
}

support::Result<ToolTip> StatusNotifierStandIn::tooltip() const {
  GVariant* value = TRY(bus_->property("ToolTip"));
  if (!g_variant_is_of_type(value, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
    g_variant_unref(value);
    return support::fail("ToolTip is not (sa(iiay)ss)");
  }
  const gchar* icon = nullptr;
  const gchar* title = nullptr;
  const gchar* description = nullptr;
  // The null skips the tooltip's pixmaps. The three texts point into `value`, so they are copied
  // into `out` before it is released.
  g_variant_get(value, "(&s@a(iiay)&s&s)", &icon, nullptr, &title, &description);
  ToolTip out{icon, title, description};
  g_variant_unref(value);
  return out;
}

support::Result<std::vector<MenuNode>> StatusNotifierStandIn::layout() const {
  const auto [service, path] = TRY(bus_->item());
  const auto menu = TRY(string_property("Menu"));
  // Parent 0 is the menu's root, depth -1 asks for all levels, and the empty name list asks for
  // all properties.
  GVariant* answer =
      TRY(bus_->call(service, menu, "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))")));
  guint32 revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(answer, "(u@(ia{sv}av))", &revision, &layout);
  auto root = sni_menu_node(layout);
  g_variant_unref(layout);
  g_variant_unref(answer);
  return root.children;
}

support::Status StatusNotifierStandIn::click(std::int32_t id) const {
  const auto [service, path] = TRY(bus_->item());
  const auto menu = TRY(string_property("Menu"));
  // The item reads the menu's path afresh for each click. The event data and the timestamp are
  // both sent as 0, and no reply type is demanded.
  GVariant* answer = TRY(bus_->call(service, menu, "com.canonical.dbusmenu", "Event",
                                    g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr));
  g_variant_unref(answer);
  return support::ok();
}

// An entry is tested before its children, and those before its next sibling. The result points
// into `menu`, so it must not outlive that vector.
const MenuNode* find_entry(const std::vector<MenuNode>& menu, const std::string& label) {
  for (const auto& entry : menu) {
    if (entry.label == label) return &entry;
    if (const auto* inner = find_entry(entry.children, label)) return inner;
  }
  return nullptr;
}

}  // namespace test_support
