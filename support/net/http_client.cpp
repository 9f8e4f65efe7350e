#include "support/net/http_client.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/ascii.hpp"
#include "support/net/curl_library.hpp"

namespace support::http {

namespace asio = boost::asio;

namespace {

// A transfer pauses when this much waits for its consumer, and resumes once the
// consumer has taken it.
constexpr std::size_t high_water = 64 * 1024;

using Doorbell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

using support::ascii::iequals;

void wipe_list(const CurlLibrary& curl, curl_slist* list) {
  for (auto* node = list; node; node = node->next)
    if (node->data) std::memset(node->data, 0, std::strlen(node->data));
  curl.slist_free_all(list);
}

// Shut when an io_context shuts down: from then on no worker wakes a consumer
// there. It is registered after the channel and timer services that consumers
// wait with, and an io_context shuts its services down in the reverse order, so
// it shuts before the waits are abandoned and their coroutines destroyed.
struct Gate : asio::execution_context::service {
  struct State {
    std::mutex mutex;
    bool open = true;
  };
  static inline asio::execution_context::id id;
  explicit Gate(asio::execution_context& context) : service(context) {}
  void shutdown() override {
    std::lock_guard lock(state->mutex);
    state->open = false;
  }
  const std::shared_ptr<State> state = std::make_shared<State>();
};

}  // namespace

// The certificates of an authorities file, owned, and the file's bytes.
struct Authorities::Held {
  std::vector<X509*> certs;
  std::string pem;
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    for (auto* cert : certs) X509_free(cert);
  }
};

namespace {

// The largest authorities file read.
constexpr std::size_t max_authorities_file = 1 << 20;

Result<std::unique_ptr<Authorities::Held>> read_authorities(const std::filesystem::path& file) {
  auto held = std::make_unique<Authorities::Held>();
  std::FILE* in = std::fopen(file.c_str(), "rb");
  if (!in) return fail("the certificate authority file could not be read");
  char buffer[4096];
  bool too_large = false;
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, in)) {
    held->pem.append(buffer, n);
    if (held->pem.size() > max_authorities_file) {
      too_large = true;
      break;
    }
  }
  const bool failed = std::ferror(in) != 0;
  std::fclose(in);
  if (failed || too_large) return fail("the certificate authority file could not be read");
  BIO* bio = BIO_new_mem_buf(held->pem.data(), static_cast<int>(held->pem.size()));
  if (!bio) return fail("the certificate authority file could not be read");
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) held->certs.push_back(cert);
  BIO_free(bio);
  ERR_clear_error();
  if (held->certs.empty()) return fail("the certificate authority file holds no certificate");
  return held;
}

}  // namespace

Result<std::shared_ptr<const Authorities>> Authorities::read(const std::filesystem::path& file) {
  auto held = TRY(read_authorities(file));
  return std::shared_ptr<const Authorities>(new Authorities(std::move(held)));
}

Result<std::shared_ptr<const Authorities>> Authorities::read(const std::optional<std::filesystem::path>& file) {
  if (!file) return std::shared_ptr<const Authorities>();
  return read(*file);
}

Authorities::Authorities(std::unique_ptr<Held> held) : held_(std::move(held)) {}

Authorities::~Authorities() = default;

std::optional<std::string_view> Head::first(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> Head::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) out.emplace_back(v);
  return out;
}

// A transfer is shared by its consumer and a worker, and can outlive the
// consumer's io_context in the worker's hands: it holds nothing of that
// io_context. The consumer's doorbell and timer are in its Waiter.
struct Stream::Transfer : std::enable_shared_from_this<Stream::Transfer> {
  Transfer(Request r, std::size_t cap) : request(std::move(r)), cap(cap) {}

  const std::string& body() const { return request.shared_body ? *request.shared_body : request.body; }

  Request request;
  const std::size_t cap;  // the largest body kept
  std::weak_ptr<Client::Worker> worker;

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
  Doorbell* doorbell = nullptr;
  std::shared_ptr<Gate::State> gate;
  void ring() {
    std::lock_guard lock(bell_mutex);
    if (!doorbell) return;
    std::lock_guard open(gate->mutex);
    if (gate->open) doorbell->try_send(boost::system::error_code{});
  }
};

using Transfer = Stream::Transfer;

// The consumer's side of a transfer, on the consumer's io_context; only the
// consumer (and its timer's handler) holds it, so it goes with the consumer.
struct Stream::Waiter {
  Waiter(asio::any_io_executor executor, std::shared_ptr<Transfer> t)
      : transfer(std::move(t)), doorbell(executor, 1), timer(executor) {
    auto& gate = asio::use_service<Gate>(asio::query(executor, asio::execution::context));
    std::lock_guard lock(transfer->bell_mutex);
    transfer->doorbell = &doorbell;
    transfer->gate = gate.state;
  }
  ~Waiter() {
    std::lock_guard lock(transfer->bell_mutex);
    transfer->doorbell = nullptr;
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  const std::shared_ptr<Transfer> transfer;
  Doorbell doorbell;
  // The consumer's deadline: one timer for the transfer's life, armed only when
  // the consumer has to wait, which cancels the doorbell wait when it fires.
  // The generation and flag are guarded by the transfer's mutex.
  asio::steady_timer timer;
  std::uint64_t wait_generation = 0;
  bool timed_out = false;
};

using Waiter = Stream::Waiter;

struct BodyPipe::State {
  State(const asio::any_io_executor& executor, std::size_t capacity, std::string held)
      : capacity(capacity),
        buffer(std::move(held)),
        gate(asio::use_service<Gate>(asio::query(executor, asio::execution::context)).state) {}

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
  std::weak_ptr<Client::Worker> worker;
  // The waiting writer's doorbell (room came free, or the transfer ended). It
  // lives in the writer's coroutine, on the writer's io_context, and is rung
  // only while it is set and that io_context has not begun to shut down: the
  // worker can hold this state after the writer and its io_context are gone.
  Doorbell* doorbell = nullptr;
  const std::shared_ptr<Gate::State> gate;

  std::size_t waiting() const { return buffer.size() - offset; }

  // Under `mutex`.
  void ring() {
    if (!doorbell) return;
    std::lock_guard open(gate->mutex);
    if (gate->open) doorbell->try_send(boost::system::error_code{});
  }

  // The transfer's read callback, on the worker thread.
  static size_t on_read(char* out, size_t size, size_t count, void* user) {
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

  // The transfer has ended: a waiting writer learns that nothing more is taken.
  void end() {
    std::lock_guard lock(mutex);
    gone = true;
    ring();
  }
};

// The system's bundle as X509_STORE_load_file reads it, read once per process
// and per path: parsing its ~150 certificates costs more than the rest of a
// client's start, and a process makes clients often (each application state
// that talks HTTPS has its own). A bundle that could not be read is not kept,
// so a later client tries again.
class SystemBundle {
 public:
  // Adds the bundle's certificates and revocation lists to `store`; false when
  // the bundle cannot be read.
  static bool add_to(X509_STORE* store, const std::string& path) {
    // Kept to the end of the process, which a client may outlive on a thread of its own.
    static auto* const mutex = new std::mutex;
    static auto* const read = new std::map<std::string, std::shared_ptr<SystemBundle>>;
    std::shared_ptr<SystemBundle> bundle;
    {
      std::lock_guard lock(*mutex);
      if (const auto it = read->find(path); it != read->end()) {
        bundle = it->second;
      } else {
        bundle = std::shared_ptr<SystemBundle>(new SystemBundle());
        if (!bundle->store_ || X509_STORE_load_file(bundle->store_, path.c_str()) != 1) return false;
        read->emplace(path, bundle);
      }
    }
    // Only read from here on: the kept store is never used to verify.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(bundle->store_);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
      const X509_OBJECT* object = sk_X509_OBJECT_value(objects, i);
      if (X509* cert = X509_OBJECT_get0_X509(object)) {
        if (X509_STORE_add_cert(store, cert) != 1) return false;
      } else if (X509_CRL* crl = X509_OBJECT_get0_X509_CRL(object)) {
        if (X509_STORE_add_crl(store, crl) != 1) return false;
      }
    }
    return true;
  }
  ~SystemBundle() {
    if (store_) X509_STORE_free(store_);
  }
  SystemBundle(const SystemBundle&) = delete;
  SystemBundle& operator=(const SystemBundle&) = delete;

 private:
  SystemBundle() : store_(X509_STORE_new()) {}
  X509_STORE* store_;
};

// The certificate store every connection of a client verifies against: the
// system's bundle (and hashed folder) as libcurl would load them, plus the
// extra authorities. Built once; each new TLS context takes a reference to it
// instead of reading the bundle again. Requests that carry authorities of their
// own get a store of their own (the client's and theirs), built at the first
// such request. TLS sessions and DNS answers are shared by the workers too.
struct Client::Trust {
  // One store, as a TLS context callback finds it.
  struct Store {
    Trust* trust = nullptr;
    X509_STORE* store = nullptr;
  };

  explicit Trust(const CurlLibrary& curl) : curl(curl) {}

  const CurlLibrary& curl;
  std::string bundle;  // the system's, as this libcurl would read them
  std::string folder;
  std::vector<X509*> extra;  // the client's own further authorities (owned by the client's state)
  Store base;
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::atomic<std::size_t> store_loads{0};
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> foreign_stores{0};

  // The stores of the authorities requests carry, while those authorities live
  // (a transfer holds its request's; a TLS context holds its own reference to
  // the store, so a store can go with its authorities).
  struct Entry {
    std::weak_ptr<const Authorities> authorities;
    std::unique_ptr<Store> store;
    Entry(std::weak_ptr<const Authorities> a, std::unique_ptr<Store> s)
        : authorities(std::move(a)), store(std::move(s)) {}
    Entry(Entry&&) = default;
    ~Entry() {
      if (store) X509_STORE_free(store->store);
    }
  };
  std::mutex stores_mutex;
  std::map<const Authorities*, Entry> stores;

  ~Trust() {
    stores.clear();
    if (share) curl.share_cleanup(share);
    if (base.store) X509_STORE_free(base.store);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Trust*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Trust*>(user)->locks[data].unlock(); }

  static CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
    auto* chosen = static_cast<Store*>(user);
    auto* self = chosen->trust;
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    SSL_CTX_set1_cert_store(ctx, chosen->store);
    self->connections.fetch_add(1, std::memory_order_relaxed);
    if (SSL_CTX_get_cert_store(ctx) != chosen->store) self->foreign_stores.fetch_add(1, std::memory_order_relaxed);
    return CURLE_OK;
  }

  // A store of the system's authorities, the client's extra ones and `more`.
  X509_STORE* make_store(const std::vector<X509*>& more) {
    X509_STORE* store = X509_STORE_new();
    bool loaded = store != nullptr;
    const bool given = !extra.empty() || !more.empty();
    if (loaded && !bundle.empty()) loaded = SystemBundle::add_to(store, bundle) || given;
    if (loaded && !folder.empty()) X509_STORE_load_path(store, folder.c_str());  // looked up on demand
    ERR_clear_error();
    if (!loaded) {
      if (store) X509_STORE_free(store);
      return nullptr;
    }
    for (auto* cert : extra) X509_STORE_add_cert(store, cert);
    for (auto* cert : more) X509_STORE_add_cert(store, cert);
    ERR_clear_error();
    store_loads.fetch_add(1, std::memory_order_relaxed);
    return store;
  }

  // The store of the requests that carry `authorities` (none: the base one);
  // null when it cannot be built.
  const Store* store_for(const std::shared_ptr<const Authorities>& authorities) {
    if (!authorities) return &base;
    std::lock_guard lock(stores_mutex);
    if (auto it = stores.find(authorities.get()); it != stores.end()) {
      if (it->second.authorities.lock() == authorities) return it->second.store.get();
      stores.erase(it);  // another authorities object at the address of one gone
    }
    std::erase_if(stores, [](const auto& entry) { return entry.second.authorities.expired(); });
    X509_STORE* store = make_store(authorities->held().certs);
    if (!store) return nullptr;
    auto made = std::make_unique<Store>(Store{this, store});
    const Store* out = made.get();
    stores.emplace(authorities.get(), Entry(authorities, std::move(made)));
    return out;
  }

  Result<void> load() {
    const char* bundle_path = nullptr;
    const char* folder_path = nullptr;
    CURL* probe = curl.easy_init();
    if (!probe) return fail("the HTTP client could not be initialised");
    curl.easy_getinfo(probe, CURLINFO_CAINFO, &bundle_path);
    curl.easy_getinfo(probe, CURLINFO_CAPATH, &folder_path);
    if (bundle_path) bundle = bundle_path;
    if (folder_path) folder = folder_path;
    curl.easy_cleanup(probe);
    base = Store{this, make_store({})};
    if (!base.store) return fail("the system certificate authorities could not be read");
    share = curl.share_init();
    if (!share) return fail("the HTTP client could not be initialised");
    curl.share_setopt(share, CURLSHOPT_LOCKFUNC, &Trust::lock);
    curl.share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Trust::unlock);
    curl.share_setopt(share, CURLSHOPT_USERDATA, this);
    curl.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    return {};
  }
};

struct Client::Worker : std::enable_shared_from_this<Client::Worker> {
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

  Worker(const ClientOptions& options, std::shared_ptr<Client::Trust> trust)
      : options(options), trust(std::move(trust)) {}

  const ClientOptions options;
  const std::shared_ptr<Client::Trust> trust;
  const CurlLibrary& curl = trust->curl;
  CURLM* multi = nullptr;
  std::deque<std::shared_ptr<Transfer>> waiting;   // for a turn to connect
  std::vector<std::shared_ptr<Transfer>> touched;  // to ring when the round ends
  std::vector<CURL*> spare;
  std::size_t connecting = 0;
  std::thread thread;
  std::mutex mutex;
  std::vector<Command> commands;
  bool stopping = false;
  std::map<CURL*, std::shared_ptr<Transfer>> active;

  ~Worker() {
    for (CURL* e : spare) curl.easy_cleanup(e);
    if (multi) curl.multi_cleanup(multi);
  }

  void post(Command command) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      commands.push_back(std::move(command));
    }
    curl.multi_wakeup(multi);
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    curl.multi_wakeup(multi);
    if (thread.joinable()) thread.join();
  }

  // The connection is set up (or an idle one was taken): the transfer no
  // longer counts against the connecting limit.
  static int on_connected(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    if (t->connecting) {
      t->connecting = false;
      auto worker = t->worker.lock();
      if (worker) --worker->connecting;
    }
    return CURL_PREREQFUNC_OK;
  }

  void connected(Transfer& t) {
    if (t.connecting) {
      t.connecting = false;
      --connecting;
    }
  }

  // Starts waiting transfers while the connecting limit allows.
  void admit_waiting() {
    while (!waiting.empty() && connecting < options.connecting_limit) {
      auto t = std::move(waiting.front());
      waiting.pop_front();
      if (auto error = start(t)) finish(t, std::move(error));
    }
  }

  // The consumer hears of a head or bytes once per round of the worker, so
  // that a small answer's head, body and end wake it once, not three times.
  static void touch(Transfer& t) {
    if (t.touched) return;
    t.touched = true;
    if (auto worker = t.worker.lock()) worker->touched.push_back(t.shared_from_this());
  }

  void ring_touched() {
    for (auto& t : touched) {
      t->touched = false;
      t->ring();
    }
    touched.clear();
  }

  // Finished handles are kept for the next transfers (curl_easy_reset keeps
  // their buffers), up to this many.
  static constexpr std::size_t spare_limit = 64;

  CURL* take_handle() {
    if (spare.empty()) return curl.easy_init();
    CURL* e = spare.back();
    spare.pop_back();
    return e;
  }

  void give_back(CURL* e) {
    if (spare.size() >= spare_limit) {
      curl.easy_cleanup(e);
      return;
    }
    curl.easy_reset(e);
    spare.push_back(e);
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // A header line without its line end; blanks around it dropped.
    const std::string_view line = support::ascii::trim_start(
        support::ascii::trim_end(std::string_view(data, n), support::ascii::line_blanks), support::ascii::blanks);
    std::lock_guard lock(t->mutex);
    if (line.starts_with("HTTP/")) {
      t->building = Head{};
      auto space = line.find(' ');
      if (space != std::string_view::npos) {
        int status = 0;
        for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
          status = status * 10 + (line[i] - '0');
        t->building.status = status;
      }
      return n;
    }
    if (line.empty()) {
      const int status = t->building.status;
      const bool redirected =
          t->request.follow_redirects && status >= 300 && status < 400 && t->building.first("location").has_value();
      if (status >= 200 && !redirected && !t->head) {
        t->head = t->building;
        touch(*t);
      }
      return n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
      t->building.headers.emplace_back(
          std::string(line.substr(0, colon)),
          std::string(support::ascii::trim(line.substr(colon + 1), support::ascii::blanks)));
    return n;
  }

  static size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::lock_guard lock(t->mutex);
    if (!t->head) {
      t->head = t->building;
    }
    if (t->queued >= high_water) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t->received + n > t->cap) {
      t->too_large = true;
      return 0;
    }
    t->received += n;
    t->queued += n;
    const bool was_empty = t->pending.empty();
    t->pending.append(data, n);
    if (was_empty) touch(*t);  // a consumer that has not taken the earlier bytes yet was already rung
    return n;
  }

  void finish(const std::shared_ptr<Transfer>& t, std::optional<Error> error) {
    connected(*t);
    if (t->easy) {
      curl.multi_remove_handle(multi, t->easy);
      give_back(t->easy);
      t->easy = nullptr;
    }
    wipe_list(curl, t->header_list);
    t->header_list = nullptr;
    std::lock_guard lock(t->mutex);
    t->finished = true;
    if (!error && !t->head) error = Error{ErrorKind::failed, "no answer"};
    t->error = std::move(error);
    t->request.headers.clear();
    t->request.shared_body.reset();
    if (t->request.body_pipe) {
      t->request.body_pipe->state_->end();
      t->request.body_pipe.reset();
    }
    // Request bodies can carry passwords and codes: wipe them once sent.
    if (!t->request.body.empty()) OPENSSL_cleanse(t->request.body.data(), t->request.body.size());
    t->request.body.clear();
    t->ring();
  }

  std::optional<Error> start(const std::shared_ptr<Transfer>& t) {
    const Request& r = t->request;
    const std::string& body = t->body();
    bool has_accept = false, has_type = false;
    const bool piped = r.body_pipe && r.method != "GET" && r.method != "HEAD";
    for (const auto& h : r.headers) {
      if (iequals(h.name, "content-length") && !piped) {
        if (h.value.expose() != std::to_string(body.size()))
          return Error{ErrorKind::failed, "content-length does not match the body"};
      }
      has_accept |= iequals(h.name, "accept");
      has_type |= iequals(h.name, "content-type");
      std::string line = h.name + (h.value.empty() ? ";" : ": ");
      line.append(h.value.expose());
      t->header_list = curl.slist_append(t->header_list, line.c_str());
      std::fill(line.begin(), line.end(), '\0');
    }
    // curl's own defaults are not wanted: no Accept, no form content type, no 100-continue.
    if (!has_accept) t->header_list = curl.slist_append(t->header_list, "Accept:");
    if (!has_type) t->header_list = curl.slist_append(t->header_list, "Content-Type:");
    // A streamed body waits for the server's go-ahead, so that a refusal of the
    // head leaves the whole body to send again.
    t->header_list = curl.slist_append(t->header_list, piped ? "Expect: 100-continue" : "Expect:");

    const Trust::Store* store = trust->store_for(r.authorities);
    if (!store) return Error{ErrorKind::failed, "the certificate authorities could not be loaded"};
    CURL* e = take_handle();
    if (!e) return Error{ErrorKind::failed, "could not start a transfer"};
    t->easy = e;
    curl.easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl.easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, r.allow_plain_http ? "http,https" : "https");
    if (r.no_proxy) curl.easy_setopt(e, CURLOPT_NOPROXY, "*");
    if (r.fresh_connection) {
      curl.easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
      curl.easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }
    curl.easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
    curl.easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
    curl.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl.easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl.easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    // No bundle of curl's own: every TLS context takes one of the client's stores.
    curl.easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl.easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl.easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl.easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Trust::on_ssl_context);
    curl.easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<Trust::Store*>(store));
    if (r.authorities) {
      // Also named to curl, which then keeps these requests' connections and
      // TLS sessions apart from those of requests that trust less.
      const auto& pem = r.authorities->held().pem;
      curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
      curl.easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    curl.easy_setopt(e, CURLOPT_SHARE, trust->share);
    curl.easy_setopt(e, CURLOPT_PREREQFUNCTION, &Worker::on_connected);
    curl.easy_setopt(e, CURLOPT_PREREQDATA, t.get());
    curl.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(r.connect_limit.value_or(options.connect_limit).count()));
    if (r.total_limit) curl.easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.total_limit->count()));
    curl.easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl.easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
    curl.easy_setopt(e, CURLOPT_HEADERFUNCTION, &Worker::on_header);
    curl.easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, &Worker::on_write);
    curl.easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl.easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
    if (r.method == "GET") {
      curl.easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
      curl.easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (piped) {
      auto& pipe = *r.body_pipe;
      curl.easy_setopt(e, CURLOPT_POST, 1L);
      curl.easy_setopt(e, CURLOPT_READFUNCTION, &BodyPipe::State::on_read);
      curl.easy_setopt(e, CURLOPT_READDATA, pipe.state_.get());
      // No known size: the body goes chunked.
      curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       pipe.size() ? static_cast<curl_off_t>(*pipe.size()) : static_cast<curl_off_t>(-1));
      if (r.method != "POST") curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    } else {
      curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl.easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
      if (r.method != "POST") curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    if (curl.multi_add_handle(multi, e) != CURLM_OK) return Error{ErrorKind::failed, "could not start a transfer"};
    active.emplace(e, t);
    t->connecting = true;
    ++connecting;
    return std::nullopt;
  }

  void run() {
    while (true) {
      std::vector<Command> batch;
      bool stop_now;
      {
        std::lock_guard lock(mutex);
        batch.swap(commands);
        stop_now = stopping;
      }
      for (auto& command : batch) {
        if (auto* add = std::get_if<Add>(&command)) {
          waiting.push_back(std::move(add->transfer));
        } else if (auto* remove = std::get_if<Remove>(&command)) {
          auto& t = remove->transfer;
          if (t->easy) {
            active.erase(t->easy);
            finish(t, Error{ErrorKind::failed, "the transfer was abandoned"});
          } else if (auto it = std::find(waiting.begin(), waiting.end(), t); it != waiting.end()) {
            waiting.erase(it);
            finish(t, Error{ErrorKind::failed, "the transfer was abandoned"});
          }
        } else if (auto* resume = std::get_if<Resume>(&command)) {
          if (resume->transfer->easy) curl.easy_pause(resume->transfer->easy, CURLPAUSE_CONT);
        }
      }
      if (stop_now) break;
      admit_waiting();
      int running = 0;
      curl.multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* message = curl.multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        auto it = active.find(message->easy_handle);
        if (it == active.end()) continue;
        auto t = it->second;
        active.erase(it);
        std::optional<Error> error;
        const CURLcode code = message->data.result;
        if (code != CURLE_OK) {
          bool too_large;
          {
            std::lock_guard lock(t->mutex);
            too_large = t->too_large;
          }
          if (too_large)
            error = Error{ErrorKind::too_large, "the answer is too large"};
          else if (code == CURLE_OPERATION_TIMEDOUT)
            error = Error{ErrorKind::timed_out, curl.easy_strerror(code)};
          else if (code == CURLE_COULDNT_CONNECT)
            error = Error{ErrorKind::connect_failed, t->error_buffer[0] ? t->error_buffer : curl.easy_strerror(code)};
          else
            error = Error{ErrorKind::failed, t->error_buffer[0] ? t->error_buffer : curl.easy_strerror(code)};
        }
        finish(t, std::move(error));
      }
      ring_touched();
      if (!waiting.empty() && connecting < options.connecting_limit) continue;  // a turn came free
      curl.multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    for (auto& [easy, t] : std::map(active)) finish(t, Error{ErrorKind::failed, "the client was closed"});
    active.clear();
    for (auto& t : waiting) finish(t, Error{ErrorKind::failed, "the client was closed"});
    waiting.clear();
  }
};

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
    options.workers = std::max<std::size_t>(1, options.workers);
    options.connecting_limit = std::max<std::size_t>(1, options.connecting_limit);
    for (std::size_t i = 0; i < options.workers; ++i) {
      auto worker = std::make_shared<Worker>(options, loading);
      worker->multi = curl.multi_init();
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
  if (const auto& file_name = state->options.extra_ca_file) state->extra = TRY(read_authorities(*file_name));
  return std::shared_ptr<Client>(new Client(std::move(state)));
}

Client::Client(std::unique_ptr<State> state) : state_(std::move(state)) {}

Client::~Client() = default;

const Client::State* Client::started() const {
  std::call_once(state_->start_once, [this] {
    state_->start_result = state_->start();
    if (!state_->start_result) {
      for (auto& worker : state_->workers) worker->stop();
      state_->workers.clear();
    }
  });
  return state_->start_result ? state_.get() : nullptr;
}

Client::Worker& Client::next_worker() const {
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
  if (!state_->running.load(std::memory_order_acquire)) return {};
  const auto& trust = *state_->trust;
  return {trust.store_loads.load(), trust.connections.load(), trust.foreign_stores.load()};
}

namespace {

// Waits for the doorbell until `deadline`; true when the doorbell rang. The
// transfer's timer cancels the wait when the deadline passes; a firing left
// over from an earlier wait is told apart by its generation.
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

}  // namespace

asio::awaitable<Outcome<std::unique_ptr<Stream>>> Client::open(Request request, std::chrono::milliseconds head_limit) {
  if (!started()) co_return std::unexpected(not_started(state_->start_result));
  auto executor = co_await asio::this_coro::executor;
  auto& worker = next_worker();
  auto transfer = std::make_shared<Transfer>(std::move(request), SIZE_MAX);
  transfer->worker = worker.weak_from_this();
  auto waiter = std::make_shared<Waiter>(executor, transfer);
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
      if (transfer->head) {
        transfer->head_taken = true;
        Head head = *transfer->head;
        co_return std::unique_ptr<Stream>(new Stream(waiter, std::move(head)));
      }
      if (transfer->finished)
        co_return std::unexpected(transfer->error.value_or(Error{ErrorKind::failed, "no answer"}));
    }
    if (!co_await wait(waiter, deadline)) {
      worker.post(Worker::Remove{transfer});
      co_return std::unexpected(Error{ErrorKind::timed_out, "no answer in time"});
    }
  }
}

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
  Doorbell doorbell(co_await asio::this_coro::executor, 1);
  struct Registration {
    State& st;
    Registration(State& st, Doorbell& doorbell) : st(st) {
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
    if (!co_await wait(waiter_, deadline)) co_return std::unexpected(Error{ErrorKind::timed_out, "no data in time"});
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
    if (!co_await wait(waiter, deadline)) {
      worker.post(Worker::Remove{transfer});
      co_return std::unexpected(Error{ErrorKind::timed_out, "no answer in time"});
    }
  }
}

}  // namespace support::http
