// The dictation service with a scripted engine: the native gateway's envelope
// forms and limits, the typing of results, the commands' argument forms, the
// set-up once per process, the change event and the window checks.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/facilities.hpp"
#include "src/app/commands.hpp"
#include "src/dictation/dictation.hpp"
#include "src/dictation/dictation_native.hpp"
#include "support/runtime.hpp"
#include "tests/harness/dictation_engine.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/scripted_dictation.hpp"
#include "tests/harness/waits.hpp"

namespace {

using test_support::FakeApp;
using test_support::FakePage;
using test_support::Json;
using namespace std::chrono_literals;

constexpr const char* kOwnPage = "orvella://localhost/";

// Has no "account", "token", "result" or "error". The typed reply is expected to write those four
// as null, so a test can tell a reply that was rebuilt from one that was merely passed on.
const char* kStatus =
    R"({"supported":true,"generation":3,"revision":"","preferences":{"hold":"none","toggle":"none",)"
    R"("processing":"onDevice","locale":"en-US","dictionary":[],"saveRecent":false},)"
    R"("permissions":{"microphone":"authorized","speech":"authorized","accessibility":false},)"
    R"("locale":{"identifier":"en-US","available":true,"onDevice":true},"locales":["en-US"],)"
    R"("registered":{"hold":false,"toggle":false},"phase":"idle","text":""})";

// `result` is spliced in as it stands, so it must already be JSON text: a string result needs its
// own quotes, as in ok_with(R"("yes")").
std::string ok_with(const std::string& result) { return R"({"ok":true,"result":)" + result + "}"; }

// The status above with `key` set to `value` (JSON text).
std::string status_with(const std::string& key, const std::string& value) {
  // A key that is not there yet is added, which is how the unknown "extra" gets in. Parsing the
  // value keeps its number type: "3.0" stays a float and is written out again as 3.0.
  auto status = Json::parse(kStatus);
  status[key] = Json::parse(value);
  return ok_with(status.dump());
}

// Runs the commands against an application with fake facilities and an engine whose replies are
// queued beforehand. Tests either go through a page, which takes in the command handler and the
// set-up, or call the native gateway directly, which skips both.
class DictationService : public ::testing::Test {
 protected:
  DictationService() {
    auto facilities = platform::fake_facilities();
    // Has to be taken before the facilities are moved into the application. Both then share one
    // clock, so advancing it here wakes code that sleeps inside the application.
    clock = std::dynamic_pointer_cast<support::ManualClock>(facilities.clock);
    EXPECT_TRUE(platform::install(app.app(), std::move(facilities)));
    app.app().set_command_handler(commands::make_command_builder());
  }
  // The engine's set-up is answered first, then `replies`.
  void script_after_setup(std::vector<std::optional<std::string>> replies) {
    // The first accepted command sends two requests, the set-up and its own. Without this extra
    // reply at the front, the set-up would use up the answer meant for the command.
    replies.insert(replies.begin(), std::string(R"({"ok":true,"result":null})"));
    engine.script(std::move(replies));
  }
  // The requests after the set-up.
  std::vector<std::string> actions() const {
    auto all = engine.requests();
    // Drops the set-up only when it is the very first request. A set-up sent later stays in the
    // list and so shows up in a comparison.
    if (!all.empty() && Json::parse(all.front()).at("action") == "setup") all.erase(all.begin());
    return all;
  }

  FakeApp app;
  std::shared_ptr<support::ManualClock> clock;
  test_support::ScriptedDictation engine{nullptr};
};

TEST_F(DictationService, TheGatewayReadsEveryEnvelopeForm) {
  // 1,500 characters that alternate between four and two bytes of UTF-8. The expected cut keeps
  // 1,000 of them, which are 3,000 bytes or 1,500 UTF-16 units, so a limit counted in either of
  // those units would give a different text.
  const std::string long_error = [] {
    std::string out;
    for (int i = 0; i < 1'500; ++i) out += (i % 2) ? "\u00e9" : "\U0001F600";
    return out;
  }();
  std::string first_thousand;
  for (int i = 0; i < 1'000; ++i) first_thousand += (i % 2) ? "\u00e9" : "\U0001F600";
  // Replies whose JSON text is 24 MiB, and one byte more.
  const auto reply_of_size = [](std::size_t size) {
    // The head is 21 bytes and the tail 2. A reply of 25,165,824 bytes therefore carries
    // 25,165,801 letters, the number the table expects for the largest reply that is let through.
    const std::string head = R"({"ok":true,"result":")", tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  const std::string exact_reply = reply_of_size(25'165'824);
  struct Case {
    const char* name;
    std::optional<std::string> reply;
    std::string expected;  // "= <json>" for a result, else the error
  };
  const Case cases[] = {
      {"ok without result", R"({"ok":true})", "= null"},
      {"ok with null", R"({"ok":true,"result":null})", "= null"},
      {"ok with a value", R"({"ok":true,"result":[1,"a"]})", R"(= [1,"a"])"},
      {"ok as text", R"({"ok":"true"})", "Dictation failed"},
      {"ok as number", R"({"ok":1})", "Dictation failed"},
      {"an array", R"([true])", "Dictation failed"},
      {"an error without ok", R"({"error":"the engine's words"})", "the engine's words"},
      {"an error that is no text", R"({"ok":false,"error":5})", "Dictation failed"},
      {"a long error", Json{{"ok", false}, {"error", long_error}}.dump(), first_thousand},
      {"no reply", std::nullopt, "Dictation is temporarily unavailable"},
      {"a reply of 24 MiB", exact_reply, "= a text of 25165801 bytes"},
      {"a reply one byte over", reply_of_size(25'165'825), "The dictation response is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One reply is enough for each case: calling the gateway directly sends no set-up first.
    engine.script({c.reply});
    const auto answer = test_support::on_main(app.app(), [&] {
      return dictation::native::call(app.app(), Json{{"action", "status"}, {"account", "a"}});
    });
    // (A long text is told by its size, so that a failure stays readable.)
    const auto shown = [](const Json& value) {
      if (value.is_string() && value.get_ref<const std::string&>().size() > 1'000)
        return "a text of " + std::to_string(value.get_ref<const std::string&>().size()) + " bytes";
      return value.dump();
    };
    // A result gets the prefix "= " and an error gets none, so an error text cannot pass for a
    // result with the same words.
    EXPECT_EQ(answer ? "= " + shown(*answer) : answer.error(), c.expected);
  }

  // Limits on the way in: the engine never sees these.
  const auto before = engine.requests().size();
  // The JSON around the padding is 21 bytes, so 99,979 letters bring the whole request to exactly
  // 100,000. One more letter, below, takes it over the limit.
  const std::string pad(100'000 - std::string(R"({"action":"x","p":""})").size(), 'y');
  engine.script({std::string(R"({"ok":true})")});
  EXPECT_TRUE(test_support::on_main(app.app(), [&] {
    return dictation::native::call(app.app(), Json{{"action", "x"}, {"p", pad}}).has_value();
  })) << "exactly 100,000 bytes pass";
  EXPECT_EQ(test_support::on_main(app.app(),
                                  [&] { return dictation::native::call(app.app(), Json{{"action", "x"}, {"p", pad + "y"}}); })
                .error(),
            "The dictation request is too large");
  // Called straight from the test's own thread, without on_main, to meet the thread check.
  EXPECT_EQ(dictation::native::call(app.app(), Json{{"action", "status"}}).error(),
            "Dictation requires the main application thread");
  // Of the three calls just made, only the one of exactly 100,000 bytes may have reached the
  // engine.
  EXPECT_EQ(engine.requests().size(), before + 1);
}

TEST_F(DictationService, ResultsAreTypedAndWrittenInTheRecordsOwnOrder) {
  auto page = FakePage::open(app.app(), "main", kOwnPage);
  const std::string float_generation = status_with("generation", "3.0");
  // `expected` has two special forms besides a plain reply text: "listening" checks the phase
  // alone, and "!extra" checks that the key is gone.
  struct Case {
    const char* name;
    const char* command;
    Json args;
    std::string reply;
    std::string expected;  // the reply text, or "! <error>"
  };
  const std::string unread = "! The dictation response could not be read";
  // The replies list their keys in another order than the expected texts, which follow the
  // record's own order. Whole numbers in "created" and "duration" come out as 5.0 and 1.0, while
  // "bytes" stays an integer and must fit 32 unsigned bits: 4294967296 is 2^32, one more than
  // fits. A phase given as {"listening":null} is read like the plain word.
  const Case cases[] = {
      {"a status, keys in order with nulls", "dictation_status", {{"account", "a"}},
       ok_with(Json::parse(kStatus).dump()),
       R"({"supported":true,"account":null,"generation":3,"revision":"","preferences":{"hold":"none",)"
       R"("toggle":"none","processing":"onDevice","locale":"en-US","dictionary":[],"saveRecent":false},)"
       R"("permissions":{"microphone":"authorized","speech":"authorized","accessibility":false},)"
       R"("locale":{"identifier":"en-US","available":true,"onDevice":true},"locales":["en-US"],)"
       R"("registered":{"hold":false,"toggle":false},"phase":"idle","token":null,"text":"","result":null,)"
       R"("error":null})"},
      {"a float generation", "dictation_status", {{"account", "a"}}, float_generation, unread},
      {"a phase as an object", "dictation_status", {{"account", "a"}}, status_with("phase", R"({"listening":null})"),
       "listening"},
      {"an unknown key dropped", "dictation_status", {{"account", "a"}}, status_with("extra", "1"), "!extra"},
      {"a phase in other case", "dictation_status", {{"account", "a"}}, status_with("phase", R"("Listening")"), unread},
      {"records as an object", "dictation_records", {{"account", "a"}}, ok_with("{}"), unread},
      {"no records", "dictation_records", {{"account", "a"}}, ok_with("[]"), "[]"},
      {"a record", "dictation_records", {{"account", "a"}},
       ok_with(R"([{"processing":"onDevice","locale":"en-US","bytes":45,"duration":1,"text":"t","created":5,)"
               R"("id":"i","more":1}])"),
       R"([{"id":"i","created":5.0,"text":"t","duration":1.0,"bytes":45,"locale":"en-US","processing":"onDevice"}])"},
      {"bytes too large", "dictation_records", {{"account", "a"}},
       ok_with(R"([{"processing":"onDevice","locale":"en-US","bytes":4294967296,"duration":1,"text":"t",)"
               R"("created":5,"id":"i"}])"),
       unread},
      {"audio", "dictation_audio", {{"account", "a"}, {"id", "i"}},
       ok_with(R"({"data":"AAEC","mime":"audio/wav","x":1})"), R"({"mime":"audio/wav","data":"AAEC"})"},
      {"audio of another type", "dictation_audio", {{"account", "a"}, {"id", "i"}},
       ok_with(R"({"data":"AAEC","mime":"audio/mp3"})"), unread},
      {"stop answered with an object", "dictation_stop", {{"account", "a"}, {"token", "t"}}, ok_with("{}"), unread},
      {"stop answered without result", "dictation_stop", {{"account", "a"}, {"token", "t"}}, R"({"ok":true})",
       "null"},
      {"prepare answered with text", "dictation_prepare", {{"account", "a"}, {"token", "t"}}, ok_with(R"("yes")"),
       unread},
  };
  // Queues just the set-up's answer, which has to come before the first case's reply because the
  // first command sends the set-up ahead of its own request.
  script_after_setup({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.script({c.reply});
    const auto reply = page.call(c.command, c.args);
    // The space matters: "! " marks an expected error, while "!extra" has no space and falls
    // through to its own branch.
    if (c.expected.starts_with("! "))
      EXPECT_EQ(reply.ok ? reply.text : "! " + reply.error_text(), c.expected);
    else if (c.expected == "listening")
      EXPECT_EQ(reply.value.at("phase"), "listening");
    else if (c.expected == "!extra")
      EXPECT_FALSE(reply.value.contains("extra")) << reply.text;
    else
      EXPECT_EQ(reply.ok ? reply.text : reply.error_text(), c.expected);
  }
  EXPECT_EQ(Json::parse(engine.requests().front()).at("action"), "setup") << "the first call sets the engine up";
  std::size_t setups = 0;
  // The comparison adds 0 or 1 per request. All cases share one application, so a set-up repeated
  // by a later command would be counted here.
  for (const auto& request : engine.requests()) setups += Json::parse(request).at("action") == "setup";
  EXPECT_EQ(setups, 1u) << "and only the first";
}

TEST_F(DictationService, ArgumentsBecomeRequestsAndBadOnesNeverReachTheEngine) {
  auto page = FakePage::open(app.app(), "main", kOwnPage);
  script_after_setup({});
  // Three kinds of bad argument: a missing account, preferences with just one of their fields, and
  // a token that is a number.
  EXPECT_FALSE(page.call("dictation_status").ok);
  EXPECT_FALSE(page.call("dictation_update", {{"account", "a"}, {"revision", "r"},
                                              {"preferences", {{"hold", "none"}}}})
                   .ok);
  EXPECT_FALSE(page.call("dictation_start", {{"account", "a"}, {"token", 5}}).ok);
  // Not even a set-up was sent, so arguments are read before the engine is touched. The set-up's
  // queued answer is still there for the first good call below.
  EXPECT_TRUE(engine.requests().empty());

  // Preferences given by position: hold, toggle, processing, locale, dictionary, saveRecent. The
  // expected update request below shows each value under its name, with the dictionary still in
  // the order "b", "a".
  const Json array_form = Json::array({"none", "commandShiftD", "macosService", "en-US", {"b", "a"}, true});
  // Five answers for the five calls below. The three removals get a bare ok, but activate and
  // update must be answered with a full status, since their replies are read as one.
  engine.script({std::string(R"({"ok":true})"), std::string(R"({"ok":true})"), std::string(R"({"ok":true})"),
                 ok_with(Json::parse(kStatus).dump()), ok_with(Json::parse(kStatus).dump())});
  EXPECT_TRUE(page.call("dictation_remove", {{"account", "a"}}).ok);
  // A missing id and a null id send the same request, with "id" as null. An empty id is kept as an
  // empty string and not turned into null, so the engine can tell the two apart.
  EXPECT_TRUE(page.call("dictation_remove", {{"account", "a"}, {"id", nullptr}}).ok);
  EXPECT_TRUE(page.call("dictation_remove", {{"account", "a"}, {"id", ""}}).ok);
  // A missing account is accepted here and goes out as null, while dictation_status without one
  // was refused above.
  EXPECT_TRUE(page.call("dictation_activate", Json::object()).ok);
  EXPECT_TRUE(page.call("dictation_update", {{"account", "a"}, {"revision", "r"}, {"preferences", array_form}}).ok);
  EXPECT_EQ(actions(), (std::vector<std::string>{
                           R"({"account":"a","action":"remove","id":null})",
                           R"({"account":"a","action":"remove","id":null})",
                           R"({"account":"a","action":"remove","id":""})",
                           R"({"account":null,"action":"activate"})",
                           R"({"account":"a","action":"update","preferences":{"dictionary":["b","a"],"hold":"none",)"
                           R"("locale":"en-US","processing":"macosService","saveRecent":true,"toggle":"commandShiftD"},)"
                           R"("revision":"r"})",
                       }));
  // The account alone fills the 100,000 bytes, so the JSON around it pushes the request over. The
  // count below stays at five because the refusal comes before the engine.
  const auto oversized = page.call("dictation_status", {{"account", std::string(100'000, 'a')}});
  EXPECT_EQ(oversized.error_text(), "The dictation request is too large");
  EXPECT_EQ(actions().size(), 5u);
}

TEST_F(DictationService, EveryCommandFromAnotherWindowOrPageIsRefusedWithTheEngineUntouched) {
  // The right page in the wrong window; further down it is the wrong page in the main window.
  // Together they show that both the window's label and its page are checked.
  auto further = FakePage::open(app.app(), "main-2", kOwnPage);
  // The arguments are well formed, so the refusal cannot be put down to a decoding error.
  const std::pair<const char*, Json> calls[] = {
      {"dictation_activate", {{"account", "a"}}},
      {"dictation_prepare", {{"account", "a"}, {"token", "t"}}},
      {"dictation_start", {{"account", "a"}, {"token", "t"}}},
      {"dictation_stop", {{"account", "a"}, {"token", "t"}}},
      {"dictation_cancel", {{"account", "a"}, {"token", "t"}}},
      {"dictation_dismiss", {{"account", "a"}, {"token", "t"}}},
      {"dictation_status", {{"account", "a"}}},
      {"dictation_request_permissions", {{"account", "a"}}},
      {"dictation_update", {{"account", "a"}, {"revision", "r"},
                            {"preferences", Json::array({"none", "none", "onDevice", "en-US", Json::array(), false})}}},
      {"dictation_records", {{"account", "a"}}},
      {"dictation_audio", {{"account", "a"}, {"id", "i"}}},
      {"dictation_remove", {{"account", "a"}}},
  };
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command);
    EXPECT_EQ(further.call(command, args).error_text(), "Computer access is available only from the main Orvella app");
  }
  auto foreign = FakePage::open(app.app(), "main", "https://evil.example/");
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command);
    EXPECT_EQ(foreign.call(command, args).error_text(), "Computer access is available only from the main Orvella app");
  }
  // Not even a set-up was sent, so a refused caller cannot start the engine.
  EXPECT_TRUE(engine.requests().empty());
}

TEST_F(DictationService, PrepareAsksAgainAtLeast100MillisecondsApartUntilReady) {
  // Given the shared manual clock, so that the times compared at the end are measured in the time
  // this test advances by hand.
  test_support::ScriptedDictation timed(clock);
  auto page = FakePage::open(app.app(), "main", kOwnPage);
  // With the set-up this makes four requests: set-up, "prepare" answered false, "prepared"
  // answered false, "prepared" answered true.
  script_after_setup({ok_with("false"), ok_with("false"), ok_with("true")});
  // Started without waiting for the reply: the command cannot finish until the clock is advanced
  // below.
  auto pending = page.invoke("dictation_prepare", {{"account", "a"}, {"token", "t"}});
  // Waits (in real time, bounded) until the engine has had `count` requests.
  auto sent_count = [&](std::size_t count) {
    (void)waits::until([&] { return !(timed.requests().size() < count); });
    // Returns the count even when the wait ran out, so a missing request fails the comparison
    // instead of hanging the test.
    return timed.requests().size();
  };
  // In the first round two requests have been sent (set-up and "prepare"), in the second three.
  // Each round ends by releasing the next "prepared".
  for (std::size_t polls = 0; polls < 2; ++polls) {
    ASSERT_EQ(sent_count(2 + polls), 2 + polls);
    // The clock may be advanced only once the command is asleep on it. Advanced earlier, the sleep
    // would start from the later time, and the steps below would no longer add up to its 100 ms.
    ASSERT_TRUE(runtime::await_sleepers(*clock, 1));
    clock->advance(99ms);
    // Waits 20 ms of real time, which gives a request sent too early the chance to appear before
    // the count is checked.
    EXPECT_FALSE(pending.wait(20ms)) << "not before 100 ms";
    EXPECT_EQ(timed.requests().size(), 2 + polls);
    clock->advance(1ms);
  }
  const auto reply = pending.wait();
  ASSERT_TRUE(reply);
  // The engine's final true ends the polling and is not passed on; the page gets null.
  EXPECT_EQ(reply->text, "null");
  const auto sent = timed.requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1], R"({"account":"a","action":"prepare","token":"t"})");
  EXPECT_EQ(sent[2], R"({"account":"a","action":"prepared","token":"t"})");
  EXPECT_EQ(sent[3], R"({"account":"a","action":"prepared","token":"t"})");
  const auto times = timed.times();
  // Index 0 is the set-up, so the two gaps that matter are from "prepare" to the first "prepared"
  // and from there to the second.
  EXPECT_GE(times[2] - times[1], 100ms);
  EXPECT_GE(times[3] - times[2], 100ms);
}

TEST_F(DictationService, SetUpUnderTheApplicationDataFolderOnceAndShutdownWithoutIt) {
  // Shutting down must not set the engine up first, so the lone "shutdown" is the whole list of
  // requests.
  dictation::shutdown(app.app());
  app.sync();
  ASSERT_EQ(engine.requests(), std::vector<std::string>{R"({"action":"shutdown"})"}) << "shut down before set-up";
  dictation::setup(app.app());
  // The second call must add nothing: the two requests counted below are the earlier shutdown and
  // a single set-up.
  dictation::setup(app.app());
  app.sync();
  const auto sent = engine.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Json::parse(sent[1]),
            Json({{"action", "setup"}, {"path", (app.app().dirs().app_data / "dictation").string()}}));
  EXPECT_TRUE(engine.callback_set());
  EXPECT_TRUE(engine.authorize_set());
  EXPECT_TRUE(dictation::native::APP.filled());
}

TEST_F(DictationService, ChangeNoticesReachOnlyTheMainWindowsOwnPageAsOneEscapedScript) {
  auto& a = app.app();
  // The account holds characters that need care inside a script: angle brackets, and U+2028 and
  // U+2029, which older JavaScript takes as line ends within a string. The keys are out of order
  // here and sorted in the expected script.
  const Json notice = Json::parse(
      "{\"phase\":\"idle\",\"account\":\"<b>\u2028\u2029\",\"generation\":1,\"result\":null,\"failed\":false}");
  auto page = FakePage::open(a, "main", kOwnPage);
  // The page is already the right one, so what holds this notice back is the missing set-up. It is
  // dropped, not kept for later: the count after the set-up is one.
  test_support::on_main(a, [&] { dictation::native::changed(notice); });
  EXPECT_TRUE(page.scripts().empty()) << "nothing before set-up";
  EXPECT_FALSE(test_support::on_main(a, [] { return dictation::native::authorized(); }));
  dictation::setup(a);
  app.sync();
  ASSERT_TRUE(dictation::native::APP.filled());
  EXPECT_TRUE(test_support::on_main(a, [] { return dictation::native::authorized(); }));
  test_support::on_main(a, [&] {
    // 4,095 letters and two quotes. The oversized notice goes first, so the single script found
    // below must come from the second one: the first is dropped without stopping what follows.
    dictation::native::changed(Json(std::string(4'095, 'x')));  // 4,097 bytes of JSON text
    dictation::native::changed(notice);
  });
  ASSERT_EQ(page.scripts().size(), 1u);
  EXPECT_EQ(page.scripts()[0],
            "window.dispatchEvent(new CustomEvent('orvella:dictation-changed',{detail:{\"account\":"
            "\"\\u003cb\\u003e\\u2028\\u2029\",\"failed\":false,\"generation\":1,\"phase\":\"idle\","
            "\"result\":null}}));");
  // The same window now shows another page. Its label is still "main", so the page has to be
  // checked at each notice and not once when the window opens.
  page.follow_link("https://evil.example/");
  test_support::on_main(a, [&] { dictation::native::changed(notice); });
  EXPECT_EQ(page.scripts().size(), 1u) << "nothing while the main window shows a foreign page";
  EXPECT_FALSE(test_support::on_main(a, [] { return dictation::native::authorized(); }));
}

}  // namespace
