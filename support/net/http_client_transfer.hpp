// The HTTP client's transfers as their two sides share them: the consumer (a
// coroutine awaiting a head, body pieces or the end) and the worker that
// drives the transfer through curl. Private to support/net/http_client*.
//
// A transfer is held by both and may outlive the consumer's io_context in the
// worker's hands, so it holds nothing of that io_context: the consumer's
// doorbell and timer are its Waiter's, and a Gate tells the worker whether the
// io_context is still there to be woken. A streamed request body's state
// (BodyState) is shared the same way between its writer and the worker.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/net/http_request.hpp"

namespace support::http {

namespace detail {

using Doorbell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Shut when an io_context shuts down: from then on no worker wakes a consumer
// there. It is registered after the channel and timer services that consumers
// wait with, and an io_context shuts its services down in the reverse order, so
// it shuts before the waits are abandoned and their coroutines destroyed.
struct Gate : boost::asio::execution_context::service {
  struct State {
    std::mutex mutex;
    bool open = true;
  };
  static inline boost::asio::execution_context::id id;
  explicit Gate(boost::asio::execution_context& context) : service(context) {}
  void shutdown() override {
    std::lock_guard lock(state->mutex);
    state->open = false;
  }
  const std::shared_ptr<State> state = std::make_shared<State>();
};

// The gate of the io_context that `executor` belongs to.
inline std::shared_ptr<Gate::State> gate_of(const boost::asio::any_io_executor& executor) {
  return boost::asio::use_service<Gate>(boost::asio::query(executor, boost::asio::execution::context)).state;
}

}  // namespace detail

struct Transfer;
struct BodyState;

// What a transfer's consumer (and its body's writer) asks of the worker that
// drives it; the client adds the transfer to that worker.
struct Add {
  std::shared_ptr<Transfer> transfer;
};
struct Remove {
  std::shared_ptr<Transfer> transfer;
};
struct Resume {
  std::shared_ptr<Transfer> transfer;
};
using Command = std::variant<Add, Remove, Resume>;

// The worker a transfer was given to, as its consumer and its body's writer
// reach it: commands are queued and the worker woken.
struct Driver {
  virtual ~Driver() = default;
  // Nothing once the worker is stopping.
  virtual void post(Command command) = 0;
};

// A transfer is shared by its consumer and a worker, and can outlive the
// consumer's io_context in the worker's hands: it holds nothing of that
// io_context. The consumer's doorbell and timer are in its Waiter.
struct Transfer : std::enable_shared_from_this<Transfer> {
  Transfer(Request r, std::size_t cap) : request(std::move(r)), cap(cap) {}

  const std::string& body() const { return request.shared_body ? *request.shared_body : request.body; }

  Request request;
  const std::size_t cap;  // the largest body kept
  std::weak_ptr<Driver> worker;
  // The state of the request's streamed body and its size, when it has one (set
  // by the client, which sees into the pipe).
  std::shared_ptr<BodyState> pipe;
  std::optional<std::uint64_t> pipe_size;

  // Worker-side handles.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  bool connecting = false;  // counted against the worker's connecting limit
  bool touched = false;     // news for the consumer, rung once the worker's round ends

  std::mutex mutex;
  Head building;
  std::optional<Head> head;
  bool head_taken = false;
  std::string pending;  // body bytes not yet taken by the consumer
  std::size_t queued = 0;
  std::size_t received = 0;
  bool paused = false;
  bool too_large = false;
  bool finished = false;
  std::optional<Error> error;

  // The consumer's doorbell: set while its Waiter lives, and rung only while
  // the Waiter's io_context has not begun to shut down.
  std::mutex bell_mutex;
  detail::Doorbell* doorbell = nullptr;
  std::shared_ptr<detail::Gate::State> gate;
  void ring() {
    std::lock_guard lock(bell_mutex);
    if (!doorbell) return;
    std::lock_guard open(gate->mutex);
    if (gate->open) doorbell->try_send(boost::system::error_code{});
  }
};

// The consumer's side of a transfer, on the consumer's io_context; only the
// consumer (and its timer's handler) holds it, so it goes with the consumer.
struct Waiter {
  Waiter(boost::asio::any_io_executor executor, std::shared_ptr<Transfer> t)
      : transfer(std::move(t)), doorbell(executor, 1), timer(executor) {
    auto gate = detail::gate_of(executor);
    std::lock_guard lock(transfer->bell_mutex);
    transfer->doorbell = &doorbell;
    transfer->gate = std::move(gate);
  }
  ~Waiter() {
    std::lock_guard lock(transfer->bell_mutex);
    transfer->doorbell = nullptr;
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  const std::shared_ptr<Transfer> transfer;
  detail::Doorbell doorbell;
  // The consumer's deadline: one timer for the transfer's life, armed only when
  // the consumer has to wait, which cancels the doorbell wait when it fires.
  // The generation and flag are guarded by the transfer's mutex.
  boost::asio::steady_timer timer;
  std::uint64_t wait_generation = 0;
  bool timed_out = false;
};

struct BodyState {
  BodyState(const boost::asio::any_io_executor& executor, std::size_t capacity, std::string held)
      : capacity(capacity), buffer(std::move(held)), gate(detail::gate_of(executor)) {}

  const std::size_t capacity;
  std::mutex mutex;
  std::string buffer;  // bytes from `offset` on are not taken yet
  std::size_t offset = 0;
  std::uint64_t taken = 0;
  bool closed = false;         // the writer has written the whole body
  bool aborted = false;        // the writer gave up: the request must not complete
  bool gone = false;           // the transfer ended: nothing more is taken
  bool reader_paused = false;  // the transfer waits for bytes
  bool writer_waiting = false;
  std::weak_ptr<Transfer> transfer;
  std::weak_ptr<Driver> worker;
  // The waiting writer's doorbell (room came free, or the transfer ended). It
  // lives in the writer's coroutine, on the writer's io_context, and is rung
  // only while it is set and that io_context has not begun to shut down: the
  // worker can hold this state after the writer and its io_context are gone.
  detail::Doorbell* doorbell = nullptr;
  const std::shared_ptr<detail::Gate::State> gate;

  std::size_t waiting() const { return buffer.size() - offset; }

  // Under `mutex`.
  void ring() {
    if (!doorbell) return;
    std::lock_guard open(gate->mutex);
    if (gate->open) doorbell->try_send(boost::system::error_code{});
  }

  // The transfer's read callback, on the worker thread.
  static size_t on_read(char* out, size_t size, size_t count, void* user);

  // The transfer has ended: a waiting writer learns that nothing more is taken.
  void end();
};

namespace detail {

// Waits for the doorbell until `deadline`; true when the doorbell rang. The
// transfer's timer cancels the wait when the deadline passes; a firing left
// over from an earlier wait is told apart by its generation.
boost::asio::awaitable<bool> wait(const std::shared_ptr<Waiter>& w, boost::asio::steady_timer::time_point deadline);

}  // namespace detail

}  // namespace support::http
