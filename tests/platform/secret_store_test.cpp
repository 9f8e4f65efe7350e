// The secret store: its checks, the fake that tests script, and the Linux
// store against a real GNOME Keyring daemon on a private session bus.

#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "platform/secret_store/secret_store_fake.hpp"
#include "platform/secret_store/secret_store_linux.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/test_paths.hpp"

namespace {

using platform::secret_store::Code;
using platform::secret_store::FakeSecretStore;

TEST(SecretStore, AnItemNeedsAServiceAndAnAccount) {
  FakeSecretStore store;
  EXPECT_EQ(store.read("", "a").error().code, Code::bad_parameter);
  EXPECT_EQ(store.write("s", "", support::Secret("p")).error().code, Code::bad_parameter);
  EXPECT_EQ(store.remove("", "").error().code, Code::bad_parameter);
  EXPECT_TRUE(store.calls().empty());  // refused before the backend
}

TEST(SecretStore, TheFakeKeepsItemsAndFailsWhatTheTestScripts) {
  FakeSecretStore store;
  EXPECT_EQ(store.read("s", "a").error().code, Code::item_not_found);
  ASSERT_TRUE(store.write("s", "a", support::Secret("one")).has_value());
  ASSERT_TRUE(store.write("s", "a", support::Secret("two")).has_value());
  EXPECT_EQ(store.read("s", "a")->expose(), "two");
  EXPECT_EQ(store.size(), 1u);
  store.fail(FakeSecretStore::Op::read, Code::interaction_not_allowed);
  EXPECT_EQ(store.read("s", "a").error().code, Code::interaction_not_allowed);
  store.clear_failures();
  ASSERT_TRUE(store.remove("s", "a").has_value());
  EXPECT_EQ(store.remove("s", "a").error().code, Code::item_not_found);
}

// Each call of the store, as a task would make it: the code it failed with, none on success.
using StoreCall = std::function<std::optional<Code>(FakeSecretStore&)>;

template <class Outcome>
std::optional<Code> failure_of(const Outcome& outcome) {
  if (outcome) return std::nullopt;
  return outcome.error().code;
}

runtime::Task<std::optional<Code>> call_on_runtime(FakeSecretStore* store, StoreCall call) { co_return call(*store); }

runtime::Task<std::optional<Code>> call_on_pool(FakeSecretStore* store, StoreCall call) {
  auto work = runtime::blocking([&] { return call(*store); });
  co_return co_await std::move(work);
}

// A call may wait as long as the student takes to unlock the keyring, so a task
// reaches the store only through the blocking pool: the same call made on a
// runtime thread is refused before the backend, which never hears of it.
TEST(SecretStore, ACallOnARuntimeThreadIsRefusedBeforeTheBackend) {
  struct Case {
    const char* name;
    StoreCall call;
  };
  const Case cases[] = {
      {"read", [](FakeSecretStore& s) { return failure_of(s.read("s", "a")); }},
      {"write", [](FakeSecretStore& s) { return failure_of(s.write("s", "a", support::Secret("p"))); }},
      {"remove", [](FakeSecretStore& s) { return failure_of(s.remove("s", "a")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSecretStore store;
    EXPECT_EQ(runtime::block_on(call_on_runtime(&store, c.call)), std::optional(Code::not_available));
    EXPECT_TRUE(store.calls().empty());
    EXPECT_NE(runtime::block_on(call_on_pool(&store, c.call)), std::optional(Code::not_available))
        << "the blocking pool reaches the store";
    EXPECT_EQ(store.calls().size(), 1u);
  }
}

bool on_path(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
    if (::access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

constexpr int kNoDaemon = 77;

TEST(SecretStoreLinux, StoresReplacesAndDeletesInARealKeyring) {
  if (!on_path("dbus-run-session") || !on_path("dbus-send") || !on_path("gnome-keyring-daemon"))
    GTEST_SKIP() << "no session bus can be had here: dbus-run-session, dbus-send or gnome-keyring-daemon is not "
                    "installed (scripts/bootstrap installs dbus and gnome-keyring)";
  test_support::ScratchDir home;
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  support::process::Options options;
  options.executable = "dbus-run-session";
  // A keyring daemon of its own, in a home of its own, unlocked with a throw-away password. The probe
  // starts once the daemon owns its bus name: a call before that has the bus start a second, locked
  // daemon, whose unlock prompt nobody answers.
  options.arguments = {"--", "sh", "-c",
                       "printf probe-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null "
                       "|| exit 77; i=0; "
                       "until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                       "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null "
                       "| grep -q 'boolean true'; do i=$((i+1)); [ $i -lt 400 ] || exit 77; sleep 0.05; done; "
                       "exec \"$0\"",
                       (test_support::bin_dir() / "secret_store_probe").string()};
  options.environment = std::vector<std::string>{
      "PATH=/usr/bin:/bin", "HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
      "XDG_DATA_HOME=" + (home / "data").string(), "XDG_CONFIG_HOME=" + (home / "config").string()};
  options.new_process_group = true;
  auto ran = support::process::run(options, std::chrono::seconds(60), 64 * 1024);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  ASSERT_FALSE(ran->timed_out) << ran->stderr_text;
  if (ran->status.code == kNoDaemon || ran->stdout_text.empty())
    GTEST_SKIP() << "no session bus can be had here: the keyring daemon did not start: " << ran->stderr_text;
  const std::string not_found = std::to_string(static_cast<int>(Code::item_not_found));
  EXPECT_EQ(ran->stdout_text, "read-absent " + not_found +
                                  "\n"
                                  "write ok\n"
                                  "read ok first-value\n"
                                  "replace ok\n"
                                  "read-replaced ok second-value\n"
                                  "remove ok\n"
                                  "read-removed " +
                                  not_found +
                                  "\n"
                                  "remove-again " +
                                  not_found + "\n")
      << ran->stderr_text;
}

TEST(SecretStoreLinux, WithoutASessionBusEveryCallFailsAndNothingIsWritten) {
  test_support::ScratchDir home;
  support::process::Options options;
  options.executable = test_support::bin_dir() / "secret_store_probe";
  options.environment = std::vector<std::string>{"HOME=" + home.path().string(),
                                                 "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "none").string()};
  auto ran = support::process::run(options, std::chrono::seconds(60), 64 * 1024);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  const std::string unavailable = std::to_string(static_cast<int>(Code::not_available));
  EXPECT_NE(ran->stdout_text.find("write " + unavailable), std::string::npos) << ran->stdout_text;
  EXPECT_EQ(ran->stdout_text.find("read ok"), std::string::npos) << ran->stdout_text;
  // No plain file stands in for the store.
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

}  // namespace
