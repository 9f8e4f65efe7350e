#include "support/net/http_client_transfer.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/net/http_client_worker.hpp"

namespace support::http {

namespace asio = boost::asio;

size_t BodyPipe::State::on_read(char* out, size_t size, size_t count, void* user) {
  auto* self = static_cast<State*>(user);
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
    self->buffer.erase(0, self->offset);
    self->offset = 0;
  }
  if (self->writer_waiting && self->waiting() < self->capacity) {
    self->writer_waiting = false;
    self->ring();
  }
  return n;
}

void BodyPipe::State::end() {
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

std::shared_ptr<BodyPipe> BodyPipe::create(asio::any_io_executor executor, std::size_t capacity,
                                           std::optional<std::uint64_t> size, std::string held) {
  return std::shared_ptr<BodyPipe>(new BodyPipe(std::move(executor), capacity, size, std::move(held)));
}

BodyPipe::BodyPipe(asio::any_io_executor executor, std::size_t capacity, std::optional<std::uint64_t> size,
                   std::string held)
    : size_(size),
      state_(std::make_shared<State>(std::move(executor), std::max<std::size_t>(1, capacity), std::move(held))) {}

BodyPipe::~BodyPipe() {
  // Request bodies can carry what a student wrote: wipe what is left.
  OPENSSL_cleanse(state_->buffer.data(), state_->buffer.size());
}

namespace {

// Lets a transfer that waits for body bytes go on.
void wake_reader(std::unique_lock<std::mutex>& lock, BodyPipe::State& state) {
  if (!state.reader_paused) return;
  state.reader_paused = false;
  auto transfer = state.transfer.lock();
  auto worker = state.worker.lock();
  lock.unlock();
  if (transfer && worker) worker->post(Client::Worker::Resume{transfer});
}

}  // namespace

asio::awaitable<bool> BodyPipe::write(std::string piece) {
  auto& st = *state_;
  {
    std::unique_lock lock(st.mutex);
    if (st.waiting() == 0 && st.offset == 0)
      st.buffer.swap(piece);
    else
      st.buffer += piece;
    if (!piece.empty()) OPENSSL_cleanse(piece.data(), piece.size());
    wake_reader(lock, st);
  }
  {
    std::lock_guard lock(st.mutex);
    if (st.gone || st.aborted) co_return false;
    if (st.waiting() < st.capacity) co_return true;
  }
  // The pipe is full: wait for the transfer to take some of it.
  detail::Doorbell doorbell(co_await asio::this_coro::executor, 1);
  struct Registration {
    State& st;
    Registration(State& st, detail::Doorbell& doorbell) : st(st) {
      std::lock_guard lock(st.mutex);
      st.doorbell = &doorbell;
    }
    ~Registration() {
      std::lock_guard lock(st.mutex);
      st.doorbell = nullptr;
    }
  } registration(st, doorbell);
  while (true) {
    {
      std::lock_guard lock(st.mutex);
      if (st.gone || st.aborted) co_return false;
      if (st.waiting() < st.capacity) co_return true;
      st.writer_waiting = true;
    }
    auto [ec] = co_await doorbell.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
  }
}

void BodyPipe::close() {
  std::unique_lock lock(state_->mutex);
  state_->closed = true;
  wake_reader(lock, *state_);
}

void BodyPipe::abort() {
  std::shared_ptr<Transfer> transfer;
  std::shared_ptr<Client::Worker> worker;
  {
    std::lock_guard lock(state_->mutex);
    state_->aborted = true;
    transfer = state_->transfer.lock();
    worker = state_->worker.lock();
  }
  if (transfer && worker) worker->post(Client::Worker::Remove{transfer});
}

std::uint64_t BodyPipe::taken() const {
  std::lock_guard lock(state_->mutex);
  return state_->taken;
}

std::string BodyPipe::unsent() const {
  std::lock_guard lock(state_->mutex);
  return state_->buffer.substr(state_->offset);
}

Stream::~Stream() {
  if (!waiter_) return;
  const auto& transfer = waiter_->transfer;
  bool running;
  {
    std::lock_guard lock(transfer->mutex);
    running = !transfer->finished;
  }
  if (running)
    if (auto worker = transfer->worker.lock()) worker->post(Client::Worker::Remove{transfer});
}

asio::awaitable<Outcome<std::optional<std::string>>> Stream::next_transferred(std::chrono::milliseconds idle) {
  const auto& transfer = waiter_->transfer;
  const auto deadline = asio::steady_timer::clock_type::now() + idle;
  while (true) {
    {
      std::lock_guard lock(transfer->mutex);
      if (!transfer->pending.empty()) {
        // Everything that arrived since the last call, in one piece.
        std::string chunk;
        chunk.swap(transfer->pending);
        transfer->queued = 0;
        if (transfer->paused) {
          transfer->paused = false;
          if (auto worker = transfer->worker.lock()) worker->post(Client::Worker::Resume{transfer});
        }
        co_return std::optional<std::string>(std::move(chunk));
      }
      if (transfer->finished) {
        if (transfer->error) co_return std::unexpected(*transfer->error);
        co_return std::optional<std::string>();
      }
    }
    if (!co_await detail::wait(waiter_, deadline))
      co_return std::unexpected(Error{ErrorKind::timed_out, "no data in time"});
  }
}

}  // namespace support::http
