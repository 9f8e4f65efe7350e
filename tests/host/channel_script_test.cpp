// The page's half of the command channel, run in a JavaScript engine one
// document at a time: the page script's messages carry the token it drew for
// its document, and the core's answers to them reach that document and no
// other (when an answer arrives, the window may show the next document).
#include <string>

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include "host/webkitgtk/channel.hpp"
#include "support/json.hpp"
#include "support/secret.hpp"

namespace {

namespace channel = host::webkitgtk::channel;
using support::json::Json;

// What a document offers the page script: the message handler it posts to
// (the posted messages are kept) and the random numbers it draws from.
constexpr const char* kScriptDocument = R"js(
var window = globalThis;
var posted = [];
window.webkit = { messageHandlers: { orvella: { postMessage: function (text) { posted.push(JSON.parse(text)); } } } };
window.crypto = { getRandomValues: function (bytes) {
  for (var at = 0; at < bytes.length; at++) bytes[at] = Math.floor(Math.random() * 256);
  return bytes;
} };
)js";

// A page of another origin that defines the names the core's scripts call,
// keeping whatever reaches them.
constexpr const char* kForeignScripts = R"js(
var got = [];
window.__RIDAVAVOVIZ__ = {
  __reply: function (id, ok, value) { got.push(["reply", id, ok, value]); },
  __channelOpened: function (id, number) { got.push(["channelOpened", id, number]); },
  __message: function (number, message) { got.push(["message", number, message]); },
};
)js";

// The application's page: a call and a channel asked for, their outcomes kept.
constexpr const char* kOwnPageAsks = R"js(
var settled = [];
window.__RIDAVAVOVIZ__.invoke("get_startup_status", {}).then(function (value) { settled.push(["ok", value]); },
                                                             function (error) { settled.push(["error", error]); });
window.__RIDAVAVOVIZ__.channel(function (message) { settled.push(["message", message]); })
    .then(function (opened) { settled.push(["opened", opened.id]); });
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

// An own page that has asked for a call (id 1) and a channel (id 2), and the
// token its messages carried.
struct AskingPage {
  Document document;
  std::string token;

  AskingPage() {
    document.run(channel::page_script(support::Secret("00ff")));
    document.run(kOwnPageAsks);
    const auto posted = Json::parse(document.run("posted"));
    EXPECT_EQ(posted.size(), 2u);
    for (const auto& message : posted) {
      EXPECT_TRUE(channel::parse(message.dump())) << message.dump();
      token = message.value("document", "");
    }
    EXPECT_EQ(posted.front().value("document", ""), token) << "one token per document";
  }
};

TEST(ChannelScripts, AnswersReachTheDocumentThatAskedAndNoOther) {
  AskingPage asking;
  ASSERT_EQ(asking.token.size(), 32u) << "the messages carry no document token";
  AskingPage next_own;  // the application's next page, asking with the same ids
  EXPECT_NE(next_own.token, asking.token);
  Document foreign;
  foreign.run(kForeignScripts);

  const std::string answers[] = {
      channel::reply_script(1, true, host::Reply::Wire{{"phase", "ready"}}, asking.token),
      channel::channel_opened_script(2, 7, asking.token),
      channel::channel_message_script(7, Json{{"chunk", 1}}, asking.token),
  };
  for (const auto& answer : answers) {
    EXPECT_EQ(foreign.run(answer), "") << answer;
    next_own.document.run(answer);
    asking.document.run(answer);
  }
  EXPECT_EQ(foreign.run("got"), "[]") << "an answer reached a page of another origin";
  EXPECT_EQ(next_own.document.run("settled"), "[]") << "an answer reached the next document";
  EXPECT_EQ(asking.document.run("settled"), R"([["ok",{"phase":"ready"}],["opened",7],["message",{"chunk":1}]])");
}

TEST(ChannelScripts, AnAnswerToAMessageWithoutATokenReachesTheDocumentShown) {
  Document foreign;
  foreign.run(kForeignScripts);
  foreign.run(channel::reply_script(2, false, host::Reply::Wire("Command x not allowed by ACL")));
  EXPECT_EQ(foreign.run("got"), R"([["reply",2,false,"Command x not allowed by ACL"]])");
}

}  // namespace
