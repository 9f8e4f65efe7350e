#include "edu-gateway/src/providers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <map>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <unicode/uidna.h>

#include "edu-gateway/src/text.hpp"
#include "support/files.hpp"
#include "support/json.hpp"

namespace edu_gateway::providers {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace {

// ---------------------------------------------------------------------------
// Errors

error::EduError invalid_input() { return error::EduError::make("EDU_INVALID_INPUT", "the provider input is not valid"); }
error::EduError internal(std::string message) { return error::EduError::make(error::code::internal, std::move(message)); }
std::unexpected<error::EduError> refuse() { return std::unexpected(invalid_input()); }
std::unexpected<error::EduError> refuse_internal(std::string message) {
  return std::unexpected(internal(std::move(message)));
}

// ---------------------------------------------------------------------------
// Text: UTF-8, Unicode white space, control characters

// No control character (U+0000 to U+001F, U+007F to U+009F), no "{" or "}";
// false for ill-formed UTF-8.
bool plain_characters(std::string_view text) {
  return text::all_of(text, [](char32_t c) { return !text::is_control(c) && c != U'{' && c != U'}'; });
}

using text::trim;

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Overwrites a buffer that held a key before it is released.
void wipe(std::string& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

struct WipeOnExit {
  std::string& bytes;
  ~WipeOnExit() { wipe(bytes); }
};

// Overwrites every string of a JSON value (keys of "auth.json" entries).
void wipe(Json& value) {
  if (value.is_string()) {
    wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) wipe(item);
  }
}

struct WipeJsonOnExit {
  Json& value;
  ~WipeJsonOnExit() { wipe(value); }
};

// ---------------------------------------------------------------------------
// URLs: the parts of the WHATWG URL parser that http and https URLs use.

// Percent-decodes; "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// An IPv4 number part ("0x" hex, leading-zero octal, decimal); nothing on failure.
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
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (radix == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (radix == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // saturate; too large anyway
  }
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool ends_in_number(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), ascii_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    const auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

// The WHATWG IPv6 parser; the eight pieces, or nothing.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };
  auto hex_value = [](int c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && hex_value(at(p)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (!ascii_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && ascii_digit(static_cast<char>(at(p)))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialise_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed.
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

// Domain to ASCII (UTS #46, non-transitional, no hyphen or length checks).
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  static UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    return U_FAILURE(status) ? nullptr : made;
  }();
  if (idna == nullptr) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                                static_cast<int32_t>(out.size()), &info, &status);
  if (U_FAILURE(status)) return std::nullopt;
  constexpr uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                               UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                               UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~ignored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

bool forbidden_domain_code_point(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7F) return true;
  return std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

std::optional<std::string> parse_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialise_ipv6(*address);
  }
  const std::string decoded = percent_decode(input);
  if (!text::valid_utf8(decoded)) return std::nullopt;
  auto ascii = domain_to_ascii(decoded);
  if (!ascii || ascii->empty()) return std::nullopt;
  if (std::any_of(ascii->begin(), ascii->end(), forbidden_domain_code_point)) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

bool in_path_encode_set(unsigned char c) {
  return c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
         c == '`' || c == '{' || c == '}';
}

bool is_single_dot(std::string_view s) {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] == 'e' || s[2] == 'E'));
}

bool is_double_dot(std::string_view s) {
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// The parts of an http(s) URL that the base-URL rule looks at.
struct HttpUrl {
  std::string scheme;
  std::string host;
  bool has_credentials = false;
  bool has_query = false;
  bool has_fragment = false;
  std::string serialised;
};

// Parses an absolute http or https URL as the WHATWG URL Standard does and
// serialises it. Other schemes and unparsable texts give nothing.
std::optional<HttpUrl> parse_http_url(std::string_view input) {
  HttpUrl url;
  // Scheme.
  const auto colon = input.find(':');
  if (colon == std::string_view::npos || colon == 0 || !ascii_alpha(input[0])) return std::nullopt;
  for (char c : input.substr(0, colon)) {
    if (!(ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    url.scheme.push_back(ascii_lower(c));
  }
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  std::string_view rest = input.substr(colon + 1);
  // A special scheme ignores any run of slashes before the authority.
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const auto authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  // User info ends at the last "@".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    const auto password_at = userinfo.find(':');
    const auto user = userinfo.substr(0, password_at);
    const auto password = password_at == std::string_view::npos ? std::string_view() : userinfo.substr(password_at + 1);
    url.has_credentials = !user.empty() || !password.empty();
    authority = authority.substr(at + 1);
    if (authority.empty()) return std::nullopt;
  }

  // Host and port: the first ":" outside brackets.
  std::size_t host_end = authority.size();
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    else if (authority[i] == ']') in_brackets = false;
    else if (authority[i] == ':' && !in_brackets) {
      host_end = i;
      break;
    }
  }
  auto host = parse_host(authority.substr(0, host_end));
  if (!host) return std::nullopt;
  url.host = *host;
  std::optional<std::uint32_t> port;
  if (host_end < authority.size()) {
    const auto digits = authority.substr(host_end + 1);
    if (!std::all_of(digits.begin(), digits.end(), ascii_digit)) return std::nullopt;
    if (!digits.empty()) {
      std::uint32_t value = 0;
      for (char c : digits) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
      }
      const std::uint32_t default_port = url.scheme == "https" ? 443 : 80;
      if (value != default_port) port = value;
    }
  }

  // Path, then query and fragment.
  const auto path_end = rest.find_first_of("?#");
  if (path_end != std::string_view::npos) {
    url.has_query = rest[path_end] == '?';
    url.has_fragment = rest.find('#', path_end) != std::string_view::npos;
  }
  std::string_view path_text = rest.substr(0, path_end);
  if (!path_text.empty()) path_text.remove_prefix(1);  // the separator that ended the authority
  std::vector<std::string> segments;
  std::string buffer;
  for (std::size_t i = 0; i <= path_text.size(); ++i) {
    const bool at_end = i == path_text.size();
    if (at_end || path_text[i] == '/' || path_text[i] == '\\') {
      if (is_double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (at_end) segments.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (at_end) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
      continue;
    }
    const auto c = static_cast<unsigned char>(path_text[i]);
    if (in_path_encode_set(c)) buffer += fmt::format("%{:02X}", c);
    else buffer.push_back(static_cast<char>(c));
  }
  url.serialised = url.scheme + "://" + url.host;
  if (port) url.serialised += ":" + std::to_string(*port);
  for (const auto& segment : segments) url.serialised += "/" + segment;
  return url;
}

// ---------------------------------------------------------------------------
// JSON of the provider record

template <class J>
void protocol_to_json(J& j, Protocol protocol) {
  j = std::string(protocol_id(protocol));
}

template <class J>
void protocol_from_json(const J& j, Protocol& protocol) {
  if (j.is_string()) {
    const auto& text = j.template get_ref<const std::string&>();
    if (text == "openai") return void(protocol = Protocol::openai);
    if (text == "anthropic") return void(protocol = Protocol::anthropic);
  }
  throw nlohmann::detail::other_error::create(501, "protocol must be \"openai\" or \"anthropic\"", &j);
}

template <class J>
void provider_to_json(J& j, const Provider& p) {
  j = J::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["protocol"] = p.protocol;
  j["baseUrl"] = p.base_url;
  j["models"] = p.models;
  if (const auto vendor = p.kind.vendor()) {
    j["kind"] = "coding-plan";
    j["vendor"] = *vendor;
  } else {
    j["kind"] = "api";
  }
}

template <class J>
void provider_from_json(const J& j, Provider& p) {
  if (!j.is_object()) throw nlohmann::detail::type_error::create(302, "a provider must be an object", &j);
  p.id = j.at("id").template get<std::string>();
  p.name = j.at("name").template get<std::string>();
  p.protocol = j.at("protocol").template get<Protocol>();
  p.base_url = j.at("baseUrl").template get<std::string>();
  p.models = j.at("models").template get<std::vector<std::string>>();
  KindWire wire;
  if (const auto it = j.find("kind"); it != j.end() && !it->is_null()) wire.kind = it->template get<std::string>();
  if (const auto it = j.find("vendor"); it != j.end() && !it->is_null()) wire.vendor = it->template get<plans::Vendor>();
  auto kind = to_kind(wire);
  if (!kind) throw nlohmann::detail::other_error::create(501, kind.error(), &j);
  p.kind = *kind;
}

// ---------------------------------------------------------------------------
// The engine provider file

Json engine_model(const std::string& id) {
  return Json{{"attachment", false},
              {"limit", {{"context", 128000}, {"output", 16000}}},
              {"name", id},
              {"reasoning", false},
              {"temperature", true},
              {"tool_call", true}};
}

std::string_view client_package(const Provider& p) {
  if (p.protocol == Protocol::anthropic) return "@ai-sdk/anthropic";
  const auto vendor = p.kind.vendor();
  if (!vendor) return "@ai-sdk/openai-compatible";
  const plans::Endpoint* e = plans::endpoint(*vendor, Protocol::openai);
  return e != nullptr && e->openai_native ? "@ai-sdk/openai" : "@ai-sdk/openai-compatible";
}

// ---------------------------------------------------------------------------
// Files

constexpr std::size_t max_file_bytes = 1 << 20;

// Creates the missing folders of `dir`, each owner-only.
Expected<void> create_folders(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path at = dir; !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return refuse_internal(fmt::format("{} is not a folder", at.string()));
      break;
    }
    if (errno != ENOENT) return refuse_internal(support::files::os_error(errno));
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return refuse_internal(fmt::format("cannot create {}: {}", it->string(), support::files::os_error(errno)));
  }
  return {};
}

// The whole file, or nothing when it does not exist.
Expected<std::optional<std::string>> read_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return refuse_internal(fmt::format("cannot read {}: {}", path.string(), support::files::os_error(errno)));
  }
  auto bytes = support::files::read_private(path, max_file_bytes);
  if (!bytes) return refuse_internal(fmt::format("cannot read {}: {}", path.string(), bytes.error()));
  return std::optional<std::string>(std::move(*bytes));
}

Expected<Json> read_credentials(const fs::path& path) {
  auto bytes = TRY(read_file(path));
  if (!bytes) return Json::object();
  WipeOnExit wipe_bytes{*bytes};
  auto value = support::json::parse_strict(*bytes, {.max_bytes = max_file_bytes, .max_depth = 64});
  if (!value) return refuse_internal(fmt::format("{} is not valid JSON", path.string()));
  if (!value->is_object()) {
    wipe(*value);
    return refuse_internal(fmt::format("{} does not hold an object", path.string()));
  }
  return std::move(*value);
}

std::optional<int> slot_number(std::string_view id) {
  const auto& ids = slot_ids();
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (ids[i] == id) return static_cast<int>(i) + 1;
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// Record

std::string_view protocol_id(Protocol protocol) { return protocol == Protocol::anthropic ? "anthropic" : "openai"; }

void to_json(Json& j, Protocol protocol) { protocol_to_json(j, protocol); }
void from_json(const Json& j, Protocol& protocol) { protocol_from_json(j, protocol); }
void to_json(OrderedJson& j, Protocol protocol) { protocol_to_json(j, protocol); }
void from_json(const OrderedJson& j, Protocol& protocol) { protocol_from_json(j, protocol); }

std::optional<plans::Vendor> Kind::vendor() const {
  if (const auto* plan = std::get_if<CodingPlan>(&value_)) return plan->vendor;
  return std::nullopt;
}

std::expected<Kind, std::string> to_kind(const KindWire& wire) {
  if (!wire.kind || *wire.kind == "api") return Kind(Kind::Api{});
  if (*wire.kind == "coding-plan") {
    if (!wire.vendor) return std::unexpected(std::string("a coding plan needs a vendor"));
    return Kind(Kind::CodingPlan{*wire.vendor});
  }
  return std::unexpected(fmt::format("unknown provider kind \"{}\"", *wire.kind));
}

bool Provider::oauth() const {
  const auto v = kind.vendor();
  return v && plans::spec(*v).browser_sign_in;
}

void to_json(OrderedJson& j, const Provider& provider) { provider_to_json(j, provider); }
void to_json(Json& j, const Provider& provider) { provider_to_json(j, provider); }
void from_json(const Json& j, Provider& provider) { provider_from_json(j, provider); }
void from_json(const OrderedJson& j, Provider& provider) { provider_from_json(j, provider); }

// ---------------------------------------------------------------------------
// Input rules

Expected<std::string> name(std::string_view text) {
  const auto trimmed = trim(text);
  if (!trimmed) return refuse();
  const auto count = text::scalar_count(*trimmed);
  if (!count || *count == 0 || *count > 40 || !plain_characters(*trimmed)) return refuse();
  return std::string(*trimmed);
}

Expected<std::vector<std::string>> models(const std::vector<std::string>& entries) {
  if (entries.empty()) return refuse();
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    const auto trimmed = trim(entry);
    if (!trimmed || trimmed->empty() || trimmed->size() > 128) return refuse();
    const bool allowed = std::all_of(trimmed->begin(), trimmed->end(), [](char c) {
      return ascii_alpha(c) || ascii_digit(c) || std::string_view("+-./:@_").find(c) != std::string_view::npos;
    });
    if (!allowed) return refuse();
    if (std::find(out.begin(), out.end(), *trimmed) == out.end()) out.emplace_back(*trimmed);
  }
  if (out.empty() || out.size() > 32) return refuse();
  return out;
}

Expected<support::Secret> api_key(std::string_view text) {
  const auto trimmed = trim(text);
  if (!trimmed || trimmed->empty() || trimmed->size() > 1024) return refuse();
  const bool printable = std::all_of(trimmed->begin(), trimmed->end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x21 && u <= 0x7E;
  });
  if (!printable) return refuse();
  return support::Secret(*trimmed);
}

Expected<std::string> base_url(std::string_view text) {
  if (!plain_characters(text)) return refuse();
  const auto trimmed = trim(text);
  if (!trimmed) return refuse();
  const auto url = parse_http_url(*trimmed);
  if (!url) return refuse();
  if (url->scheme == "http" && url->host != "127.0.0.1" && url->host != "localhost") return refuse();
  if (url->has_credentials || url->has_query || url->has_fragment) return refuse();
  std::string out = url->serialised;
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (url->host.empty() || out.size() > 512 || !plain_characters(out)) return refuse();
  return out;
}

const std::vector<std::string>& slot_ids() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> out;
    for (int slot = 1; slot <= 8; ++slot) out.push_back("custom-" + std::to_string(slot));
    return out;
  }();
  return ids;
}

Expected<std::string> plan_base_url(std::optional<plans::Vendor> vendor, Protocol protocol, std::string_view text) {
  if (!vendor) return base_url(text);
  const auto no_endpoint = [] { return std::unexpected(error::EduError::make("EDU_PLAN_ENDPOINT", "the base URL is not an endpoint of the plan")); };
  const plans::Endpoint* e = plans::endpoint(*vendor, protocol);
  if (e == nullptr) return no_endpoint();
  const auto trimmed = trim(text);
  if (!trimmed) return no_endpoint();
  if (trimmed->empty() || plans::is_plan_endpoint(*vendor, protocol, *trimmed)) return e->base_url;
  return no_endpoint();
}

// ---------------------------------------------------------------------------
// Engine provider file

Json engine_config(const std::vector<Provider>& providers) {
  Json entries = Json::object();
  for (const auto& p : providers) {
    Json models = Json::object();
    for (const auto& id : p.models) models[id] = engine_model(id);
    Json entry{{"api", p.base_url},
               {"env", Json::array()},
               {"models", std::move(models)},
               {"name", p.name},
               {"npm", client_package(p)},
               {"options", {{"baseURL", p.base_url}}}};
    const auto vendor = p.kind.vendor();
    if (vendor) entry["plan"] = Json{{"batchAllowed", plans::spec(*vendor).batch_allowed}, {"vendor", *vendor}};
    if (!vendor || !plans::spec(*vendor).browser_sign_in) entry["whitelist"] = p.models;
    entries[p.id] = std::move(entry);
  }
  return Json{{"$schema", engine_schema_url}, {"provider", std::move(entries)}};
}

// ---------------------------------------------------------------------------
// Store

Expected<void> private_write(const fs::path& path, std::string_view bytes) {
  if (!path.has_parent_path() || !path.has_filename()) return refuse_internal("the file has no folder");
  TRY_STATUS(create_folders(path.parent_path()));
  auto written = support::files::write_atomic(path, bytes, {.mode = 0600, .keep_existing_mode = false, .private_file = true});
  if (!written) return refuse_internal(fmt::format("cannot write {}: {}", path.string(), written.error()));
  return {};
}

Store::Store(const fs::path& student_root, std::string_view data_dir, Writer writer)
    : providers_(student_root / "config" / "edu" / "providers.json"),
      engine_(student_root / "config" / "edu" / "ridavavoviz.json"),
      credentials_(student_root / "data" / std::string(data_dir) / "auth.json"),
      writer_(std::move(writer)) {}

Expected<std::vector<Provider>> Store::saved() const {
  const auto bytes = TRY(read_file(providers_));
  if (!bytes) return std::vector<Provider>{};
  auto value = support::json::parse_strict(*bytes, {.max_bytes = max_file_bytes, .max_depth = 64});
  if (!value) return refuse_internal(fmt::format("{} is not valid JSON", providers_.string()));
  if (!value->is_object() || !value->contains("providers"))
    return refuse_internal(fmt::format("{} holds no provider list", providers_.string()));
  auto list = support::json::decode<std::vector<Provider>>(value->at("providers"));
  if (!list) return refuse_internal(fmt::format("{} is not readable: {}", providers_.string(), list.error()));
  return std::move(*list);
}

Expected<Json> Store::credentials() const { return read_credentials(credentials_); }

bool Store::has_key(const Json& credentials, std::string_view id) {
  const auto it = credentials.find(id);
  if (it == credentials.end() || !it->is_object()) return false;
  const auto text = [&](const char* member) -> std::string_view {
    const auto m = it->find(member);
    return m != it->end() && m->is_string() ? std::string_view(m->get_ref<const std::string&>()) : std::string_view();
  };
  const auto type = it->find("type");
  if (type == it->end() || !type->is_string()) return false;
  if (*type == "api") return !text("key").empty();
  if (*type == "oauth") return !text("refresh").empty();
  return false;
}

Expected<std::vector<Listed>> Store::list() const {
  Json creds = TRY(credentials());
  WipeJsonOnExit wipe_creds{creds};
  const auto providers = TRY(saved());
  std::vector<Listed> out;
  out.reserve(providers.size());
  for (const auto& p : providers) out.push_back(Listed{p, has_key(creds, p.id)});
  return out;
}

Expected<std::optional<support::Secret>> Store::stored_key(std::string_view id) const {
  Json creds = TRY(credentials());
  WipeJsonOnExit wipe_creds{creds};
  const auto it = creds.find(id);
  if (it == creds.end() || !it->is_object()) return std::optional<support::Secret>();
  const auto key = it->find("key");
  if (key == it->end() || !key->is_string()) return std::optional<support::Secret>();
  return std::optional<support::Secret>(support::Secret(key->get_ref<const std::string&>()));
}

Expected<void> Store::set_key(const fs::path& credentials_path, std::string_view id,
                              const std::optional<support::Secret>& key) const {
  Json creds = TRY(read_credentials(credentials_path));
  WipeJsonOnExit wipe_creds{creds};
  if (key) {
    creds[std::string(id)] = Json{{"key", std::string(key->expose())}, {"type", "api"}};
  } else {
    creds.erase(std::string(id));
  }
  auto text = support::json::dump(creds, 2);
  if (!text) return refuse_internal(fmt::format("{} cannot be written as JSON", credentials_path.string()));
  WipeOnExit wipe_text{*text};
  return writer_(credentials_path, *text);
}

Expected<void> Store::write(const std::vector<Provider>& providers) const {
  OrderedJson saved{{"providers", providers}};
  const auto saved_text = support::json::dump(saved, 2);
  if (!saved_text) return refuse_internal(fmt::format("{} cannot be written as JSON", providers_.string()));
  TRY_STATUS(writer_(providers_, *saved_text));
  const auto engine_text = support::json::dump(engine_config(providers), 2);
  if (!engine_text) return refuse_internal(fmt::format("{} cannot be written as JSON", engine_.string()));
  return writer_(engine_, *engine_text);
}

Expected<Provider> Store::save(const ProviderInput& input, const std::optional<support::Secret>& key) const {
  const auto checked_name = TRY(providers::name(input.name));
  const auto url = TRY(plan_base_url(input.plan, input.protocol, input.base_url));
  auto checked_models = TRY(providers::models(input.models));
  std::optional<support::Secret> checked_key;
  if (key) checked_key = TRY(api_key(key->expose()));
  auto list = TRY(saved());

  std::string id;
  if (input.id) {
    const bool known = std::any_of(list.begin(), list.end(), [&](const Provider& p) { return p.id == *input.id; });
    if (!known) return refuse();
    id = *input.id;
  } else {
    if (!checked_key && !(input.plan && plans::spec(*input.plan).browser_sign_in)) return refuse();
    const auto& ids = slot_ids();
    const auto free = std::find_if(ids.begin(), ids.end(), [&](const std::string& slot) {
      return std::none_of(list.begin(), list.end(), [&](const Provider& p) { return p.id == slot; });
    });
    if (free == ids.end())
      return std::unexpected(error::EduError::make("EDU_PROVIDER_LIMIT", "no more providers may be added"));
    id = *free;
  }

  Provider provider{.id = id,
                    .name = checked_name,
                    .protocol = input.protocol,
                    .base_url = url,
                    .models = std::move(checked_models),
                    .kind = input.plan ? Kind(Kind::CodingPlan{*input.plan}) : Kind(Kind::Api{})};
  std::erase_if(list, [&](const Provider& p) { return p.id == id; });
  list.push_back(provider);
  std::stable_sort(list.begin(), list.end(), [](const Provider& a, const Provider& b) {
    return slot_number(a.id).value_or(0) < slot_number(b.id).value_or(0);
  });

  if (checked_key) TRY_STATUS(set_key(credentials_, id, checked_key));
  TRY_STATUS(write(list));
  return provider;
}

Expected<void> Store::remove(std::string_view id) const {
  auto list = TRY(saved());
  const auto dropped = std::erase_if(list, [&](const Provider& p) { return p.id == id; });
  if (dropped == 0) return refuse();
  TRY_STATUS(write(list));
  return set_key(credentials_, id, std::nullopt);
}

Expected<void> Store::sync() const {
  const auto list = TRY(saved());
  return write(list);
}

}  // namespace edu_gateway::providers
