/*
 * Builds the script a page starts with, reads the JSON texts that script posts back, and words and
 * orders what the core sends in return. The script is a template whose placeholders page_script
 * fills in; each message it sends carries the key and its document's token, and parse turns the
 * text into one alternative of Message. Answers, events and channel records become JSON text or
 * values here, and an Outbox decides when each leaves. Its single queue holds both kinds, so a
 * record queued before an answer also goes before it. The script pulls again after each array it
 * receives, which keeps the queue moving.
 */
#include "host/webkitgtk/channel.hpp"

#include <fmt/format.h>

#include "host/channel.hpp"
#include "support/crypto.hpp"

namespace host::webkitgtk::channel {

namespace {

using support::json::Json;
using support::json::script_safe;

constexpr std::uint64_t kMaxSafeInteger = 9007199254740991;  // what a page's number holds exactly

// The page side. HANDLER, KEY and ORIGINS are replaced when the script is made.
// Every answer of the core is the reply of a message this script posted, so
// nothing the core sends passes through a name page code could define.
constexpr std::string_view kPageScript = R"js((function () {
  "use strict";
  var own = ORIGINS;
  if (own !== null && own.indexOf(location.protocol + "//" + location.host) < 0) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers[HANDLER];
  if (!port) return;
  var api = window.__RIDAVAVOVIZ__ || {};
  if (typeof api.invoke === "function") return;
  var key = KEY;
  // Drawn for this document: the core keeps a channel's records for the
  // document that opened it.
  var documentToken = Array.prototype.map.call(crypto.getRandomValues(new Uint8Array(16)), function (byte) {
    return (byte < 16 ? "0" : "") + byte.toString(16);
  }).join("");
  var nextId = 1;
  var channels = new Map();
  var listeners = new Map();
  // Posts `message`: a promise of the core's answer to it.
  function send(message) {
    message.key = key;
    message.document = documentToken;
    // A message the core does not take (a wrong key) is never answered: WebKit
    // then settles it with undefined, and the ask stays unsettled.
    return port.postMessage(JSON.stringify(message)).then(function (text) {
      return text === undefined ? new Promise(function () {}) : JSON.parse(text);
    });
  }
  function base64(data) {
    var bytes = data instanceof ArrayBuffer ? new Uint8Array(data)
                                            : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    var text = "";
    for (var at = 0; at < bytes.length; at += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(at, at + 0x8000));
    }
    return btoa(text);
  }
  function report(error) {
    if (window.console) console.error(error);
  }
  function hand(handler, value) {
    try { handler(value); } catch (error) { report(error); }
  }
  api.invoke = function (command, args) {
    return new Promise(function (resolve, reject) {
      var message = { kind: "invoke", id: nextId++, command: String(command) };
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) message.raw = base64(args);
      else message.payload = args === undefined ? {} : args;
      var answer;
      try {
        answer = send(message);
      } catch (error) {
        reject(String(error));
        return;
      }
      answer.then(function (reply) { (reply.ok ? resolve : reject)(reply.value); },
                  function (error) { reject(String(error)); });
    });
  };
  api.emit = function (event, payload) {
    send({ kind: "emit", event: String(event), payload: payload === undefined ? null : payload }).then(null, report);
  };
  api.listen = function (event, handler) {
    var list = listeners.get(event) || [];
    list.push(handler);
    listeners.set(event, list);
    return function () {
      var now = listeners.get(event) || [];
      var at = now.indexOf(handler);
      if (at >= 0) now.splice(at, 1);
    };
  };
  // A refused channel stays unopened (the core says why on its standard error).
  api.channel = function (onmessage) {
    return new Promise(function (resolve) {
      send({ kind: "channel", id: nextId++ }).then(function (opened) {
        if (!opened) return;
        channels.set(opened.number, onmessage);
        resolve({ id: opened.number, reference: opened.reference });
      }, report);
    });
  };
  // One pull stands at all times; its answer is a batch of events and channel
  // records, or null when the core refuses to send this document any.
  function pull() {
    send({ kind: "pull" }).then(function (records) {
      if (!Array.isArray(records)) return;
      pull();
      records.forEach(function (record) {
        if (record.kind === "event") {
          (listeners.get(record.event.name) || []).slice().forEach(function (handler) { hand(handler, record.event); });
        } else if (record.kind === "message" && channels.has(record.channel)) {
          hand(channels.get(record.channel), record.message);
        }
      });
    }, report);
  }
  window.__RIDAVAVOVIZ__ = api;
  pull();
})();
)js";

// Replaces the first occurrence only, and does nothing when there is none. A placeholder's word
// written earlier in the template, even in a script comment, would take the value and leave the
// real placeholder unfilled.
void replace(std::string& text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

// Takes whole numbers from 0 to kMaxSafeInteger: -1, 1.5, "7" and 9007199254740992 all fail. The
// type is tested before the value is read.
support::Result<std::uint64_t> id_of(const Json& message) {
  const auto it = message.find("id");
  if (it == message.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > kMaxSafeInteger) {
    return support::fail("the message has no valid id");
  }
  return it->get<std::uint64_t>();
}

// The document token a message carries: empty when it carries none.
support::Result<std::string> document_of(const Json& message) {
  const auto it = message.find("document");
  if (it == message.end()) return std::string();
  // get_ptr gives null for a value that is not a string, so a number is refused here without an
  // exception. A token that is present must be complete: "" fails on its size, although a missing
  // one is accepted as empty, and upper-case digits fail too.
  const auto* token = it->get_ptr<const std::string*>();
  if (!token || token->size() != 32 || token->find_first_not_of("0123456789abcdef") != std::string::npos)
    return support::fail("the message's document is not a token");
  return *token;
}

support::Result<std::string> text_of(const Json& message, std::string_view name) {
  const auto it = message.find(name);
  if (it == message.end() || !it->is_string()) return support::fail(fmt::format("the message has no {} text", name));
  return it->get<std::string>();
}

}  // namespace

// No origins and an empty list are opposites: nullopt is written as null and the script runs in
// whichever document it is put into, while an empty list becomes [] and the script returns at once
// everywhere.
std::string page_script(const support::Secret& key, const std::optional<std::vector<std::string>>& origins) {
  std::string script(kPageScript);
  replace(script, "HANDLER", script_safe(Json(std::string(handler_name))));
  // The key goes into this one script only; it is hexadecimal, so it needs no escaping.
  replace(script, "KEY", script_safe(Json(std::string(key.expose()))));
  // Last, so that nothing in the origins' text is taken for a placeholder.
  replace(script, "ORIGINS", origins ? script_safe(Json(*origins)) : std::string("null"));
  return script;
}

std::vector<std::string> url_patterns(const std::vector<std::string>& origins) {
  std::vector<std::string> out;
  for (const auto& origin : origins) {
    const auto separator = origin.find("://");
    if (separator == std::string::npos) continue;
    const auto host_at = separator + 3;
    // An IP-literal host keeps its brackets; the port after them (or after the host) goes.
    const auto bracket = origin[host_at] == '[' ? origin.find(']', host_at) : std::string::npos;
    const auto port = origin.find(':', bracket == std::string::npos ? host_at : bracket);
    out.push_back(origin.substr(0, port) + "/*");
  }
  return out;
}

// The key must be present as text whatever the kind, but it is not compared here: it travels on
// inside the result. Each TRY returns the first error it meets.
support::Result<Message> parse(std::string_view text) {
  auto parsed = support::json::parse_strict(text, {max_message_bytes, 128});
  if (!parsed) return support::fail("unreadable message: " + parsed.error());
  const Json& message = *parsed;
  if (!message.is_object()) return support::fail("the message is not an object");
  auto kind = TRY(text_of(message, "kind"));
  auto key = TRY(text_of(message, "key"));
  if (kind == "invoke") {
    // The braces evaluate from left to right, so a bad id is reported before a bad command or
    // document. The payload starts as an empty object, which is what a call with neither "payload"
    // nor "raw" keeps; an explicit null payload stays null.
    Invoke invoke{TRY(id_of(message)), TRY(text_of(message, "command")), Json::object(), support::Secret(key),
                  TRY(document_of(message))};
    const auto raw = message.find("raw");
    if (raw != message.end()) {
      if (message.contains("payload")) return support::fail("the call has both a payload and raw bytes");
      if (!raw->is_string()) return support::fail("the call's raw bytes are not base64 text");
      auto bytes = support::crypto::base64_decode(raw->get<std::string>());
      if (!bytes) return support::fail("the call's raw bytes are not base64 text");
      invoke.payload = std::move(*bytes);
    } else if (const auto payload = message.find("payload"); payload != message.end()) {
      invoke.payload = *payload;
    }
    return Message(std::move(invoke));
  }
  if (kind == "emit") {
    // Emit has no field for the token, so the value is dropped, but a malformed one still refuses
    // the event.
    TRY(document_of(message));
    const auto payload = message.find("payload");
    return Message(Emit{TRY(text_of(message, "event")), payload == message.end() ? Json(nullptr) : *payload,
                        support::Secret(key)});
  }
  if (kind == "channel")
    return Message(OpenChannel{TRY(id_of(message)), support::Secret(key), TRY(document_of(message))});
  if (kind == "pull") return Message(Pull{support::Secret(key), TRY(document_of(message))});
  // The kind is the page's own text, so at most 32 bytes of it go into the error.
  return support::fail(fmt::format("unknown message kind `{}`", kind.substr(0, 32)));
}

// The page script resolves or rejects the call's promise by "ok" and hands over "value" either
// way. Invalid UTF-8 is written as the replacement character; a strict dump would throw and the
// call would get no answer.
std::string reply_text(bool ok, const Reply::Wire& value) {
  Reply::Wire record;
  record["ok"] = ok;
  record["value"] = value;
  return record.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string channel_opened_text(std::uint32_t number) {
  return Json{{"number", number}, {"reference", channel_reference(number)}}.dump();
}

// The script finds the listeners by event.name and passes them the whole inner object, so these
// four fields are what a page's handler sees.
Json event_record(const Event& event) {
  return Json{
      {"kind", "event"},
      {"event", {{"id", event.id}, {"name", event.name}, {"payload", event.payload}, {"source", event.source}}}};
}

// The number must be the one channel_opened_text gave: the script looks its handler up by it and
// ignores a record whose channel it does not know yet, so the opening answer has to go first.
Json channel_record(std::uint32_t number, const Json& message) {
  return Json{{"kind", "message"}, {"channel", number}, {"message", message}};
}

// No records give "[]", not "null": the script pulls again after an array and stops for good after
// anything else.
std::string batch_text(const std::vector<Json>& records) {
  return Json(records).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void Outbox::answer(Send send, std::string text) {
  if (items_.empty()) {
    send(text);
    return;
  }
  // A non-empty `held` is what marks an item as an answer, so `send` must hold a function. With an
  // empty one, flush would treat the item as a record and lower records_ for something never
  // counted.
  items_.push_back({nullptr, {}, std::move(send), std::move(text)});
  flush();
}

// The limit counts records, not held answers. True means the record was queued, not that a page
// got it: flush discards it if the pull that reaches it comes from another document.
bool Outbox::record(Json record, std::string token) {
  if (records_ >= max_records_) return false;
  ++records_;
  items_.push_back({std::move(record), std::move(token), nullptr, {}});
  flush();
  return true;
}

void Outbox::pull(Send send, std::string token) {
  // The new pull is in place before the old one is answered, so a callback that re-enters the
  // outbox meets the new one.
  if (auto replaced = std::exchange(pull_, Pull{std::move(send), std::move(token)})) replaced->send(batch_text({}));
  flush();
}

// Queue, count and pull are cleared before any answer is sent, so whatever a callback queues lands
// in the fresh state and is not lost. The pull is dropped without an answer.
void Outbox::reset() {
  pull_.reset();
  std::deque<Item> left;
  left.swap(items_);
  records_ = 0;
  for (auto& item : left) {
    if (item.held) item.held(item.text);
  }
}

// Sends from the front until the queue is empty or a record waits with no pull standing. With
// records r1 and r2, answer A and record r3 queued, a pull takes r1 and r2 as one batch, A follows
// at once, and r3 stays for the next pull.
void Outbox::flush() {
  while (!items_.empty()) {
    if (items_.front().held) {
      // The item leaves the queue before its function runs, so a callback that re-enters cannot
      // send it twice.
      auto item = std::move(items_.front());
      items_.pop_front();
      item.held(item.text);
      continue;
    }
    if (!pull_) return;
    auto pull = std::move(*std::exchange(pull_, std::nullopt));
    std::vector<Json> batch;
    while (!items_.empty() && !items_.front().held) {
      auto& next = items_.front();
      // A record for another document is removed and counted off like the rest, not kept for a
      // later pull.
      if (next.token.empty() || next.token == pull.token) batch.push_back(std::move(next.record));
      items_.pop_front();
      --records_;
    }
    // Sent even when each record was discarded: the pull has been used up, and the empty batch
    // makes the script ask again.
    pull.send(batch_text(batch));
  }
}

}  // namespace host::webkitgtk::channel
