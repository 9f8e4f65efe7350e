/*
 * Drives the host's command channel from fake pages and checks what comes back to them. A call
 * carries a command name, JSON arguments and the invocation key; if the key and the access check
 * let it through, the installed handler gets it as an Invocation. The handler returns true for a
 * command it took and false for a name it does not know, and it answers through the Invocation's
 * Reply, at once or later from another thread or task. An admitted call gets one answer even if
 * its body drops the reply or throws, while a call with a wrong key gets none. The later tests
 * cover page channels, down which a command sends records before it answers.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "host/app.hpp"
#include "host/channel.hpp"
#include "host/errors.hpp"
#include "tests/harness/fake_page.hpp"

namespace {

using test_support::FakeApp;
using test_support::FakePage;
using test_support::Json;
using namespace std::chrono_literals;

// A dispatcher that knows one command, "echo", and counts what reaches it.
struct EchoDispatcher {
  // Shared with the handler, which captures its own copy of the pointer: the count stays valid
  // when the dispatcher object is gone, as with the temporary in the not-found test.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  host::CommandHandler handler() const {
    return [calls = calls](host::Invocation&& inv) {
      // False means "not my command" and is what turns into the not-found error, so a known
      // command that fails must still return true.
      if (inv.command != "echo") return false;
      ++*calls;
      inv.reply.resolve(std::get<Json>(inv.payload));
      return true;
    };
  }
};

TEST(CommandChannel, WrongKeyGetsNoReplyAndOneLineOnStandardError) {
  // The key comes from a static member, before any FakeApp exists, so one copy serves all the
  // cases below.
  const std::string key(host::App::invocation_key().expose());
  struct Case {
    std::string command, key;
  };
  // Besides an empty and an unrelated key, these try the real key one character too long and one
  // too short, which a comparison of prefixes alone would let through.
  const Case cases[] = {
      {"echo", ""},
      {"echo", "not-the-key"},
      {"echo", key + "0"},
      {"echo", key.substr(0, key.size() - 1)},
      {"echo\nforged line", "wrong"},  // a page cannot add lines of its own
  };
  for (const auto& c : cases) {
    FakeApp app;
    EchoDispatcher dispatcher;
    app.app().set_command_handler(dispatcher.handler());
    auto page = FakePage::open(app.app(), "main", "orvella://localhost/");

    testing::internal::CaptureStderr();
    auto refused = page.invoke_with_key(c.command, {{"n", 1}}, c.key);
    // Since this call is handled second, its answer shows that the refused one has been dealt
    // with, and zero answers below means refused rather than still pending.
    const auto admitted = page.call("echo", {{"n", 2}});  // handled after the refused one
    const auto err = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(admitted.ok);
    EXPECT_EQ(refused.answers(), 0) << c.key;
    EXPECT_EQ(*dispatcher.calls, 1) << "a call with a wrong key reached the dispatcher";
    // For the name with a line break this also shows that the break is not written as it is, which
    // would make the count 2.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("echo"), std::string::npos) << err;
    // The key tried must not be printed either: in the case of the key with "0" added, that would
    // contain the real key.
    EXPECT_EQ(err.find(key), std::string::npos) << "the key leaked to standard error";
  }
}

TEST(CommandChannel, UnknownNameGetsTheNotFoundErrorNamingIt) {
  FakeApp app;
  auto page = FakePage::open(app.app(), "main", "orvella://localhost/");
  // Without any dispatcher first, then with one that does not know the names.
  EXPECT_EQ(page.call("echo").error_text(), "Command echo not found");
  app.app().set_command_handler(EchoDispatcher{}.handler());
  // Names match exactly, with no folding of case, no trimming and no match on a prefix.
  for (const char* name : {"ECHO", "echo ", "ech", ""}) {
    const auto r = page.call(name);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error_text(), host::errors::command_not_found(name));
  }
  EXPECT_TRUE(page.call("echo", {{"x", 1}}).ok);
}

TEST(CommandChannel, RefusedCallNeverReachesTheDispatcher) {
  FakeApp app;
  EchoDispatcher dispatcher;
  app.app().set_command_handler(dispatcher.handler());
  // An empty optional admits the call; a string refuses it and becomes the error text the page
  // receives.
  app.app().set_access_check([](const host::Webview& caller, std::string_view command) -> std::optional<std::string> {
    if (caller.label() == "main") return std::nullopt;
    return host::errors::command_not_allowed(command);
  });
  auto main = FakePage::open(app.app(), "main", "orvella://localhost/");
  auto guest = FakePage::open(app.app(), "guest", "https://example.com/");

  const auto refused = guest.call("echo", {{"n", 1}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error_text(), "Command echo not allowed by ACL");
  // Also for names the dispatcher does not know: the refusal comes first.
  EXPECT_EQ(guest.call("nothing").error_text(), "Command nothing not allowed by ACL");
  // The refused "echo" would have been counted, so zero shows that the access check runs before
  // the dispatcher.
  EXPECT_EQ(*dispatcher.calls, 0);

  const auto admitted = main.call("echo", {{"n", 1}});
  EXPECT_TRUE(admitted.ok);
  EXPECT_EQ(admitted.value, Json({{"n", 1}}));
}

TEST(CommandChannel, EveryCallGetsExactlyOneAnswer) {
  FakeApp app;
  std::shared_ptr<host::Invocation> kept;
  app.app().set_command_handler([&](host::Invocation&& inv) {
    if (inv.command == "forget") {
      // The local dies at the end of this block, and destroying an unanswered Reply answers it
      // with "reply was never sent".
      auto dropped = std::move(inv);  // the body loses its invocation unanswered
      return true;
    }
    if (inv.command == "twice") {
      inv.reply.resolve("first");
      // The first answer settles the reply; this one and the next have no effect.
      inv.reply.reject("second");
      inv.reply.resolve("third");
      return true;
    }
    // The lambda holds inv by reference, so unwinding does not destroy the reply, and the
    // exception's text can still become the answer.
    if (inv.command == "throws") throw std::runtime_error("body blew up");
    if (inv.command == "later") {
      kept = std::make_shared<host::Invocation>(std::move(inv));
      return true;
    }
    return false;
  });
  auto page = FakePage::open(app.app(), "main", "orvella://localhost/");

  const auto forgotten = page.call("forget");
  EXPECT_FALSE(forgotten.ok);
  EXPECT_EQ(forgotten.error_text(), "reply was never sent");

  auto twice = page.invoke("twice");
  const auto first = twice.wait();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->value, "first");
  EXPECT_EQ(twice.answers(), 1);

  const auto thrown = page.call("throws");
  EXPECT_FALSE(thrown.ok);
  EXPECT_EQ(thrown.error_text(), "body blew up");

  // An answer from another thread, after the dispatcher returned.
  auto later = page.invoke("later");
  // The handler has to have run by now: until then `kept` is null, and the thread below
  // dereferences it.
  app.sync();
  EXPECT_EQ(later.answers(), 0);
  std::thread([&] { kept->reply.resolve(7); }).join();
  ASSERT_TRUE(later.wait().has_value());
  EXPECT_EQ(later.wait()->value, 7);
  EXPECT_EQ(later.answers(), 1);
}

TEST(Reply, MoveAssignmentAnswersTheReplyItOverwrites) {
  std::vector<std::pair<bool, Json>> first, second;
  host::Reply a([&](bool ok, Json v) { first.emplace_back(ok, std::move(v)); });
  host::Reply b([&](bool ok, Json v) { second.emplace_back(ok, std::move(v)); });
  // Here `a` still owes an answer to the first callback, which must come before its state is
  // overwritten. The duty to the second callback moves from `b` to `a`.
  a = std::move(b);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], std::pair(false, Json("reply was never sent")));
  EXPECT_TRUE(b.answered());  // moved-from: nothing left to answer
  a.resolve(1);
  // A single entry shows that the move itself gave the second callback no answer.
  EXPECT_EQ(second, (std::vector<std::pair<bool, Json>>{{true, Json(1)}}));
}

// ---- page channels ---------------------------------------------------------------

struct Progress {
  std::string phase;
  int percent = 0;
};
// The names listed here are the JSON keys the page sees; a member left out would be missing from
// the description.
BOOST_DESCRIBE_STRUCT(Progress, (), (phase, percent))

// A dispatcher whose "stream" command sends two records down the page's channel
// from a runtime task, then answers.
host::CommandHandler streaming_dispatcher() {
  return [](host::Invocation&& inv) {
    if (inv.command != "stream") return false;
    const auto& args = std::get<Json>(inv.payload);
    // Missing or non-string "events" becomes an empty text, which from_reference refuses, so the
    // page gets an error instead of an exception from the conversion.
    const auto text = args.value("events", Json()).is_string() ? args["events"].get<std::string>() : std::string();
    auto channel = host::TypedChannel<Progress>::from_reference(inv.webview, text);
    if (!channel) {
      inv.reply.reject(channel.error());
      return true;
    }
    // The reply moves into the task, so the handler can return without answering. Captures live in
    // the closure and not in the coroutine's frame, so the closure has to outlive the task.
    runtime::spawn(
        [channel = std::move(*channel), reply = std::move(inv.reply)]() mutable -> runtime::Task<void> {
          co_await runtime::blocking([] {});
          const auto a = channel.send({"waiting", 0});
          const auto b = channel.send({"done", 100});
          // Answering after both sends lets a test read the page's messages as soon as its call
          // returns.
          reply.resolve(a.has_value() && b.has_value());
        },
        "stream");
    return true;
  };
}

TEST(PageChannel, RecordsReachTheChannelOfTheCallingPageInOrder) {
  FakeApp app;
  app.app().set_command_handler(streaming_dispatcher());
  auto page = FakePage::open(app.app(), "loading", "orvella://localhost/loading.html");
  auto other = FakePage::open(app.app(), "main", "orvella://localhost/");
  const auto mine = page.create_channel();
  const auto theirs = other.create_channel();
  // Equal numbers give the test its force: records routed by number alone could land in the other
  // page.
  ASSERT_EQ(mine, theirs);  // channel numbers are per page

  const auto r = page.call("stream", {{"events", FakePage::reference(mine)}});
  EXPECT_EQ(r.value, true);
  EXPECT_EQ(page.channel_messages(mine),
            (std::vector<Json>{{{"phase", "waiting"}, {"percent", 0}}, {{"phase", "done"}, {"percent", 100}}}));
  EXPECT_TRUE(other.channel_messages(theirs).empty());
}

TEST(PageChannel, TextThatIsNoChannelReferenceIsQuotedInTheError) {
  FakeApp app;
  app.app().set_command_handler(streaming_dispatcher());
  auto page = FakePage::open(app.app(), "loading", "orvella://localhost/loading.html");
  const std::string marker(host::channel_marker);
  // In turn: no marker, nothing at all, a marker without a number, a negative number, trailing
  // text, a number above the 32-bit maximum of 4294967295, and text before the marker.
  for (const std::string& text : {std::string("events"), std::string(""), marker, marker + "-1", marker + "1x",
                                  marker + "99999999999", "x" + marker + "1"}) {
    const auto r = page.call("stream", {{"events", text}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error_text(), "invalid channel reference: " + text);
  }
}

TEST(PageChannel, SendsToAReloadedPageFailWithoutReachingTheNewPage) {
  FakeApp app;
  auto page = FakePage::open(app.app(), "main", "orvella://localhost/");
  const auto number = page.create_channel();
  auto channel = host::Channel::from_reference(page.shared_webview(), FakePage::reference(number));
  ASSERT_TRUE(channel.has_value());
  EXPECT_TRUE(channel->send(1).has_value());
  ASSERT_TRUE(page.webview().reload().has_value());
  // Opened by the reloaded page, this channel is where a record sent through the old one would
  // show up.
  const auto reopened = page.create_channel();
  EXPECT_FALSE(channel->send(2).has_value());
  EXPECT_TRUE(page.channel_messages(reopened).empty());
  // Invalid UTF-8 cannot travel as JSON text.
  auto fresh = host::Channel::from_reference(page.shared_webview(), FakePage::reference(reopened));
  EXPECT_FALSE(fresh->send(Json(std::string("\xff"))).has_value());
}

}  // namespace
