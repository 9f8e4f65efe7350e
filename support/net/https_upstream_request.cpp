#include "support/net/https_upstream_request.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>

#include "support/ascii.hpp"

namespace support::http::detail {

namespace {

using support::ascii::iequals;
using support::ascii::lowered;

std::optional<Target> target_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  if (!iequals(u.scheme(), "https") || !u.has_authority() || u.has_userinfo()) return std::nullopt;
  Target t;
  switch (u.host_type()) {
    case boost::urls::host_type::name:
      t.host = lowered(u.encoded_host());
      break;
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      t.host = u.host_address();
      t.address = true;
      break;
    default:
      return std::nullopt;
  }
  if (t.host.empty() || t.host.find('%') != std::string::npos) return std::nullopt;
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : "443";
  if (t.port.size() > 5 || !std::all_of(t.port.begin(), t.port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoul(t.port) == 0 || std::stoul(t.port) > 65535)
    return std::nullopt;
  t.authority = lowered(u.encoded_host_and_port());
  if (u.has_port() && u.port().empty()) t.authority.pop_back();  // "host:" names the default port
  t.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  t.pool_key = t.host + " " + t.port;
  return t;
}

constexpr std::size_t kept_targets = 16;

}  // namespace

// `target_of` for the few URLs a thread sends to again and again (a gateway
// asks one origin for a handful of paths): each is read once and kept, so a
// warm request reads no URL. At most `kept_targets` per thread; the oldest
// goes first.
SharedTarget known_target(std::string_view url) {
  thread_local std::vector<std::pair<std::string, SharedTarget>> kept;
  thread_local std::size_t oldest = 0;
  for (const auto& [known, target] : kept)
    if (known == url) return target;
  auto target = std::make_shared<const std::optional<Target>>(target_of(url));
  if (!*target) return target;  // only URLs this client can reach (none with user information) are kept
  if (kept.size() < kept_targets) {
    kept.emplace_back(std::string(url), target);
  } else {
    kept[oldest] = {std::string(url), target};
    oldest = (oldest + 1) % kept_targets;
  }
  return target;
}

namespace {

// The bytes of an HTTP token (a method or a header name).
constexpr std::array<bool, 256> token_bytes = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return token_bytes[static_cast<unsigned char>(c)]; });
}

bool field_value(std::string_view s) {
  if (s.empty()) return true;
  return !std::memchr(s.data(), '\r', s.size()) && !std::memchr(s.data(), '\n', s.size()) &&
         !std::memchr(s.data(), '\0', s.size());
}

// The decimal digits of `n`, without a heap string.
struct Digits {
  explicit Digits(std::size_t n)
      : size(static_cast<std::size_t>(std::to_chars(text, text + sizeof text, n).ptr - text)) {}
  std::string_view view() const { return {text, size}; }
  char text[20];
  std::size_t size;
};

}  // namespace

Outcome<void> write_head(const Request& r, const Target& t, const std::string& body, std::string& out) {
  if (!token(r.method)) return std::unexpected(Error{ErrorKind::failed, "the method is not valid"});
  const bool with_body = r.method != "GET" && r.method != "HEAD";
  const Digits length(body.size());
  // Checked first and measured, so that the head is built in one allocation.
  static constexpr std::string_view length_name = "Content-Length: ";
  std::size_t size = r.method.size() + 1 + t.path.size() + 17 + t.authority.size() + 2 + 2;
  bool has_length = false;
  for (const auto& h : r.headers) {
    const auto value = h.value.expose();
    if (!token(h.name) || !field_value(value))
      return std::unexpected(Error{ErrorKind::failed, "a header is not valid"});
    if (iequals(h.name, "content-length")) {
      if (value != length.view())
        return std::unexpected(Error{ErrorKind::failed, "content-length does not match the body"});
      has_length = true;
    }
    if (iequals(h.name, "host") || iequals(h.name, "transfer-encoding") || iequals(h.name, "connection"))
      return std::unexpected(Error{ErrorKind::failed, "a header is not valid"});
    size += h.name.size() + 2 + value.size() + 2;
  }
  const bool add_length = with_body && !has_length;
  const bool inline_with = with_body && body.size() <= inline_body;
  if (add_length) size += length_name.size() + length.size + 2;
  if (inline_with) size += body.size();
  out.reserve(size);
  out.append(r.method).append(" ").append(t.path).append(" HTTP/1.1\r\nHost: ").append(t.authority).append("\r\n");
  for (const auto& h : r.headers) out.append(h.name).append(": ").append(h.value.expose()).append("\r\n");
  if (add_length) out.append(length_name).append(length.view()).append("\r\n");
  out.append("\r\n");
  if (inline_with) out.append(body);
  return {};
}

}  // namespace support::http::detail
