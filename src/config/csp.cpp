#include "src/config/csp.hpp"

#include <algorithm>
#include <cstdint>
#include <map>

#include "support/ascii.hpp"
#include "support/crypto.hpp"

namespace csp {

namespace {

// Directive name to its sources; later directives of the same name replace earlier ones.
std::map<std::string, std::vector<std::string>> parse_policy(std::string_view policy) {
  std::map<std::string, std::vector<std::string>> out;
  while (!policy.empty()) {
    const auto semi = policy.find(';');
    const auto piece = support::ascii::trim(policy.substr(0, semi), support::ascii::line_blanks);
    policy = semi == std::string_view::npos ? std::string_view{} : policy.substr(semi + 1);
    if (piece.empty()) continue;
    std::vector<std::string> words;
    std::string_view rest = piece;
    while (!rest.empty()) {
      const auto sp = rest.find(' ');
      if (sp != 0) words.emplace_back(rest.substr(0, sp));
      rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
    }
    auto name = words.front();
    words.erase(words.begin());
    out[std::move(name)] = std::move(words);
  }
  return out;
}

// Replaces every occurrence of `placeholder` with a fresh nonce; the nonces in order.
support::Result<std::vector<std::string>> replace_nonces(std::string& text, std::string_view placeholder,
                                                         const RandomSource& random) {
  std::vector<std::string> nonces;
  std::size_t at = 0;
  while ((at = text.find(placeholder, at)) != std::string::npos) {
    auto bytes = TRY(random(8));
    if (bytes.size() != 8) return support::fail("the random source gave too few bytes for a nonce");
    std::uint64_t n = 0;
    for (const auto b : bytes) n = (n << 8) | static_cast<unsigned char>(b);
    auto nonce = std::to_string(n);
    text.replace(at, placeholder.size(), nonce);
    at += nonce.size();
    nonces.push_back(std::move(nonce));
  }
  return nonces;
}

support::Status complete(std::map<std::string, std::vector<std::string>>& directives, const std::string& name,
                         std::string& text, std::string_view placeholder, const std::vector<std::string_view>& sources,
                         const RandomSource& random) {
  const auto nonces = TRY(replace_nonces(text, placeholder, random));
  if (nonces.empty() && sources.empty()) return support::ok();
  auto& list = directives[name];
  if (std::find(list.begin(), list.end(), "'self'") == list.end()) list.emplace_back("'self'");
  for (const auto& n : nonces) list.push_back("'nonce-" + n + "'");
  for (const auto s : sources) list.emplace_back(s);
  return support::ok();
}

}  // namespace

bool HashPermission::allows(std::string_view directive) const {
  if (forbid_all) return false;
  return std::find(forbidden.begin(), forbidden.end(), directive) == forbidden.end();
}

RandomSource system_random() {
  return [](std::size_t n) { return support::crypto::random_bytes(n); };
}

support::Result<ServedPage> serve_page(std::string_view page, const SecuritySettings& settings,
                                       const std::vector<PolicyHash>& hashes, const RandomSource& random) {
  ServedPage out;
  out.body = std::string(page);
  if (!settings.csp) return out;
  auto directives = parse_policy(*settings.csp);
  std::vector<std::string_view> script_sources, style_sources;
  for (const auto& h : hashes) (h.kind == HashKind::script ? script_sources : style_sources).push_back(h.source);
  if (settings.hash_permission.allows("script-src"))
    TRY_STATUS(complete(directives, "script-src", out.body, script_nonce_placeholder, script_sources, random));
  if (settings.hash_permission.allows("style-src"))
    TRY_STATUS(complete(directives, "style-src", out.body, style_nonce_placeholder, style_sources, random));
  std::string header;
  for (const auto& [name, sources] : directives) {
    if (!header.empty()) header += "; ";
    header += name;
    for (const auto& s : sources) {
      header += ' ';
      header += s;
    }
  }
  out.header = std::move(header);
  return out;
}

}  // namespace csp
