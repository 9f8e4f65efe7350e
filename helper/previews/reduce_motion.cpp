/*
 * Opens the GSettings object once, in the constructor, and reads the animation key from it on each
 * question. The constructor checks the schema and the key's type step by step and leaves the
 * object null at the first failure, which has_setting reports and reduce_motion answers with
 * false.
 */
#include "helper/previews/reduce_motion.hpp"

#include <string>

#include <gio/gio.h>
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gsettingsbackend.h>

namespace computer_use_helper::reduce_motion {

struct Reader::Settings {
  GSettings* settings = nullptr;
  ~Settings() {
    if (settings != nullptr) g_object_unref(settings);
  }
};

Reader::Reader(const Source& source) : settings_(std::make_unique<Settings>()) {
  GSettingsSchemaSource* schemas = nullptr;
  if (source.schema_folder) {
    schemas = g_settings_schema_source_new_from_directory(source.schema_folder->c_str(), nullptr, FALSE, nullptr);
  } else if (GSettingsSchemaSource* installed = g_settings_schema_source_get_default()) {
    // The default source is borrowed, while the one made from a folder is owned. Taking a
    // reference here lets the single unref below fit both.
    schemas = g_settings_schema_source_ref(installed);
  }
  if (schemas == nullptr) return;
  GSettingsSchema* schema = g_settings_schema_source_lookup(schemas, std::string(kSchema).c_str(), TRUE);
  g_settings_schema_source_unref(schemas);
  if (schema == nullptr) return;
  // A schema without the key, or with a key of another type, counts as no
  // setting: GSettings ends the process on a key its schema lacks.
  bool usable = g_settings_schema_has_key(schema, std::string(kKey).c_str()) != FALSE;
  if (usable) {
    GSettingsSchemaKey* key = g_settings_schema_get_key(schema, std::string(kKey).c_str());
    usable = g_variant_type_equal(g_settings_schema_key_get_value_type(key), G_VARIANT_TYPE_BOOLEAN) != FALSE;
    g_settings_schema_key_unref(key);
  }
  if (!usable) {
    g_settings_schema_unref(schema);
    return;
  }
  GSettingsBackend* backend = nullptr;
  if (source.keyfile) backend = g_keyfile_settings_backend_new(source.keyfile->c_str(), "/", nullptr);
  // A null backend selects the default one. The new object keeps its own references, so the local
  // ones are released after it.
  settings_->settings = g_settings_new_full(schema, backend, nullptr);
  g_settings_schema_unref(schema);
  if (backend != nullptr) g_object_unref(backend);
}

Reader::~Reader() = default;

bool Reader::has_setting() const { return settings_->settings != nullptr; }

bool Reader::reduce_motion() const {
  if (settings_->settings == nullptr) return false;
  // The answer is the key's opposite: enable-animations false gives true.
  return g_settings_get_boolean(settings_->settings, std::string(kKey).c_str()) == FALSE;
}

}  // namespace computer_use_helper::reduce_motion
