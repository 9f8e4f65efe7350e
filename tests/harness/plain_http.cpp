/*
 * Reads one HTTP/1 request from a descriptor and opens listening sockets on loopback. The reader
 * gathers bytes until the blank line, splits the head into method, path and headers, then reads on
 * until the body has the bytes that content-length names. The listener binds first and asks for
 * its port afterwards, so port 0 turns into the number the system picked.
 */
#include "tests/harness/plain_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "support/ascii.hpp"

namespace test_support {

std::optional<PlainRequest> read_plain_request(int fd) {
  std::string data;
  char chunk[4096];
  std::size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // The end of input, an error and EAGAIN all end the request here, so `fd` has to be a blocking
    // descriptor.
    if (n <= 0 || data.size() > 64 * 1024) return std::nullopt;
    data.append(chunk, static_cast<std::size_t>(n));
  }
  PlainRequest r;
  std::istringstream head(data.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  std::istringstream first(line);
  first >> r.method >> r.path;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = support::ascii::lowered(std::string_view(line).substr(0, colon));
    auto value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    r.headers[name] = value;
  }
  // What was read past the head is the start of the body and counts towards `length` below.
  r.body = data.substr(head_end + 4);
  std::size_t length = 0;
  if (auto it = r.headers.find("content-length"); it != r.headers.end()) length = std::stoul(it->second);
  while (r.body.size() < length) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    r.body.append(chunk, static_cast<std::size_t>(n));
  }
  return r;
}

std::optional<LoopbackListener> LoopbackListener::open(std::uint16_t port, bool nonblocking) {
  LoopbackListener l{support::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0))};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (l.fd.get() < 0 || ::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(l.fd.get(), 16) != 0)
    return std::nullopt;
  socklen_t len = sizeof addr;
  if (::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::nullopt;
  l.port = ntohs(addr.sin_port);
  return l;
}

}  // namespace test_support
