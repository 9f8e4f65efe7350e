// The display options on GSettings, in a process of their own whose settings
// live in GSettings' memory backend: the desktop's high-contrast key read
// afresh and its change heard through the GLib main context, and a missing
// schema read as "no".
#include <gtest/gtest.h>

#include <cstdlib>

#include <gio/gio.h>

#include "platform/display_options/display_options_linux.hpp"
#include "tests/harness/waits.hpp"

namespace {

using platform::display_options::GSettingsDisplayOptions;

constexpr const char* kSchema = "org.gnome.desktop.a11y.interface";
constexpr const char* kKey = "high-contrast";

// Before anything in this process asks GSettings for its backend.
class MemoryBackend : public ::testing::Environment {
 public:
  void SetUp() override { ::setenv("GSETTINGS_BACKEND", "memory", 1); }
};
[[maybe_unused]] auto* const kMemoryBackend = ::testing::AddGlobalTestEnvironment(new MemoryBackend);

bool schema_installed() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
  if (schema) g_settings_schema_unref(schema);
  return schema != nullptr;
}

void set_high_contrast(bool on) {
  GSettings* settings = g_settings_new(kSchema);
  ASSERT_TRUE(g_settings_set_boolean(settings, kKey, on ? TRUE : FALSE));
  g_settings_sync();
  g_object_unref(settings);
}

// Runs the thread's default main context until `done` holds (bounded).
template <class F>
bool iterate_until(F done) {
  return waits::until([&] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return done();
  });
}

TEST(GSettingsDisplayOptions, ReadsTheHighContrastKeyAndHearsItChange) {
  ASSERT_TRUE(schema_installed()) << "gsettings-desktop-schemas is not installed (scripts/bootstrap installs it)";
  GSettingsDisplayOptions options;
  EXPECT_FALSE(options.reduce_transparency());
  int heard = 0;
  auto watch = options.watch([&] { ++heard; });
  set_high_contrast(true);
  EXPECT_TRUE(options.reduce_transparency());
  EXPECT_TRUE(iterate_until([&] { return heard >= 1; }));
  const int before = heard;
  set_high_contrast(false);
  EXPECT_FALSE(options.reduce_transparency());
  EXPECT_TRUE(iterate_until([&] { return heard > before; }));
  // A dropped watch hears nothing more.
  watch.reset();
  const int dropped = heard;
  // A watch made now hears the change: once it has, and nothing else waits
  // in the context, the dropped one would have heard it too.
  int witnessed = 0;
  auto witness = options.watch([&] { ++witnessed; });
  set_high_contrast(true);
  EXPECT_TRUE(iterate_until([&] { return witnessed >= 1 && !g_main_context_pending(nullptr); }));
  EXPECT_EQ(heard, dropped);
  EXPECT_TRUE(options.reduce_transparency());
  set_high_contrast(false);
}

TEST(GSettingsDisplayOptions, WithoutTheSchemaOrTheKeyLessTransparencyIsNotAskedFor) {
  for (const auto& [schema, key] : {std::pair{"org.orvella.no-such-schema", kKey}, std::pair{kSchema, "no-such-key"}}) {
    GSettingsDisplayOptions options(schema, key);
    EXPECT_FALSE(options.reduce_transparency()) << schema << " " << key;
    int heard = 0;
    auto watch = options.watch([&] { ++heard; });
    ASSERT_TRUE(watch);
    EXPECT_EQ(heard, 0);
  }
}

}  // namespace
