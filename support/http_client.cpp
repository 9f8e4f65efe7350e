/*
 * A background thread runs many HTTP transfers through one curl multi handle while coroutines wait
 * for their results. Client::open and Client::fetch wrap a request in a Transfer and post it to
 * the Worker, whose thread starts it and lets the curl callbacks fill in the head and body chunks
 * under the transfer's mutex. Each change worth waking for rings the transfer's doorbell, and the
 * waiting coroutine then looks at the shared state again. Curl handles are touched only on the
 * worker thread once it runs, so readers ask for a resume or a removal by posting a command.
 */
#include "support/http_client.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>


namespace support::http {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// A paused transfer resumes once its queue drops below half of this.
constexpr std::size_t high_water = 256 * 1024;

using Doorbell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for negative values, which a plain char
           // holding a byte above 127 can have.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Line endings are stripped only at the back, which turns the bare CR LF that ends a header block
// into an empty view; on_header relies on that.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// A null list is fine: the loop ends at once and curl_slist_free_all ignores null, so finish can
// call this for a transfer that never built a list.
void wipe_list(curl_slist* list) {
  for (auto* node = list; node; node = node->next)
    if (node->data) std::memset(node->data, 0, std::strlen(node->data));
  curl_slist_free_all(list);
}

}  // namespace

// With duplicate headers the earliest one wins. The view points into this Head, so it must not
// outlive it or a change to its headers.
std::optional<std::string_view> Head::first(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

// Keeps duplicates, in the order they arrived; the views borrow from this Head just as those of
// first do.
std::vector<std::string_view> Head::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) out.emplace_back(v);
  return out;
}

// Shared by the worker thread and one waiting coroutine, and kept alive by shared_ptr from both
// sides. The curl handle, header list and error buffer are used by the worker alone and need no
// lock.
struct Stream::Transfer {
  Transfer(asio::any_io_executor executor, Request r, std::size_t cap)
      : request(std::move(r)), cap(cap), doorbell(executor, 1) {}

  Request request;
  const std::size_t cap;  // the largest body kept
  // Weak, so that a Stream which outlives its Client does not keep the worker alive; users must
  // lock it and accept null.
  std::weak_ptr<Client::Worker> worker;

  // Worker-side handles.
  CURL* easy = nullptr;
  // Curl keeps only the pointer to this list, so it must stay allocated until the easy handle is
  // cleaned up.
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // Guards the state below that the two sides share. It may be held while the worker's mutex is
  // taken, as next and fetch do when posting; the reverse order would risk a deadlock.
  std::mutex mutex;
  // Collects the header block now arriving, and starts afresh at each status line.
  Head building;
  // Set once, when the head of the final answer is known; interim and followed redirect answers
  // stay out of it.
  std::optional<Head> head;
  bool head_taken = false;
  std::deque<std::string> chunks;
  // Bytes in chunks not yet taken by the reader; this drives pausing, whereas received counts the
  // whole body against cap.
  std::size_t queued = 0;
  std::size_t received = 0;
  bool paused = false;
  bool too_large = false;
  bool finished = false;
  std::optional<Error> error;

  // Holds one pending ring. A ring sent while another is pending is dropped without loss, because
  // waiters check the state again after waking and do not count rings.
  Doorbell doorbell;
  void ring() { doorbell.try_send(boost::system::error_code{}); }
};

using Transfer = Stream::Transfer;

// Owns the curl multi handle and the thread that drives it. Other threads go through post and
// stop; the remaining methods run on the worker thread.
struct Client::Worker {
  struct Add { std::shared_ptr<Transfer> transfer; };
  struct Remove { std::shared_ptr<Transfer> transfer; };
  struct Resume { std::shared_ptr<Transfer> transfer; };
  using Command = std::variant<Add, Remove, Resume>;

  ClientOptions options;
  std::vector<X509*> extra_cas;
  CURLM* multi = nullptr;
  std::thread thread;
  std::mutex mutex;
  std::vector<Command> commands;
  bool stopping = false;
  // Holds a reference to each running transfer, which keeps the raw Transfer pointers given to the
  // curl callbacks valid.
  std::map<CURL*, std::shared_ptr<Transfer>> active;

  ~Worker() {
    for (auto* cert : extra_cas) X509_free(cert);
    if (multi) curl_multi_cleanup(multi);
  }

  // Callable from any thread. The command is queued before the wakeup, so the worker finds it when
  // curl_multi_poll returns; after stop it is dropped.
  void post(Command command) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      commands.push_back(std::move(command));
    }
    curl_multi_wakeup(multi);
  }

  // Blocks until run has ended, so it must not be called on the worker thread. Commands queued
  // earlier are still carried out before the loop breaks.
  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    if (thread.joinable()) thread.join();
  }

  static CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
    auto* self = static_cast<Worker*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    // The store takes its own reference to the certificate, so the worker keeps ownership and
    // frees its copies in the destructor.
    for (auto* cert : self->extra_cas) X509_STORE_add_cert(store, cert);
    return CURLE_OK;
  }

  // Called by curl once per header line, including the status line and the blank line that closes
  // a block. Returning any count other than n would make curl abort the transfer.
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line = trim(std::string_view(data, n));
    std::lock_guard lock(t->mutex);
    if (line.starts_with("HTTP/")) {
      // One transfer can bring several blocks, such as 100 then 200, or 302 then 200. Starting
      // over keeps headers of an earlier answer out of the final one.
      t->building = Head{};
      auto space = line.find(' ');
      if (space != std::string_view::npos) {
        int status = 0;
        // For "HTTP/1.1 200 OK" the space is at index 8, and the digits build 2, 20, 200 until the
        // next space ends the loop.
        for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
          status = status * 10 + (line[i] - '0');
        t->building.status = status;
      }
      return n;
    }
    if (line.empty()) {
      const int status = t->building.status;
      // A 302 with a Location is held back when redirects are followed, as another answer will
      // come. A 304 without a Location is published like any other final answer.
      const bool redirected = t->request.follow_redirects && status >= 300 && status < 400 &&
                              t->building.first("location").has_value();
      // Once a head is published, a later blank line, such as the one after trailers, leaves it
      // alone.
      if (status >= 200 && !redirected && !t->head) {
        t->head = t->building;
        t->ring();
      }
      return n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
      t->building.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    return n;
  }

  // Called by curl with body bytes. It queues a copy and rings, or it pauses the transfer, or it
  // returns a short count to abort.
  static size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::lock_guard lock(t->mutex);
    if (!t->head) {
      t->head = t->building;
    }
    // Checked before any counting, because curl delivers the same bytes again after a pause and
    // they would otherwise count twice. The test looks at the queue before adding, so the queue
    // can pass high_water by one delivery.
    if (t->queued >= high_water) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // With a cap of 10 and 8 bytes received, a delivery of 3 makes 11 and is refused whole.
    // Returning 0 gives a curl write error, which run reports as too_large thanks to the flag.
    if (t->received + n > t->cap) {
      t->too_large = true;
      return 0;
    }
    t->received += n;
    t->queued += n;
    t->chunks.emplace_back(data, n);
    t->ring();
    return n;
  }

  // Ends a transfer, whether it completed, failed to start or was removed. The easy handle goes
  // first, since curl still points at the header list and the body until then. Callers take the
  // transfer out of active themselves.
  void finish(const std::shared_ptr<Transfer>& t, std::optional<Error> error) {
    if (t->easy) {
      curl_multi_remove_handle(multi, t->easy);
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
    }
    wipe_list(t->header_list);
    t->header_list = nullptr;
    std::lock_guard lock(t->mutex);
    t->finished = true;
    // Success without a head counts as a failure, which lets fetch dereference head whenever error
    // is empty.
    if (!error && !t->head) error = Error{ErrorKind::failed, "no answer"};
    t->error = std::move(error);
    t->request.headers.clear();
    // Request bodies can carry passwords and codes: wipe them once sent.
    if (!t->request.body.empty()) OPENSSL_cleanse(t->request.body.data(), t->request.body.size());
    t->request.body.clear();
    t->ring();
  }

  // Returns an error if the transfer could not be started; the caller then passes it to finish,
  // which releases whatever was built up to that point.
  std::optional<Error> start(const std::shared_ptr<Transfer>& t) {
    const Request& r = t->request;
    bool has_accept = false, has_type = false;
    for (const auto& h : r.headers) {
      // Compared as text, so for a 5-byte body only "5" passes, not "05".
      if (iequals(h.name, "content-length")) {
        if (h.value.expose() != std::to_string(r.body.size()))
          return Error{ErrorKind::failed, "content-length does not match the body"};
      }
      has_accept |= iequals(h.name, "accept");
      has_type |= iequals(h.name, "content-type");
      // Curl reads "Name:" as an order to drop that header, so one with an empty value has to be
      // written "Name;" to be sent at all.
      std::string line = h.name + (h.value.empty() ? ";" : ": ");
      line.append(h.value.expose());
      t->header_list = curl_slist_append(t->header_list, line.c_str());
      std::fill(line.begin(), line.end(), '\0');
    }
    // curl's own defaults are not wanted: no Accept, no form content type, no 100-continue.
    if (!has_accept) t->header_list = curl_slist_append(t->header_list, "Accept:");
    if (!has_type) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
    t->header_list = curl_slist_append(t->header_list, "Expect:");

    CURL* e = curl_easy_init();
    if (!e) return Error{ErrorKind::failed, "could not start a transfer"};
    t->easy = e;
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, r.allow_plain_http ? "http,https" : "https");
    if (r.no_proxy) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
    // Redirects may lead only to https, even when allow_plain_http let the first request use http.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (!extra_cas.empty()) {
      // Turning off curl's cached certificate store makes it build one per TLS context, so
      // on_ssl_context does not keep adding to a shared store.
      curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Worker::on_ssl_context);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
    }
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_limit.count()));
    if (r.total_limit) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.total_limit->count()));
    // Without this, a proxy's 200 reply to CONNECT would reach on_header and be published as the
    // head of the answer.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Worker::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Worker::on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
    if (r.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      // The explicit size allows zero bytes in the body. Curl does not copy POSTFIELDS, so
      // request.body must stay unchanged until finish has cleaned up the handle.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
      if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    if (curl_multi_add_handle(multi, e) != CURLM_OK) return Error{ErrorKind::failed, "could not start a transfer"};
    active.emplace(e, t);
    return std::nullopt;
  }

  // Each round takes the queued commands, lets curl work, collects finished transfers and then
  // sleeps until there is traffic, a wakeup or a timeout.
  void run() {
    while (true) {
      std::vector<Command> batch;
      bool stop_now;
      {
        std::lock_guard lock(mutex);
        // Swapping under the lock keeps it short and lets the commands run unlocked, so they can
        // take transfer mutexes without nesting the two locks.
        batch.swap(commands);
        stop_now = stopping;
      }
      for (auto& command : batch) {
        if (auto* add = std::get_if<Add>(&command)) {
          if (auto error = start(add->transfer)) finish(add->transfer, std::move(error));
        } else if (auto* remove = std::get_if<Remove>(&command)) {
          auto& t = remove->transfer;
          // A null handle means the transfer has already finished or never started, so a Remove
          // that arrives late does nothing.
          if (t->easy) {
            active.erase(t->easy);
            finish(t, Error{ErrorKind::failed, "the transfer was abandoned"});
          }
        } else if (auto* resume = std::get_if<Resume>(&command)) {
          // Curl may call on_write from inside this call, and that locks the transfer's mutex, so
          // it must not be held here.
          if (resume->transfer->easy) curl_easy_pause(resume->transfer->easy, CURLPAUSE_CONT);
        }
      }
      if (stop_now) break;
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        auto it = active.find(message->easy_handle);
        if (it == active.end()) continue;
        auto t = it->second;
        active.erase(it);
        std::optional<Error> error;
        // Copied now because the message is no longer valid after finish removes the handle from
        // the multi.
        const CURLcode code = message->data.result;
        if (code != CURLE_OK) {
          bool too_large;
          {
            std::lock_guard lock(t->mutex);
            too_large = t->too_large;
          }
          if (too_large) error = Error{ErrorKind::too_large, "the answer is too large"};
          else if (code == CURLE_OPERATION_TIMEDOUT) error = Error{ErrorKind::timed_out, curl_easy_strerror(code)};
          else if (code == CURLE_COULDNT_CONNECT)
            error = Error{ErrorKind::connect_failed, t->error_buffer[0] ? t->error_buffer : curl_easy_strerror(code)};
          else error = Error{ErrorKind::failed, t->error_buffer[0] ? t->error_buffer : curl_easy_strerror(code)};
        }
        finish(t, std::move(error));
      }
      // Sleeps for at most a second; curl_multi_wakeup from post or stop ends the wait early.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Transfers still running get an error and a ring, so their waiters return instead of sitting
    // out their timers.
    for (auto& [easy, t] : std::map(active)) finish(t, Error{ErrorKind::failed, "the client was closed"});
    active.clear();
  }
};

Result<std::shared_ptr<Client>> Client::create(ClientOptions options) {
  // A static local runs the global initialisation once per process, even with concurrent callers,
  // and remembers a failure for later calls.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return fail("the HTTP client could not be initialised");
  auto worker = std::make_shared<Worker>();
  worker->options = options;
  if (options.extra_ca_file) {
    FILE* file = std::fopen(options.extra_ca_file->c_str(), "r");
    if (!file) return fail("the certificate authority file could not be read");
    while (X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr)) worker->extra_cas.push_back(cert);
    std::fclose(file);
    if (worker->extra_cas.empty()) return fail("the certificate authority file holds no certificate");
  }
  worker->multi = curl_multi_init();
  if (!worker->multi) return fail("the HTTP client could not be initialised");
  // Keep idle connections for reuse even while few transfers are running.
  curl_multi_setopt(worker->multi, CURLMOPT_MAXCONNECTS, 256L);
  // The options, certificates and multi handle are all set before the thread starts, since run
  // uses them without a lock. The raw pointer stays valid because ~Client joins the thread before
  // letting go of the worker.
  auto* raw = worker.get();
  worker->thread = std::thread([raw] { raw->run(); });
  return std::shared_ptr<Client>(new Client(std::move(worker)));
}

Client::Client(std::shared_ptr<Worker> worker) : worker_(std::move(worker)) {}

Client::~Client() { worker_->stop(); }

namespace {

// Waits for the doorbell or the deadline; true when the doorbell rang.
asio::awaitable<bool> wait(Transfer& t, asio::steady_timer& timer) {
  // as_tuple delivers errors as values, so whichever operation completes first decides the result
  // and the other is cancelled. The timer's expiry is untouched, so repeated waits share one
  // deadline.
  auto result = co_await (t.doorbell.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return result.index() == 0;
}

}  // namespace

// Returns as soon as the final head is known, leaving the body to Stream::next. No size cap
// applies; pausing at high_water bounds what is queued instead.
asio::awaitable<Outcome<std::unique_ptr<Stream>>> Client::open(Request request, std::chrono::milliseconds head_limit) {
  auto executor = co_await asio::this_coro::executor;
  auto transfer = std::make_shared<Transfer>(executor, std::move(request), SIZE_MAX);
  transfer->worker = worker_;
  worker_->post(Worker::Add{transfer});
  asio::steady_timer timer(executor);
  timer.expires_after(head_limit);
  while (true) {
    {
      std::lock_guard lock(transfer->mutex);
      // Looked at before finished, so a transfer that failed after its head still yields a Stream,
      // and next reports the error.
      if (transfer->head) {
        transfer->head_taken = true;
        Head head = *transfer->head;
        co_return std::unique_ptr<Stream>(new Stream(transfer, std::move(head)));
      }
      if (transfer->finished) co_return std::unexpected(transfer->error.value_or(Error{ErrorKind::failed, "no answer"}));
    }
    if (!co_await wait(*transfer, timer)) {
      worker_->post(Worker::Remove{transfer});
      co_return std::unexpected(Error{ErrorKind::timed_out, "no answer in time"});
    }
  }
}

// Abandons a transfer that is still running. If it finishes between the check and the post, the
// worker finds no handle and ignores the command.
Stream::~Stream() {
  bool running;
  {
    std::lock_guard lock(transfer_->mutex);
    running = !transfer_->finished;
  }
  if (running)
    if (auto worker = transfer_->worker.lock()) worker->post(Client::Worker::Remove{transfer_});
}

// Gives the next chunk, nullopt at the end of the body, or an error. The idle limit starts anew
// with each call.
asio::awaitable<Outcome<std::optional<std::string>>> Stream::next(std::chrono::milliseconds idle) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  timer.expires_after(idle);
  while (true) {
    bool resume = false;
    {
      std::lock_guard lock(transfer_->mutex);
      // Queued chunks go out before finished is considered, so data received ahead of an error or
      // the end is not lost.
      if (!transfer_->chunks.empty()) {
        std::string chunk = std::move(transfer_->chunks.front());
        transfer_->chunks.pop_front();
        transfer_->queued -= chunk.size();
        // Resuming only below 131072 bytes, half of high_water, avoids pausing and resuming around
        // every chunk.
        if (transfer_->paused && transfer_->queued < high_water / 2) {
          transfer_->paused = false;
          resume = true;
        }
        if (resume)
          if (auto worker = transfer_->worker.lock()) worker->post(Client::Worker::Resume{transfer_});
        co_return std::optional<std::string>(std::move(chunk));
      }
      if (transfer_->finished) {
        if (transfer_->error) co_return std::unexpected(*transfer_->error);
        co_return std::optional<std::string>();
      }
    }
    if (!co_await wait(*transfer_, timer)) co_return std::unexpected(Error{ErrorKind::timed_out, "no data in time"});
  }
}

// Collects the whole answer and returns it only once the transfer has finished; a failure discards
// the part already read.
asio::awaitable<Outcome<Response>> Client::fetch(Request request) {
  // Limit and cap are read here because the request is moved into the transfer below.
  const auto limit = request.total_limit.value_or(std::chrono::hours{24});
  const std::size_t cap = request.max_body;
  auto executor = co_await asio::this_coro::executor;
  auto transfer = std::make_shared<Transfer>(executor, std::move(request), cap);
  transfer->worker = worker_;
  worker_->post(Worker::Add{transfer});
  asio::steady_timer timer(executor);
  // The extra second lets curl's own timeout report first when total_limit is set; this timer is
  // the fallback.
  timer.expires_after(limit + std::chrono::seconds{1});
  std::string body;
  while (true) {
    {
      std::lock_guard lock(transfer->mutex);
      // The whole body is kept here, so the transfer never needs to pause.
      for (auto& chunk : transfer->chunks) body += chunk;
      transfer->chunks.clear();
      transfer->queued = 0;
      if (transfer->paused) {
        transfer->paused = false;
        worker_->post(Worker::Resume{transfer});
      }
      if (transfer->finished) {
        if (transfer->error) co_return std::unexpected(*transfer->error);
        co_return Response{*transfer->head, std::move(body)};
      }
    }
    if (!co_await wait(*transfer, timer)) {
      worker_->post(Worker::Remove{transfer});
      co_return std::unexpected(Error{ErrorKind::timed_out, "no answer in time"});
    }
  }
}

}  // namespace support::http
