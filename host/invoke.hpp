// The command channel between a page and the core: one Invocation per call,
// answered exactly once through its Reply.
//
// `App::invoke` takes each call on the main thread and checks it in a fixed
// order: the per-process invocation key (a wrong key gets no reply and one
// line on standard error, without the key), then the access check that the
// configuration installs (its refusal text is the reply), then the
// `CommandHandler` (the dispatcher; false gets the host's not-found error). A
// handler that throws is answered with the exception's text. The reply
// travels as `Reply::Wire`, insertion-ordered JSON, so a record reaches the
// page with its members in declared order. The host's own texts are in
// host/errors.hpp.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "support/json.hpp"

namespace host {

class App;
class Webview;

// The page's pending call. Move-only; answering twice is impossible, and a Reply
// destroyed unanswered answers the error "reply was never sent".
class Reply {
 public:
  using Json = support::json::Json;
  // What reaches the page: records keep the order in which their members are
  // declared, as the page reads them from the reply's JSON text.
  using Wire = support::json::OrderedJson;
  // Receives (true, value) or (false, error value) exactly once.
  using Deliver = std::function<void(bool ok, Wire value)>;

  Reply() = default;
  explicit Reply(Deliver deliver) : deliver_(std::move(deliver)) {}
  Reply(Reply&& other) noexcept : deliver_(std::exchange(other.deliver_, nullptr)) {}
  Reply& operator=(Reply&& other) noexcept {
    if (this != &other) {
      finish_unanswered();
      deliver_ = std::exchange(other.deliver_, nullptr);
    }
    return *this;
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { finish_unanswered(); }

  // Anything a JSON value can be made of, a sorted Json included.
  template <class V>
  void resolve(V&& value) {
    send(true, Wire(std::forward<V>(value)));
  }
  template <class V>
  void reject(V&& error) {
    send(false, Wire(std::forward<V>(error)));
  }
  bool answered() const { return !deliver_; }

 private:
  void send(bool ok, Wire value) {
    if (auto deliver = std::exchange(deliver_, nullptr)) deliver(ok, std::move(value));
  }
  void finish_unanswered() { send(false, Wire("reply was never sent")); }
  Deliver deliver_;
};

// A call's payload: a JSON value (normally the object of arguments) or raw bytes.
using Payload = std::variant<support::json::Json, std::string>;

struct Invocation {
  std::string command;
  Payload payload;
  std::shared_ptr<Webview> webview;  // the calling web view; knows its window and app
  Reply reply;
};

// The dispatcher: true when it knows the command (and has answered or will
// answer), false when the name is unknown and the invocation was dropped
// unanswered, so that the host answers with its not-found error.
using CommandHandler = std::function<bool(Invocation&&)>;

}  // namespace host
