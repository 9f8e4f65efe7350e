#include "edu-gateway/src/origin.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <vector>

#include <boost/url/parse.hpp>
#include <unicode/uidna.h>

#include "support/ascii.hpp"
#include "support/percent.hpp"

namespace edu_gateway {

namespace {

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

void percent_encode_into(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(hex[c >> 4]);
  out.push_back(hex[c & 0xF]);
}

// Percent-encodes the bytes of `text` that `needs` selects; bytes above 0x7E
// and C0 controls are always encoded.
template <class Pred>
std::string encode(std::string_view text, Pred needs) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E || needs(c))
      percent_encode_into(out, c);
    else
      out.push_back(static_cast<char>(c));
  }
  return out;
}

bool in_path_set(unsigned char c) {
  return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}
bool in_special_query_set(unsigned char c) {
  return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
}
bool in_fragment_set(unsigned char c) { return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool forbidden_domain_code_point(unsigned char c) {
  return c <= 0x20 || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '@' ||
         c == '[' || c == '\\' || c == ']' || c == '^' || c == '|' || c == 0x7F;
}

// One IPv4 part in decimal, octal (leading 0) or hexadecimal (0x).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * radix + d;
    if (value > 0xFFFFFFFFull * 256) return std::nullopt;
  }
  return value;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// Whether the last label is a number, so the host must read as IPv4.
bool ends_in_number(std::string_view host) {
  auto labels = split(host, '.');
  if (labels.back().empty()) {
    if (labels.size() == 1) return false;
    labels.pop_back();
  }
  auto last = labels.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string out;
    out.reserve(domain.size());
    for (char c : domain) out.push_back(support::ascii::lower(c));
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::array<char, 512> out{};
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                          static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  if (U_FAILURE(status) || length <= 0 || length > static_cast<int32_t>(out.size())) return std::nullopt;
  // Errors that the web's reading tolerates: hyphen positions and empty labels.
  const uint32_t tolerated = UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                             UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  if ((info.errors & ~tolerated) != 0) return std::nullopt;
  return std::string(out.data(), static_cast<std::size_t>(length));
}

struct Host {
  std::string text;
  Url::HostKind kind;
};

std::optional<Host> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 3 || input.back() != ']') return std::nullopt;
    std::string inner(input.substr(1, input.size() - 2));
    in6_addr address{};
    if (inet_pton(AF_INET6, inner.c_str(), &address) != 1) return std::nullopt;
    char buffer[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET6, &address, buffer, sizeof buffer)) return std::nullopt;
    std::string bracketed = "[";
    bracketed.append(buffer).push_back(']');
    return Host{bracketed, Url::HostKind::ipv6};
  }
  if (!special) {
    for (unsigned char c : input)
      if (c != '%' && forbidden_domain_code_point(c)) return std::nullopt;  // a space included
    return Host{encode(input, [](unsigned char) { return false; }), Url::HostKind::opaque};
  }
  if (input.empty()) return std::nullopt;
  auto ascii = domain_to_ascii(support::percent::decode(input));
  if (!ascii || ascii->empty()) return std::nullopt;
  for (unsigned char c : *ascii)
    if (forbidden_domain_code_point(c)) return std::nullopt;
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return Host{*v4, Url::HostKind::ipv4};
  }
  return Host{*ascii, Url::HostKind::domain};
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4 && (s == ".%2e" || s == ".%2E" || s == "%2e." || s == "%2E.")) return true;
  if (s.size() == 6) {
    std::string l;
    for (char c : s) l.push_back(support::ascii::lower(c));
    return l == "%2e%2e";
  }
  return false;
}

std::string normalise_path(std::string_view raw, bool special) {
  std::vector<std::string> segments;
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= raw.size(); ++i) {
    if (i == raw.size() || raw[i] == '/' || (special && raw[i] == '\\')) {
      pieces.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  }
  // pieces[0] is what precedes the first slash (empty for an absolute path).
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    auto piece = pieces[i];
    const bool last = i + 1 == pieces.size();
    if (double_dot(piece)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(piece)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(piece, in_path_set));
    }
  }
  std::string out;
  for (auto& s : segments) {
    out.push_back('/');
    out.append(s);
  }
  if (out.empty()) out.push_back('/');
  return out;
}

}  // namespace

bool Url::special() const { return is_special(scheme_); }

std::optional<std::uint16_t> Url::effective_port() const {
  if (port_) return port_;
  return default_port(scheme_);
}

std::optional<Url> Url::parse(std::string_view text) {
  while (!text.empty() && is_c0_or_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string input;
  input.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  std::string_view rest = input;

  Url url;
  // Scheme.
  if (rest.empty() || !is_alpha(rest[0])) return std::nullopt;
  std::size_t i = 0;
  while (i < rest.size() &&
         (is_alpha(rest[i]) || is_digit(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.'))
    ++i;
  if (i >= rest.size() || rest[i] != ':') return std::nullopt;
  for (char c : rest.substr(0, i)) url.scheme_.push_back(support::ascii::lower(c));
  rest.remove_prefix(i + 1);
  const bool special = is_special(url.scheme_);

  // Fragment and query come off the end first.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment_ = encode(rest.substr(hash + 1), in_fragment_set);
    rest = rest.substr(0, hash);
  }
  std::optional<std::string_view> raw_query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    raw_query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (raw_query) {
    url.query_ = special ? encode(*raw_query, in_special_query_set) : encode(*raw_query, [](unsigned char c) {
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    });
  }

  auto slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  bool authority = false;
  if (special) {
    std::size_t n = 0;
    while (n < rest.size() && slash(rest[n])) ++n;
    if (url.scheme_ == "file") {
      if (n < 2) return std::nullopt;  // relative file forms are not absolute URLs here
      n = 2;                           // the host ends at the next slash: "file:///a" has no host and the path "/a"
    }
    rest.remove_prefix(n);
    authority = true;
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    authority = true;
  }

  if (authority) {
    url.has_authority_ = true;
    std::size_t end = 0;
    while (end < rest.size() && !slash(rest[end])) ++end;
    std::string_view auth = rest.substr(0, end);
    rest.remove_prefix(end);
    // A file host has no user information; "@" may not appear in it.
    if (url.scheme_ == "file" && auth.find('@') != std::string_view::npos) return std::nullopt;
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      auto userinfo = auth.substr(0, at);
      auth.remove_prefix(at + 1);
      auto colon = userinfo.find(':');
      url.username_ = encode(userinfo.substr(0, colon), in_userinfo_set);
      if (colon != std::string_view::npos) url.password_ = encode(userinfo.substr(colon + 1), in_userinfo_set);
    }
    // Port: after the last ":" outside brackets.
    std::string_view host_text = auth;
    std::optional<std::string_view> port_text;
    auto bracket = auth.rfind(']');
    auto colon = auth.rfind(':');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
      host_text = auth.substr(0, colon);
      port_text = auth.substr(colon + 1);
    }
    if (url.scheme_ == "file") {
      if (!url.username_.empty() || !url.password_.empty() || port_text) return std::nullopt;
      if (!host_text.empty()) {
        auto host = parse_host(host_text, true);
        if (!host) return std::nullopt;
        if (host->text != "localhost") {
          url.host_ = host->text;
          url.host_kind_ = host->kind;
        }
      }
    } else {
      if (host_text.empty()) {
        if (special || !url.username_.empty() || !url.password_.empty() || port_text) return std::nullopt;
      } else {
        auto host = parse_host(host_text, special);
        if (!host) return std::nullopt;
        url.host_ = host->text;
        url.host_kind_ = host->kind;
      }
      if (port_text && !port_text->empty()) {
        std::uint32_t port = 0;
        for (char c : *port_text) {
          if (!is_digit(c)) return std::nullopt;
          port = port * 10 + static_cast<std::uint32_t>(c - '0');
          if (port > 65535) return std::nullopt;
        }
        if (default_port(url.scheme_) != std::optional<std::uint16_t>(static_cast<std::uint16_t>(port)))
          url.port_ = static_cast<std::uint16_t>(port);
      }
    }
  }

  if (special) {
    url.path_ = normalise_path(rest, true);
  } else if (authority || (!rest.empty() && rest[0] == '/')) {
    url.path_ = rest.empty() ? std::string() : normalise_path(rest, false);
  } else {
    // Opaque path: kept as written, with controls and non-ASCII encoded.
    url.path_ = encode(rest, [](unsigned char) { return false; });
  }
  return url;
}

std::string Url::serialize() const {
  std::string out = scheme_;
  out.push_back(':');
  if (has_authority_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out.push_back(':');
        out.append(password_);
      }
      out += "@";
    }
    out += host_;
    if (port_) {
      out.push_back(':');
      out.append(std::to_string(*port_));
    }
  } else if (path_.starts_with("//")) {
    out += "/.";  // else the path's empty first segment would read back as a host
  }
  out.append(path_);
  if (query_) {
    out.push_back('?');
    out.append(*query_);
  }
  if (fragment_) {
    out.push_back('#');
    out.append(*fragment_);
  }
  return out;
}

std::optional<std::string> Url::origin() const {
  const auto parts = web_origin(*this);
  if (!parts) return std::nullopt;
  return parts->serialize();
}

std::string Origin::serialize() const {
  std::string out = scheme;
  out.append("://").append(host);
  if (!port.empty()) out.append(":").append(port);
  return out;
}

std::optional<Origin> web_origin(const Url& url) {
  if (!url.special() || url.scheme() == "file" || url.host().empty()) return std::nullopt;
  // The reading dropped a default port already.
  return Origin{url.scheme(), url.host(), url.port() ? std::to_string(*url.port()) : std::string()};
}

std::optional<Origin> written_origin(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  Origin o{support::ascii::lowered(parsed->scheme()), support::ascii::lowered(parsed->encoded_host_address()),
           std::string(parsed->port())};
  if (const auto port = default_port(o.scheme); port && o.port == std::to_string(*port)) o.port.clear();
  return o;
}

bool allowed_origin(const Url& url) {
  return url.scheme() == "https" && url.host_kind() == Url::HostKind::domain && url.username().empty() &&
         url.password().empty() && !url.query() && !url.fragment() && (url.path().empty() || url.path() == "/");
}

std::string origin(const Url& url) { return url.origin().value_or(std::string()); }

}  // namespace edu_gateway
