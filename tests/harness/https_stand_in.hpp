// A loopback HTTPS server that tests put in place of a remote service.
//
// It makes a throw-away certificate authority and a server certificate for
// "localhost" and 127.0.0.1 when it starts (the private keys never leave
// memory; `ca_file()` is the authority's certificate for the client under
// test), listens on 127.0.0.1 with a port of the system's choosing, answers
// each path from a script, and records every request it received. A request
// that waits for "100 Continue" gets its reply picked on the head (the handler
// sees no body then) and is recorded once its body has arrived, or at once when
// the reply refuses it on the head.
//
//   test_support::HttpsStandIn upstream;
//   upstream.on("/v1/models", {Reply::json(401, "{}"), Reply::json(200, R"({"data":[]})")});
//   auto events = std::make_shared<StreamControl>();
//   upstream.on("/v1/chat/completions", Reply::event_stream(events));
//   ... events->send("data: 1\n\n"); ... events->finish();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, and how often it stands; names compared without case.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name);
std::size_t count_header(const HeaderList& headers, std::string_view name);

struct ReceivedRequest {
  std::string method;
  std::string target;
  HeaderList headers;
  std::string body;

  std::string path() const { return target.substr(0, target.find('?')); }
  std::optional<std::string> header(std::string_view name) const;  // the first value
  std::size_t count(std::string_view name) const;
};

// The next chunk of a generated body; nothing at its end.
using Producer = std::function<std::optional<std::string>()>;

// The body of a chunked answer, sent when the test says so, or asked of a
// producer one chunk at a time as the previous one is written.
class StreamControl {
 public:
  StreamControl() = default;
  explicit StreamControl(Producer produce) : produce_(std::move(produce)) {}

  void send(std::string chunk);  // one chunk of the body
  void finish();                 // the normal end of the body
  void abort();                  // close the connection in the middle of the body
  // Whether the answer head (for `Reply::unasked`: the whole answer) has been
  // written, waiting at most `limit`.
  bool wait_started(std::chrono::milliseconds limit = std::chrono::seconds{10});
  // Whether every step given so far has been carried out (its bytes written,
  // the connection closed), waiting at most `limit`.
  bool wait_carried_out(std::chrono::milliseconds limit = std::chrono::seconds{10});

  struct Step {
    enum Kind { chunk, finish, abort } kind;
    std::string data;
  };
  // Used by the server.
  std::optional<Step> take();
  void set_wake(std::function<void()> wake);
  void mark_started();
  void mark_carried_out();  // one more step
  bool generated() const { return static_cast<bool>(produce_); }

 private:
  void push(Step step);
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  std::size_t pushed_ = 0;
  std::size_t carried_out_ = 0;
  std::deque<Step> steps_;
  std::function<void()> wake_;
  Producer produce_;
};

struct Reply {
  int status = 200;
  HeaderList headers;
  std::string body;
  std::shared_ptr<StreamControl> stream;  // set: a chunked body driven by the test
  bool stall = false;                     // never answer
  // To a request that waits for "100 Continue", a reply with a status of 400
  // or more is given on the head alone (the body is not read and the
  // connection closes), unless this is set: then the body is read first.
  bool after_body = false;
  // Set: once the answer is out, bytes the test sends on its connection
  // unasked, as they are (`finish` goes back to reading requests, `abort`
  // closes the connection).
  std::shared_ptr<StreamControl> unasked;

  static Reply json(int status, std::string body, HeaderList extra = {});
  static Reply with_type(int status, std::string content_type, std::string body, HeaderList extra = {});
  static Reply event_stream(std::shared_ptr<StreamControl> control, int status = 200, HeaderList extra = {});
  static Reply stalled();
  // A chunked body asked of `produce` one chunk at a time, each as the previous
  // one is written, so a long answer never sits in memory whole.
  static Reply generated(int status, std::string content_type, Producer produce);
};

using Handler = std::function<Reply(const ReceivedRequest&)>;

class HttpsStandIn {
 public:
  // `threads` serve the connections (one is enough for a test); the server's
  // certificate names `certificate_names` (subjectAltName form).
  explicit HttpsStandIn(unsigned threads = 1, std::string certificate_names = "DNS:localhost,IP:127.0.0.1");
  ~HttpsStandIn();
  HttpsStandIn(const HttpsStandIn&) = delete;
  HttpsStandIn& operator=(const HttpsStandIn&) = delete;

  std::uint16_t port() const;
  std::string origin() const;  // "https://localhost:<port>"
  const std::filesystem::path& ca_file() const;
  std::size_t connections() const;  // accepted so far

  // Answers requests for `path` (the target without its query). A path with no
  // script gets 404.
  void on(std::string path, Handler handler);
  void on(std::string path, Reply reply);
  // Each request takes the next reply; the last one repeats.
  void on(std::string path, std::vector<Reply> sequence);

  // Whether requests are kept for `received` (on at the start; a benchmark
  // turns it off so that a long run does not grow without end).
  void record(bool on);
  std::vector<ReceivedRequest> received(std::string_view path = {}) const;
  // Waits until `count` requests for `path` (any path when empty) have arrived.
  bool wait_for(std::size_t count, std::string_view path = {},
                std::chrono::milliseconds limit = std::chrono::seconds{10}) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
