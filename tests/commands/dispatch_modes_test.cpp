// Where command bodies run and how their results become replies, shown with a
// few small commands of the test's own, dispatched exactly as the real ones are.
#include <array>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "src/commands/dispatch.hpp"
#include "tests/harness/fake_page.hpp"

namespace {

using test_support::FakeApp;
using test_support::FakePage;
using test_support::Json;
using Text = std::string;

// Each use makes one command descriptor. Its wire name is the stringised type name, so the two
// cannot differ. The variadic part becomes the parameter name list and needs at least one entry,
// because std::to_array cannot deduce a size from empty braces.
#define TEST_COMMAND(command, command_mode, signature, ...)                            \
  struct command {                                                                     \
    static constexpr std::string_view name = #command;                                 \
    static constexpr commands::Mode mode = commands::Mode::command_mode;               \
    static constexpr commands::Caller caller{};                                        \
    using Function = signature;                                                        \
    static constexpr auto parameters = std::to_array<std::string_view>({__VA_ARGS__}); \
  };

// The app parameter is named here but supplied by the dispatcher: the page calls on_main_thread
// with no arguments and still gets a successful reply.
TEST_COMMAND(on_main_thread, sync, bool(host::App&), "app")
TEST_COMMAND(echo_when_released, async, support::Result<Text>(Text), "id")
TEST_COMMAND(no_result, sync, void(Text), "message")
TEST_COMMAND(nothing_or_error, async, support::Status(bool), "fail")
TEST_COMMAND(throws, sync, support::Result<Text>(Text), "what")
TEST_COMMAND(throws_in_task, async, support::Result<Text>(Text), "what")
TEST_COMMAND(not_utf8, sync, support::Result<Text>(Text), "prefix")
TEST_COMMAND(unowned, async, support::Result<Text>(Text), "id")

bool on_main_thread_body(host::App& app) { return app.on_main_thread(); }

// Gates that asynchronous bodies wait on until the test releases them.
struct Gates {
  // Guards the map only. Waiting happens on a copy of the future after the lock is gone, so a
  // waiting body never blocks release().
  std::mutex mutex;
  std::map<std::string, std::pair<runtime::Promise<bool>, runtime::SharedFuture<bool>>> gates;
  // Creates the gate on first use, whichever side comes first, and gives later callers with the
  // same id the same gate. Body and test may therefore arrive in either order.
  runtime::SharedFuture<bool> future(const std::string& id) {
    std::lock_guard lock(mutex);
    if (!gates.contains(id)) {
      auto [promise, future] = runtime::shared_future<bool>();
      gates.emplace(id, std::make_pair(std::move(promise), std::move(future)));
    }
    // Returned by value, so the caller's copy is used without holding the lock.
    return gates.at(id).second;
  }
  void release(const std::string& id) {
    // Called for its side effect: it makes the gate if no body has asked for it yet, without which
    // at() below would throw. It has to come before the lock, since future() takes the same
    // non-recursive mutex.
    future(id);
    std::lock_guard lock(mutex);
    gates.at(id).first.set(true);
  }
};
// Shared by the whole process, and entries are never erased. An id released in one test stays open
// for later ones, so a new test that needs a closed gate must use a fresh id.
Gates gates;

// The id is taken by value so that it lives in the coroutine frame across the suspension; a
// reference could dangle by the time it is returned.
runtime::Task<support::Result<Text>> echo_when_released_body(Text id) {
  const auto gate = gates.future(id);
  auto released = gate.get();
  co_await std::move(released);
  co_return id;
}
void no_result_body(Text) {}
runtime::Task<support::Status> nothing_or_error_body(bool fail) {
  if (fail) co_return support::fail("the body's own words, unchanged");
  co_return support::ok();
}
support::Result<Text> throws_body(Text what) { throw std::runtime_error(what); }
runtime::Task<support::Result<Text>> throws_in_task_body(Text what) {
  // The co_return below is never reached, but it is what makes this function a coroutine. Without
  // it the exception would leave the plain call before any task existed, and the case would no
  // longer test a throw inside a task.
  throw std::runtime_error(what);
  co_return what;
}
// The byte 0xff cannot occur in valid UTF-8, so the body itself succeeds and the failure appears
// only when its value is serialised for the reply.
support::Result<Text> not_utf8_body(Text prefix) { return prefix + "\xff"; }

using Arm = bool (*)(host::Invocation&&);
// Synchronous and asynchronous commands share one function pointer type, so one table holds both.
// The string_view keys refer to string literals and stay valid for the whole run. The entry for
// unowned is armed with dispatch::pending in place of a body.
const std::map<std::string_view, Arm> arms{
    {on_main_thread::name, &dispatch::arm<on_main_thread, &on_main_thread_body>},
    {echo_when_released::name, &dispatch::arm<echo_when_released, &echo_when_released_body>},
    {no_result::name, &dispatch::arm<no_result, &no_result_body>},
    {nothing_or_error::name, &dispatch::arm<nothing_or_error, &nothing_or_error_body>},
    {throws::name, &dispatch::arm<throws, &throws_body>},
    {throws_in_task::name, &dispatch::arm<throws_in_task, &throws_in_task_body>},
    {not_utf8::name, &dispatch::arm<not_utf8, &not_utf8_body>},
    {unowned::name, &dispatch::arm<unowned, dispatch::pending>},
};

class DispatchModes : public ::testing::Test {
 protected:
  void SetUp() override {
    app.app().set_command_handler([](host::Invocation&& invocation) {
      // The name is looked up before the invocation is moved, and the && below moves it only on a
      // match. An unknown name returns false with the invocation untouched.
      const auto it = arms.find(invocation.command);
      return it != arms.end() && it->second(std::move(invocation));
    });
  }
  FakeApp app;
};

TEST_F(DispatchModes, SynchronousCommandRunsOnTheMainThread) {
  auto page = FakePage::open(app.app(), "main", "orvella://localhost/");
  const auto reply = page.call("on_main_thread");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, true);
}

// Both calls are in flight before either gate opens, and the later one is released first. A reply
// sent to the wrong call, or a queue that ran bodies strictly one after the other, would show up
// here.
TEST_F(DispatchModes, AsynchronousCallsFinishingInReverseOrderGetTheirOwnReplies) {
  auto page = FakePage::open(app.app(), "main", "orvella://localhost/");
  auto first = page.invoke("echo_when_released", {{"id", "first"}});
  auto second = page.invoke("echo_when_released", {{"id", "second"}});

  gates.release("second");
  const auto second_reply = second.wait();
  ASSERT_TRUE(second_reply.has_value());
  EXPECT_EQ(second_reply->value, "second");
  // Has to be checked before the first gate is released, because afterwards an answer is expected.
  EXPECT_EQ(first.answers(), 0) << "the first call is still running";

  gates.release("first");
  const auto first_reply = first.wait();
  ASSERT_TRUE(first_reply.has_value());
  EXPECT_EQ(first_reply->value, "first");
  // Counted again at the end to catch a call answered twice, for example the second call being
  // answered once more when the first finishes.
  EXPECT_EQ(first.answers(), 1);
  EXPECT_EQ(second.answers(), 1);
}

TEST_F(DispatchModes, RepliesAreFormedFromTheBodysResult) {
  struct Case {
    const char* what;
    std::string command;
    Json args;
    bool ok;
    Json expected;
    // When set, expected is only the start of the error text. The serialiser's message goes on
    // after its bracketed identifier, and the test does not pin that part.
    bool prefix = false;
  };
  const Case cases[] = {
      {"no result at all is null", "no_result", {{"message", "x"}}, true, nullptr},
      {"success with nothing is null", "nothing_or_error", {{"fail", false}}, true, nullptr},
      {"the body's error text goes back unchanged",
       "nothing_or_error",
       {{"fail", true}},
       false,
       "the body's own words, unchanged"},
      {"an exception in a synchronous body is an error reply", "throws", {{"what", "boom"}}, false, "boom"},
      {"an exception in a task is an error reply", "throws_in_task", {{"what", "bang"}}, false, "bang"},
      {"a value that cannot be serialised gives the serialiser's message",
       "not_utf8",
       {{"prefix", "a"}},
       false,
       "[json.exception.type_error.316]",
       true},
      {"an asynchronous command decodes its own arguments", "unowned", Json::object(), false,
       host::errors::invalid_argument("id", "unowned", host::errors::missing_key_reason("unowned", "id"))},
      {"an unowned command answers after decoding", "unowned", {{"id", "x"}}, false, "unowned is not available yet"},
  };
  auto page = FakePage::open(app.app(), "main", "orvella://localhost/");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pending = page.invoke(c.command, c.args);
    const auto reply = pending.wait();
    // A missing reply ends the whole test, not just this case, since the lines below dereference
    // it. The trace above names the case that stopped it.
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->ok, c.ok);
    if (c.prefix)
      EXPECT_TRUE(reply->error_text().starts_with(c.expected.get<std::string>())) << reply->error_text();
    else
      EXPECT_EQ(reply->value, c.expected);
    EXPECT_EQ(pending.answers(), 1);
  }
}

}  // namespace
