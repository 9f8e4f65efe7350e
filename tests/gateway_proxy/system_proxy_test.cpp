/*
 * Tests the pure functions behind the proxy lookup without a gateway or network: which URLs may be
 * asked about, when a no_proxy list bypasses the proxy, how host patterns match, what macOS-style
 * settings decide and how a proxy address is normalised. Most tests are tables whose rows differ
 * in one detail, so a failing row points at one rule.
 */
#include "edu-gateway/src/proxy/system_proxy.hpp"

#include <gtest/gtest.h>

namespace {

namespace sp = edu_gateway::system_proxy;
using edu_gateway::Url;
using Settings = sp::macos::Settings;

const sp::Destinations destinations{"api.plan.example", "auth.plan.example"};

TEST(SystemProxyAllowed, OnlyTheServicesDestinations) {
  // Host case and a written-out port 443 make no difference. The codex path needs its closing
  // slash and something that stays below it, so "/../other" is refused. The token path is matched
  // exactly: one more slash at its end is refused.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"https://api.plan.example/backend-api/codex/responses", true},
      {"https://api.plan.example:443/backend-api/codex/x?q=1", true},
      {"https://API.plan.example/backend-api/codex/", true},
      {"https://api.plan.example:8443/backend-api/codex/x", false},
      {"http://api.plan.example/backend-api/codex/x", false},
      {"https://api.plan.example/backend-api/codex", false},
      {"https://api.plan.example/backend-api/codex/../other", false},
      {"https://u@api.plan.example/backend-api/codex/x", false},
      {"https://api.plan.example/backend-api/codex/x#f", false},
      {"https://auth.plan.example/oauth/token", true},
      {"https://auth.plan.example/api/accounts/deviceauth/usercode", true},
      {"https://auth.plan.example/oauth/token/", false},
      {"https://other.example/oauth/token", false},
  };
  // The parse result is dereferenced unchecked, so every row has to be a URL that parses,
  // including the refused ones.
  for (const auto& [text, ok] : cases) EXPECT_EQ(sp::allowed(*Url::parse(text), destinations), ok) << text;
  // The prefix is 43 characters, which makes a URL of 2053. A short path under the same prefix is
  // accepted above, so the length alone is the reason here.
  std::string long_path = "https://api.plan.example/backend-api/codex/" + std::string(2010, 'a');
  EXPECT_FALSE(sp::allowed(*Url::parse(long_path), destinations));
}

TEST(SystemProxyBypass, FollowsTheNoProxyRules) {
  struct Case {
    const char* list;
    const char* host;
    bool bypass;
  };
  // A leading dot or star also covers the bare domain, and a plain name covers its subdomains.
  // Matching stops at label borders: "lan.example" does not match "plan.example" although the text
  // ends with it. Commas, spaces and tabs separate entries, and an entry without a name matches
  // nothing.
  const std::vector<Case> cases = {
      {".PLAN.example:443", "api.plan.example", true},
      {".PLAN.example:443", "plan.example", true},
      {"plan.example:8443", "api.plan.example", false},
      {"*.plan.example", "plan.example", true},
      {"*", "anything", true},
      {"a.example, b.example", "x.b.example", true},
      {"a.example\tb.example", "b.example", true},
      {"[::1]:443", "::1", false},
      {":", "plan.example", false},
      {"lan.example", "plan.example", false},
      {"", "plan.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sp::environment_bypass(c.list, c.host), c.bypass) << c.list << " " << c.host;
}

TEST(SystemProxyWildcard, MatchesWholeHosts) {
  EXPECT_TRUE(sp::wildcard("*.plan.example", "a.b.plan.example"));
  // Here the dot after the star must be present, unlike in a no_proxy list, where the same pattern
  // covers the bare domain. A star can span several labels, as in "a.b" above, or match nothing,
  // as in "**" below.
  EXPECT_FALSE(sp::wildcard("*.plan.example", "plan.example"));
  EXPECT_TRUE(sp::wildcard("API.*.example", "api.plan.example"));
  EXPECT_TRUE(sp::wildcard("**", ""));
  EXPECT_FALSE(sp::wildcard("plan", "plan.example"));
}

TEST(SystemProxyDecide, ReadsTheSettingsInOrder) {
  using sp::Decision;
  using sp::Error;
  struct Case {
    const char* name;
    Settings settings;
    const char* host;
    sp::Resolution expected;
  };
  const Settings on{
      {"HTTPSEnable", std::int64_t{1}}, {"HTTPSProxy", std::string(" 10.0.0.5 ")}, {"HTTPSPort", std::int64_t{3128}}};
  auto with = [&](std::string name, sp::macos::Value v) {
    // Works on a copy, so one row's change does not reach the next.
    auto s = on;
    s[name] = std::move(v);
    return s;
  };
  auto without = [&](std::string name) {
    auto s = on;
    s.erase(name);
    return s;
  };
  // Enabling takes the integer 1; the text "1" leaves the proxy off. Once it is on, a missing or
  // out-of-range port is an error and not a silent direct answer. The port has its own key, so
  // "proxy.example:8080" as host is refused, while a bare IPv6 host gets brackets. Exceptions are
  // trimmed, and entries with a slash or a port are passed over, even when their name equals the
  // host.
  const std::vector<Case> cases = {
      {"empty", {}, "api.plan.example", Decision::direct()},
      {"disabled", with("HTTPSEnable", std::int64_t{0}), "api.plan.example", Decision::direct()},
      {"enable as text", with("HTTPSEnable", std::string("1")), "api.plan.example", Decision::direct()},
      {"proxy", on, "api.plan.example", Decision::via("http://10.0.0.5:3128/")},
      {"ipv6 host", with("HTTPSProxy", std::string("fe80::1")), "api.plan.example",
       Decision::via("http://[fe80::1]:3128/")},
      {"host with port", with("HTTPSProxy", std::string("proxy.example:8080")), "api.plan.example",
       std::unexpected(Error::Unsupported)},
      {"mixed-case host", with("HTTPSProxy", std::string("Proxy.Example")), "x",
       Decision::via("http://proxy.example:3128/")},
      {"port 0", with("HTTPSPort", std::int64_t{0}), "api.plan.example", std::unexpected(Error::Unsupported)},
      {"port 70000", with("HTTPSPort", std::int64_t{70000}), "api.plan.example", std::unexpected(Error::Unsupported)},
      {"no port", without("HTTPSPort"), "api.plan.example", std::unexpected(Error::Unsupported)},
      {"no host", without("HTTPSProxy"), "api.plan.example", std::unexpected(Error::Unsupported)},
      {"simple host", with("ExcludeSimpleHostnames", std::int64_t{1}), "intranet", Decision::direct()},
      {"exception", with("ExceptionsList", std::vector<std::string>{"10.0.0.0/8", "x:1", " *.plan.example "}),
       "api.plan.example", Decision::direct()},
      {"dot exception", with("ExceptionsList", std::vector<std::string>{".plan.example"}), "api.plan.example",
       Decision::direct()},
      {"ignored exceptions",
       with("ExceptionsList", std::vector<std::string>{"api.plan.example/32", "api.plan.example:443"}),
       "api.plan.example", Decision::via("http://10.0.0.5:3128/")},
  };
  for (const auto& c : cases) EXPECT_EQ(sp::macos::decide(c.settings, c.host), c.expected) << c.name;
}

TEST(SystemProxyNormalize, AcceptsOnlyPlainHttpProxies) {
  EXPECT_EQ(sp::normalize_proxy("HTTP://Proxy.Example:3128"), "http://proxy.example:3128/");
  // An https proxy is accepted as well. Its default port 443 is dropped from the result, while
  // 3128 above is kept.
  EXPECT_EQ(sp::normalize_proxy("https://proxy.example:443/"), "https://proxy.example/");
  // Each entry breaks one rule: scheme, port 0, user and password, path, query, fragment, a space
  // in the host, or no URL at all.
  for (const char* bad :
       {"socks5://p.example:1080", "http://p.example:0", "http://u:p@p.example:1", "http://p.example/x",
        "http://p.example/?q", "http://p.example/#f", "http://p .example", "not a url"})
    EXPECT_FALSE(sp::normalize_proxy(bad)) << bad;
}

}  // namespace
