// URL scopes: the allow and deny lists that bind the page's HTTP client and the
// opener to the addresses a window group may reach. Deny patterns are tested
// first; a deny match refuses, else an allow match admits, else the URL is refused.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace scopes {

// One scope of the access table. Every entry is a JSON value; the entries of this
// application are objects with one member, "url", holding a pattern text.
struct UrlScope {
  std::uint64_t id = 0;
  std::vector<support::json::Json> allow;
  std::vector<support::json::Json> deny;
};

// A URL pattern of the HTTP client, in the constructor-string form
// "scheme://host[:port][/path][?search][#hash]"; "*" in a part stands for any run
// of characters. A pattern without a port matches only the scheme's default
// port; a missing, empty or "/" path, search or hash matches anything.
class UrlPattern {
 public:
  static support::Result<UrlPattern> parse(std::string_view text);
  bool matches(std::string_view url) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_, scheme_, host_, port_, path_, search_, hash_;
  bool any_port_ = false, any_path_ = false, any_search_ = true, any_hash_ = true;
};

// Shell-style wildcard over a whole text, case-sensitive: "*" any run (also
// empty, "/" included), "?" one character, "[...]" one character of a set.
bool wildcard_matches(std::string_view pattern, std::string_view text);

// The HTTP client's matchers for a set of scopes.
struct HttpMatchers {
  std::vector<UrlPattern> allow;
  std::vector<UrlPattern> deny;
};

// What a request start may do after its scope was consulted.
enum class RequestKind { network, data };

// The decision at the start of a request: "http" and "https" URLs pass the scope;
// a "data" URL is answered locally whatever the scope says; any other scheme is
// refused with "scheme <s> not supported"; a URL outside the scope with
// "url not allowed on the configured scope: <url>".
support::Result<RequestKind> check_request(const HttpMatchers& matchers, std::string_view url);

// The opener's decision for one URL, with the application to open it with when
// the page named one. Refusal: "Not allowed to open url <url>[ with <app>]".
struct OpenerEntry {
  std::string url;
  std::optional<std::string> app;  // absent: matches only requests that name no application
};
struct OpenerMatchers {
  std::vector<OpenerEntry> allow;
  std::vector<OpenerEntry> deny;
};
support::Status check_open(const OpenerMatchers& matchers, std::string_view url,
                           const std::optional<std::string>& with_app);

// Joins the scopes named by the admitting grant entries into one set of lists,
// in entry order, and converts them once per scope id: a scope whose entries do
// not parse fails every call that uses it and is not kept.
class ScopeCache {
 public:
  explicit ScopeCache(const std::map<std::uint64_t, UrlScope>* scopes) : scopes_(scopes) {}

  support::Result<HttpMatchers> http(const std::vector<std::uint64_t>& ids);
  support::Result<OpenerMatchers> opener(const std::vector<std::uint64_t>& ids);

 private:
  const UrlScope* find(std::uint64_t id) const;
  const std::map<std::uint64_t, UrlScope>* scopes_;
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<const HttpMatchers>> http_;
  std::map<std::uint64_t, std::shared_ptr<const OpenerMatchers>> opener_;
};

}  // namespace scopes
