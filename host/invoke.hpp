// The command channel between a page and the core: one Invocation per call,
// answered exactly once through its Reply.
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
  // Receives (true, value) or (false, error value) exactly once.
  using Deliver = std::function<void(bool ok, Json value)>;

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

  void resolve(Json value) { send(true, std::move(value)); }
  void reject(Json error) { send(false, std::move(error)); }
  bool answered() const { return !deliver_; }

 private:
  void send(bool ok, Json value) {
    if (auto deliver = std::exchange(deliver_, nullptr)) deliver(ok, std::move(value));
  }
  void finish_unanswered() { send(false, Json("reply was never sent")); }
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
