// Callers that misbehave at the socket: bodies framed so that they could be read
// as a second request, and peers that never read their answers.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include "tests/gateway_proxy/gateway_fixture.hpp"

namespace gateway_test {
namespace {

class Framing : public Gateway {
 protected:
  void SetUp() override {
    Gateway::SetUp();
    upstream.on("/v1/models", Reply::json(200, R"({"data":[]})"));
    upstream.on("/v1/chat/completions", Reply::json(200, R"({"ok":true})"));
    start();
  }

  std::string head_lines() const {
    return "host: " + host() + "\r\nx-api-key: " + key() + "\r\ncontent-type: application/json\r\n";
  }
  // An authenticated request that, read as "no body", leaves this behind as a second one.
  std::string smuggled() const {
    return "GET /v1/models HTTP/1.1\r\nhost: " + host() + "\r\nx-api-key: " + key() + "\r\n\r\n";
  }
};

TEST_F(Framing, EveryTransferEncodingButALoneChunkedIsRefusedAndTheConnectionClosed) {
  const auto unreadable = openai_error("edu_invalid_request", "The request body could not be read");
  const std::string inner = smuggled();
  const std::string as_chunk = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", inner.size(), inner);
  struct Case {
    const char* name;
    std::string version;
    std::string framing;  // header lines that frame the body
    std::string body;
    int status;
  };
  const std::string length = "content-length: " + std::to_string(as_chunk.size()) + "\r\n";
  const std::vector<Case> cases = {
      {"gzip", "1.1", "transfer-encoding: gzip\r\n", inner, 400},
      {"identity", "1.1", "transfer-encoding: identity\r\n", inner, 400},
      {"xchunked", "1.1", "transfer-encoding: xchunked\r\n", inner, 400},
      {"chunked, identity", "1.1", "transfer-encoding: chunked, identity\r\n", inner, 400},
      {"gzip, chunked", "1.1", "transfer-encoding: gzip, chunked\r\n", as_chunk, 400},
      {"identity then chunked in two lines", "1.1", "transfer-encoding: identity\r\ntransfer-encoding: chunked\r\n",
       as_chunk, 400},
      {"chunked twice", "1.1", "transfer-encoding: chunked\r\ntransfer-encoding: chunked\r\n", as_chunk, 400},
      {"length then chunked", "1.1", length + "transfer-encoding: chunked\r\n", as_chunk, 400},
      {"chunked then length", "1.1", "transfer-encoding: chunked\r\n" + length, as_chunk, 400},
      {"gzip then length", "1.1", "transfer-encoding: gzip\r\n" + length, as_chunk, 400},
      {"chunked on HTTP/1.0", "1.0", "transfer-encoding: chunked\r\n", as_chunk, 400},
  };
  for (const auto& c : cases) {
    test_support::ProbeConnection connection(proxy->port());
    connection.send("POST /v1/chat/completions HTTP/" + c.version + "\r\n" + head_lines() + c.framing + "\r\n" +
                    c.body);
    auto answer = connection.read();
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, unreadable) << c.name;
    EXPECT_EQ(answer.header("connection"), "close") << c.name;
    EXPECT_TRUE(connection.closed_by_server(5s)) << c.name;
  }
  EXPECT_TRUE(upstream.received().empty()) << "neither the outer nor the smuggled request reaches upstream";
}

TEST_F(Framing, ALoneChunkedInAnyCaseIsReadAsTheBody) {
  for (std::string coding : {"chunked", "Chunked", " chunked "}) {
    const std::string body = R"({"model":"m"})";
    auto answer = test_support::exchange(proxy->port(), "POST /v1/chat/completions HTTP/1.1\r\n" + head_lines() +
                                                            "transfer-encoding:" + coding + "\r\n\r\n" +
                                                            fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body));
    EXPECT_EQ(answer.status, 200) << coding;
    EXPECT_EQ(answer.body, R"({"ok":true})") << coding;
  }
  auto received = upstream.received();
  ASSERT_EQ(received.size(), 3u);
  for (const auto& r : received) EXPECT_EQ(r.body, R"({"model":"m"})");
}

// A loopback socket with a tiny receive buffer that sends and never reads.
class Stalled {
 public:
  explicit Stalled(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int size = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Stalled() { ::close(fd_); }
  Stalled(const Stalled&) = delete;
  Stalled& operator=(const Stalled&) = delete;

  bool send(const std::string& raw) {
    return connected_ && ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(raw.size());
  }
  // Whether the gateway ended the connection (a close or a reset) within
  // `limit`, found without reading what it sent.
  bool ended_by_gateway(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && (p.revents & (POLLRDHUP | POLLERR | POLLHUP)) != 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST_F(Framing, CallersThatNeverReadLoseTheirConnectionsWithinTheWriteLimit) {
  proxy.reset();
  auto c = config();
  // Long enough that the one caller who reads never runs into it on a slow,
  // instrumented build; the stalled ones all do.
  c.limits.write_limit = 2s;
  start(std::move(c));
  // Answers far larger than what the loopback buffers of a non-reading peer hold.
  const std::string large = R"({"data":")" + std::string(512 << 10, 'x') + R"("})";
  upstream.on("/v1/models", Reply::json(200, large));
  std::string pipelined;
  for (int i = 0; i < 16; ++i)
    pipelined += "GET /v1/models HTTP/1.1\r\nhost: " + host() + "\r\nx-api-key: " + key() + "\r\n\r\n";

  std::vector<std::unique_ptr<Stalled>> stalled;
  for (int i = 0; i < 64; ++i) {
    stalled.push_back(std::make_unique<Stalled>(proxy->port()));
    ASSERT_TRUE(stalled.back()->send(pipelined)) << i;
  }
  // Every permit is held by a peer that reads nothing; the next caller is served
  // once the write limit has taken them back.
  auto answer = call("GET", "/v1/models", with_key());
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.body == large) << "the 65th caller gets its whole answer";
  for (std::size_t i = 0; i < stalled.size(); ++i) EXPECT_TRUE(stalled[i]->ended_by_gateway(10s)) << i;
}

}  // namespace
}  // namespace gateway_test
