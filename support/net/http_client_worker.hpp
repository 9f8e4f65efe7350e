// A worker of the HTTP client: a thread driving its transfers through a curl
// multi handle of its own. Consumers and body writers hand it commands (add,
// remove, resume a transfer) and wake it; it rings a transfer's consumer once
// per round in which something came. Private to support/net/http_client*.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "support/net/curl_library.hpp"
#include "support/net/http_request.hpp"
#include "support/net/http_client_transfer.hpp"
#include "support/net/http_client_trust.hpp"

namespace support::http {

struct Worker : Driver, std::enable_shared_from_this<Worker> {
  using Add = http::Add;
  using Remove = http::Remove;
  using Resume = http::Resume;
  using Command = http::Command;

  Worker(const ClientOptions& options, std::shared_ptr<Trust> trust)
      : options(options), trust(std::move(trust)) {}

  const ClientOptions options;
  const std::shared_ptr<Trust> trust;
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

  ~Worker();

  // Queues a command and wakes the worker; nothing once it is stopping.
  void post(Command command) override;
  // Ends the worker's loop and joins its thread.
  void stop();
  // The worker's loop: commands, admissions, curl's rounds, then rings.
  void run();

  // The connection is set up (or an idle one was taken): the transfer no
  // longer counts against the connecting limit.
  static int on_connected(void* user, char*, char*, int, int);
  void connected(Transfer& t);
  // Starts waiting transfers while the connecting limit allows.
  void admit_waiting();
  // Sets up a transfer's easy handle and adds it to the multi handle.
  std::optional<Error> start(const std::shared_ptr<Transfer>& t);
  // Ends a transfer (with its error, if any): hands its handle back, wipes
  // what the request carried and rings its consumer.
  void finish(const std::shared_ptr<Transfer>& t, std::optional<Error> error);

  // The consumer hears of a head or bytes once per round of the worker, so
  // that a small answer's head, body and end wake it once, not three times.
  static void touch(Transfer& t);
  void ring_touched();

  // Finished handles are kept for the next transfers (curl_easy_reset keeps
  // their buffers), up to this many.
  static constexpr std::size_t spare_limit = 64;
  CURL* take_handle();
  void give_back(CURL* e);

  // curl's callbacks for the answer's header lines and body bytes.
  static size_t on_header(char* data, size_t size, size_t count, void* user);
  static size_t on_write(char* data, size_t size, size_t count, void* user);
};

}  // namespace support::http
