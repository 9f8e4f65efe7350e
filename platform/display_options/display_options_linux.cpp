#include "platform/display_options/display_options_linux.hpp"

#include <gio/gio.h>

namespace platform::display_options {

namespace {

// A settings object of `schema` when the schema is installed with `key`; null
// otherwise (GSettings ends the process on a schema it does not know).
GSettings* settings_of(const std::string& schema, const std::string& key) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* found = source ? g_settings_schema_source_lookup(source, schema.c_str(), TRUE) : nullptr;
  if (!found) return nullptr;
  const bool has_key = g_settings_schema_has_key(found, key.c_str());
  GSettings* settings = has_key ? g_settings_new_full(found, nullptr, nullptr) : nullptr;
  g_settings_schema_unref(found);
  return settings;
}

struct Listener {
  std::function<void()> changed;
};

void on_changed(GSettings*, gchar*, gpointer data) { static_cast<Listener*>(data)->changed(); }

class SettingsWatch final : public DisplayOptions::Watch {
 public:
  SettingsWatch(GSettings* settings, const std::string& key, std::function<void()> changed)
      : settings_(settings), listener_(new Listener{std::move(changed)}) {
    if (!settings_) return;
    handler_ = g_signal_connect_data(settings_, ("changed::" + key).c_str(), G_CALLBACK(on_changed), listener_,
                                     [](gpointer data, GClosure*) { delete static_cast<Listener*>(data); },
                                     GConnectFlags(0));
    // A key's notices begin only once it has been read.
    (void)g_settings_get_boolean(settings_, key.c_str());
  }
  ~SettingsWatch() override {
    if (!settings_) {
      delete listener_;
      return;
    }
    g_signal_handler_disconnect(settings_, handler_);  // frees the listener
    g_object_unref(settings_);
  }

 private:
  GSettings* settings_;
  Listener* listener_;
  gulong handler_ = 0;
};

}  // namespace

GSettingsDisplayOptions::GSettingsDisplayOptions(std::string schema, std::string key)
    : schema_(std::move(schema)), key_(std::move(key)) {}

bool GSettingsDisplayOptions::reduce_transparency() {
  GSettings* settings = settings_of(schema_, key_);
  if (!settings) return false;
  const bool on = g_settings_get_boolean(settings, key_.c_str());
  g_object_unref(settings);
  return on;
}

std::unique_ptr<DisplayOptions::Watch> GSettingsDisplayOptions::watch(std::function<void()> changed) {
  return std::make_unique<SettingsWatch>(settings_of(schema_, key_), key_, std::move(changed));
}

}  // namespace platform::display_options
