#include "edu-gateway/src/proxy/events.hpp"

namespace edu_gateway::proxy {

void EventSender::send(ProxyEvent event) const {
  if (!queue_) return;
  std::function<void()> notify;
  {
    std::lock_guard lock(queue_->mutex);
    if (!queue_->receiver_alive) return;
    queue_->events.push_back(std::move(event));
    notify = queue_->notify;
  }
  queue_->ready.notify_all();
  if (notify) notify();
}

EventReceiver::~EventReceiver() {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  queue_->receiver_alive = false;
  queue_->events.clear();
}

std::optional<ProxyEvent> EventReceiver::try_receive() {
  std::lock_guard lock(queue_->mutex);
  if (queue_->events.empty()) return std::nullopt;
  auto event = std::move(queue_->events.front());
  queue_->events.pop_front();
  return event;
}

std::optional<ProxyEvent> EventReceiver::receive_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(queue_->mutex);
  if (!queue_->ready.wait_for(lock, limit, [&] { return !queue_->events.empty(); })) return std::nullopt;
  auto event = std::move(queue_->events.front());
  queue_->events.pop_front();
  return event;
}

void EventReceiver::on_event(std::function<void()> notify) {
  std::lock_guard lock(queue_->mutex);
  queue_->notify = std::move(notify);
}

std::pair<EventSender, EventReceiver> event_channel() {
  auto queue = std::make_shared<EventQueue>();
  return {EventSender(queue), EventReceiver(queue)};
}

}  // namespace edu_gateway::proxy
