/*
 * Decides from a request's headers, method and path alone whether it may go on, before its body
 * comes into play. The framing check and the gate stand apart from the route; admit walks the
 * route's own step table and calls the helpers above it, each a plain yes or no, while the table
 * supplies the refusal to give. Nothing is kept between calls: the one result carried out of
 * admission is the session epoch. The last functions read headers into values a caller can pass
 * on, dropping what does not fit.
 */
#include "edu-gateway/src/proxy/admission.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include <boost/beast/http.hpp>

namespace edu_gateway::proxy {

namespace http = boost::beast::http;
using headers::Fields;

namespace {

// Byte-exact comparison that looks at every byte once the lengths agree.
bool same_key(std::string_view given, const support::Secret& expected) {
  // The time taken does not tell where the first wrong byte stands: differences gather in diff by
  // OR and the loop has no early exit. Only a wrong length returns sooner.
  const auto e = expected.expose();
  if (given.size() != e.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < e.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ e[i]);
  return diff == 0;
}

bool local_auth(const Shared& s, const Fields& fields) {
  // Exactly one of the two, given once.
  const auto [bearer, bearer_end] = fields.equal_range(http::field::authorization);
  const auto [key, key_end] = fields.equal_range("x-api-key");
  // Equal answers mean both headers or neither, and both cases are refused. Past this line exactly
  // one range is non-empty, so the iterators below may be dereferenced.
  if ((bearer != bearer_end) == (key != key_end)) return false;
  // The whole field value is compared, so the secret must hold any scheme word that callers send
  // before the token.
  if (bearer != bearer_end) return std::next(bearer) == bearer_end && same_key(bearer->value(), s.local_bearer);
  return std::next(key) == key_end && same_key(key->value(), s.local_key);
}

// The first "content-length" as an unsigned decimal ("+" allowed); nothing when it does not read so.
std::optional<std::uint64_t> declared_length(const Fields& fields) {
  auto it = fields.find(http::field::content_length);
  if (it == fields.end()) return std::nullopt;
  std::string_view v = it->value();
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checked before multiplying, so n * 10 + 9 cannot wrap. The largest n let through is
    // 1844674407370955160; a longer number counts as unreadable.
    if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// A single declared length of all digits, read up to a million; true when it is 4097 or more.
bool small_body_exceeded(const Fields& fields) {
  auto length = headers::single(fields, "content-length");
  if (!length) return false;
  std::uint64_t n = 0;
  bool number = !length->empty();
  for (char c : *length) {
    if (c < '0' || c > '9')
      number = false;
    else if (n < 1'000'000)
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // "4096" gives false and "4097" true. An empty or non-numeric value also gives false, so this
  // check alone does not refuse it.
  return number && n >= 4097;
}

bool blob_path(std::string_view p) {
  constexpr std::string_view prefix = "/archive/blobs/";
  // 79 is the 15 characters of the prefix plus 64 lowercase hex digits. Uppercase digits fail.
  if (p.size() != 79 || !p.starts_with(prefix)) return false;
  return std::all_of(p.begin() + prefix.size(), p.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool record_path(std::string_view p) {
  constexpr std::string_view prefix = "/archive/records/";
  if (!p.starts_with(prefix)) return false;
  auto name = p.substr(prefix.size());
  // With only a-z and '_' allowed, a name can hold no slash, dot or percent sign, so it stays a
  // single path segment.
  return !name.empty() && name.size() <= 32 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

}  // namespace

namespace admission {

bool framing_accepted(const Fields& fields, unsigned version) {
  if (fields.find(http::field::transfer_encoding) == fields.end()) return true;
  if (version != 11 || fields.find(http::field::content_length) != fields.end()) return false;
  // Codings are gathered over all repeated fields and all list items, so "gzip, chunked", two
  // "chunked" fields, or "chunked," (whose tail counts as an empty item) each give two entries and
  // are refused.
  std::vector<std::string_view> codings;
  const auto [first, last] = fields.equal_range(http::field::transfer_encoding);
  for (auto it = first; it != last; ++it) {
    std::string_view list = it->value();
    while (true) {
      const auto comma = list.find(',');
      codings.push_back(headers::trim_ws(list.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return codings.size() == 1 && headers::iequals(codings.front(), "chunked");
}

std::optional<Refusal> gate(const Shared& s, const Fields& fields, std::string_view target) {
  auto host = headers::single(fields, "host");
  // Host is compared byte for byte, so case and any port must match the configured text.
  if (!host || *host != s.host || !target.starts_with('/')) return Refusal::not_served;
  if (fields.find("origin") != fields.end() || fields.find("sec-fetch-site") != fields.end()) return Refusal::browser;
  return std::nullopt;
}

std::expected<Admitted, Refusal> admit(const Exchange& x, const Route& route, std::string_view path, bool has_query) {
  auto& s = *x.shared;
  const auto& fields = x.fields();
  const auto method = method_of(x.request().method());
  // The epoch is set only by a session step; on a route without one it keeps its default.
  Admitted admitted;
  for (const auto& step : route.steps) {
    bool pass = true;
    switch (step.check) {
      case Check::configured:
        pass = route.service.configured(s);
        break;
      case Check::method:
        // Methods are bit masks: one shared bit with the route's allowed set is enough.
        pass = (method & route.allowed) != 0;
        break;
      case Check::no_query:
        pass = !has_query;
        break;
      case Check::local_key:
        pass = local_auth(s, fields);
        break;
      case Check::session_key:
        if (auto key = x.shared->session_key(std::nullopt))
          admitted.epoch = key->epoch;
        else
          pass = false;
        break;
      case Check::session_bearer:
        if (auto bearer = x.shared->session_bearer(std::nullopt))
          admitted.epoch = bearer->epoch;
        else
          pass = false;
        break;
      case Check::json_type:
        pass = json(headers::single(fields, "content-type"));
        break;
      case Check::anthropic_version:
        // An absent header passes here; only a wrong or repeated one fails.
        pass = anthropic_version(fields) != VersionRule::refused;
        break;
      case Check::declared_length: {
        auto declared = declared_length(fields);
        // A length that is missing or unreadable passes, so this step refuses early but does not
        // bound the body that is actually read.
        pass = !declared || *declared <= route.service.body_limit(s);
        break;
      }
      case Check::small_declared_length:
        pass = !small_body_exceeded(fields);
        break;
      case Check::archive_target:
        // Blobs take GET, PUT and HEAD, records only POST; any other method fails whatever the
        // path.
        pass = (method & (Method::get | Method::put | Method::head)) ? blob_path(path)
                                                                     : (method == Method::post && record_path(path));
        break;
    }
    if (!pass) return std::unexpected(step.refusal);
  }
  return admitted;
}

VersionRule anthropic_version(const Fields& fields) {
  const auto count = fields.count("anthropic-version");
  if (count == 0) return VersionRule::absent;
  // The count comes first because indexing gives just one of several fields: a repeated header is
  // refused even when its values agree.
  if (count == 1 && fields["anthropic-version"] == "2023-06-01") return VersionRule::accepted;
  return VersionRule::refused;
}

std::optional<std::string> anthropic_beta(const Fields& fields) {
  static constexpr std::string_view allowed[] = {"fine-grained-tool-streaming-2025-05-14", "effort-2025-11-24"};
  std::vector<std::string_view> kept;
  // Beast keeps fields of the same name next to each other, so the walk can stop at the first
  // other name.
  for (auto it = fields.find("anthropic-beta");
       it != fields.end() && headers::iequals(it->name_string(), "anthropic-beta"); ++it) {
    std::string_view value = it->value();
    if (!headers::visible_or_tab(value)) continue;
    std::size_t start = 0;
    // start may equal the size after a trailing comma; substr then gives an empty token, which
    // matches nothing.
    while (start <= value.size()) {
      auto comma = value.find(',', start);
      auto token = headers::trim_ws(
          value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      // The list's own spelling is kept, not the caller's: "EFFORT-2025-11-24, other,
      // effort-2025-11-24" gives "effort-2025-11-24". The views stay valid because they point into
      // static text.
      for (auto a : allowed)
        if (headers::iequals(token, a) && std::find(kept.begin(), kept.end(), a) == kept.end()) kept.push_back(a);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  if (kept.empty()) return std::nullopt;
  std::string out;
  for (auto k : kept) out += (out.empty() ? "" : ",") + std::string(k);
  return out;
}

std::optional<std::string> traceparent(const Fields& fields) {
  auto v = headers::single(fields, "traceparent");
  if (!v || v->size() > 512) return std::nullopt;
  // Spaces, control characters and bytes beyond ASCII drop the whole value; its inner format is
  // not checked.
  if (!std::all_of(v->begin(), v->end(), [](char c) { return c >= 0x21 && c <= 0x7E; })) return std::nullopt;
  return std::string(*v);
}

}  // namespace admission

}  // namespace edu_gateway::proxy
