/*
 * Turns a request record into a reply envelope and steers it to the one dictation manager. A C
 * call passes through dictationCall(), which parses the text, while call() enters with a parsed
 * record; both then meet in dispatch_record(). There the thread and the action name are checked,
 * then the actions that need no account are tried, and the rest must name the active account
 * before bound_action() runs them. Refusals travel back as Result errors, and envelope_of() turns
 * them, and standard exceptions, into an "ok": false reply.
 */
#include "src/dictation/dictation_interface.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>
#include <cstring>
#include <optional>

#include "src/dictation/dictation_manager.hpp"
#include "support/crypto.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace dictation_engine {

namespace {

using support::fail;

// A member of the request, when it has the JSON type asked for; another type
// counts as absent.
std::optional<std::string> text_member(const Json& request, const char* key) {
  const auto it = request.find(key);
  if (it == request.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Sets token only on success. The null it returns merely fills the Result, so callers use TRY for
// the early return and ignore the value.
support::Result<OrderedJson> token_checked(const Json& request, std::string_view refusal, std::string& token) {
  auto given = text_member(request, "token");
  if (!given || !is_uuid(*given)) return fail(std::string(refusal));
  token = std::move(*given);
  return OrderedJson(nullptr);
}

// The dictation root, owner-only from the start: made 0700 when missing, set
// to 0700 when it is a real folder; a link or a file is left for the store to
// refuse.
void make_private_root(const fs::path& root) { (void)support::files::create_private_dir(root); }

// The actions that name no account.
support::Result<OrderedJson> unbound_action(const std::string& action, const Json& request, bool& handled) {
  auto& m = manager();
  handled = true;
  if (action == "setup") {
    const auto path = text_member(request, "path");
    // The root can be set once: a second setup is refused while m.root holds a value, and
    // shutdown() leaves it in place. A relative path is refused.
    if (m.root || !path || !path->starts_with("/")) return fail(std::string(kInvalidInitialization));
    m.root = fs::path(*path);
    make_private_root(*m.root);
    return OrderedJson(nullptr);
  }
  if (action == "shutdown") {
    m.shutdown();
    return OrderedJson(nullptr);
  }
  // An absent or null account reaches activate() as nullopt, which leaves no account active.
  if (action == "activate") return m.activate(text_member(request, "account"));
  handled = false;
  return OrderedJson(nullptr);
}

// The token rule of "stop" and "cancel": the pending preparation first, then
// the running take.
support::Result<OrderedJson> stop_or_cancel(const Json& request, bool cancelling) {
  auto& m = manager();
  const auto token = text_member(request, "token");
  // Both actions simply drop a matching preparation; they differ only for a running take. A
  // missing token matches nothing and ends at the refusal below.
  if (token && m.preparation && m.preparation->token == *token) {
    m.preparation.reset();
    m.notify(true);
    return OrderedJson(nullptr);
  }
  if (token && m.take && m.take->token == *token) {
    if (cancelling)
      m.cancel();
    else
      m.stop();
    return OrderedJson(nullptr);
  }
  return fail(std::string(kTakeGone));
}

support::Result<OrderedJson> bound_action(const std::string& action, const Json& request) {
  auto& m = manager();
  std::string token;
  if (action == "prepare" || action == "prepared") {
    TRY(token_checked(request, kInvalidComposerRequest, token));
    const auto ready = TRY(action == "prepare" ? m.prepare(token) : m.prepared(token));
    return OrderedJson(ready);
  }
  if (action == "start") {
    TRY(token_checked(request, kInvalidComposerTake, token));
    TRY_STATUS(m.start(token));
    return m.status();
  }
  if (action == "status") return m.status();
  if (action == "update") {
    const auto revision = text_member(request, "revision");
    const auto preferences = request.find("preferences");
    if (preferences == request.end() || !revision) return fail(std::string(kInvalidSettings));
    // Written back and read again, as the preferences decoder reads them.
    auto reread = support::json::parse_strict(preferences->dump());
    if (!reread) return fail(reread.error());
    const auto decoded = TRY(decode_preferences(*reread));
    // Once the preferences decode, a refused change still replies with "ok": true, because
    // update() puts the reason into the status record's "error".
    return m.update(decoded, *revision);
  }
  if (action == "permissions") {
    TRY_STATUS(m.requestPermissions());
    return OrderedJson(nullptr);
  }
  if (action == "stop") return stop_or_cancel(request, false);
  if (action == "cancel") return stop_or_cancel(request, true);
  if (action == "dismiss") {
    const auto given = text_member(request, "token");
    // The token must name the result still held, so a late dismiss cannot clear the result of a
    // newer take.
    if (!given || !m.result || m.result->token != *given) return fail(std::string(kResultGone));
    m.result.reset();
    m.notify(true);
    return OrderedJson(nullptr);
  }
  if (action == "records") {
    // m.store needs no test: dispatch_record() ran require(), which refuses when no store is open.
    const auto list = TRY(m.store->records());
    OrderedJson out = OrderedJson::array();
    for (const auto& record : list) out.push_back(OrderedJson(encode(record)));
    return out;
  }
  if (action == "audio") {
    const auto id = text_member(request, "id");
    if (!id) return fail(std::string(kChooseRecording));
    const auto bytes = TRY(m.store->audio(*id));
    OrderedJson out = OrderedJson::object();
    out["mime"] = "audio/wav";
    out["data"] = support::crypto::base64_encode(bytes);
    return out;
  }
  if (action == "remove") {
    TRY_STATUS(m.store->remove(text_member(request, "id")));
    m.notify(true);
    return OrderedJson(nullptr);
  }
  return fail(std::string(kUnknownAction));
}

// A request record, from the thread check on.
support::Result<OrderedJson> dispatch_record(const Json& request) {
  if (!on_main_thread()) return fail(std::string(kInvalidRequest));
  const auto action = request.is_object() ? text_member(request, "action") : std::nullopt;
  if (!action) return fail(std::string(kInvalidRequest));
  // handled tells a refusal by an unbound action from an action that is not one of them; without
  // it a failed setup would go on to the account check.
  bool handled = false;
  auto unbound = unbound_action(*action, request, handled);
  if (handled) return unbound;
  const auto account = text_member(request, "account");
  if (!account) return fail(std::string(kAccountRequired));
  // The account named must equal the active one, so a request made before an account switch is
  // refused instead of acting on the new account's data.
  TRY_STATUS(manager().require(*account));
  return bound_action(*action, request);
}

support::Result<OrderedJson> dispatch_request(const char* request) {
  if (!on_main_thread() || !request) return fail(std::string(kInvalidRequest));
  // Invalid UTF-8 is replaced before parsing, and the size limit applies to the converted text,
  // which is what the parser gets.
  const auto text = support::utf8::lossy(std::string_view(request, std::strlen(request)));
  if (text.size() > kMaxRequest) return fail(std::string(kInvalidRequest));
  support::json::Limits limits;
  limits.max_bytes = kMaxRequest;
  auto parsed = support::json::parse_strict(text, limits);
  if (!parsed) return fail(parsed.error());
  // An array passes this test and is then refused by dispatch_record(), which wants an object; a
  // bare value such as 5 gets the format message.
  if (!parsed->is_object() && !parsed->is_array())
    return fail("The data couldn't be read because it isn't in the correct format: JSON text did not start with an "
                "array or an object.");
  return dispatch_record(*parsed);
}

// The outcome as its reply envelope; an exception is a failure.
template <class Dispatch>
OrderedJson envelope_of(Dispatch&& dispatch) {
  OrderedJson envelope = OrderedJson::object();
  try {
    auto outcome = dispatch();
    if (outcome) {
      envelope["ok"] = true;
      envelope["result"] = std::move(*outcome);
    } else {
      envelope["ok"] = false;
      envelope["error"] = std::move(outcome).error();
    }
  } catch (const std::exception& e) {
    // Started afresh, so that nothing written before the exception stays in the reply.
    envelope = OrderedJson::object();
    envelope["ok"] = false;
    envelope["error"] = e.what();
  }
  return envelope;
}

char* copy_out(std::string_view text) {
  // malloc() pairs with the free() in ov_dictation_free. The extra byte holds the terminator:
  // {"ok":true} has 11 characters and takes 12. A failed allocation gives the caller a null reply.
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

}  // namespace

OrderedJson call(const Json& request) {
  return envelope_of([&] { return dispatch_record(request); });
}

void set_callback(std::function<void(const OrderedJson&)> callback) {
  // Off the main thread the call does nothing. on_main_thread() is also false while no app is
  // attached, so a callback given before attach() is dropped.
  if (!on_main_thread()) return;
  manager().callback = std::move(callback);
}

void set_authorize(std::function<bool()> authorize) {
  if (!on_main_thread()) return;
  manager().caller = std::move(authorize);
}

std::string dictationCall(const char* request) {
  auto text = support::json::dump(envelope_of([&] { return dispatch_request(request); }));
  if (!text) return std::string(kFallbackReply);
  return std::move(*text);
}

}  // namespace dictation_engine

extern "C" {

char* ov_dictation_call(const char* request) { return dictation_engine::copy_out(dictation_engine::dictationCall(request)); }

void ov_dictation_free(char* reply) { std::free(reply); }

void ov_dictation_set_callback(void (*callback)(const char*)) {
  // Wrapped in the lambda below, a null pointer would make a non-empty function that calls through
  // null, so it becomes an empty one here.
  if (callback == nullptr) {
    dictation_engine::set_callback(nullptr);
    return;
  }
  // The notice as a text valid only during the call; one that cannot be
  // written is dropped.
  dictation_engine::set_callback([callback](const dictation_engine::OrderedJson& notice) {
    const auto text = support::json::dump(notice);
    if (text) callback(text->c_str());
  });
}

void ov_dictation_set_authorize(bool (*authorize)()) {
  if (authorize == nullptr) {
    dictation_engine::set_authorize(nullptr);
    return;
  }
  dictation_engine::set_authorize(authorize);
}
}
