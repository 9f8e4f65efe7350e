#include "support/net/loopback_service.hpp"

#include <openssl/crypto.h>

#include <charconv>

#include <boost/url/parse.hpp>

#include "support/crypto.hpp"

namespace support::loopback {

namespace {

// A port as written, when it is a number a socket can have (an empty port
// means the scheme's own).
bool port_number(std::string_view port) {
  if (port.empty()) return true;
  unsigned value = 0;
  // from_chars stops at the first byte that is no digit and reports overflow, so all three checks
  // count: "80a" ends early, "99999999999" gives an error, and "65536" parses but is out of range.
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  return error == std::errc() && end == port.data() + port.size() && value <= 65535;
}

}  // namespace

Result<std::string> endpoint(std::string_view base_url, std::string_view path, const EndpointTexts& texts) {
  auto parsed = boost::urls::parse_uri(base_url);
  if (!parsed) return fail(std::string(texts.unparsable));
  const auto& url = *parsed;
  if (url.scheme_id() != boost::urls::scheme::http || url.host_type() != boost::urls::host_type::ipv4 ||
      url.host() != "127.0.0.1" || url.has_userinfo() || url.has_fragment())
    return fail(std::string(texts.not_loopback));
  const std::string_view port = url.has_port() ? std::string_view(url.port()) : std::string_view();
  if (!port_number(port) || !path.starts_with('/')) return fail(std::string(texts.no_endpoint));
  std::string out = "http://127.0.0.1";
  if (!port.empty()) out.append(":").append(port);
  return out.append(path);
}

Secret basic_authorization(std::string_view username, const Secret& password) {
  const Secret credentials = Secret::joined(std::string(username) + ":", password.expose());
  std::string encoded = crypto::base64_encode(credentials.expose());
  Secret value = Secret::joined("Basic ", encoded);
  // Base64 can be turned back into the password, so this plain string is wiped once the Secret has
  // been made from it.
  OPENSSL_cleanse(encoded.data(), encoded.size());
  return value;
}

http::Request json_post(std::string url, std::string_view username, const Secret& password, std::string json,
                        std::chrono::milliseconds limit, std::size_t reply_limit) {
  http::Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.emplace_back("Authorization", basic_authorization(username, password), true);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(json);
  r.total_limit = limit;
  r.connect_limit = limit;
  r.follow_redirects = false;
  r.allow_plain_http = true;
  r.no_proxy = true;
  // With a limit of 4096 the client may deliver 4097 bytes, and that last byte is what makes
  // read_reply answer too_large instead of returning a cut text.
  r.max_body = reply_limit + 1;
  r.fresh_connection = true;
  return r;
}

boost::asio::awaitable<http::Outcome<std::string>> read_reply(http::Stream& stream, std::size_t limit,
                                                              std::chrono::steady_clock::time_point deadline) {
  using Failed = std::unexpected<http::Error>;
  std::string text;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than one millisecond left already counts as timed out.
    if (left <= std::chrono::milliseconds::zero()) co_return Failed(http::Error{http::ErrorKind::timed_out, {}});
    auto next = stream.next(left);
    auto chunk = co_await std::move(next);
    if (!chunk) co_return Failed(std::move(chunk.error()));
    if (!*chunk) co_return text;
    // Tested before appending, so the text never grows past the limit: 4000 bytes held and a chunk
    // of 100 fail against 4096.
    if (text.size() + (*chunk)->size() > limit)
      co_return Failed(http::Error{http::ErrorKind::too_large, "the answer is too large"});
    text += **chunk;
  }
}

}  // namespace support::loopback
