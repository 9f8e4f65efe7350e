// Model request bodies too large to hold go upstream as they arrive.
#include <atomic>
#include <future>

#include <fmt/format.h>

#include "tests/gateway_proxy/gateway_fixture.hpp"

namespace gateway_test {
namespace {

// Tests call restart before sending anything, because the low holding limit it sets is what makes
// a body of a few thousand bytes take the streaming path.
class StreamedBody : public Gateway {
 protected:
  static constexpr std::uint64_t held = 1000;

  // A gateway that holds bodies of up to `held` bytes.
  void restart(std::uint64_t body_limit = 64ull << 20, std::chrono::milliseconds body_time = 10s) {
    proxy.reset();
    auto c = config();
    c.limits.held_body = held;
    c.body_limit = body_limit;
    c.body_time_limit = body_time;
    start(std::move(c));
  }

  // A JSON body of `size` bytes whose every position tells where it stands.
  static std::string body_of(std::size_t size) {
    // The prefix is 8 bytes and the closing quote and brace are 2, so the loop adds size - 10
    // letters: for 800 that is 8 + 790 + 2. A size below 10 still gives 10 bytes.
    std::string body = R"({"pad":")";
    // Steps of 7 visit all 26 letters, and i / 26 shifts each later run by one: position 8 gives
    // 'e', position 34 gives 'f'. The pattern repeats after 676 bytes, so losing one 700-byte
    // chunk shows up in the comparison.
    for (std::size_t i = body.size(); i + 2 < size; ++i) body.push_back(static_cast<char>('a' + (i * 7 + i / 26) % 26));
    return body + "\"}";
  }

  // The head of a chat request; the body framed by `content-length` or chunked.
  std::string head(std::optional<std::size_t> length) {
    // No length means chunked framing. The head carries no expect header, so one seen upstream was
    // added by the gateway.
    std::string text = "POST /v1/chat/completions HTTP/1.1\r\nhost: " + host() + "\r\nx-api-key: " + key() +
                       "\r\ncontent-type: application/json\r\n";
    text += length ? "content-length: " + std::to_string(*length) + "\r\n\r\n" : "transfer-encoding: chunked\r\n\r\n";
    return text;
  }
  static std::string chunked(std::string_view body) {
    std::string out;
    // Chunk sizes are written in hex: 800 bytes become a chunk of 2bc (700) and one of 64 (100),
    // then the zero chunk that ends the body.
    for (std::size_t at = 0; at < body.size(); at += 700) {
      auto piece = body.substr(at, 700);
      out += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
    }
    return out + "0\r\n\r\n";
  }
  std::string request(std::string_view body, bool is_chunked) {
    return is_chunked ? head(std::nullopt) + chunked(body) : head(body.size()) + std::string(body);
  }
};

TEST_F(StreamedBody, ALargeBodyGoesUpstreamWholeAndInOrder) {
  restart();
  upstream.on("/v1/chat/completions", Reply::json(200, R"({"id":"c"})"));
  struct Case {
    const char* name;
    std::size_t size;
    bool chunked;
    bool streamed;
  };
  // 600 KiB is more than the pipe between the caller and the upstream holds.
  for (const Case& c :
       {Case{"small, declared", 800, false, false}, Case{"small, chunked", 800, true, false},
        Case{"large, declared", 600 * 1024, false, true}, Case{"large, chunked", 600 * 1024, true, true}}) {
    SCOPED_TRACE(c.name);
    const auto body = body_of(c.size);
    auto answer = test_support::exchange(proxy->port(), request(body, c.chunked));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"id":"c"})");
    auto seen = upstream.received("/v1/chat/completions");
    ASSERT_FALSE(seen.empty());
    // Comparing inside EXPECT_TRUE keeps two 600 KiB bodies out of the failure output; the size is
    // printed instead.
    EXPECT_TRUE(seen.back().body == body) << "the upstream got " << seen.back().body.size() << " bytes";
    EXPECT_EQ(seen.back().header("authorization"), "Bearer gk-1");
    // The gateway asks the upstream to accept the head first only when it streams. A refusal can
    // then arrive before any body byte is spent, which the renewal test below relies on.
    EXPECT_EQ(seen.back().header("expect").has_value(), c.streamed);
    // A small chunked body is held whole, so its length is known and it goes on with
    // content-length. A large one is sent on before its end is known and has to stay chunked.
    if (c.streamed && c.chunked) {
      EXPECT_EQ(seen.back().header("transfer-encoding"), "chunked");
    } else {
      EXPECT_EQ(seen.back().header("content-length"), std::to_string(body.size()));
    }
  }
}

TEST_F(StreamedBody, GoesAgainAfterARenewalOnlyWhenTheUpstreamTookNoneOfIt) {
  struct Case {
    const char* name;
    bool refused_after_body;
    int status;
    std::size_t upstream_requests;
    const char* attempts;
  };
  // At 200 KiB the body is far over the holding limit, so bytes already passed on are gone and
  // cannot be sent a second time.
  const auto body = body_of(200 * 1024);
  for (const Case& c : {Case{"refused on the head: sent again with the new key", false, 200, 2, "2"},
                        Case{"refused after the body: the refusal is passed on", true, 401, 1, "1"}}) {
    SCOPED_TRACE(c.name);
    // The new gateway begins with gk-1 again; the first row left the previous one on gk-2.
    restart();
    // The upstream's record and the request log carry over between rows, so the checks below count
    // from these starting points.
    const auto earlier = upstream.received("/v1/chat/completions").size();
    const auto logged = request_lines().size();
    auto refusal = Reply::json(401, "{}");
    refusal.after_body = c.refused_after_body;
    // The replies are used in order. In the second row the 200 must stay unused: a wrong retry
    // would show as status 200 and two upstream requests.
    upstream.on("/v1/chat/completions", {refusal, Reply::json(200, R"({"id":"c"})")});
    refresher->push(credential("gk-2"));
    const int renewals = refresher->calls();

    auto answer = test_support::exchange(proxy->port(), request(body, false));
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(answer.body,
                openai_error("edu_gateway_unauthorized", "The model gateway did not accept this request."));
    }
    EXPECT_EQ(refresher->calls(), renewals + 1) << "the key is renewed either way";
    auto seen = upstream.received("/v1/chat/completions");
    seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(earlier));
    ASSERT_EQ(seen.size(), c.upstream_requests);
    EXPECT_EQ(seen[0].header("authorization"), "Bearer gk-1");
    if (c.upstream_requests == 2) {
      EXPECT_EQ(seen[1].header("authorization"), "Bearer gk-2");
      EXPECT_TRUE(seen[1].body == body) << "the retry got " << seen[1].body.size() << " bytes";
    }
    // One caller request makes one log line, however many upstream attempts it took; the attempts
    // field holds that number.
    ASSERT_EQ(request_lines().size(), logged + 1);
    EXPECT_EQ(request_lines().back().fields["attempts"], c.attempts);
  }
}

TEST_F(StreamedBody, ABodyThatFailsWhileStreamingNeverCompletesUpstream) {
  struct Case {
    const char* name;
    std::uint64_t body_limit;
    std::chrono::milliseconds body_time;
    int status;
    std::string error;
  };
  // 6000 bytes is over both the 1000 that are held and the first row's limit of 5000.
  const auto body = body_of(6000);
  for (const Case& c : {Case{"more than the limit arrives", 5000, 10s, 413,
                             openai_error("edu_request_too_large", "The request is too large")},
                        Case{"the rest never arrives", 64ull << 20, 300ms, 408,
                             openai_error("edu_invalid_request", "The request body was too slow")},
                        Case{"the student signs in again meanwhile", 64ull << 20, 10s, 401,
                             openai_error("edu_session_expired", "Your session has ended. Sign in again.")}}) {
    SCOPED_TRACE(c.name);
    restart(c.body_limit, c.body_time);
    // The upstream sees the head (and says go on) before the body is complete.
    auto head_seen = std::make_shared<std::promise<void>>();
    // Setting a promise twice throws, so the flag lets just the first call through. Both are
    // shared pointers because the handler keeps them beyond this row.
    auto once = std::make_shared<std::atomic<bool>>(false);
    upstream.on("/v1/chat/completions", [head_seen, once](const test_support::ReceivedRequest&) {
      if (!once->exchange(true)) head_seen->set_value();
      return Reply::json(200, "{}");
    });
    test_support::ProbeConnection connection(proxy->port());
    if (c.status == 413) {
      connection.send(request(body, true));  // chunked: nothing declared, the limit holds while reading
    } else {
      // 6000 bytes are declared and 2000 sent. The 408 row stops here and runs into its 300 ms
      // limit.
      connection.send(head(body.size()) + body.substr(0, 2000));
      if (c.status == 401) {
        // The request must be under way before the credential changes. Replaced earlier, gk-9
        // could simply have been used for it, and no running request would have been ended.
        ASSERT_EQ(head_seen->get_future().wait_for(10s), std::future_status::ready);
        proxy->replace_credential(credential("gk-9"));
        connection.send(body.substr(2000));
      }
    }
    auto answer = connection.read();
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.error);
    // The rest of the body may still be unread, so the connection cannot carry another request.
    EXPECT_TRUE(connection.closed_by_server(5s));
    EXPECT_TRUE(upstream.received().empty()) << "no whole request reached the upstream";
  }
}

}  // namespace
}  // namespace gateway_test
