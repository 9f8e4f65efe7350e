/*
 * Carries request body bytes from a BodyState to curl, and puts a consumer to sleep until there is
 * news or its deadline passes. on_read and end change the pipe under its mutex and ring a waiting
 * writer; wait keeps its generation and flag under the transfer's mutex.
 */
#include "support/net/http_client_transfer.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace support::http {

namespace asio = boost::asio;

size_t BodyState::on_read(char* out, size_t size, size_t count, void* user) {
  auto* self = static_cast<BodyState*>(user);
  std::lock_guard lock(self->mutex);
  if (self->aborted) return CURL_READFUNC_ABORT;
  const std::size_t available = self->waiting();
  if (available == 0) {
    if (self->closed) return 0;
    self->reader_paused = true;
    return CURL_READFUNC_PAUSE;
  }
  const std::size_t n = std::min(available, size * count);
  std::memcpy(out, self->buffer.data() + self->offset, n);
  self->offset += n;
  self->taken += n;
  if (self->offset == self->buffer.size()) {
    self->buffer.clear();
    self->offset = 0;
  } else if (self->offset >= self->capacity) {
    // Taken bytes are dropped only once they reach the capacity, so not every read moves the rest.
    // With a capacity of 100 and 250 bytes, reads of 60 bring offset to 60, then 120, when 130
    // bytes are kept and offset returns to 0.
    self->buffer.erase(0, self->offset);
    self->offset = 0;
  }
  if (self->writer_waiting && self->waiting() < self->capacity) {
    self->writer_waiting = false;
    self->ring();
  }
  return n;
}

void BodyState::end() {
  std::lock_guard lock(mutex);
  gone = true;
  ring();
}

namespace detail {

asio::awaitable<bool> wait(const std::shared_ptr<Waiter>& w, asio::steady_timer::time_point deadline) {
  if (asio::steady_timer::clock_type::now() >= deadline) co_return false;
  auto& t = w->transfer;
  std::uint64_t generation;
  {
    std::lock_guard lock(t->mutex);
    generation = ++w->wait_generation;
    w->timed_out = false;
  }
  w->timer.expires_at(deadline);
  w->timer.async_wait([w, generation](boost::system::error_code ec) {
    if (ec) return;
    std::lock_guard lock(w->transfer->mutex);
    // A first wait has generation 1 and leaves 2 behind, so its timer's late handler finds 1 out
    // of date and does not cancel the next wait.
    if (w->wait_generation != generation) return;
    w->timed_out = true;
    w->doorbell.cancel();
  });
  auto [ec] = co_await w->doorbell.async_receive(asio::as_tuple(asio::use_awaitable));
  bool timed_out;
  {
    std::lock_guard lock(t->mutex);
    ++w->wait_generation;  // a late firing of this wait's timer does nothing
    timed_out = w->timed_out;
  }
  w->timer.cancel();
  co_return !ec && !timed_out;
}

}  // namespace detail

}  // namespace support::http
