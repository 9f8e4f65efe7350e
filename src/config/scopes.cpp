/*
 * Turns the JSON entries of URL scopes into matchers and decides with them whether a request or an
 * open may go ahead. ScopeCache converts a scope on first use, keeps the result per id, and joins
 * the lists of the requested ids into a fresh copy. check_request and check_open then apply those
 * lists, except that a "data" URL is admitted without them. Both rest on glob, but a request's URL
 * is first split into normalised parts, while the opener compares the whole text.
 */
#include "src/config/scopes.hpp"

#include <boost/url/parse.hpp>

#include "support/ascii.hpp"

namespace scopes {

namespace {

// Matches one "[...]" set at pattern[i] against c; returns the index after the
// set, or npos when the set is not closed.
std::size_t match_set(std::string_view p, std::size_t i, char c, bool& hit) {
  // A leading "!" or "^" inverts the set: "[!0-9]" against 'x' finds no member, so hit becomes
  // true and the returned index is 6.
  std::size_t j = i + 1;
  bool negate = false;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
    negate = true;
    ++j;
  }
  bool found = false;
  bool first = true;
  // The first character is a member even when it is "]", so "[]a]" holds "]" and "a".
  while (j < p.size() && (first || p[j] != ']')) {
    first = false;
    // A "-" forms a range only with a character on both sides; right before the closing "]" it is
    // a plain member, as in "[a-]".
    if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
      if (p[j] <= c && c <= p[j + 2]) found = true;
      j += 3;
    } else {
      if (p[j] == c) found = true;
      ++j;
    }
  }
  // hit stays untouched here, so a caller has to look at the returned index before it relies on
  // hit.
  if (j >= p.size()) return std::string_view::npos;
  hit = found != negate;
  return j + 1;
}

// Works without recursion by remembering only the latest "*" and where its run ends. For "a*c"
// against "abcc" the star first takes nothing, then "b", which leaves a "c" over, and finally
// "bc", which fits.
bool glob(std::string_view p, std::string_view t) {
  std::size_t pi = 0, ti = 0;
  std::size_t star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
      continue;
    }
    if (pi < p.size()) {
      if (p[pi] == '?') {
        ++pi;
        ++ti;
        continue;
      }
      if (p[pi] == '[') {
        bool hit = false;
        const auto next = match_set(p, pi, t[ti], hit);
        if (next != std::string_view::npos && hit) {
          pi = next;
          ++ti;
          continue;
        }
        if (next == std::string_view::npos && t[ti] == '[') {  // an unclosed "[" stands for itself
          ++pi;
          ++ti;
          continue;
        }
      } else if (p[pi] == t[ti]) {
        ++pi;
        ++ti;
        continue;
      }
    }
    // Reached on a mismatch, or when the pattern is used up before the text. With no star behind
    // it there is no other way to align the two; otherwise the star takes one more character and
    // the pattern after it starts again.
    if (star == std::string_view::npos) return false;
    pi = star + 1;
    ti = ++mark;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Trailing stars match an empty run; any other pattern character left over means the text ended
  // too early.
  return pi == p.size();
}

// For another scheme the result is empty, which equals only an absent port, so the callers'
// comparisons then drop nothing.
std::string default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return {};
}

struct UrlParts {
  std::string scheme, host, port, path, search, hash;
};

std::optional<UrlParts> split_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  UrlParts out;
  out.scheme = support::ascii::lowered(u.scheme());
  out.host = support::ascii::lowered(u.encoded_host_address());
  if (u.host_type() == boost::urls::host_type::ipv6) out.host = "[" + out.host + "]";
  out.port = std::string(u.port());
  if (out.port == default_port(out.scheme)) out.port.clear();
  out.path = std::string(u.encoded_path());
  if (out.path.empty()) out.path = "/";
  out.search = std::string(u.encoded_query());
  out.hash = std::string(u.encoded_fragment());
  return out;
}

// Gives nothing for an entry that is no object, lacks "url" or holds something other than a string
// there; ScopeCache turns that into a failure of the whole scope.
std::optional<std::string> url_member(const support::json::Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto it = entry.find("url");
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

bool wildcard_matches(std::string_view pattern, std::string_view text) { return glob(pattern, text); }

support::Result<UrlPattern> UrlPattern::parse(std::string_view text) {
  UrlPattern p;
  p.text_ = std::string(text);
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return support::fail("invalid URL pattern: " + p.text_);
  p.scheme_ = std::string(text.substr(0, sep));
  auto rest = text.substr(sep + 3);
  // Returns the text before the first stop character and leaves that character at the front of
  // rest, where the tests below use it to tell which part follows. Without a stop it takes
  // everything.
  auto cut = [&](std::string_view stops) {
    const auto at = rest.find_first_of(stops);
    auto head = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view{} : rest.substr(at);
    return std::string(head);
  };
  if (!rest.empty() && rest.front() == '[') {  // an IPv6 literal keeps its colons
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return support::fail("invalid URL pattern: " + p.text_);
    p.host_ = support::ascii::lowered(rest.substr(0, close + 1));
    rest = rest.substr(close + 1);
  } else {
    p.host_ = support::ascii::lowered(cut(":/?#"));
  }
  if (p.host_.empty()) return support::fail("invalid URL pattern: " + p.text_);
  if (!rest.empty() && rest.front() == ':') {
    rest.remove_prefix(1);
    p.port_ = cut("/?#");
    // A colon with nothing after it is an error and does not mean the default port.
    if (p.port_.empty()) return support::fail("invalid URL pattern: " + p.text_);
    if (p.port_ == default_port(p.scheme_)) p.port_.clear();
  }
  p.path_ = cut("?#");
  p.any_path_ = p.path_.empty() || p.path_ == "/";
  if (!rest.empty() && rest.front() == '?') {
    rest.remove_prefix(1);
    p.search_ = cut("#");
    p.any_search_ = p.search_.empty();
  }
  if (!rest.empty() && rest.front() == '#') {
    p.hash_ = std::string(rest.substr(1));
    p.any_hash_ = p.hash_.empty();
  }
  return p;
}

bool UrlPattern::matches(std::string_view url) const {
  const auto u = split_url(url);
  if (!u) return false;
  if (!glob(scheme_, u->scheme) || !glob(host_, u->host)) return false;
  if (port_.empty() ? !u->port.empty() : !glob(port_, u->port)) return false;
  if (!any_path_ && !glob(path_, u->path)) return false;
  if (!any_search_ && !glob(search_, u->search)) return false;
  if (!any_hash_ && !glob(hash_, u->hash)) return false;
  return true;
}

// A URL without a colon gets an empty scheme, does not parse, and is refused as outside the scope.
// With an empty allow list, every "http" and "https" URL is refused.
support::Result<RequestKind> check_request(const HttpMatchers& matchers, std::string_view url) {
  const auto colon = url.find(':');
  const auto scheme = colon == std::string_view::npos ? std::string{} : support::ascii::lowered(url.substr(0, colon));
  if (scheme == "data") return RequestKind::data;
  if (scheme != "http" && scheme != "https") {
    // Only a URL that parses gets the message about its scheme; malformed text gets the scope
    // message.
    if (!split_url(url)) return support::fail("url not allowed on the configured scope: " + std::string(url));
    return support::fail("scheme " + scheme + " not supported");
  }
  for (const auto& p : matchers.deny)
    if (p.matches(url)) return support::fail("url not allowed on the configured scope: " + std::string(url));
  for (const auto& p : matchers.allow)
    if (p.matches(url)) return RequestKind::network;
  return support::fail("url not allowed on the configured scope: " + std::string(url));
}

support::Status check_open(const OpenerMatchers& matchers, std::string_view url,
                           const std::optional<std::string>& with_app) {
  // Two absent applications compare equal, so an entry without one never fits a request that names
  // one, nor the reverse. This holds for deny entries as well.
  auto fits = [&](const OpenerEntry& e) {
    if (e.app != with_app) return false;
    return glob(e.url, url);
  };
  bool denied = false, allowed = false;
  for (const auto& e : matchers.deny) denied = denied || fits(e);
  for (const auto& e : matchers.allow) allowed = allowed || fits(e);
  if (!denied && allowed) return support::ok();
  std::string message = "Not allowed to open url " + std::string(url);
  if (with_app) message += " with " + *with_app;
  return support::fail(std::move(message));
}

// The pointer leads into the map given to the constructor, which the cache does not own; that map
// must outlive the cache.
const UrlScope* ScopeCache::find(std::uint64_t id) const {
  const auto it = scopes_->find(id);
  return it == scopes_->end() ? nullptr : &it->second;
}

// The lock covers lookup, conversion and joining, since http_ may grow on the way. The result
// holds copies, so the caller can use it after the lock is released. One unknown id fails the
// whole call.
support::Result<HttpMatchers> ScopeCache::http(const std::vector<std::uint64_t>& ids) {
  HttpMatchers joined;
  std::lock_guard lock(mutex_);
  for (const auto id : ids) {
    auto cached = http_.find(id);
    if (cached == http_.end()) {
      const auto* scope = find(id);
      if (scope == nullptr) return support::fail("unknown scope " + std::to_string(id));
      auto converted = std::make_shared<HttpMatchers>();
      for (const auto* list : {&scope->allow, &scope->deny}) {
        for (const auto& entry : *list) {
          const auto text = url_member(entry);
          if (!text) return support::fail("scope " + std::to_string(id) + " has an entry without a url");
          auto pattern = TRY(UrlPattern::parse(*text));
          (list == &scope->allow ? converted->allow : converted->deny).push_back(std::move(pattern));
        }
      }
      // Reached only after every entry has been converted, so a half-converted scope never enters
      // the cache. A kept scope is not read again, and later changes to its entries would go
      // unnoticed.
      cached = http_.emplace(id, std::move(converted)).first;
    }
    joined.allow.insert(joined.allow.end(), cached->second->allow.begin(), cached->second->allow.end());
    joined.deny.insert(joined.deny.end(), cached->second->deny.begin(), cached->second->deny.end());
  }
  return joined;
}

// Follows the same steps as http under the same mutex, but keeps the URL text as written, so a
// malformed pattern is not reported here.
support::Result<OpenerMatchers> ScopeCache::opener(const std::vector<std::uint64_t>& ids) {
  OpenerMatchers joined;
  std::lock_guard lock(mutex_);
  for (const auto id : ids) {
    auto cached = opener_.find(id);
    if (cached == opener_.end()) {
      const auto* scope = find(id);
      if (scope == nullptr) return support::fail("unknown scope " + std::to_string(id));
      auto converted = std::make_shared<OpenerMatchers>();
      for (const auto* list : {&scope->allow, &scope->deny}) {
        for (const auto& entry : *list) {
          const auto text = url_member(entry);
          if (!text) return support::fail("scope " + std::to_string(id) + " has an entry without a url");
          OpenerEntry e{*text, std::nullopt};
          // "app" may be missing, but when present it must be a string; a JSON null fails the
          // scope.
          if (const auto app = entry.find("app"); app != entry.end()) {
            if (!app->is_string()) return support::fail("scope " + std::to_string(id) + " has an invalid app");
            e.app = app->get<std::string>();
          }
          (list == &scope->allow ? converted->allow : converted->deny).push_back(std::move(e));
        }
      }
      cached = opener_.emplace(id, std::move(converted)).first;
    }
    joined.allow.insert(joined.allow.end(), cached->second->allow.begin(), cached->second->allow.end());
    joined.deny.insert(joined.deny.end(), cached->second->deny.begin(), cached->second->deny.end());
  }
  return joined;
}

}  // namespace scopes
