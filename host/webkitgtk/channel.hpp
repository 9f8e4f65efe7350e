// The script-message channel of the WebKitGTK backend, as text: what a page
// posts to the core and the scripts that the core evaluates in the page. No
// GTK here, so the protocol is tested without a display.
//
// Page to core: every message is one JSON text posted to the script-message
// handler `handler_name`, carrying the per-process invocation key and the
// token the page script drew for its document ("document", 32 hexadecimal
// digits; a message without one is answered as before tokens):
//   {"kind":"invoke","id":N,"command":"name","payload":{…},"key":"…","document":"…"}
//   {"kind":"invoke","id":N,"command":"name","raw":"<base64>","key":"…","document":"…"}
//   {"kind":"emit","event":"name","payload":…,"key":"…","document":"…"}
//   {"kind":"channel","id":N,"key":"…","document":"…"}
// Core to page: scripts calling window.__RIDAVAVOVIZ__'s "__reply",
// "__event", "__channelOpened" and "__message", with every value as script-safe
// JSON. A reply and a channel's records name the document token of the message
// they answer: the script hands them over only while the page shows that
// document, which the core cannot know itself (the page may have moved on
// before the core hears that it committed another load).
#pragma once

#include <cstddef>
#include <cstdint>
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
// listening) and channel(onmessage) (a promise of {id, reference}). Given
// `origins` ("scheme://host[:port]", as a location shows its origin), it does
// so, and sets the key, only in a document of one of them.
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
using Message = std::variant<Invoke, Emit, OpenChannel>;

// Reads one message; the error says what is wrong with it, never what the key was.
support::Result<Message> parse(std::string_view text);

// The scripts that answer the page; those given a `document` token do nothing
// in a document of another token.
std::string reply_script(std::uint64_t id, bool ok, const Reply::Wire& value, std::string_view document = {});
std::string event_script(const Event& event);
std::string channel_opened_script(std::uint64_t id, std::uint32_t number, std::string_view document = {});
std::string channel_message_script(std::uint32_t number, const support::json::Json& message,
                                   std::string_view document = {});

}  // namespace host::webkitgtk::channel
