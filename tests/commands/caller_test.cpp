// Who may call a command: each rule of the caller column on real windows and
// web views, and where the dispatcher checks it, shown with a few commands of
// the test's own dispatched exactly as the real ones are.
#include <array>
#include <atomic>
#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "src/commands/dispatch.hpp"
#include "src/commands/row.hpp"
#include "src/config/own_pages.hpp"
#include "tests/harness/fake_page.hpp"

namespace {

using test_support::FakeApp;
using test_support::FakePage;
using test_support::Json;
using Text = std::string;

// ---- the rules on windows and web views ----------------------------------------------------

TEST(CallerRules, EachRuleTakesItsWindowsOwnWebViewsOnly) {
  using commands::Callers;
  // One caller and the answer expected of each rule. The flags are in the order of the kinds array
  // below, which indexes them.
  struct Case {
    std::string window;
    std::string child;  // empty: the window's own web view
    // admitted by: own_window, main_window, sign_in_window, main_or_sign_in, first_main
    std::array<bool, 5> admitted;
  };
  // The rows fix how labels are matched. "main" and labels starting "main-" are main windows,
  // while "mainx", "main2" and "Main" are not, so the dash and the case count. Only "main" itself
  // is the first main window. The last two rows call from a child view, which every one of the
  // five rules refuses although the window's label would fit.
  const Case cases[] = {
      {"main", "", {true, true, false, true, true}},
      {"main-1", "", {true, true, false, true, false}},
      {"main-chat-ses_x", "", {true, true, false, true, false}},
      {"mainx", "", {true, false, false, false, false}},
      {"main2", "", {true, false, false, false, false}},
      {"Main", "", {true, false, false, false, false}},
      {"workflow-0a", "", {true, false, false, false, false}},
      {"license", "", {true, false, true, true, false}},
      {"licenses", "", {true, false, false, false, false}},
      {"main-7", "browser-panel-1", {false, false, false, false, false}},
      {"license", "license-panel", {false, false, false, false, false}},
  };
  // A kind added here needs a further flag in every row, because the loop uses the same index for
  // both arrays.
  constexpr Callers kinds[] = {Callers::own_window, Callers::main_window, Callers::sign_in_window,
                               Callers::main_or_sign_in, Callers::first_main};
  FakeApp app;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window + "/" + c.child);
    auto page = FakePage::open(app.app(), c.window, "orvella://localhost/");
    std::shared_ptr<host::Webview> caller = page.shared_webview();
    if (!c.child.empty()) caller = *page.window()->add_child_webview({c.child, "https://example.com/"});
    // Checked apart from the table because this rule admits every row, the child views included.
    EXPECT_TRUE(commands::admits(command_table::any, *caller));
    for (std::size_t k = 0; k < std::size(kinds); ++k) {
      EXPECT_EQ(commands::admits(commands::Caller{kinds[k], nullptr, "refused"}, *caller), c.admitted[k])
          << "rule " << k;
    }
    // Destroyed at the end of each pass because labels come back: "license" is used by two rows.
    page.window()->destroy();
  }
}

// The slash after the host is part of the prefix, so a longer host name that merely begins with
// example.com does not match.
bool on_example(std::string_view url) { return url.starts_with("https://example.com/"); }

// The window's label and the page must both fit. Of the three windows one meets both conditions
// and the other two miss one each, so each half of the rule is seen to refuse by itself.
TEST(CallerRules, APageRuleNarrowsTheWindowsRule) {
  FakeApp app;
  auto main = FakePage::open(app.app(), "main", "https://example.com/chat");
  auto other = FakePage::open(app.app(), "main-2", "https://example.org/");
  auto workflow = FakePage::open(app.app(), "workflow-1", "https://example.com/");
  const auto rule = command_table::main_window("refused").showing(&on_example);
  EXPECT_TRUE(commands::admits(rule, main.webview()));
  EXPECT_FALSE(commands::admits(rule, other.webview())) << "a main window on another page";
  EXPECT_FALSE(commands::admits(rule, workflow.webview())) << "the page, in a window the rule does not take";
  // A default Caller sets no condition on the window, so here the page alone decides and the
  // workflow window is admitted.
  const auto any_window = commands::Caller{}.showing(&on_example);
  EXPECT_TRUE(commands::admits(any_window, workflow.webview()));
  EXPECT_FALSE(commands::admits(any_window, other.webview()));
}

// ---- where the dispatcher checks ---------------------------------------------------------

#define CALLER_COMMAND(command, command_mode, rule, signature, ...)                    \
  struct command {                                                                     \
    static constexpr std::string_view name = #command;                                 \
    static constexpr commands::Mode mode = commands::Mode::command_mode;               \
    static constexpr commands::Caller caller = rule;                                   \
    using Function = signature;                                                        \
    static constexpr auto parameters = std::to_array<std::string_view>({__VA_ARGS__}); \
  };

// The two rules take the same windows and differ in when they are checked. Their texts differ as
// well, so a reply shows which rule refused.
constexpr auto kAfter = command_table::main_window("refused after decoding");
constexpr auto kBefore = command_table::main_window("refused before decoding").before_decoding();

// A managed state no test registers.
struct Unregistered {
  // This key appears in the error expected when the state is looked up.
  static constexpr std::string_view state_key = "unregistered";
};

// The signature lists only what the caller sends. with_state_checked therefore declares a single
// Text although its body also takes a state, and the async rows name the result without the task
// around it.
CALLER_COMMAND(checked_after, sync, kAfter, support::Result<Text>(Text), "id")
CALLER_COMMAND(checked_before, sync, kBefore, support::Result<Text>(Text), "id")
CALLER_COMMAND(task_checked_after, async, kAfter, support::Result<Text>(Text), "id")
CALLER_COMMAND(task_checked_before, async, kBefore, support::Result<Text>(Text), "id")
CALLER_COMMAND(pending_checked, sync, kAfter, support::Result<Text>(Text), "id")
CALLER_COMMAND(with_state_checked, sync, kAfter, support::Result<Text>(Text), "id")
CALLER_COMMAND(anyone, sync, command_table::any, support::Result<Text>(Text), "id")

std::atomic<int> bodies_run = 0;
// Returns what it was sent, so an admitted call is recognised by its own argument coming back. The
// counter is shared by the tests and not reset, so they compare it before and after a call.
support::Result<Text> echo(Text id) {
  ++bodies_run;
  return id;
}
runtime::Task<support::Result<Text>> echo_task(Text id) {
  ++bodies_run;
  co_return id;
}
// The state it asks for is not registered, so the lookup fails first and this body is not expected
// to run.
support::Result<Text> echo_with_state(commands::State<Unregistered>, Text id) {
  ++bodies_run;
  return id;
}

using Arm = bool (*)(host::Invocation&&);
// The keys are views of string literals made by the macro, which last as long as the program.
// pending_checked is the one entry without a body of its own.
const std::map<std::string_view, Arm> caller_arms{
    {checked_after::name, &dispatch::arm<checked_after, &echo>},
    {checked_before::name, &dispatch::arm<checked_before, &echo>},
    {task_checked_after::name, &dispatch::arm<task_checked_after, &echo_task>},
    {task_checked_before::name, &dispatch::arm<task_checked_before, &echo_task>},
    {pending_checked::name, &dispatch::arm<pending_checked, dispatch::pending>},
    {with_state_checked::name, &dispatch::arm<with_state_checked, dispatch::with_state<&echo_with_state>>},
    {anyone::name, &dispatch::arm<anyone, &echo>},
};

// Sending bad arguments from a refused window shows the order of the checks, since the reply
// carries the error of whichever ran first. With an empty object from the license window,
// checked_after answers that the id is missing and checked_before answers with its refusal.
TEST(CallerColumn, TheDispatcherChecksTheCallerWhereTheRowSaysAndNoRefusedBodyRuns) {
  FakeApp app;
  app.app().set_command_handler([](host::Invocation&& invocation) {
    const auto it = caller_arms.find(invocation.command);
    // The comparison with end() has to stay on the left, so that an unknown command returns false
    // without the iterator being used.
    return it != caller_arms.end() && it->second(std::move(invocation));
  });
  auto main = FakePage::open(app.app(), "main", "orvella://localhost/");
  auto sign_in = FakePage::open(app.app(), "license", "orvella://localhost/");
  // Builds the expected decoding error for a command called without its id.
  const auto missing_id = [](std::string_view command) {
    return host::errors::invalid_argument("id", command, host::errors::missing_key_reason(command, "id"));
  };
  struct Case {
    const char* what;
    FakePage* page;
    std::string command;
    Json args;
    bool ok;
    Json expected;
    bool runs;  // the body runs
  };
  const Json id{{"id", "x"}};
  const Case cases[] = {
      {"admitted", &main, "checked_after", id, true, "x", true},
      {"refused with the row's text", &sign_in, "checked_after", id, false, "refused after decoding", false},
      {"arguments read before the caller", &sign_in, "checked_after", Json::object(), false,
       missing_id("checked_after"), false},
      {"the caller before the arguments", &sign_in, "checked_before", Json::object(), false, "refused before decoding",
       false},
      {"the caller before the arguments, admitted", &main, "checked_before", Json::object(), false,
       missing_id("checked_before"), false},
      {"a task, admitted", &main, "task_checked_after", id, true, "x", true},
      {"a task refused after its arguments", &sign_in, "task_checked_after", Json::object(), false,
       missing_id("task_checked_after"), false},
      {"a task refused before its arguments", &sign_in, "task_checked_before", Json::object(), false,
       "refused before decoding", false},
      {"a pending body: the caller first", &sign_in, "pending_checked", id, false, "refused after decoding", false},
      {"a pending body, admitted", &main, "pending_checked", id, false, "pending_checked is not available yet", false},
      {"a body's hidden state is looked up before the caller", &sign_in, "with_state_checked", id, false,
       host::errors::state_not_managed("unregistered", "with_state_checked"), false},
      {"any caller", &sign_in, "anyone", id, true, "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = bodies_run;
    auto pending = c.page->invoke(c.command, c.args);
    const auto reply = pending.wait();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->ok, c.ok);
    EXPECT_EQ(reply->value, c.expected);
    // Exactly one answer is allowed, so a refusal followed by the body's own reply would fail
    // here.
    EXPECT_EQ(pending.answers(), 1);
    // The count is read after the reply. Each body counts itself before it returns, so a body that
    // produced the reply is already included.
    EXPECT_EQ(bodies_run - before, c.runs ? 1 : 0);
  }
}

// ---- rules with a text of their own for an unreadable address --------------------------------

// A label rule and a page rule as the window material's: windows "main" and
// "main-N", at the application's origin.
bool served(std::string_view label) { return label == "main" || label == "main-1"; }
std::atomic<int> refusals_noted = 0;
void note_refusal(host::App&) { ++refusals_noted; }

// The conditions add up: the window's own web view, a served label and a page at the application's
// origin. An unreadable address has its own text, which comes before the label is considered:
// "main-3" is not served, yet it gets the unverified text.
constexpr auto kServed = command_table::own_window("not served")
                             .labelled(&served)
                             .showing(&own_pages::app_origin)
                             .unverified_as("served window unverified");
// The noting function is called for an ordinary refusal and for an unreadable address alike, and
// not for an admitted call.
constexpr auto kNoted =
    command_table::first_main("noted refusal").unverified_as("noted unverified").noting(&note_refusal);

// This row takes its rule from the command table instead of defining one here, so the expected
// texts are taken from constants in commands.
CALLER_COMMAND(computer_checked, async, command_table::computer_access, support::Result<Text>(Text), "id")
CALLER_COMMAND(served_checked, sync, kServed, support::Result<Text>(Text), "id")
CALLER_COMMAND(noted_checked, sync, kNoted, support::Result<Text>(Text), "id")

const std::map<std::string_view, Arm> unverified_arms{
    {computer_checked::name, &dispatch::arm<computer_checked, &echo_task>},
    {served_checked::name, &dispatch::arm<served_checked, &echo>},
    {noted_checked::name, &dispatch::arm<noted_checked, &echo>},
};

TEST(CallerColumn, EachKindAnswersAnUnreadableAddressAndARefusedCallerWithItsOwnText) {
  FakeApp app;
  app.app().set_command_handler([](host::Invocation&& invocation) {
    const auto it = unverified_arms.find(invocation.command);
    return it != unverified_arms.end() && it->second(std::move(invocation));
  });
  auto main = FakePage::open(app.app(), "main", "orvella://localhost/chat");
  auto further = FakePage::open(app.app(), "main-1", "orvella://localhost/");
  auto other = FakePage::open(app.app(), "main-2", "orvella://localhost/");
  // The label would do for a main window, so it is the address that sets this page apart from
  // main-2.
  auto unreadable = FakePage::open(app.app(), "main-3", "not a url");
  // The view sits in a served window and shows an address at the application's origin, so its
  // refusals can come only from its being a child.
  FakePage panel(*further.window()->add_child_webview({"main-1-panel", "orvella://localhost/"}));
  const std::string access(commands::kComputerAccessOnly);
  const std::string unverified(commands::kUnverifiedCaller);
  struct Case {
    const char* what;
    FakePage* page;
    std::string command;
    std::string expected;  // "x": admitted, the body's answer
    int notes;             // refusals the owner noted
  };
  // Each rule meets an admitted page, a refused one and the unreadable one. "main-1" is refused by
  // computer access but admitted by the served rule, which shows that the two do not share one
  // idea of a main window.
  const Case cases[] = {
      {"computer access: the main page", &main, "computer_checked", "x", 0},
      {"computer access: another main window", &further, "computer_checked", access, 0},
      {"computer access: a child web view", &panel, "computer_checked", access, 0},
      {"computer access: no readable address", &unreadable, "computer_checked", unverified, 0},
      {"served windows: the main page", &main, "served_checked", "x", 0},
      {"served windows: a served further window", &further, "served_checked", "x", 0},
      {"served windows: a window not served", &other, "served_checked", "not served", 0},
      {"served windows: a served window's child", &panel, "served_checked", "not served", 0},
      {"served windows: no readable address, whatever the label", &unreadable, "served_checked",
       "served window unverified", 0},
      {"noted: admitted, nothing noted", &main, "noted_checked", "x", 0},
      {"noted: refused and noted", &further, "noted_checked", "noted refusal", 1},
      {"noted: unverified and noted", &unreadable, "noted_checked", "noted unverified", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = bodies_run;
    const int noted = refusals_noted;
    auto pending = c.page->invoke(c.command, Json{{"id", "x"}});
    const auto reply = pending.wait();
    ASSERT_TRUE(reply.has_value());
    // "x" is the id sent with every call and echoed by the body, and none of the refusal texts
    // equals it, so the expected text alone tells whether the call is admitted.
    const bool admitted = c.expected == "x";
    EXPECT_EQ(reply->ok, admitted);
    EXPECT_EQ(reply->value, c.expected);
    EXPECT_EQ(bodies_run - before, admitted ? 1 : 0);
    EXPECT_EQ(refusals_noted - noted, c.notes);
  }
}

// Three different causes have to give the same empty answer: no address at all, a text that is not
// a URL, and a window that has closed. The last is read while open as well, so the change is due
// to the closing.
TEST(CallerRules, AnUnreadableAddressIsAClosedWebViewOneWithoutAddressOrNotAURL) {
  FakeApp app;
  auto keeper = FakePage::open(app.app(), "settings", "orvella://localhost/");
  auto empty = FakePage::open(app.app(), "main-1", "");
  auto garbled = FakePage::open(app.app(), "main-2", "not a url");
  auto closed = FakePage::open(app.app(), "main", "orvella://localhost/");
  EXPECT_FALSE(commands::page_address(empty.webview()));
  EXPECT_FALSE(commands::page_address(garbled.webview()));
  EXPECT_EQ(commands::page_address(closed.webview()), "orvella://localhost/");
  EXPECT_EQ(commands::main_app_page(closed.webview()), commands::MainApp::own);
  closed.window()->destroy();
  // Lets the closing take effect before the address is read again.
  app.sync();
  EXPECT_FALSE(commands::page_address(closed.webview()));
  // The label "main" satisfies this rule, so the text shows that a closed view is answered as
  // unverified and not as an ordinary refusal.
  EXPECT_EQ(commands::check(kNoted, closed.webview()).error(), "noted unverified");
  // "main-1" is a served label, so only the empty address can be the cause.
  EXPECT_EQ(commands::check(kServed, empty.webview()).error(), "served window unverified");
}

}  // namespace
