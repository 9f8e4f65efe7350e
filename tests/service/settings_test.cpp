// The server settings through the commands, the loopback test, and the
// commands that stop the owned service.
#include <fstream>

#include <gtest/gtest.h>

#include "src/app/commands.hpp"
#include "src/service/server_settings.hpp"
#include "support/files.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/service/service_fixture.hpp"

namespace service_test {
namespace {

Json stored(host::App& app) {
  std::ifstream in(app.dirs().app_data / server::kSettingsFile);
  return Json::parse(in);
}

TEST(ServerSettings, CommandsStoreAndReadBackTheTwoSettings) {
  test_support::FakeApp app;
  app.app().set_command_handler(commands::make_command_builder());
  auto page = test_support::FakePage::open(app.app(), "main", "orvella://localhost/");
  // Another writer's key and a number under the address.
  ASSERT_TRUE(support::files::create_private_dir(app.app().dirs().app_data));
  ASSERT_TRUE(support::files::write_atomic(app.app().dirs().app_data / server::kSettingsFile,
                                           R"({"other": "kept", "defaultServerUrl": 7})"));

  struct Step {
    const char* command;
    Json args;
    Json reply;
  };
  // The steps share one file and run in order, so a read expects what the writes before it left.
  // An empty address is a stored value and comes back as "", while null reads back as no address.
  // Enabling WSL still reads back as disabled here, so the stored flag is checked in the file
  // instead.
  const Step steps[] = {
      {"get_default_server_url", Json::object(), nullptr},  // a number reads as none
      {"set_default_server_url", {{"url", nullptr}}, nullptr},
      {"get_default_server_url", Json::object(), nullptr},
      {"set_default_server_url", {{"url", ""}}, nullptr},
      {"get_default_server_url", Json::object(), ""},
      {"set_default_server_url", {{"url", "not even a url"}}, nullptr},
      {"get_default_server_url", Json::object(), "not even a url"},
      {"set_wsl_config", {{"config", {{"enabled", true}}}}, nullptr},
      {"get_wsl_config", Json::object(), {{"enabled", false}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.command) + " " + step.args.dump());
    const auto reply = page.call(step.command, step.args);
    // A failed step ends the test, because the later steps build on its write.
    ASSERT_TRUE(reply.ok) << reply.error_text();
    EXPECT_EQ(reply.value, step.reply);
  }
  const auto file = stored(app.app());
  // The whole object is compared: the foreign key survived the saves, the number 7 gave way to the
  // last address, and the WSL flag is stored as true.
  EXPECT_EQ(file, (Json{{"other", "kept"}, {"defaultServerUrl", "not even a url"}, {"wslEnabled", true}}));
  // The string "yes" is not taken for a boolean; the call fails instead of converting it.
  const auto bad = page.call("set_wsl_config", {{"config", {{"enabled", "yes"}}}});
  EXPECT_FALSE(bad.ok);
}

// A settings store takes a save's bytes under its lock and writes them after
// releasing it, so two saves may reach the disk in either order: the one whose
// bytes are older never lands over the later one.
TEST(ServerSettings, AnEarlierSaveNeverLandsOverALaterOne) {
  test_support::ScratchDir dir;
  const auto path = dir / "store.dat";
  // A failed read yields a text that matches no expected content, so it shows up as a failed
  // comparison.
  const auto read = [&] { return support::files::read_bounded(path, 1024).value_or("<unreadable>"); };
  support::files::OrderedSaves saves;
  // Tickets fix the order of the saves when they are drawn, not when they are written. Here the
  // second ticket writes first.
  const auto earlier = saves.ticket();
  const auto later = saves.ticket();
  ASSERT_TRUE(saves.write(later, path, R"({"v":2})"));
  // The outdated write reports success although it leaves the file alone: the contents stay at
  // version 2.
  ASSERT_TRUE(saves.write(earlier, path, R"({"v":1})"));
  EXPECT_EQ(read(), R"({"v":2})");
  // A ticket drawn after both others writes normally, so a skipped save does not block the path.
  ASSERT_TRUE(saves.write(saves.ticket(), path, R"({"v":3})"));
  EXPECT_EQ(read(), R"({"v":3})");
}

TEST(ServerSettings, AStoreThatCannotBeReadIsNamedInTheError) {
  test_support::FakeApp app;
  app.app().set_command_handler(commands::make_command_builder());
  auto page = test_support::FakePage::open(app.app(), "main", "orvella://localhost/");
  ASSERT_TRUE(support::files::create_private_dir(app.app().dirs().app_data));
  // The file is valid JSON but an array, not an object. Only the start of the error is fixed
  // below.
  ASSERT_TRUE(support::files::write_atomic(app.app().dirs().app_data / server::kSettingsFile, "[1, 2]"));
  const auto reply = page.call("get_default_server_url");
  EXPECT_FALSE(reply.ok);
  EXPECT_TRUE(reply.error_text().starts_with("Failed to open settings store: ")) << reply.error_text();
}

TEST(ServerSettings, LoopbackAddresses) {
  struct Case {
    const char* url;
    bool local;
  };
  const Case cases[] = {
      {"http://LocalHost:4096", true},      {"http://127.8.9.10", true},   {"http://[::1]:80/x", true},
      {"http://127.0.0.1", true},           {"http://0.0.0.0", false},     {"http://[::]", false},
      {"http://localhost.", false},         {"http://192.168.1.2", false}, {"https://example.edu", false},
      {"http://[::ffff:127.0.0.1]", false}, {"file:///tmp/x", false},      {"not a url at all", false},
  };
  for (const auto& c : cases) EXPECT_EQ(server::url_is_localhost(std::string_view(c.url)), c.local) << c.url;
}

TEST(ServerSettings, KillSidecarStopsTheOwnedGroup) {
  ServiceApp s;
  s.app().set_command_handler(commands::make_command_builder());
  auto page = test_support::FakePage::open(s.app(), "main", "orvella://localhost/");
  auto start = cli::try_serve(s.app(), "127.0.0.1", 0, support::Secret("pw"));
  ASSERT_TRUE(start.has_value()) << start.error();
  const auto port = wait_for(start->start.port.recv());
  // The outer layer is empty when the wait timed out; the two inside belong to what the channel
  // delivered. The number itself is read with a third dereference below.
  ASSERT_TRUE(port && *port && **port);
  // The service checkpoints its tasks before it is killed: it must be reachable.
  auto ready = s.take_ready_promise();
  // The address uses the port that the service reported, since the start asked for port 0, and the
  // password is the one given to the start.
  ready.set(server::ServerReadyData{"http://127.0.0.1:" + std::to_string(***port), std::nullopt, support::Secret("pw"),
                                    true});
  const auto reply = page.call("kill_sidecar");
  EXPECT_TRUE(reply.ok) << reply.error_text();
  const auto ended = wait_for(start->start.terminated.recv());
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->signal, SIGKILL);
  EXPECT_TRUE(s.app().try_state<task_shutdown::Shutdown>()->service_stopped.load());
}

}  // namespace
}  // namespace service_test
