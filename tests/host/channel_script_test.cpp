// The page's half of the command channel, run in a JavaScript engine one
// document at a time: the page script's messages carry the token it drew for
// its document, and the core's answers come back as the replies of those
// messages, to the promises of the page script that posted them: calls settle
// with their outcome, a channel opens, and the standing pull hands events and
// channel records to the listeners and channels of its own document.
#include <string>

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include "host/webkitgtk/channel.hpp"
#include "support/json.hpp"
#include "support/secret.hpp"

namespace {

namespace channel = host::webkitgtk::channel;
using support::json::Json;

// What a document offers the page script: the message handler it posts to,
// registered with replies (the posted messages are kept, and answer(n, text)
// gives the n-th its reply), and the random numbers it draws from.
constexpr const char* kScriptDocument = R"js(
var window = globalThis;
var posted = [];
var replies = [];
window.webkit = { messageHandlers: { orvella: { postMessage: function (text) {
  posted.push(JSON.parse(text));
  return new Promise(function (resolve) { replies.push(resolve); });
} } } };
window.crypto = { getRandomValues: function (bytes) {
  for (var at = 0; at < bytes.length; at++) bytes[at] = Math.floor(Math.random() * 256);
  return bytes;
} };
function answer(n, text) { replies[n](text); }
)js";

// The application's page: two calls and a channel asked for, a listener, and
// everything that reaches them kept.
constexpr const char* kOwnPageAsks = R"js(
var settled = [];
window.__RIDAVAVOVIZ__.invoke("get_startup_status", {}).then(function (value) { settled.push(["ok", value]); },
                                                             function (error) { settled.push(["error", error]); });
window.__RIDAVAVOVIZ__.invoke("parse_markdown_command", {}).then(function (value) { settled.push(["ok", value]); },
                                                                 function (error) { settled.push(["error", error]); });
window.__RIDAVAVOVIZ__.channel(function (message) { settled.push(["message", message]); })
    .then(function (opened) { settled.push(["opened", opened.id, opened.reference]); });
window.__RIDAVAVOVIZ__.listen("orvella:x", function (event) { settled.push(["event", event.name, event.payload]); });
)js";

class Document {
 public:
  Document() { run(kScriptDocument); }
  ~Document() { g_object_unref(context_); }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The value of `script` as JSON text, or "exception: " and its message.
  std::string run(const std::string& script) {
    JSCValue* value = jsc_context_evaluate(context_, script.data(), static_cast<gssize>(script.size()));
    std::string text;
    if (JSCException* exception = jsc_context_get_exception(context_)) {
      text = std::string("exception: ") + jsc_exception_get_message(exception);
      jsc_context_clear_exception(context_);
    } else if (char* json = jsc_value_to_json(value, 0)) {
      text = json;
      g_free(json);
    }
    g_object_unref(value);
    return text;
  }

 private:
  JSCContext* context_ = jsc_context_new();
};

// An own page that has made its asks: message 0 is the standing pull, 1 and 2
// the calls, 3 the channel.
struct AskingPage {
  Document document;
  Json posted;

  AskingPage() {
    document.run(channel::page_script(support::Secret("00ff")));
    document.run(kOwnPageAsks);
    posted = Json::parse(document.run("posted"));
  }
  std::string settled() { return document.run("settled"); }
  std::string kinds() { return document.run("posted.map(function (m) { return m.kind; })"); }
};

TEST(ChannelScripts, EveryMessageIsAValidMessageOfItsDocument) {
  AskingPage asking;
  ASSERT_EQ(asking.posted.size(), 4u);
  EXPECT_EQ(asking.kinds(), R"(["pull","invoke","invoke","channel"])");
  const auto token = asking.posted.front().value("document", "");
  EXPECT_EQ(token.size(), 32u) << "the messages carry no document token";
  for (const auto& message : asking.posted) {
    const auto parsed = channel::parse(message.dump());
    EXPECT_TRUE(parsed) << message.dump();
    EXPECT_EQ(message.value("document", ""), token) << "one token per document";
    EXPECT_EQ(message.value("key", ""), "00ff");
  }
  AskingPage next;
  EXPECT_NE(next.posted.front().value("document", ""), token);
}

TEST(ChannelScripts, EachAnswerSettlesTheAskThatPostedIt) {
  AskingPage asking;
  asking.document.run("answer(2, " + Json(channel::reply_text(false, host::Reply::Wire("not allowed"))).dump() + ")");
  asking.document.run("answer(1, " + Json(channel::reply_text(true, host::Reply::Wire{{"phase", "ready"}})).dump() +
                      ")");
  asking.document.run("answer(3, " + Json(channel::channel_opened_text(7)).dump() + ")");
  EXPECT_EQ(asking.settled(),
            R"([["error","not allowed"],["ok",{"phase":"ready"}],["opened",7,"__orvella_channel__:7"]])");

  // The pull's batch: an event to its listeners, a record to its channel, one
  // for a channel never opened to nobody; and the next pull stands at once.
  const auto batch = channel::batch_text({
      channel::event_record(host::Event{1, "orvella:x", Json{{"a", 1}}, ""}),
      channel::channel_record(7, Json{{"chunk", 1}}),
      channel::channel_record(8, Json{{"chunk", 2}}),
      channel::event_record(host::Event{2, "orvella:other", Json(nullptr), ""}),
  });
  asking.document.run("answer(0, " + Json(batch).dump() + ")");
  EXPECT_EQ(asking.kinds(), R"(["pull","invoke","invoke","channel","pull"])");
  EXPECT_EQ(asking.document.run("settled.slice(3)"), R"([["event","orvella:x",{"a":1}],["message",{"chunk":1}]])");

  // A refused pull is not asked again.
  asking.document.run("answer(4, 'null')");
  EXPECT_EQ(asking.document.run("posted.length"), "5");
}

TEST(ChannelScripts, ARefusedChannelNeverOpens) {
  AskingPage asking;
  asking.document.run("answer(3, 'null')");
  EXPECT_EQ(asking.settled(), "[]");
}

}  // namespace
