/*
 * Drives HTTP transfers on one thread through libcurl's multi interface. Other threads only queue
 * commands and wake the loop in run; waiting, active, touched and connecting are used without a
 * lock and so belong to that thread. A transfer moves from waiting through start into active,
 * curl's callbacks gather its answer, and finish ends it on success and failure alike. The
 * answer's head, bytes and outcome are written under the transfer's own mutex.
 */
#include "support/net/http_client_worker.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "support/ascii.hpp"

namespace support::http {

namespace {

// A transfer pauses when this much waits for its consumer, and resumes once the
// consumer has taken it.
constexpr std::size_t high_water = 64 * 1024;

using support::ascii::iequals;

// The worker driving `t`: a transfer's driver is always the worker it was added to.
std::shared_ptr<Worker> worker_of(const Transfer& t) { return std::static_pointer_cast<Worker>(t.worker.lock()); }

// The lines hold header values in the clear, so each is zeroed before curl frees it.
void wipe_list(const CurlLibrary& curl, curl_slist* list) {
  for (auto* node = list; node; node = node->next)
    if (node->data) std::memset(node->data, 0, std::strlen(node->data));
  curl.slist_free_all(list);
}

}  // namespace

// The thread must have been joined by now, since destroying a joinable std::thread terminates the
// process.
Worker::~Worker() {
  for (CURL* e : spare) curl.easy_cleanup(e);
  if (multi) curl.multi_cleanup(multi);
}

void Worker::post(Command command) {
  {
    std::lock_guard lock(mutex);
    if (stopping) return;
    commands.push_back(std::move(command));
  }
  // Waking is the one multi call that curl allows from another thread. A wake sent before the loop
  // reaches its poll makes that poll return at once, so the command is not left waiting.
  curl.multi_wakeup(multi);
}

void Worker::stop() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  curl.multi_wakeup(multi);
  // Joins, so it must not be called on the worker's own thread.
  if (thread.joinable()) thread.join();
}

void Worker::run() {
  while (true) {
    std::vector<Command> batch;
    bool stop_now;
    {
      std::lock_guard lock(mutex);
      // Commands and the stop flag are taken under one lock. As post refuses commands once
      // stopping is set, the batch seen with the flag is the last, and an Add in it still reaches
      // waiting and is finished below.
      batch.swap(commands);
      stop_now = stopping;
    }
    for (auto& command : batch) {
      if (auto* add = std::get_if<Add>(&command)) {
        waiting.push_back(std::move(add->transfer));
      } else if (auto* remove = std::get_if<Remove>(&command)) {
        auto& t = remove->transfer;
        // An easy handle marks a started transfer; without one it is still waiting or has already
        // finished, and removing a finished one does nothing.
        if (t->easy) {
          active.erase(t->easy);
          finish(t, Error{ErrorKind::failed, "the transfer was abandoned"});
        } else if (auto it = std::find(waiting.begin(), waiting.end(), t); it != waiting.end()) {
          waiting.erase(it);
          finish(t, Error{ErrorKind::failed, "the transfer was abandoned"});
        }
      } else if (auto* resume = std::get_if<Resume>(&command)) {
        // Curl may call on_write before this returns, and on_write locks the transfer's mutex, so
        // that mutex must not be held here.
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
      // This copy keeps the transfer alive once its map entry is gone.
      auto t = it->second;
      active.erase(it);
      std::optional<Error> error;
      // Read before finish, because removing the handle from the multi handle invalidates the
      // message.
      const CURLcode code = message->data.result;
      if (code != CURLE_OK) {
        bool too_large;
        {
          std::lock_guard lock(t->mutex);
          too_large = t->too_large;
        }
        // Checked first: on_write refuses an oversized body by returning 0, which curl reports as
        // a mere write error.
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
    // Callbacks or finish may have lowered the count during this round. Polling now could leave a
    // waiting transfer idle for up to a second.
    if (!waiting.empty() && connecting < options.connecting_limit) continue;  // a turn came free
    curl.multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  for (auto& [easy, t] : std::map(active)) finish(t, Error{ErrorKind::failed, "the client was closed"});
  active.clear();
  for (auto& t : waiting) finish(t, Error{ErrorKind::failed, "the client was closed"});
  waiting.clear();
}

int Worker::on_connected(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  // With redirects curl calls this before each request of the transfer, so the flag makes the
  // count drop only once.
  if (t->connecting) {
    t->connecting = false;
    auto worker = worker_of(*t);
    if (worker) --worker->connecting;
  }
  return CURL_PREREQFUNC_OK;
}

void Worker::connected(Transfer& t) {
  if (t.connecting) {
    t.connecting = false;
    --connecting;
  }
}

// A failed start takes no turn, so the loop goes on to the next. With a limit of 8, 6 connecting
// and 5 waiting, two start and three stay.
void Worker::admit_waiting() {
  while (!waiting.empty() && connecting < options.connecting_limit) {
    auto t = std::move(waiting.front());
    waiting.pop_front();
    if (auto error = start(t)) finish(t, std::move(error));
  }
}

// On an error nothing is undone here: the caller must pass the transfer to finish, which releases
// the handle and the header list.
std::optional<Error> Worker::start(const std::shared_ptr<Transfer>& t) {
  const Request& r = t->request;
  const std::string& body = t->body();
  bool has_accept = false, has_type = false;
  const bool piped = r.body_pipe && r.method != "GET" && r.method != "HEAD";
  for (const auto& h : r.headers) {
    if (iequals(h.name, "content-length") && !piped) {
      // Compared as text: for a body of 5 bytes "5" passes and "05" does not.
      if (h.value.expose() != std::to_string(body.size()))
        return Error{ErrorKind::failed, "content-length does not match the body"};
    }
    has_accept |= iequals(h.name, "accept");
    has_type |= iequals(h.name, "content-type");
    // Curl takes "Name:" as an order to drop a header; "Name;" sends it with an empty value.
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
  // Keeps curl from using signals for timeouts, which do not work in a threaded process.
  curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, r.allow_plain_http ? "http,https" : "https");
  if (r.no_proxy) curl.easy_setopt(e, CURLOPT_NOPROXY, "*");
  if (r.fresh_connection) {
    curl.easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl.easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  curl.easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
  curl.easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
  // Holds even when plain http is allowed for the first request.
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
    // Curl copies the bytes, so neither the blob nor the PEM text has to outlive this call.
    curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
    curl.easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  }
  curl.easy_setopt(e, CURLOPT_SHARE, trust->share);
  curl.easy_setopt(e, CURLOPT_PREREQFUNCTION, &Worker::on_connected);
  curl.easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  // Curl reads 0 as its own default of 300 seconds here, and as no limit for the total below.
  curl.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(r.connect_limit.value_or(options.connect_limit).count()));
  if (r.total_limit) curl.easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.total_limit->count()));
  // Otherwise on_header would take a proxy's 200 to CONNECT for the answer's head.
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
    curl.easy_setopt(e, CURLOPT_POST, 1L);
    curl.easy_setopt(e, CURLOPT_READFUNCTION, &BodyState::on_read);
    curl.easy_setopt(e, CURLOPT_READDATA, t->pipe.get());
    // No known size: the body goes chunked.
    curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     t->pipe_size ? static_cast<curl_off_t>(*t->pipe_size) : static_cast<curl_off_t>(-1));
    if (r.method != "POST") curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else {
    curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // Curl keeps only the pointer, so the body must stay unchanged until finish has taken the
    // handle back.
    curl.easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    if (r.method != "POST") curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  if (curl.multi_add_handle(multi, e) != CURLM_OK) return Error{ErrorKind::failed, "could not start a transfer"};
  active.emplace(e, t);
  // Even a transfer that will reuse an idle connection holds a turn until on_connected runs.
  t->connecting = true;
  ++connecting;
  return std::nullopt;
}

void Worker::finish(const std::shared_ptr<Transfer>& t, std::optional<Error> error) {
  connected(*t);
  if (t->easy) {
    // The handle points at the transfer, its header list and its body. It is therefore removed and
    // reset before any of them is wiped.
    curl.multi_remove_handle(multi, t->easy);
    give_back(t->easy);
    t->easy = nullptr;
  }
  wipe_list(curl, t->header_list);
  t->header_list = nullptr;
  std::lock_guard lock(t->mutex);
  t->finished = true;
  // A success without a published head becomes an error, so a transfer finished without an error
  // has a head.
  if (!error && !t->head) error = Error{ErrorKind::failed, "no answer"};
  t->error = std::move(error);
  t->request.headers.clear();
  t->request.shared_body.reset();
  if (t->request.body_pipe) {
    t->pipe->end();
    t->pipe.reset();
    t->request.body_pipe.reset();
  }
  // Request bodies can carry passwords and codes: wipe them once sent.
  if (!t->request.body.empty()) OPENSSL_cleanse(t->request.body.data(), t->request.body.size());
  t->request.body.clear();
  t->ring();
}

void Worker::touch(Transfer& t) {
  if (t.touched) return;
  t.touched = true;
  // The shared pointer keeps the transfer alive until it is rung, even if it finishes in this
  // round.
  if (auto worker = worker_of(t)) worker->touched.push_back(t.shared_from_this());
}

void Worker::ring_touched() {
  for (auto& t : touched) {
    t->touched = false;
    t->ring();
  }
  touched.clear();
}

CURL* Worker::take_handle() {
  if (spare.empty()) return curl.easy_init();
  CURL* e = spare.back();
  spare.pop_back();
  return e;
}

void Worker::give_back(CURL* e) {
  if (spare.size() >= spare_limit) {
    curl.easy_cleanup(e);
    return;
  }
  // Also drops the options that point into the finished transfer.
  curl.easy_reset(e);
  spare.push_back(e);
}

size_t Worker::on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // A header line without its line end; blanks around it dropped.
  const std::string_view line = support::ascii::trim_start(
      support::ascii::trim_end(std::string_view(data, n), support::ascii::line_blanks), support::ascii::blanks);
  std::lock_guard lock(t->mutex);
  if (line.starts_with("HTTP/")) {
    // Each status line starts afresh, so interim and redirect heads leave nothing behind.
    t->building = Head{};
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      int status = 0;
      // "HTTP/1.1 204 No Content" gives 2, 20, 204 and stops at the blank.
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
    // A 100 is passed over, as is a 302 with a location being followed; a 302 without one is
    // published. A published head is never replaced here, so trailers cannot alter it.
    if (status >= 200 && !redirected && !t->head) {
      t->head = t->building;
      touch(*t);
    }
    return n;
  }
  // Only the first colon splits, so a value may contain more.
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t->building.headers.emplace_back(std::string(line.substr(0, colon)),
                                     std::string(support::ascii::trim(line.substr(colon + 1), support::ascii::blanks)));
  return n;
}

size_t Worker::on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::lock_guard lock(t->mutex);
  if (!t->head) {
    t->head = t->building;
  }
  // Tested before adding, so the queue can pass the mark by one piece: 60000 queued plus 16000 is
  // taken, and the next call pauses. Curl delivers the refused piece again after the resume, so it
  // is not counted yet.
  if (t->queued >= high_water) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // With a cap of 65536 and 60000 received, 5536 more bytes pass and 5537 do not.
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

}  // namespace support::http
