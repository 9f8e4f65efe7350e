// The status item as desktop panels show one: a StatusNotifierItem on the
// session bus (GDBus), whose menu libdbusmenu-glib exports.
//
// - Each item owns the name "org.kde.StatusNotifierItem-PID-N" and serves the
//   object "/StatusNotifierItem"; its menu is served at "/StatusNotifierItem/MenuN".
//   Hosts address an item by its name and that object path, so one item at a
//   time is on the desktop; a second one at once is refused with a warning.
// - It registers with the watcher ("org.kde.StatusNotifierWatcher") as soon as
//   it owns its name and a watcher runs, and again whenever a watcher appears.
// - It counts as shown only while the watcher it registered with says a host
//   shows items (IsStatusNotifierHostRegistered), re-read on every host coming
//   or going: without a tray, nothing keeps the application running for it.
// - ItemIsMenu is true: a click on the icon opens the menu, nothing else.
// - A menu replacement is a new dbusmenu root (LayoutUpdated); a tooltip
//   change is NewToolTip and NewTitle.
// The items live on the main thread (GLib's default main context, which the
// host's loop runs), apart from the ids of those shown, which a lock guards.
#include "platform/status_item/status_item_linux.hpp"

#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>

#include "host/app.hpp"
#include "support/log.hpp"

namespace platform::status_item {

using host::StatusItemOptions;
using host::StatusMenu;
using host::StatusMenuEntry;

namespace {

// The log target of the status item's lines.
constexpr std::string_view kLogTarget = "ridavavoviz_lib::host";

// The ids of the items a desktop host shows now, for any thread.
struct ShownItems {
  mutable std::mutex mutex;
  std::set<std::string> ids;
};

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kEntryIdKey = "orvella-entry-id";

constexpr const char* kItemXml =
    "<node>"
    " <interface name='org.kde.StatusNotifierItem'>"
    "  <property name='Category' type='s' access='read'/>"
    "  <property name='Id' type='s' access='read'/>"
    "  <property name='Title' type='s' access='read'/>"
    "  <property name='Status' type='s' access='read'/>"
    "  <property name='WindowId' type='i' access='read'/>"
    "  <property name='IconName' type='s' access='read'/>"
    "  <property name='IconPixmap' type='a(iiay)' access='read'/>"
    "  <property name='OverlayIconName' type='s' access='read'/>"
    "  <property name='OverlayIconPixmap' type='a(iiay)' access='read'/>"
    "  <property name='AttentionIconName' type='s' access='read'/>"
    "  <property name='AttentionIconPixmap' type='a(iiay)' access='read'/>"
    "  <property name='AttentionMovieName' type='s' access='read'/>"
    "  <property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "  <property name='ItemIsMenu' type='b' access='read'/>"
    "  <property name='Menu' type='o' access='read'/>"
    "  <method name='ContextMenu'>"
    "   <arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/>"
    "  </method>"
    "  <method name='Activate'>"
    "   <arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/>"
    "  </method>"
    "  <method name='SecondaryActivate'>"
    "   <arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/>"
    "  </method>"
    "  <method name='Scroll'>"
    "   <arg name='delta' type='i' direction='in'/><arg name='orientation' type='s' direction='in'/>"
    "  </method>"
    "  <signal name='NewTitle'/>"
    "  <signal name='NewIcon'/>"
    "  <signal name='NewAttentionIcon'/>"
    "  <signal name='NewOverlayIcon'/>"
    "  <signal name='NewToolTip'/>"
    "  <signal name='NewStatus'><arg name='status' type='s'/></signal>"
    " </interface>"
    "</node>";

GDBusInterfaceInfo* item_interface_info() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  return node ? g_dbus_node_info_lookup_interface(node, kItemInterface) : nullptr;
}

// Labels are shown as given: dbusmenu reads "_" as the access-key mark, so
// each one is doubled.
std::string menu_label(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (const char c : label) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

using MenuEvent = std::function<void(const std::string&)>;

void on_entry_activated(DbusmenuMenuitem* entry, guint, gpointer data) {
  // A host offers no click on a disabled entry; one that sends it anyway is not heard.
  if (!dbusmenu_menuitem_property_get_bool(entry, DBUSMENU_MENUITEM_PROP_ENABLED)) return;
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), kEntryIdKey));
  const auto& event = *static_cast<const MenuEvent*>(data);
  if (id && event) event(id);
}

DbusmenuMenuitem* menu_entry(const StatusMenuEntry& entry, const MenuEvent& event) {
  DbusmenuMenuitem* item = dbusmenu_menuitem_new();
  if (entry.separator) {
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
    return item;
  }
  dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, menu_label(entry.label).c_str());
  dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
  if (!entry.icon_png.empty()) {
    dbusmenu_menuitem_property_set_byte_array(item, DBUSMENU_MENUITEM_PROP_ICON_DATA, entry.icon_png.data(),
                                              entry.icon_png.size());
  }
  g_object_set_data_full(G_OBJECT(item), kEntryIdKey, g_strdup(entry.id.c_str()), g_free);
  g_signal_connect_data(
      item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_entry_activated), new MenuEvent(event),
      [](gpointer data, GClosure*) { delete static_cast<MenuEvent*>(data); }, GConnectFlags{});
  if (!entry.children.empty()) {
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY, DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
    for (const auto& child : entry.children) {
      DbusmenuMenuitem* made = menu_entry(child, event);
      dbusmenu_menuitem_child_append(item, made);
      g_object_unref(made);
    }
  }
  return item;
}

DbusmenuMenuitem* menu_root(const StatusMenu& menu, const MenuEvent& event) {
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  for (const auto& entry : menu) {
    DbusmenuMenuitem* made = menu_entry(entry, event);
    dbusmenu_menuitem_child_append(root, made);
    g_object_unref(made);
  }
  return root;
}

// An icon as the protocol carries it: [(side, side, ARGB32 in network byte
// order)], empty when the RGBA data does not fit its side.
GVariant* icon_pixmaps(const std::vector<std::uint8_t>& rgba, int side) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  const auto pixels = static_cast<std::size_t>(side > 0 ? side : 0) * static_cast<std::size_t>(side > 0 ? side : 0);
  if (pixels > 0 && rgba.size() == pixels * 4) {
    std::vector<std::uint8_t> argb(rgba.size());
    for (std::size_t i = 0; i < pixels; ++i) {
      argb[4 * i] = rgba[4 * i + 3];
      argb[4 * i + 1] = rgba[4 * i];
      argb[4 * i + 2] = rgba[4 * i + 1];
      argb[4 * i + 3] = rgba[4 * i + 2];
    }
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", side, side, bytes);
  }
  return g_variant_builder_end(&list);
}

GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

class StatusNotifierItem {
 public:
  StatusNotifierItem(ShownItems& shown, StatusItemOptions options, unsigned number)
      : shown_items_(shown),
        options_(std::move(options)),
        name_(fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), number)),
        menu_path_(fmt::format("{}/Menu{}", kItemPath, number)),
        cancellable_(g_cancellable_new()) {}

  ~StatusNotifierItem() {
    set_shown(false);
    g_cancellable_cancel(cancellable_);
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    for (guint subscription : host_signals_) g_dbus_connection_signal_unsubscribe(bus_, subscription);
    if (owner_ != 0) g_bus_unown_name(owner_);
    if (object_ != 0) g_dbus_connection_unregister_object(bus_, object_);
    if (menu_) g_object_unref(menu_);
    if (bus_) g_object_unref(bus_);
    g_object_unref(cancellable_);
  }

  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // Goes on the bus; the item is shown later, once a watcher says a host shows it.
  void start() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) {
      warn("The status item has no session bus", error);
      return;
    }
    static const GDBusInterfaceVTable vtable = {
        &StatusNotifierItem::on_method, &StatusNotifierItem::on_property, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, kItemPath, item_interface_info(), &vtable, this, nullptr, &error);
    if (object_ == 0) {
      warn("The status item could not be put on the session bus", error);
      return;
    }
    menu_ = dbusmenu_server_new(menu_path_.c_str());
    install_menu();
    owner_ = g_bus_own_name_on_connection(bus_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                          &StatusNotifierItem::on_name_acquired, &StatusNotifierItem::on_name_lost,
                                          this, nullptr);
    for (const char* signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"}) {
      host_signals_.push_back(g_dbus_connection_signal_subscribe(bus_, kWatcherName, kWatcherInterface, signal,
                                                                 kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                                 &StatusNotifierItem::on_hosts_changed, this, nullptr));
    }
    watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            &StatusNotifierItem::on_watcher_appeared,
                                            &StatusNotifierItem::on_watcher_vanished, this, nullptr);
  }

  void update(const StatusItemOptions& options) {
    const bool tooltip = options.tooltip != options_.tooltip;
    const bool icon = options.icon_rgba != options_.icon_rgba || options.icon_side != options_.icon_side;
    const bool menu = options.menu != options_.menu;
    options_ = options;
    if (!object_) return;
    if (menu) install_menu();
    if (tooltip) {
      emit("NewTitle");
      emit("NewToolTip");
    }
    if (icon) emit("NewIcon");
  }

 private:
  void warn(const char* what, GError* error) {
    support::log::warn(kLogTarget, what,
                       {{"item", options_.id}, {"error", error ? std::string(error->message) : std::string()}});
    if (error) g_error_free(error);
  }

  void set_shown(bool shown) {
    std::lock_guard lock(shown_items_.mutex);
    if (shown) {
      shown_items_.ids.insert(options_.id);
    } else {
      shown_items_.ids.erase(options_.id);
    }
  }

  void install_menu() {
    DbusmenuMenuitem* root = menu_root(options_.menu, options_.menu_event);
    dbusmenu_server_set_root(menu_, root);
    g_object_unref(root);
  }

  void emit(const char* signal) {
    g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, signal, nullptr, nullptr);
  }

  // Registers with the watcher once both the name and a watcher are there.
  void try_register() {
    if (!name_owned_ || watcher_.empty()) return;
    g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable_,
                           &StatusNotifierItem::on_registered, this);
  }

  // Asks the watcher whether a host shows items.
  void read_hosts() {
    g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable_,
                           &StatusNotifierItem::on_hosts_read, this);
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);
      return;  // the item is gone
    }
    auto* self = static_cast<StatusNotifierItem*>(data);
    if (!reply) {
      self->warn("The status notifier watcher refused the status item", error);
      return;
    }
    g_variant_unref(reply);
    self->registered_ = true;
    self->read_hosts();
  }

  static void on_hosts_read(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);
      return;
    }
    auto* self = static_cast<StatusNotifierItem*>(data);
    bool hosted = false;
    if (reply) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      hosted = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
      g_variant_unref(value);
      g_variant_unref(reply);
    } else {
      g_error_free(error);
    }
    self->set_shown(hosted && self->registered_ && !self->watcher_.empty());
  }

  static void on_hosts_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                               gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    if (self->registered_) self->read_hosts();
  }

  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    self->name_owned_ = true;
    self->try_register();
  }

  static void on_name_lost(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    support::log::warn(kLogTarget, "The status item has no name on the session bus",
                       {{"item", self->options_.id}, {"name", self->name_}});
    self->name_owned_ = false;
    self->registered_ = false;
    self->set_shown(false);
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    self->watcher_ = owner;
    self->registered_ = false;
    self->try_register();
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    self->watcher_.clear();
    self->registered_ = false;
    self->set_shown(false);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer) {
    // The menu opens on any click (ItemIsMenu): the icon has no action of its own.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError** error, gpointer data) {
    const auto& self = *static_cast<StatusNotifierItem*>(data);
    const std::string_view property = name;
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id") return g_variant_new_string(self.options_.id.c_str());
    if (property == "Title") return g_variant_new_string(self.options_.tooltip.c_str());
    if (property == "Status") return g_variant_new_string("Active");
    if (property == "WindowId") return g_variant_new_int32(0);
    if (property == "IconPixmap") return icon_pixmaps(self.options_.icon_rgba, self.options_.icon_side);
    if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") return no_pixmaps();
    if (property == "IconName" || property == "OverlayIconName" || property == "AttentionIconName" ||
        property == "AttentionMovieName")
      return g_variant_new_string("");
    if (property == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), self.options_.tooltip.c_str(), "");
    }
    if (property == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (property == "Menu") return g_variant_new_object_path(self.menu_path_.c_str());
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  ShownItems& shown_items_;  // outlives the item
  StatusItemOptions options_;
  std::string name_;
  std::string menu_path_;
  GCancellable* cancellable_;
  GDBusConnection* bus_ = nullptr;
  guint object_ = 0;
  guint owner_ = 0;
  guint watch_ = 0;
  std::vector<guint> host_signals_;
  DbusmenuServer* menu_ = nullptr;
  bool name_owned_ = false;
  std::string watcher_;  // the watcher's unique name while one runs
  bool registered_ = false;
};

// The area: the items by id, made, changed and dropped on the main thread.
class SessionBusArea final : public host::StatusArea, public std::enable_shared_from_this<SessionBusArea> {
 public:
  explicit SessionBusArea(host::App& app) : app_(app), main_thread_(std::this_thread::get_id()) {}

  void show(const StatusItemOptions& item) override {
    on_main([self = shared_from_this(), item] {
      auto& held = self->items_[item.id];
      if (held) {
        held->update(item);
        return;
      }
      static unsigned made = 0;
      held = std::make_unique<StatusNotifierItem>(self->shown_, item, ++made);
      held->start();
    });
  }
  void update(const StatusItemOptions& item) override {
    on_main([self = shared_from_this(), item] {
      const auto found = self->items_.find(item.id);
      if (found != self->items_.end()) found->second->update(item);
    });
  }
  void remove(const std::string& id) override {
    on_main([self = shared_from_this(), id] { self->items_.erase(id); });
  }
  bool shown(const std::string& id) const override {
    std::lock_guard lock(shown_.mutex);
    return shown_.ids.contains(id);
  }

 private:
  // Runs `job` now on the main thread, or posts it there from another thread.
  void on_main(std::move_only_function<void()> job) {
    if (std::this_thread::get_id() == main_thread_) {
      job();
    } else {
      app_.post_to_main(std::move(job));
    }
  }

  host::App& app_;  // holds the area
  const std::thread::id main_thread_;
  ShownItems shown_;
  std::map<std::string, std::unique_ptr<StatusNotifierItem>> items_;  // main thread only
};

}  // namespace

std::shared_ptr<host::StatusArea> session_bus_area(host::App& app) { return std::make_shared<SessionBusArea>(app); }

}  // namespace platform::status_item
