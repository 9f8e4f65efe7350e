// What the gateway tells the education session (renewed, expired, renewal
// failed) through an unbounded channel, and the refresher it asks to renew the
// student's credential.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "edu-gateway/src/account/credential.hpp"
#include "edu-gateway/src/error.hpp"

namespace edu_gateway::proxy {

// Events for the education session.
struct Refreshed {
  std::vector<std::string> models;
  credential::Instant expires_at;
};
struct Expired {
  std::uint64_t epoch;
};
struct RefreshFailed {
  error::EduError error;
};
using ProxyEvent = std::variant<Refreshed, Expired, RefreshFailed>;

// The unbounded event channel. Events sent after the receiver is gone are dropped.
struct EventQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<ProxyEvent> events;
  bool receiver_alive = true;
  std::function<void()> notify;
};

class EventSender {
 public:
  EventSender() = default;
  explicit EventSender(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}
  void send(ProxyEvent event) const;

 private:
  std::shared_ptr<EventQueue> queue_;
};

class EventReceiver {
 public:
  explicit EventReceiver(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}
  EventReceiver(EventReceiver&&) = default;
  EventReceiver& operator=(EventReceiver&&) = default;
  ~EventReceiver();
  std::optional<ProxyEvent> try_receive();
  std::optional<ProxyEvent> receive_for(std::chrono::milliseconds limit);
  // Called (on the sender's thread) after each event is queued.
  void on_event(std::function<void()> notify);

 private:
  std::shared_ptr<EventQueue> queue_;
};

std::pair<EventSender, EventReceiver> event_channel();

using RefreshResult = std::expected<credential::Credential, error::EduError>;

// Renews the student's credential. `done` is called once, on any thread.
class Refresh {
 public:
  virtual ~Refresh() = default;
  virtual void refresh(std::function<void(RefreshResult)> done) = 0;
};

}  // namespace edu_gateway::proxy
