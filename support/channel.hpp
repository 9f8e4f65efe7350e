// A bounded queue of values from any number of senders to one receiver, on the
// runtime's waiting lists.
//
//   auto [tx, rx] = runtime::channel<std::string>(256);
//   runtime::spawn([tx = std::move(tx)]() -> runtime::Task<void> { co_await tx.send("line"); }, "producer");
//   while (auto value = co_await rx.recv()) { ... }
//
// A sender waits while the queue is full (the producer slows down; memory never
// grows past the capacity). The channel ends for the receiver once the last copy
// of the sender is gone and the queue is empty; a receiver that goes away drops
// what is queued and makes every send answer false. Waits are cancellable.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "support/runtime.hpp"

namespace runtime {

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t c) : capacity(c == 0 ? 1 : c) {}
  std::mutex mutex;
  std::deque<T> items;
  std::size_t capacity;
  bool senders_gone = false;
  bool receiver_gone = false;
  WaitList receiving;  // the receiver, waiting for a value or the end
  WaitList sending;    // senders waiting for room

  void close_senders() {
    std::vector<Resume> wake;
    {
      std::lock_guard lock(mutex);
      senders_gone = true;
      wake = receiving.take();
    }
    WaitList::wake_all(std::move(wake));
  }
};
}  // namespace detail

template <class T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> s)
      : state_(s), token_(std::shared_ptr<void>(nullptr, [s](void*) { s->close_senders(); })) {}

  // Queues the value, waiting while the queue is full; false (the value
  // dropped) when the receiver is gone.
  Task<bool> send(T value) const {
    auto s = state_;
    for (;;) {
      bool queued = false;
      std::vector<detail::Resume> wake;
      {
        std::lock_guard lock(s->mutex);
        if (s->receiver_gone) co_return false;
        if (s->items.size() < s->capacity) {
          s->items.push_back(std::move(value));
          wake = s->receiving.take();
          queued = true;
        }
      }
      if (queued) {
        detail::WaitList::wake_all(std::move(wake));
        co_return true;
      }
      const detail::Arm arm = [s](detail::Resume r) {
        std::unique_lock lock(s->mutex);
        if (s->receiver_gone || s->items.size() < s->capacity) {
          lock.unlock();
          r();
        } else {
          s->sending.add(std::move(r));
        }
      };
      co_await detail::suspend(arm);
    }
  }
  bool receiver_alive() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_gone;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
  std::shared_ptr<void> token_;  // shared by copies; the last one ends the channel
};

template <class T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { leave(); }

  // The next value; nullopt once every sender is gone and nothing is queued.
  Task<std::optional<T>> recv() {
    auto s = state_;
    if (!s) co_return std::nullopt;
    for (;;) {
      std::optional<T> value;
      std::vector<detail::Resume> wake;
      {
        std::lock_guard lock(s->mutex);
        if (!s->items.empty()) {
          value.emplace(std::move(s->items.front()));
          s->items.pop_front();
          wake = s->sending.take();
        } else if (s->senders_gone) {
          co_return std::nullopt;
        }
      }
      if (value) {
        detail::WaitList::wake_all(std::move(wake));
        co_return value;
      }
      const detail::Arm arm = [s](detail::Resume r) {
        std::unique_lock lock(s->mutex);
        if (!s->items.empty() || s->senders_gone) {
          lock.unlock();
          r();
        } else {
          s->receiving.add(std::move(r));
        }
      };
      co_await detail::suspend(arm);
    }
  }

 private:
  void leave() {
    auto s = std::exchange(state_, nullptr);
    if (!s) return;
    std::vector<detail::Resume> wake;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s->mutex);
      s->receiver_gone = true;
      dropped.swap(s->items);
      wake = s->sending.take();
    }
    detail::WaitList::wake_all(std::move(wake));
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {ChannelSender<T>(s), ChannelReceiver<T>(s)};
}

}  // namespace runtime
