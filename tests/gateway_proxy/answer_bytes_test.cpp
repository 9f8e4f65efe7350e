// An answer held whole goes out with a head built directly, not through
// Beast's serializer: its bytes must be the serializer's, field for field.
#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>

#include "edu-gateway/src/proxy/answers.hpp"

namespace gateway_test {
namespace {

namespace http = boost::beast::http;
using edu_gateway::proxy::Answer;
using edu_gateway::proxy::HeaderList;

// What Beast writes for the answer after keep_alive and prepare_payload.
std::string serialized(const Answer& a, bool keep_alive) {
  // Version 11 is HTTP/1.1, where a kept connection is the default: only keep_alive(false) adds a
  // Connection field here.
  http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
  // insert appends where set would replace, so repeated names and the caller's order survive into
  // the expected bytes.
  for (const auto& [n, v] : a.headers) res.insert(n, v);
  res.body() = a.body;
  res.keep_alive(keep_alive);
  // This has to follow the body, whose size becomes Content-Length, and the keep-alive choice,
  // because fields are written in the order they were added.
  res.prepare_payload();
  http::response_serializer<http::string_body> serializer(res);
  std::string out;
  boost::system::error_code ec;
  while (!serializer.is_done()) {
    // next only shows the pending buffers; without the consume call the same bytes would come
    // again and the loop would not end.
    serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      out += boost::beast::buffers_to_string(buffers);
      serializer.consume(boost::beast::buffer_bytes(buffers));
    });
    // The error text stands in for the bytes, so the comparison fails and shows the reason.
    if (ec) return "serializer error: " + ec.message();
  }
  return out;
}

TEST(AnswerBytes, TheDirectHeadIsWhatBeastWrites) {
  struct Case {
    const char* name;
    unsigned status;
    HeaderList headers;
    std::string body;
  };
  const Case cases[] = {
      {"a small JSON answer", 200, {{"content-type", "application/json"}}, R"({"data":[]})"},
      {"no fields, empty body", 200, {}, ""},
      {"a refusal with retry-after and no-store", 503,
       {{"content-type", "application/json"}, {"retry-after", "12"}, {"cache-control", "no-store"}}, R"({"e":1})"},
      {"fields in the upstream's case and order", 429,
       {{"X-Request-Id", "r-1"}, {"Content-Type", "text/plain; charset=utf-8"}, {"Retry-After", "3"}}, "slow down"},
      {"a status Beast has no name for", 299, {{"content-type", "application/json"}}, "{}"},
      {"a large body", 200, {{"content-type", "application/json"}}, std::string(70000, 'x')},
  };
  for (const auto& c : cases) {
    // Both values are needed because the Connection field differs between them.
    for (bool keep_alive : {true, false}) {
      Answer a{c.status, c.headers, c.body, nullptr};
      auto head = edu_gateway::proxy::whole_head(a, keep_alive);
      ASSERT_TRUE(head) << c.name;
      // The body is appended with nothing between, so the head must already end in its blank line.
      EXPECT_EQ(*head + c.body, serialized(a, keep_alive)) << c.name << (keep_alive ? ", kept alive" : ", closing");
    }
  }
}

// whole_head yields nothing for 101, 204 and 304, nor for a 200 whose own headers already speak of
// connection, length or transfer coding, in whatever letter case.
TEST(AnswerBytes, AnswersWithTheirOwnFramingAreLeftToBeast) {
  const Answer left[] = {
      {204, {}, "", nullptr},
      {304, {{"etag", "x"}}, "", nullptr},
      {101, {}, "", nullptr},
      {200, {{"Connection", "keep-alive"}}, "{}", nullptr},
      {200, {{"content-length", "2"}}, "{}", nullptr},
      {200, {{"Transfer-Encoding", "chunked"}}, "{}", nullptr},
  };
  for (const auto& a : left) EXPECT_FALSE(edu_gateway::proxy::whole_head(a, true)) << a.status;
}

}  // namespace
}  // namespace gateway_test
