// With a private profile opened in this process, the engine's folder is under
// the private storage root: while that root cannot be given, the set-up fails
// with its message and the engine receives nothing. The profile stays open for
// the rest of the process, so this test runs in a process of its own.
#include <gtest/gtest.h>

#include "platform/facilities.hpp"
#include "src/app/commands.hpp"
#include "src/guards/profile.hpp"
#include "src/workspace/private_storage.hpp"
#include "tests/harness/fake_page.hpp"
#include "src/dictation/dictation_native.hpp"
#include "tests/harness/scripted_dictation.hpp"

namespace {

TEST(DictationProfile, TheSetUpTakesThePrivateStorageRootOnceAProfileIsOpen) {
  test_support::FakeApp app;
  ASSERT_TRUE(platform::install(app.app(), platform::fake_facilities()));
  app.app().set_command_handler(commands::make_command_builder());
  test_support::ScriptedDictation engine;
  private_storage::Profile profile;
  profile.storage_root = "/Volumes/OrvellaPrivate";
  profile.revision = "revision";
  ASSERT_TRUE(private_storage::PROFILE.set(std::move(profile)));
  private_storage::register_root(&private_storage::mounted_root);
  auto page = test_support::FakePage::open(app.app(), "main", "orvella://localhost/");
  const auto unavailable = page.call("dictation_status", {{"account", "a"}});
  EXPECT_FALSE(unavailable.ok);
  EXPECT_EQ(unavailable.error_text(), private_storage::root().error());
  private_storage::LOCKED.store(true);
  EXPECT_EQ(page.call("dictation_status", {{"account", "a"}}).error_text(), "Private storage is locked");
  EXPECT_TRUE(engine.requests().empty()) << "no set-up under the application data folder";
  EXPECT_FALSE(dictation::native::APP.filled());
}

}  // namespace
