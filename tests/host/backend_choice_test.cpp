// Which backend a start takes, the WebKitGTK backend's channel protocol as text,
// and what a real backend reports back to the host (no display needed).
#include <cstdlib>

#include <gtest/gtest.h>

#include "host/backends.hpp"
#include "host/channel.hpp"
#include "host/webkitgtk/channel.hpp"
#include "tests/harness/fake_page.hpp"

namespace {

using host::backends::Kind;
using support::json::Json;
namespace channel = host::webkitgtk::channel;

// The choice is a function of two inputs, the requested name and whether there is a display, so
// the table can cover it without touching the environment. A known name decides by itself:
// "headless" gives headless despite a display, and "webkitgtk" is chosen even without one.
TEST(BackendChoice, NamedBackendWinsElseTheDisplayDecides) {
  struct Case {
    // nullopt stands for a variable that is not set and "" for one set to nothing. With a display
    // both rows expect webkitgtk, so an empty value is no request and not an unknown name.
    std::optional<std::string_view> requested;
    bool display;
    std::optional<Kind> chosen;  // none: refused
  };
  const Case cases[] = {
      {std::nullopt, true, Kind::webkitgtk}, {std::nullopt, false, Kind::headless}, {"", true, Kind::webkitgtk},
      {"headless", true, Kind::headless},    {"webkitgtk", false, Kind::webkitgtk}, {"WebKitGTK", true, std::nullopt},
      {"gtk", true, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto chosen = host::backends::choose(c.requested, c.display);
    // Names the row in a failure. The "(unset)" text tells the nullopt rows from the "" row, which
    // would otherwise print alike.
    SCOPED_TRACE(std::string(c.requested.value_or("(unset)")));
    if (c.chosen) {
      ASSERT_TRUE(chosen) << chosen.error();
      EXPECT_EQ(*chosen, *c.chosen);
    } else {
      ASSERT_FALSE(chosen);
      // The refusal must quote the value as it was given, such as ORVELLA_HOST_BACKEND="gtk".
      // Reading *c.requested relies on the refused rows having a name, so a refused row with
      // nullopt must not be added without changing this line. The refused "WebKitGTK" row also
      // shows that case matters.
      EXPECT_NE(chosen.error().find("ORVELLA_HOST_BACKEND=\"" + std::string(*c.requested) + "\""), std::string::npos)
          << chosen.error();
    }
  }
}

// This program is built without the WebKitGTK backend, as every program that
// shows no real windows is.
TEST(BackendChoice, AProgramWithoutRealWindowsSaysSoWhenAskedForThem) {
  // Asks for the kind directly, with no choice before it. The error is kept because the start
  // further down must fail with the same text.
  const auto opened = host::backends::open(Kind::webkitgtk);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(),
            "ORVELLA_HOST_BACKEND=\"webkitgtk\": this program was built without the webkitgtk backend (real windows); "
            "use \"headless\"");

  // A start on a display: given way to headless, unless webkitgtk is asked for by name.
  const char* const old_display = std::getenv("DISPLAY");
  // Copied into a string of its own, because the pointer getenv gave may no longer hold the old
  // value once setenv changes DISPLAY.
  const std::optional<std::string> display = old_display ? std::optional<std::string>(old_display) : std::nullopt;
  ::setenv("DISPLAY", ":0", 1);
  ::unsetenv("ORVELLA_HOST_BACKEND");
  // With a display and no request, choose() would name webkitgtk, which this program cannot open.
  // The start must then yield a headless backend, not an error.
  const auto unrequested = host::backends::at_start({});
  ::setenv("ORVELLA_HOST_BACKEND", "webkitgtk", 1);
  const auto requested = host::backends::at_start({});
  ::unsetenv("ORVELLA_HOST_BACKEND");
  // Puts DISPLAY back to its old value, or to unset if it had none; an empty string would be a
  // different state.
  display ? ::setenv("DISPLAY", display->c_str(), 1) : ::unsetenv("DISPLAY");

  // The checks wait until DISPLAY is back, because a failed ASSERT returns from the test at once
  // and would leave the changed value to the tests that run after it.
  ASSERT_TRUE(unrequested) << unrequested.error();
  EXPECT_EQ((*unrequested)->name(), "headless");
  ASSERT_FALSE(requested);
  EXPECT_EQ(requested.error(), opened.error());
}

TEST(WebkitgtkChannel, ReadsEachKindOfMessage) {
  auto call =
      channel::parse(R"({"kind":"invoke","id":7,"command":"frontend_log","payload":{"message":"hi"},"key":"k1"})");
  ASSERT_TRUE(call) << call.error();
  const auto& invoke = std::get<channel::Invoke>(*call);
  EXPECT_EQ(invoke.id, 7u);
  EXPECT_EQ(invoke.command, "frontend_log");
  // The payload is a variant: a "payload" member arrives as Json, while a "raw" member arrives as
  // a string of bytes.
  EXPECT_EQ(std::get<Json>(invoke.payload), (Json{{"message", "hi"}}));
  EXPECT_TRUE(invoke.key.equals("k1"));

  auto raw = channel::parse(R"({"kind":"invoke","id":8,"command":"dictation_audio","raw":"AAEC/w==","key":"k"})");
  ASSERT_TRUE(raw) << raw.error();
  // The length 4 has to be given. The first byte is zero, so building the string from the literal
  // alone would stop there and give an empty one.
  EXPECT_EQ(std::get<std::string>(std::get<channel::Invoke>(*raw).payload), std::string("\x00\x01\x02\xff", 4));

  auto no_payload = channel::parse(R"({"kind":"invoke","id":9,"command":"get_startup_status","key":"k"})");
  ASSERT_TRUE(no_payload);
  // A call without a payload reads as an empty object, not as null, so a command can look up
  // members either way.
  EXPECT_EQ(std::get<Json>(std::get<channel::Invoke>(*no_payload).payload), Json::object());

  auto emit = channel::parse(R"({"kind":"emit","event":"loading-window-complete","payload":null,"key":"k"})");
  ASSERT_TRUE(emit) << emit.error();
  EXPECT_EQ(std::get<channel::Emit>(*emit).event, "loading-window-complete");

  auto open = channel::parse(R"({"kind":"channel","id":3,"key":"k"})");
  ASSERT_TRUE(open) << open.error();
  EXPECT_EQ(std::get<channel::OpenChannel>(*open).id, 3u);
  // A message that names no document still parses, and its token is then the empty string.
  EXPECT_EQ(std::get<channel::OpenChannel>(*open).document, "");

  auto from_document = channel::parse(
      R"({"kind":"invoke","id":4,"command":"x","key":"k","document":"0123456789abcdef0123456789abcdef"})");
  ASSERT_TRUE(from_document) << from_document.error();
  EXPECT_EQ(std::get<channel::Invoke>(*from_document).document, "0123456789abcdef0123456789abcdef");

  // A pull has no id, unlike an invoke or a channel request; it carries just the key and the
  // document's token.
  auto pull = channel::parse(R"({"kind":"pull","key":"k","document":"0123456789abcdef0123456789abcdef"})");
  ASSERT_TRUE(pull) << pull.error();
  EXPECT_EQ(std::get<channel::Pull>(*pull).document, "0123456789abcdef0123456789abcdef");
}

TEST(WebkitgtkChannel, RefusesMalformedMessagesWithoutEchoingTheKey) {
  // The rows break one rule at a time where they can. 9007199254740992 is 2^53, where a double
  // stops telling neighbouring whole numbers apart. Of the bad document tokens, one has the right
  // length but ends in "g", which is no hex digit, and "00ff" is hex but too short. A row with
  // both "raw" and "payload" gives two payloads for one call.
  const char* bad[] = {
      "not json",
      "[1,2]",
      R"({"kind":"invoke","id":1,"command":"x"})",                                    // no key
      R"({"kind":"invoke","id":-1,"command":"x","key":"secret-key"})",                // negative id
      R"({"kind":"invoke","id":9007199254740992,"command":"x","key":"secret-key"})",  // past a page's exact numbers
      R"({"kind":"invoke","id":1.5,"command":"x","key":"secret-key"})",
      R"({"kind":"invoke","id":1,"command":3,"key":"secret-key"})",
      R"({"kind":"invoke","id":1,"command":"x","raw":"%%","key":"secret-key"})",
      R"({"kind":"invoke","id":1,"command":"x","raw":"AA==","payload":{},"key":"secret-key"})",
      R"({"kind":"invoke","id":1,"id":2,"command":"x","key":"secret-key"})",  // duplicate member
      R"({"kind":"emit","key":"secret-key"})",
      R"({"kind":"invoke","id":1,"command":"x","key":"secret-key","document":5})",
      R"({"kind":"channel","id":1,"key":"secret-key","document":"0123456789abcdef0123456789abcdeg"})",
      R"({"kind":"emit","event":"e","key":"secret-key","document":"00ff"})",
      R"({"kind":"pull","document":"0123456789abcdef0123456789abcdef"})",  // no key
      R"({"kind":"pull","key":"secret-key","document":7})",
      R"({"kind":"shutdown","key":"secret-key"})",
  };
  for (const char* text : bad) {
    const auto parsed = channel::parse(text);
    ASSERT_FALSE(parsed) << text;
    // Errors may end up in logs, so a refusal must not quote the message it refuses; the key would
    // come along with it.
    EXPECT_EQ(parsed.error().find("secret-key"), std::string::npos) << parsed.error();
  }
}

// The answers are JSON texts handed to the page script's promises, never
// scripts: a value comes back exactly as it was, whatever it holds.
TEST(WebkitgtkChannel, AnswersAreJsonTextsThatKeepTheirValues) {
  // Holds what would break out of a script if the text were pasted into one: a closing script tag,
  // the line separator U+2028, and a quote with a bracket that would end a string and a call.
  const std::string hostile = "</script><script>alert(1)</script>\u2028\"); x(\"";
  // Compares parsed values and not texts, so the member order and the way characters are escaped
  // are free to change.
  EXPECT_EQ(Json::parse(channel::reply_text(false, host::Reply::Wire(hostile))),
            (Json{{"ok", false}, {"value", hostile}}));
  EXPECT_EQ(Json::parse(channel::reply_text(true, host::Reply::Wire{{"b", 1}, {"a", 2}})),
            (Json{{"ok", true}, {"value", {{"b", 1}, {"a", 2}}}}));
  EXPECT_EQ(Json::parse(channel::channel_opened_text(11)),
            (Json{{"number", 11}, {"reference", "__orvella_channel__:11"}}));
  const auto batch = Json::parse(channel::batch_text({
      channel::event_record(host::Event{5, "orvella:x", Json{{"a", hostile}}, "main"}),
      channel::channel_record(11, Json{{"chunk", hostile}}),
  }));
  // The expected text is assembled from Json(hostile).dump(), which brings its own quotes, and
  // then parsed. The array order matters: the event was given first and must come first.
  EXPECT_EQ(batch, Json::parse(R"([{"kind":"event","event":{"id":5,"name":"orvella:x","payload":{"a":)" +
                               Json(hostile).dump() +
                               R"(},"source":"main"}},{"kind":"message","channel":11,"message":{"chunk":)" +
                               Json(hostile).dump() + "}}]"));
  // No records still make a JSON array, so the reader of a batch needs no special case.
  EXPECT_EQ(channel::batch_text({}), "[]");

  const support::Secret key("00ff");
  const auto page = channel::page_script(key);
  EXPECT_NE(page.find(R"(var key = "00ff";)"), std::string::npos);
  EXPECT_NE(page.find(R"(handlers["orvella"])"), std::string::npos);
}

TEST(WebkitgtkChannel, TheKeyScriptStopsInADocumentOfAnotherOrigin) {
  const support::Secret key("00ff");
  const auto everywhere = channel::page_script(key);
  // Without a list of origins the script holds null in its place.
  EXPECT_NE(everywhere.find("var own = null;"), std::string::npos);
  const auto own = channel::page_script(key, std::vector<std::string>{"orvella://localhost", "http://KEY:1</script>"});
  EXPECT_NE(own.find(R"(var own = ["orvella://localhost","http://KEY:1\u003c/script\u003e"];)"), std::string::npos)
      << own;
  EXPECT_NE(own.find(R"(var key = "00ff";)"), std::string::npos) << "an origin's text was taken for the key's place";
  // The check comes before the script touches the page's handler or its key.
  EXPECT_LT(own.find("own.indexOf(location.protocol + \"//\" + location.host) < 0) return;"), own.find("handlers"));

  struct Case {
    std::string origin, pattern;
  };
  const Case cases[] = {
      {"orvella://localhost", "orvella://localhost/*"},
      {"http://localhost:14520", "http://localhost/*"},  // the script checks the port
      {"http://[::1]:5173", "http://[::1]/*"},
      {"https://example.com", "https://example.com/*"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(channel::url_patterns({c.origin}), std::vector<std::string>{c.pattern}) << c.origin;
  }
}

}  // namespace

// What a real backend reports back to the host: a page that left by itself, and
// the user's moves and focus.
namespace {

TEST(ScreenReports, APageThatLeftByItselfHasItsNewAddressAndLosesItsChannels) {
  test_support::FakeApp app;
  auto page = test_support::FakePage::open(app.app(), "main", "orvella://localhost/index.html");
  // Goes through the channel's reference text, the form in which a page hands a channel to a
  // command, and ties the result to the web view that opened it.
  const auto channel =
      host::Channel::from_reference(page.shared_webview(), host::channel_reference(page.create_channel()));
  ASSERT_TRUE(channel) << channel.error();
  ASSERT_TRUE(channel->send(Json{{"n", 1}}));

  page.webview().page_navigated("orvella://localhost/index.html");  // the page the host asked for
  // A report of the address the page already has is the host's own load arriving, so it must not
  // count as a new page; otherwise the channels would be lost on an ordinary load.
  EXPECT_TRUE(channel->send(Json{{"n", 2}}));

  page.webview().page_navigated("https://elsewhere.example/");
  EXPECT_EQ(page.webview().url(), "https://elsewhere.example/");
  // The channel object still exists, but the page that opened it is gone, so sending reports
  // failure and the message does not reach the new address.
  EXPECT_FALSE(channel->send(Json{{"n", 3}}));
}

TEST(ScreenReports, MovesAndFocusFollowTheScreen) {
  test_support::FakeApp app;
  auto one = test_support::FakePage::open(app.app(), "one", "orvella://localhost/index.html");
  auto two = test_support::FakePage::open(app.app(), "two", "orvella://localhost/index.html");
  auto first = one.window();
  auto second = two.window();
  // moved() carries a report from the screen to the host, the opposite way to set_geometry(), so
  // the host simply takes over the numbers.
  first->moved(host::Geometry{10, 20, 300, 200});
  EXPECT_EQ(first->geometry(), (host::Geometry{10, 20, 300, 200}));
  first->focused_on_screen();
  EXPECT_TRUE(first->is_focused());
  EXPECT_FALSE(second->is_focused());
  // Destroyed before the report, as when a move is still on its way while the window closes. The
  // late 1,1 1x1 must not replace the geometry.
  second->destroy();
  second->moved(host::Geometry{1, 1, 1, 1});  // a closed window keeps its last geometry
  EXPECT_NE(second->geometry(), (host::Geometry{1, 1, 1, 1}));
}

}  // namespace
