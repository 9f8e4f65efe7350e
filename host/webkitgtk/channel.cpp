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
  // Drawn for this document: the core's answers name it, so an answer that
  // reaches the next document (the page moved on) is not handed to it.
  var documentToken = Array.prototype.map.call(crypto.getRandomValues(new Uint8Array(16)), function (byte) {
    return (byte < 16 ? "0" : "") + byte.toString(16);
  }).join("");
  var nextId = 1;
  var calls = new Map();
  var opening = new Map();
  var channels = new Map();
  var listeners = new Map();
  function send(message) {
    message.key = key;
    message.document = documentToken;
    port.postMessage(JSON.stringify(message));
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
  api.invoke = function (command, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      var message = { kind: "invoke", id: id, command: String(command) };
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) message.raw = base64(args);
      else message.payload = args === undefined ? {} : args;
      calls.set(id, { resolve: resolve, reject: reject });
      try {
        send(message);
      } catch (error) {
        calls.delete(id);
        reject(String(error));
      }
    });
  };
  api.emit = function (event, payload) {
    send({ kind: "emit", event: String(event), payload: payload === undefined ? null : payload });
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
  api.channel = function (onmessage) {
    return new Promise(function (resolve) {
      var id = nextId++;
      opening.set(id, { onmessage: onmessage, resolve: resolve });
      send({ kind: "channel", id: id });
    });
  };
  api.__reply = function (id, ok, value) {
    var call = calls.get(id);
    if (!call) return;
    calls.delete(id);
    (ok ? call.resolve : call.reject)(value);
  };
  api.__event = function (event) {
    (listeners.get(event.name) || []).slice().forEach(function (handler) {
      try { handler(event); } catch (error) { report(error); }
    });
  };
  api.__channelOpened = function (id, number, reference) {
    var open = opening.get(id);
    if (!open) return;
    opening.delete(id);
    channels.set(number, open.onmessage);
    open.resolve({ id: number, reference: reference });
  };
  api.__message = function (number, message) {
    var handler = channels.get(number);
    if (!handler) return;
    try { handler(message); } catch (error) { report(error); }
  };
  api.__document = documentToken;
  window.__RIDAVAVOVIZ__ = api;
})();
)js";

void replace(std::string& text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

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
  const auto* token = it->get_ptr<const std::string*>();
  if (!token || token->size() != 32 || token->find_first_not_of("0123456789abcdef") != std::string::npos)
    return support::fail("the message's document is not a token");
  return *token;
}

// `call` (a call of one of the page script's functions) as a script that runs
// it, given a `document` token only while the page shows that document.
std::string for_document(std::string_view document, const std::string& call) {
  if (document.empty()) return fmt::format("window.__RIDAVAVOVIZ__ && window.__RIDAVAVOVIZ__.{};", call);
  return fmt::format("(function (api) {{ if (api && api.__document === {}) api.{}; }})(window.__RIDAVAVOVIZ__);",
                     script_safe(Json(std::string(document))), call);
}

support::Result<std::string> text_of(const Json& message, std::string_view name) {
  const auto it = message.find(name);
  if (it == message.end() || !it->is_string()) return support::fail(fmt::format("the message has no {} text", name));
  return it->get<std::string>();
}

}  // namespace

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

support::Result<Message> parse(std::string_view text) {
  auto parsed = support::json::parse_strict(text, {max_message_bytes, 128});
  if (!parsed) return support::fail("unreadable message: " + parsed.error());
  const Json& message = *parsed;
  if (!message.is_object()) return support::fail("the message is not an object");
  auto kind = TRY(text_of(message, "kind"));
  auto key = TRY(text_of(message, "key"));
  if (kind == "invoke") {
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
    TRY(document_of(message));
    const auto payload = message.find("payload");
    return Message(Emit{TRY(text_of(message, "event")), payload == message.end() ? Json(nullptr) : *payload,
                        support::Secret(key)});
  }
  if (kind == "channel")
    return Message(OpenChannel{TRY(id_of(message)), support::Secret(key), TRY(document_of(message))});
  return support::fail(fmt::format("unknown message kind `{}`", kind.substr(0, 32)));
}

std::string reply_script(std::uint64_t id, bool ok, const Reply::Wire& value, std::string_view document) {
  return for_document(document, fmt::format("__reply({}, {}, {})", id, ok, script_safe(value)));
}

std::string event_script(const Event& event) {
  const Json record{{"id", event.id}, {"name", event.name}, {"payload", event.payload}, {"source", event.source}};
  return for_document({}, fmt::format("__event({})", script_safe(record)));
}

std::string channel_opened_script(std::uint64_t id, std::uint32_t number, std::string_view document) {
  return for_document(
      document, fmt::format("__channelOpened({}, {}, {})", id, number, script_safe(Json(channel_reference(number)))));
}

std::string channel_message_script(std::uint32_t number, const Json& message, std::string_view document) {
  return for_document(document, fmt::format("__message({}, {})", number, script_safe(message)));
}

}  // namespace host::webkitgtk::channel
