// The script-message channel of the WebKitGTK backend, as text: what a page
// posts to the core and what the core answers. No GTK here, so the protocol is
// tested without a display.
//
// Page to core: every message is one JSON text posted to the script-message
// handler `handler_name`, carrying the per-process invocation key and the
// token the page script drew for its document ("document", 32 hexadecimal
// digits; a message without one is answered as before tokens):
//   {"kind":"invoke","id":N,"command":"name","payload":{…},"key":"…","document":"…"}
//   {"kind":"invoke","id":N,"command":"name","raw":"<base64>","key":"…","document":"…"}
//   {"kind":"emit","event":"name","payload":…,"key":"…","document":"…"}
//   {"kind":"channel","id":N,"key":"…","document":"…"}
//   {"kind":"pull","key":"…","document":"…"}
// Core to page: never a script evaluated in the page. Each message is answered
// as the reply of its own postMessage (the handler is registered with
// replies), a JSON text that only the page script's promise of that message
// receives, in the document that posted it: a call's reply_text, a channel's
// channel_opened_text (or "null" when refused), an event's "null". Events and
// a channel's records, which the page did not ask for, wait for the page
// script's standing "pull" and go as the batch_text of its reply. No page
// script can read an answer of another document, nor one given while it waits
// to be shown: it is not in the page's script world at all, so a getter, a
// proxy or a replaced function there sees nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/invoke.hpp"
#include "host/window.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/secret.hpp"

namespace host::webkitgtk::channel {

// window.webkit.messageHandlers.<handler_name>
inline constexpr std::string_view handler_name = "orvella";
// A page's message is read up to this size (a call may carry an image).
inline constexpr std::size_t max_message_bytes = std::size_t{64} << 20;

// The script every page starts with, before any other page-start script: it
// gives the page window.__RIDAVAVOVIZ__ with invoke(command, args) (a promise of
// the reply; args may be an ArrayBuffer or typed array, sent as raw bytes),
// emit(event, payload), listen(event, handler) (gives the function that stops
// listening) and channel(onmessage) (a promise of {id, reference}), and keeps a
// pull standing. Given `origins` ("scheme://host[:port]", as a location shows
// its origin), it does so, and sets the key, only in a document of one of them.
std::string page_script(const support::Secret& key,
                        const std::optional<std::vector<std::string>>& origins = std::nullopt);

// The URL patterns of WebKit's user scripts that take in the documents of
// `origins`: "scheme://host/*". A pattern has no port: the page script checks
// the whole origin itself.
std::vector<std::string> url_patterns(const std::vector<std::string>& origins);

struct Invoke {
  std::uint64_t id = 0;
  std::string command;
  Payload payload;
  support::Secret key;
  std::string document;  // the asking document's token; empty when the message carried none
};
struct Emit {
  std::string event;
  support::json::Json payload;
  support::Secret key;
};
struct OpenChannel {
  std::uint64_t id = 0;
  support::Secret key;
  std::string document;  // as in Invoke
};
// The page script's standing request for the events and channel records
// meant for its document.
struct Pull {
  support::Secret key;
  std::string document;  // as in Invoke
};
using Message = std::variant<Invoke, Emit, OpenChannel, Pull>;

// Reads one message; the error says what is wrong with it, never what the key was.
support::Result<Message> parse(std::string_view text);

// The answers, as the texts a message's reply carries: a call's outcome
// ({"ok":…,"value":…}), an opened channel ({"number":…,"reference":…}), and a
// pull's batch of records, each an event ({"kind":"event","event":{…}}) or a
// channel's record ({"kind":"message","channel":…,"message":…}).
std::string reply_text(bool ok, const Reply::Wire& value);
std::string channel_opened_text(std::uint32_t number);
support::json::Json event_record(const Event& event);
support::json::Json channel_record(std::uint32_t number, const support::json::Json& message);
std::string batch_text(const std::vector<support::json::Json>& records);

// What goes to one page, in the order the core sent it: the answers to its
// messages, and the events and channel records its pull takes. An answer
// goes at once unless records wait before it; then it is held until a pull
// has taken them. Records wait for the standing pull, which takes all those
// before the next held answer as one batch (a record with a token only for a
// pull of the document that drew it). The owner's thread only.
class Outbox {
 public:
  // Hands one message its answer, once.
  using Send = std::function<void(const std::string& text)>;

  explicit Outbox(std::size_t max_records = 4096) : max_records_(max_records) {}

  void answer(Send send, std::string text);
  // False when it was dropped: `max_records` wait already.
  bool record(support::json::Json record, std::string token);
  // The page script's pull of the document `token`; one it replaces gets an empty batch.
  void pull(Send send, std::string token);
  // The page shows another document, or goes: its records and pull are
  // dropped, the held answers go (each to the message it answers).
  void reset();

 private:
  struct Item {
    support::json::Json record;
    std::string token;
    Send held;  // an answer instead of a record
    std::string text;
  };
  struct Pull {
    Send send;
    std::string token;
  };
  void flush();

  std::size_t max_records_;
  std::size_t records_ = 0;
  std::deque<Item> items_;
  std::optional<Pull> pull_;
};

}  // namespace host::webkitgtk::channel
