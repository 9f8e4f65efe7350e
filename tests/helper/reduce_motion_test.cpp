// The desktop's reduce-motion setting as the previews read it: GNOME's
// "enable-animations" from the installed schemas, kept in a key file of the
// test's own, and a folder without the schema.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <glib.h>

#include "helper/previews/reduce_motion.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/waits.hpp"

namespace {

namespace rm = computer_use_helper::reduce_motion;
using namespace std::chrono_literals;

const std::filesystem::path kInstalledSchemas = "/usr/share/glib-2.0/schemas";

void write_keyfile(const std::filesystem::path& path, const std::string& body) {
  // A new file renamed into place, as settings tools save it.
  const auto next = path.string() + ".new";
  std::ofstream(next) << body;
  std::filesystem::rename(next, path);
}

bool installed() { return std::filesystem::exists(kInstalledSchemas / "org.gnome.desktop.interface.gschema.xml"); }

TEST(ReduceMotion, IsOffWithoutTheSchema) {
  test_support::ScratchDir empty;
  rm::Reader reader({.schema_folder = empty.path(), .keyfile = empty / "keyfile"});
  EXPECT_FALSE(reader.has_setting());
  EXPECT_FALSE(reader.reduce_motion());
}

TEST(ReduceMotion, IsOnExactlyWhileAnimationsAreDisabled) {
  if (!installed()) GTEST_SKIP() << "the desktop's schemas are not installed (Debian package gsettings-desktop-schemas)";
  struct Case {
    const char* keyfile;
    bool reduce;
  } const cases[] = {
      {"[org/gnome/desktop/interface]\nenable-animations=false\n", true},
      {"[org/gnome/desktop/interface]\nenable-animations=true\n", false},
      {"", false},                                                         // the schema's default
      {"[org/gnome/desktop/interface]\nenable-animations='no'\n", false},  // not a boolean: the default
  };
  for (const auto& c : cases) {
    test_support::ScratchDir folder;
    write_keyfile(folder / "keyfile", c.keyfile);
    rm::Reader reader({.schema_folder = kInstalledSchemas, .keyfile = folder / "keyfile"});
    EXPECT_TRUE(reader.has_setting());
    EXPECT_EQ(reader.reduce_motion(), c.reduce) << c.keyfile;
  }
}

TEST(ReduceMotion, FollowsTheSettingWhenTheDesktopChangesIt) {
  if (!installed()) GTEST_SKIP() << "the desktop's schemas are not installed (Debian package gsettings-desktop-schemas)";
  test_support::ScratchDir folder;
  const auto keyfile = folder / "keyfile";
  write_keyfile(keyfile, "[org/gnome/desktop/interface]\nenable-animations=true\n");
  rm::Reader reader({.schema_folder = kInstalledSchemas, .keyfile = keyfile});
  ASSERT_FALSE(reader.reduce_motion());

  // The change notice arrives on this thread's main context.
  const auto changed_to = [&](bool reduce) {
    return waits::until([&] {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      return reader.reduce_motion() == reduce;
    });
  };
  write_keyfile(keyfile, "[org/gnome/desktop/interface]\nenable-animations=false\n");
  EXPECT_TRUE(changed_to(true));
  write_keyfile(keyfile, "[org/gnome/desktop/interface]\nenable-animations=true\n");
  EXPECT_TRUE(changed_to(false));
}

}  // namespace
