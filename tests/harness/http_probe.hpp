// A plain HTTP/1 client for tests that must control every byte of a request
// (repeated headers, absolute-form targets, partial heads) and watch an answer
// arrive piece by piece.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tests/harness/https_stand_in.hpp"

namespace test_support {

struct ProbeAnswer {
  int status = 0;
  HeaderList headers;
  std::string body;
  bool complete = false;  // the body ended as its framing says

  std::optional<std::string> header(std::string_view name) const;
  std::size_t count(std::string_view name) const;
};

// The raw text of a request; "content-length" is added when a body is given.
std::string http_request(std::string_view method, std::string_view target, const HeaderList& headers,
                         std::string_view body = {});

class ProbeConnection {
 public:
  // `receive_buffer` (bytes, when not 0): a small one makes a caller whose
  // window fills after every few kilobytes, so that the server's writes stop
  // part-way and go on as it reads.
  explicit ProbeConnection(std::uint16_t port, int receive_buffer = 0);
  ~ProbeConnection();

  bool send(std::string_view raw);
  // The answer head; the body follows through read_until and finish.
  bool read_head(std::chrono::milliseconds limit = std::chrono::seconds{10});
  // Reads until the body so far contains `needle`; gives the body so far.
  std::string read_until(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds{10});
  // Reads to the end of the answer (or an error, or the time limit).
  ProbeAnswer finish(std::chrono::milliseconds limit = std::chrono::seconds{10});
  ProbeAnswer read(std::chrono::milliseconds limit = std::chrono::seconds{10});
  // Whether the server closed the connection within `limit`.
  bool closed_by_server(std::chrono::milliseconds limit);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

ProbeAnswer exchange(std::uint16_t port, std::string_view raw,
                     std::chrono::milliseconds limit = std::chrono::seconds{20});

}  // namespace test_support
