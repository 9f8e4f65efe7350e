// What the page's HTTP client and the opener may reach from each window group.
#include <gtest/gtest.h>

#include "src/config/context.hpp"
#include "tests/harness/built_context.hpp"

namespace {

using test_support::built_context;

// Goes through the access check to find the scopes, so the tests below exercise what the table
// really grants a window and not ids picked by hand. The window must be granted the command; a
// refusal is reported as a failure here.
std::vector<std::uint64_t> ids_for(const char* window, const char* command) {
  auto entries = built_context().authority->check(command, {window, window, "orvella://localhost/"}, true);
  EXPECT_TRUE(entries) << entries.error();
  return acl::scope_ids(*entries);
}

TEST(HttpScope, StartOfARequestPassesOnlyTheWindowGroupsAddresses) {
  struct Row {
    const char* window;
    const char* url;
    const char* error;  // nullptr: admitted
  };
  const Row rows[] = {
      {"license", "https://account.orvella.app/api/me", nullptr},
      {"license", "https://account.orvella.app", nullptr},
      {"license", "https://account.orvella.app:443/x?y=1#z", nullptr},
      {"license", "https://account.orvella.app:8443/x",
       "url not allowed on the configured scope: https://account.orvella.app:8443/x"},
      {"license", "http://account.orvella.app/api/me",
       "url not allowed on the configured scope: http://account.orvella.app/api/me"},
      {"license", "http://127.0.0.1:43123/callback", nullptr},
      {"license", "http://127.0.0.1/", nullptr},
      {"license", "http://localhost:43123/callback",
       "url not allowed on the configured scope: http://localhost:43123/callback"},
      {"license", "https://127.0.0.1:43123/", "url not allowed on the configured scope: https://127.0.0.1:43123/"},
      {"license", "https://evil.example/", "url not allowed on the configured scope: https://evil.example/"},
      {"license", "ftp://127.0.0.1/file", "scheme ftp not supported"},
      {"main", "http://example.com/", nullptr},
      {"main", "https://example.com:8443/a/b?c#d", nullptr},
      {"main", "http://127.0.0.1:4096/session", nullptr},
      {"main", "ws://example.com/", "scheme ws not supported"},
      {"main", "file:///etc/passwd", "scheme file not supported"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.window) + " " + r.url);
    // The patterns are converted from the granted ids on each pass, so a pattern that does not
    // parse would stop the row here, before a URL is judged.
    auto matchers = built_context().authority->scope_cache().http(ids_for(r.window, "http.fetch"));
    ASSERT_TRUE(matchers) << matchers.error();
    const auto decision = scopes::check_request(*matchers, r.url);
    if (r.error == nullptr) {
      ASSERT_TRUE(decision) << decision.error();
      EXPECT_EQ(*decision, scopes::RequestKind::network);
    } else {
      ASSERT_FALSE(decision);
      EXPECT_EQ(decision.error(), r.error);
    }
  }
}

TEST(HttpScope, DataUrlsAreAnsweredWhateverTheScopeSays) {
  // Default-constructed matchers hold no allowed pattern, so a network address could not pass; the
  // data URL is admitted before the patterns matter.
  const scopes::HttpMatchers nothing_allowed;
  EXPECT_EQ(scopes::check_request(nothing_allowed, "data:text/plain,hi").value(), scopes::RequestKind::data);
}

TEST(HttpScope, DenyWinsOverAllowAndBrokenPatternsFailEveryCall) {
  std::map<std::uint64_t, scopes::UrlScope> table;
  // An entry holds its id, the allow list and the deny list, in that order. blocked.example
  // matches both lists and is refused, open.example matches only the first and passes.
  table[1] = {1, {{{"url", "https://*:*/*"}}}, {{{"url", "https://blocked.example/*"}}}};
  table[2] = {2, {{{"url", "not a pattern"}}}, {}};
  // The cache is handed a pointer to the table, so the table is declared first and outlives it.
  scopes::ScopeCache cache(&table);
  auto m = cache.http({1});
  ASSERT_TRUE(m);
  EXPECT_TRUE(scopes::check_request(*m, "https://open.example/x"));
  EXPECT_FALSE(scopes::check_request(*m, "https://blocked.example/x"));
  EXPECT_FALSE(cache.http({2}));
  EXPECT_FALSE(cache.http({2}));  // not kept half-converted
}

TEST(OpenerScope, OpensOnlyTheWindowGroupsUrls) {
  struct Row {
    const char* window;
    const char* url;
    std::optional<std::string> app;
    const char* error;
  };
  const Row rows[] = {
      {"license", "https://account.orvella.app/terms", std::nullopt, nullptr},
      {"license", "http://example.com/", std::nullopt, "Not allowed to open url http://example.com/"},
      {"license", "mailto:help@example.com", std::nullopt, "Not allowed to open url mailto:help@example.com"},
      {"license", "https://example.com/", std::string("firefox"),
       "Not allowed to open url https://example.com/ with firefox"},
      {"main", "http://example.com/a/b", std::nullopt, nullptr},
      {"main", "https://example.com/", std::nullopt, nullptr},
      {"main", "tel:+123", std::nullopt, "Not allowed to open url tel:+123"},
      {"main", "HTTPS://example.com/", std::nullopt, "Not allowed to open url HTTPS://example.com/"},
      {"main", "https://example.com/", std::string("Safari"),
       "Not allowed to open url https://example.com/ with Safari"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.window) + " " + r.url);
    // The opener has its own conversion of the scope entries, apart from the one used for HTTP
    // requests, so its results need not agree with that test: here the license window is refused
    // an address by scheme, there by host as well.
    auto matchers = built_context().authority->scope_cache().opener(ids_for(r.window, "opener.open_url"));
    ASSERT_TRUE(matchers) << matchers.error();
    const auto decision = scopes::check_open(*matchers, r.url, r.app);
    if (r.error == nullptr) {
      EXPECT_TRUE(decision) << decision.error();
    } else {
      ASSERT_FALSE(decision);
      EXPECT_EQ(decision.error(), r.error);
    }
  }
}

TEST(ScopeStore, HoldsTheTwelveScopesWithEmptyDenyLists) {
  const auto& scopes = built_context().authority->table().scopes;
  // Together with the loop, the size proves that the ids are exactly 1 to 12: twelve entries, each
  // of those ids present, no room for another.
  ASSERT_EQ(scopes.size(), 12u);
  for (std::uint64_t id = 1; id <= 12; ++id) {
    ASSERT_TRUE(scopes.contains(id));
    EXPECT_TRUE(scopes.at(id).deny.empty());
  }
  using Json = support::json::Json;
  // Lists are compared as vectors, so the order of the entries counts as well as their content.
  // Ids 2 to 6 share one list and ids 7 to 11 another; a change to a single member of either group
  // fails here.
  EXPECT_EQ(scopes.at(1).allow, (std::vector<Json>{Json{{"url", "https://*"}}}));
  for (std::uint64_t id = 2; id <= 6; ++id)
    EXPECT_EQ(scopes.at(id).allow, (std::vector<Json>{Json{{"url", "https://account.orvella.app/*"}},
                                                      Json{{"url", "http://127.0.0.1:*/*"}}}));
  for (std::uint64_t id = 7; id <= 11; ++id)
    EXPECT_EQ(scopes.at(id).allow, (std::vector<Json>{Json{{"url", "http://*:*/*"}}, Json{{"url", "https://*:*/*"}}}));
  EXPECT_EQ(scopes.at(12).allow, (std::vector<Json>{Json{{"url", "http://*"}}, Json{{"url", "https://*"}}}));
}

}  // namespace
