// The command dispatcher as a page meets it: exact names, argument decoding by
// kind with only the first failure reported, and the registry's own commands.
#include <set>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "host/errors.hpp"
#include "platform/facilities.hpp"
#include "platform/tools/tools_fake.hpp"
#include "src/app/commands.hpp"
#include "src/app/metadata.hpp"
#include "src/service/server.hpp"
#include "src/service/init_progress.hpp"
#include "src/app/lib.hpp"
#include "tests/harness/fake_page.hpp"

namespace {

using test_support::FakeApp;
using test_support::FakePage;
using test_support::Json;
namespace errors = host::errors;

constexpr auto kPage = "orvella://localhost/";

// Mind the order: invalid_argument takes the key first, while missing_key_reason takes the command
// first. Both are strings, so a swap would compile and merely produce the wrong text.
std::string missing(std::string_view key, std::string_view command) {
  return errors::invalid_argument(key, command, errors::missing_key_reason(command, key));
}
// An argument error of `key` whose reason is the JSON reader's own description.
std::string bad_prefix(std::string_view key, std::string_view command) {
  // For the key from and the command copy_file_to this gives "invalid args `from` for command
  // `copy_file_to`: ". The reader's description follows the final space, so callers compare only
  // the start.
  return fmt::format("invalid args `{}` for command `{}`: ", key, command);
}

// One row of a table, used by two tests. AnswersEachCallAsTheTableSays honours every field;
// ReachesTheShellCommandsItIsWiredTo reads only JSON payloads and ignores from_child.
struct Case {
  const char* what;
  std::string command;
  // Holds either a JSON value or a std::string. A string stands for a raw byte body and is sent
  // through invoke_raw, so a JSON text argument must be wrapped in Json.
  host::Payload payload;
  bool ok;
  Json expected;            // the reply value (the error text when !ok)
  bool prefix = false;      // the error only starts with `expected`
  bool from_child = false;  // called by a web view placed inside the window
};

// Installs the application's own command handler but registers no states. The rows expecting
// state_not_managed depend on that, so managing a state in SetUp would change their answers.
class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override { app.app().set_command_handler(commands::make_command_builder()); }
  FakeApp app;
};

// Many rows fix which failure wins when several are possible. With from set to 5 and to absent,
// copy_file_to must complain about from. await_initialization reports its missing state although
// events is wrong too, while mcp_app_sandbox_create, whose state comes last, reports the missing
// html first. The value 4294967296 is 2 to the power 32, one more than an unsigned 32-bit integer
// can hold.
TEST_F(Dispatcher, AnswersEachCallAsTheTableSays) {
  const Case cases[] = {
      {"upper-case name", "FRONTEND_LOG", Json::object(), false, errors::command_not_found("FRONTEND_LOG")},
      {"trailing space", "frontend_log ", Json::object(), false, errors::command_not_found("frontend_log ")},
      {"prefix of a name", "frontend", Json::object(), false, errors::command_not_found("frontend")},
      {"empty name", "", Json::object(), false, errors::command_not_found("")},
      {"missing required argument", "open_path", Json::object(), false, missing("path", "open_path")},
      {"payload that is not an object", "open_path", Json::array({"/tmp"}), false, missing("path", "open_path")},
      {"wrong type reported before a later missing argument", "copy_file_to", Json{{"from", 5}}, false,
       bad_prefix("from", "copy_file_to"), true},
      {"optional argument null", "wsl_path", Json{{"path", "/a"}, {"mode", nullptr}}, true, "/a"},
      {"optional argument absent", "wsl_path", Json{{"path", "/a"}}, true, "/a"},
      {"enumeration value", "wsl_path", Json{{"path", "/a"}, {"mode", "windows"}}, true, "/a"},
      {"enumeration value in capitals", "wsl_path", Json{{"path", "/a"}, {"mode", "LINUX"}}, false,
       bad_prefix("mode", "wsl_path"), true},
      {"extra members ignored", "wsl_path", Json{{"path", "/a"}, {"extra", {1, 2}}, {"Path", "/b"}}, true, "/a"},
      {"raw byte payload for a JSON argument", "wsl_path", std::string("\x01\x02"), false,
       errors::invalid_argument("path", "wsl_path", errors::raw_body_reason)},
      {"raw byte payload, no JSON arguments", "get_wsl_config", std::string("bytes"), true, Json{{"enabled", false}}},
      {"state not registered, before any JSON argument", "browser_panel_open", Json::object(), false,
       errors::state_not_managed("state", "browser_panel_open")},
      {"first of two missing states", "await_initialization", Json{{"events", "x"}}, false,
       errors::state_not_managed("state", "await_initialization")},
      {"JSON arguments before a trailing state", "mcp_app_sandbox_create", Json::object(), false,
       missing("html", "mcp_app_sandbox_create")},
      {"trailing state after good JSON arguments", "mcp_app_sandbox_create", Json{{"html", "<p>"}}, false,
       errors::state_not_managed("state", "mcp_app_sandbox_create")},
      {"underscore dropped from the key", "set_display_backend", Json{{"_backend", "auto"}}, false,
       missing("backend", "set_display_backend")},
      {"unknown enumeration text", "set_display_backend", Json{{"backend", "x11"}}, false,
       bad_prefix("backend", "set_display_backend"), true},
      {"negative number for an unsigned argument", "computer_observe", Json{{"bundleId", "a"}, {"timeoutMs", -1}},
       false, bad_prefix("timeoutMs", "computer_observe"), true},
      {"fraction for an integer argument", "computer_observe", Json{{"bundleId", "a"}, {"timeoutMs", 1.5}}, false,
       bad_prefix("timeoutMs", "computer_observe"), true},
      {"integer beyond 32 bits", "computer_observe", Json{{"bundleId", "a"}, {"timeoutMs", 4294967296}}, false,
       bad_prefix("timeoutMs", "computer_observe"), true},
      {"token argument must be text", "save_license", Json{{"licenseToken", 42}}, false,
       bad_prefix("licenseToken", "save_license"), true},
      {"a command answering from its module's own state", "appshots_shortcut_status", Json::object(), true,
       Json{{"choice", "none"}, {"registered", false}, {"generation", 0}, {"error", nullptr}}},
      {"store bookmarks refused after decoding", "app_store_remember", Json{{"paths", Json::array()}}, false,
       "File bookmarks are only enabled in the App Store build"},
      {"store bookmarks with paths of the wrong type", "app_store_remember", Json{{"paths", "a"}}, false,
       bad_prefix("paths", "app_store_remember"), true},
      {"WSL configuration is always off", "get_wsl_config", Json::object(), true, Json{{"enabled", false}}},
      {"window with its web view from a child web view", "save_image", Json{{"filename", "a.png"}, {"data", "x"}},
       false, std::string(errors::not_window_webview), false, true},
      {"window with its web view checked before the arguments", "save_conversation", Json::object(), false,
       std::string(errors::not_window_webview), false, true},
  };

  auto main_page = FakePage::open(app.app(), "main", kPage);
  // Adds a second web view to the main window. Calls made from it must be refused by commands that
  // want a window together with its own web view, even when, as for save_conversation, the
  // arguments are missing as well.
  auto child = main_page.window()->add_child_webview(host::WebviewOptions{"panel", kPage, {}, {}});
  ASSERT_TRUE(child.has_value()) << child.error();
  FakePage child_page(*child);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& page = c.from_child ? child_page : main_page;
    // The payload's alternative picks the route: text goes out as raw bytes, everything else as
    // JSON arguments.
    auto pending = std::holds_alternative<std::string>(c.payload)
                       ? page.invoke_raw(c.command, std::get<std::string>(c.payload))
                       : page.invoke(c.command, std::get<Json>(c.payload));
    const auto reply = pending.wait();
    // Stops the whole table when a call stays unanswered, since the checks below dereference the
    // reply.
    ASSERT_TRUE(reply.has_value()) << "no answer";
    EXPECT_EQ(reply->ok, c.ok) << reply->value.dump();
    if (c.prefix) {
      EXPECT_TRUE(reply->error_text().starts_with(c.expected.get<std::string>())) << reply->error_text();
      // A value of the wrong type must not be described as absent. The prefix alone would not show
      // this, because an error for a missing key names the key and the command too.
      EXPECT_EQ(reply->error_text().find("missing"), std::string::npos) << reply->error_text();
    } else {
      EXPECT_EQ(reply->value, c.expected);
    }
    // Checked for failures as well as successes: a refused call also gets exactly one answer.
    EXPECT_EQ(pending.answers(), 1);
  }
}

// With both states managed, decoding gets past them and reaches the events argument, so its errors
// can be seen. Without them every call here would stop at state_not_managed, as the table above
// shows.
TEST_F(Dispatcher, ChecksTheChannelArgumentOnceTheStatesExist) {
  // A start-up whose progress and connection have ended without a result.
  app.app().manage(server::ServerState(runtime::shared_future<server::ServerReady>().second));
  // Only the second half of each pair is kept. The first half is destroyed with the temporary pair
  // at the end of the statement, which is what ends the progress and the connection before any
  // call is made.
  app.app().manage(init_progress::InitState(runtime::watch(server::InitStep{}).second));
  auto page = FakePage::open(app.app(), "loading", kPage);

  // Text that is not a channel reference has an error of its own, while a number, tried next,
  // fails earlier as a wrong type and gets the usual argument prefix.
  EXPECT_EQ(page.call("await_initialization", {{"events", "not a channel"}}).value,
            errors::invalid_channel_reference("not a channel"));
  EXPECT_TRUE(page.call("await_initialization", {{"events", 7}})
                  .error_text()
                  .starts_with(bad_prefix("events", "await_initialization")));
  EXPECT_EQ(page.call("await_initialization", Json::object()).value, missing("events", "await_initialization"));
  // With a real channel reference every argument decodes and the body runs. The error it returns
  // comes from the ended connection, not from decoding.
  const auto channel = FakePage::reference(page.create_channel());
  EXPECT_EQ(page.call("await_initialization", {{"events", channel}}).value, "Failed to get server status");
}

TEST_F(Dispatcher, ReachesTheShellCommandsItIsWiredTo) {
  const Case cases[] = {
      {"resolve_app_path answers its input", "resolve_app_path", Json{{"appName", ""}}, true, ""},
      {"get_display_backend answers null", "get_display_backend", Json::object(), true, nullptr},
      {"set_display_backend answers null", "set_display_backend", Json{{"backend", "wayland"}}, true, nullptr},
      {"copy_file_to passes the body's error on", "copy_file_to",
       Json{{"from", "/nonexistent/orvella-source"}, {"to", "/nonexistent/orvella-target"}}, false,
       "Failed to copy file: ", true},
      {"check_app_exists never takes a name for an option", "check_app_exists", Json{{"appName", "-v"}}, true, false},
      {"check_app_exists asks the chosen tools", "check_app_exists", Json{{"appName", "sh"}}, true, true},
      {"parse_markdown_command renders on the blocking pool", "parse_markdown_command", Json{{"markdown", "*a*"}}, true,
       "<p><em>a</em></p>\n"},
  };
  // The test keeps its own shared pointer so that it can read the recorded calls after the
  // facilities have been moved into the application.
  auto tools = std::make_shared<platform::tools::FakeTools>();
  platform::tools::Finished found;
  found.exit_status = 0;
  // Scripts a finished run with exit status 0 for which. This makes check_app_exists answer true
  // for sh whatever is installed on the machine running the test.
  tools->answer("which", found);
  auto facilities = platform::fake_facilities();
  facilities.tools = tools;
  // Comes before the page is opened and any command is called, so that the commands find the fake
  // tools rather than none.
  ASSERT_TRUE(lib::install_facilities(app.app(), std::move(facilities)).has_value());
  auto page = FakePage::open(app.app(), "main", kPage);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // std::get throws if a row holds a raw byte payload, so rows of this table must use Json.
    const auto reply = page.call(c.command, std::get<Json>(c.payload));
    EXPECT_EQ(reply.ok, c.ok) << reply.value.dump();
    if (c.prefix)
      EXPECT_TRUE(reply.error_text().starts_with(c.expected.get<std::string>())) << reply.error_text();
    else
      EXPECT_EQ(reply.value, c.expected);
  }
  // Only the plain name reached a tool, and with the 5 s limit.
  using Call = platform::tools::FakeTools::Call;
  // Comparing the entire list also shows that the other rows ran nothing through these tools. The
  // name -v was answered false without a call, so which never saw it as an option.
  EXPECT_EQ(tools->calls(), (std::vector<Call>{{{"which", {"sh"}}, std::chrono::milliseconds{5000}}}));
}

// The window is built by hand rather than with FakePage::open because it has to start hidden.
TEST_F(Dispatcher, RevealMainWindowShowsAndFocusesAHiddenMainWindow) {
  host::WindowOptions options;
  options.label = "main";
  options.url = kPage;
  // Both flags start false so that the checks at the end can pass only if the command changed
  // them.
  options.visible = false;
  options.focused = false;
  auto window = app.app().create_window(std::move(options));
  ASSERT_TRUE(window.has_value()) << window.error();
  // Wraps the web view of the existing window, so the call comes from the very window that is to
  // be revealed.
  FakePage page((*window)->webview());

  const auto reply = page.call("reveal_main_window");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, nullptr);
  EXPECT_TRUE((*window)->is_visible());
  EXPECT_TRUE((*window)->is_focused());
}

TEST(CommandNames, DispatcherAndMetadataCoverTheSameCommands) {
  const auto metadata = metadata::build();
  // A set drops duplicates, which is why its size is compared with the record count at the end: a
  // name described twice would leave the set one smaller.
  std::set<std::string> described;
  for (const auto& record : metadata.commands) {
    described.insert(record.name);
    const auto index = commands::find(record.name);
    // Must be fatal, because the next line dereferences the index.
    ASSERT_TRUE(index.has_value()) << record.name << " is described but not dispatched";
    // Checks the round trip: the index found for a name must lead back to that same name in the
    // list.
    EXPECT_EQ(commands::names()[*index], record.name);
  }
  const auto dispatched = commands::names();
  // The loop only proves that described commands are dispatched. This comparison adds the other
  // direction, a command dispatched but not described.
  EXPECT_EQ(described, std::set<std::string>(dispatched.begin(), dispatched.end()));
  EXPECT_EQ(described.size(), metadata.commands.size()) << "a name is described twice";
}

}  // namespace
