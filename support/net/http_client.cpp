/*
 * Runs HTTP requests as coroutines while worker threads drive them through curl. Client::create
 * only stores the options and reads the extra certificates; fetch, open and share_trust go through
 * started(), which sets up trust and workers once. A request becomes a Transfer shared by its
 * coroutine and one worker: the coroutine posts commands, looks at the transfer's state under its
 * mutex, and sleeps in detail::wait between looks. fetch gathers the body, open leaves it to a
 * Stream, and BodyPipe feeds a request body the other way.
 */
#include "support/net/http_client.hpp"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/net/curl_library.hpp"
#include "support/net/http_client_transfer.hpp"
#include "support/net/http_client_trust.hpp"
#include "support/net/http_client_worker.hpp"

namespace support::http {

namespace asio = boost::asio;

// What create reads, and what the first request starts from it.
struct Client::State {
  ClientOptions options;
  std::unique_ptr<Authorities::Held> extra;  // the client's own further authorities

  std::once_flag start_once;
  Result<void> start_result;
  std::shared_ptr<Trust> trust;
  std::vector<std::shared_ptr<Worker>> workers;
  std::atomic<bool> running{false};  // set once the start has succeeded
  std::atomic<std::size_t> turn{0};

  ~State() {
    for (auto& worker : workers) worker->stop();
  }

  Result<void> start() {
    // libcurl is opened by the first client a process starts.
    const CurlLibrary& curl = *TRY(CurlLibrary::loaded());
    auto loading = std::make_shared<Trust>(curl);
    if (extra) loading->extra = extra->certs;
    TRY(loading->load());
    // At least one worker is needed, as next_worker takes the turn modulo their number and 0 would
    // divide by zero. Both limits are raised before the first Worker is built from the options.
    options.workers = std::max<std::size_t>(1, options.workers);
    options.connecting_limit = std::max<std::size_t>(1, options.connecting_limit);
    for (std::size_t i = 0; i < options.workers; ++i) {
      auto worker = std::make_shared<Worker>(options, loading);
      worker->multi = curl.multi_init();
      // Workers made before a failure are left for started() to stop: if the third of four fails,
      // two are in the vector, while this one has no thread yet.
      if (!worker->multi) return fail("the HTTP client could not be initialised");
      // Keep idle connections for reuse even while few transfers are running.
      curl.multi_setopt(worker->multi, CURLMOPT_MAXCONNECTS, 256L);
      auto* raw = worker.get();
      worker->thread = std::thread([raw] { raw->run(); });
      workers.push_back(std::move(worker));
    }
    trust = std::move(loading);
    running.store(true, std::memory_order_release);
    return {};
  }
};

Result<std::shared_ptr<Client>> Client::create(ClientOptions options) {
  auto state = std::make_unique<State>();
  state->options = std::move(options);
  if (const auto& file_name = state->options.extra_ca_file) state->extra = TRY(detail::read_authorities(*file_name));
  return std::shared_ptr<Client>(new Client(std::move(state)));
}

Client::Client(std::unique_ptr<State> state) : state_(std::move(state)) {}

Client::~Client() = default;

const Client::State* Client::started() const {
  // Concurrent first callers wait here for the one start. Its result is kept, so a returned
  // failure is not tried again: later requests get the same error.
  std::call_once(state_->start_once, [this] {
    state_->start_result = state_->start();
    if (!state_->start_result) {
      for (auto& worker : state_->workers) worker->stop();
      state_->workers.clear();
    }
  });
  return state_->start_result ? state_.get() : nullptr;
}

void Client::hold_pipe(Transfer& transfer) {
  if (const auto& pipe = transfer.request.body_pipe) {
    transfer.pipe = pipe->state_;
    transfer.pipe_size = pipe->size();
  }
}

// Call only after started() has returned a state, since the vector is empty before. With three
// workers, turns 0, 1, 2, 3 pick indexes 0, 1, 2, 0; relaxed order is enough because the counter
// guards no other data.
Worker& Client::next_worker() const {
  const auto& workers = state_->workers;
  return *workers[state_->turn.fetch_add(1, std::memory_order_relaxed) % workers.size()];
}

namespace {

// A client that could not start answers every request with the reason.
Error not_started(const Result<void>& start) { return Error{ErrorKind::failed, start.error()}; }

}  // namespace

Result<void> Client::share_trust(void* ssl_ctx, const std::shared_ptr<const Authorities>& authorities) const {
  if (!started()) return std::unexpected(state_->start_result.error());
  const Trust::Store* store = state_->trust->store_for(authorities);
  if (!store) return fail("the certificate authorities could not be loaded");
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store->store);
  return {};
}

TrustCounts Client::trust_counts() const {
  // Tests the flag instead of calling started(), so asking for counts starts nothing. The acquire
  // pairs with the release in start(), which comes after trust is stored, so trust is set once
  // true is seen here.
  if (!state_->running.load(std::memory_order_acquire)) return {};
  const auto& trust = *state_->trust;
  return {trust.store_loads.load(), trust.connections.load(), trust.foreign_stores.load()};
}

asio::awaitable<Outcome<std::unique_ptr<Stream>>> Client::open(Request request, std::chrono::milliseconds head_limit) {
  if (!started()) co_return std::unexpected(not_started(state_->start_result));
  auto executor = co_await asio::this_coro::executor;
  auto& worker = next_worker();
  auto transfer = std::make_shared<Transfer>(std::move(request), SIZE_MAX);
  transfer->worker = worker.weak_from_this();
  hold_pipe(*transfer);
  auto waiter = std::make_shared<Waiter>(executor, transfer);
  // The pipe learns of its transfer and worker before the Add is posted: wake_reader needs both
  // pointers to resume a transfer that on_read has paused for lack of bytes.
  if (auto& pipe = transfer->request.body_pipe) {
    std::lock_guard lock(pipe->state_->mutex);
    pipe->state_->transfer = transfer;
    pipe->state_->worker = worker.weak_from_this();
  }
  worker.post(Worker::Add{transfer});
  const auto deadline = asio::steady_timer::clock_type::now() + head_limit;
  while (true) {
    {
      std::lock_guard lock(transfer->mutex);
      // The head is looked at before the end: a short answer may already have finished, and its
      // body or error still comes through the Stream.
      if (transfer->head) {
        transfer->head_taken = true;
        Head head = *transfer->head;
        co_return std::unique_ptr<Stream>(new Stream(waiter, std::move(head)));
      }
      if (transfer->finished)
        co_return std::unexpected(transfer->error.value_or(Error{ErrorKind::failed, "no answer"}));
    }
    if (!co_await detail::wait(waiter, deadline)) {
      worker.post(Worker::Remove{transfer});
      co_return std::unexpected(Error{ErrorKind::timed_out, "no answer in time"});
    }
  }
}

asio::awaitable<Outcome<Response>> Client::fetch(Request request) {
  const auto limit = request.total_limit.value_or(std::chrono::hours{24});
  const std::size_t cap = request.max_body;
  if (!started()) co_return std::unexpected(not_started(state_->start_result));
  auto executor = co_await asio::this_coro::executor;
  auto& worker = next_worker();
  auto transfer = std::make_shared<Transfer>(std::move(request), cap);
  transfer->worker = worker.weak_from_this();
  hold_pipe(*transfer);
  auto waiter = std::make_shared<Waiter>(executor, transfer);
  worker.post(Worker::Add{transfer});
  const auto deadline = asio::steady_timer::clock_type::now() + limit + std::chrono::seconds{1};
  std::string body;
  while (true) {
    {
      std::lock_guard lock(transfer->mutex);
      // The whole body is kept here, so the transfer never needs to pause.
      if (body.empty())
        body.swap(transfer->pending);
      else
        body += transfer->pending;
      transfer->pending.clear();
      transfer->queued = 0;
      if (transfer->paused) {
        transfer->paused = false;
        worker.post(Worker::Resume{transfer});
      }
      if (transfer->finished) {
        if (transfer->error) co_return std::unexpected(*transfer->error);
        co_return Response{*transfer->head, std::move(body)};
      }
    }
    if (!co_await detail::wait(waiter, deadline)) {
      worker.post(Worker::Remove{transfer});
      co_return std::unexpected(Error{ErrorKind::timed_out, "no answer in time"});
    }
  }
}

// ---------------------------------------------------------------------------
// Streamed bodies

std::shared_ptr<BodyPipe> BodyPipe::create(asio::any_io_executor executor, std::size_t capacity,
                                           std::optional<std::uint64_t> size, std::string held) {
  return std::shared_ptr<BodyPipe>(new BodyPipe(std::move(executor), capacity, size, std::move(held)));
}

// A capacity of 0 becomes 1: a full pipe lets its writer go on only when fewer than capacity bytes
// wait, which could never hold with 0.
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
void wake_reader(std::unique_lock<std::mutex>& lock, BodyState& state) {
  if (!state.reader_paused) return;
  // Cleared under the lock, so one pause is answered by one Resume. The lock is released before
  // posting, as the worker thread takes this mutex in on_read.
  state.reader_paused = false;
  auto transfer = state.transfer.lock();
  auto worker = state.worker.lock();
  lock.unlock();
  if (transfer && worker) worker->post(Resume{transfer});
}

}  // namespace

asio::awaitable<bool> BodyPipe::write(std::string piece) {
  auto& st = *state_;
  {
    std::unique_lock lock(st.mutex);
    // An empty buffer takes the piece by swap, without a copy, and leaves piece empty; otherwise
    // the piece is appended and its own bytes are wiped below. It is stored even when the transfer
    // has gone, so unsent() still has it.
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
  // Declared after the doorbell and so destroyed before it: the state never points at a dead
  // doorbell, even when the coroutine is destroyed while waiting.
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
      // Set under the same lock as the check, so on_read cannot free room unseen between the two.
      // A ring that comes before async_receive is kept, as the doorbell holds one. With a capacity
      // of 100, the writer waits at 100 bytes and goes on at 99.
      st.writer_waiting = true;
    }
    auto [ec] = co_await doorbell.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
  }
}

// Bytes still waiting go out first, as on_read reports the end only when none are left. A paused
// reader has to be woken, or it would not learn of the close.
void BodyPipe::close() {
  std::unique_lock lock(state_->mutex);
  state_->closed = true;
  wake_reader(lock, *state_);
}

// on_read refuses to go on once aborted is set, but a paused transfer does not call it, so Remove
// is posted as well.
void BodyPipe::abort() {
  std::shared_ptr<Transfer> transfer;
  std::shared_ptr<Driver> worker;
  {
    std::lock_guard lock(state_->mutex);
    state_->aborted = true;
    transfer = state_->transfer.lock();
    worker = state_->worker.lock();
  }
  if (transfer && worker) worker->post(Remove{transfer});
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
    if (auto worker = transfer->worker.lock()) worker->post(Remove{transfer});
}

asio::awaitable<Outcome<std::optional<std::string>>> Stream::next_transferred(std::chrono::milliseconds idle) {
  const auto& transfer = waiter_->transfer;
  const auto deadline = asio::steady_timer::clock_type::now() + idle;
  while (true) {
    {
      std::lock_guard lock(transfer->mutex);
      // Bytes come before the end or an error, so what arrived ahead of a failure is still handed
      // out and a later call reports the failure.
      if (!transfer->pending.empty()) {
        // Everything that arrived since the last call, in one piece.
        std::string chunk;
        chunk.swap(transfer->pending);
        transfer->queued = 0;
        if (transfer->paused) {
          transfer->paused = false;
          if (auto worker = transfer->worker.lock()) worker->post(Resume{transfer});
        }
        co_return std::optional<std::string>(std::move(chunk));
      }
      if (transfer->finished) {
        if (transfer->error) co_return std::unexpected(*transfer->error);
        co_return std::optional<std::string>();
      }
    }
    // Running out of time leaves the transfer going, so next can be called again. The deadline is
    // fixed at the call: a ring without news at 10 s of 30 leaves 20 s.
    if (!co_await detail::wait(waiter_, deadline))
      co_return std::unexpected(Error{ErrorKind::timed_out, "no data in time"});
  }
}

}  // namespace support::http
