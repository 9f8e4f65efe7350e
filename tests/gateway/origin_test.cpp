/*
 * Checks how URL text is parsed, normalised and reduced to an origin, and which origins are
 * accepted as a service address. Most tests are tables that run text through Url::parse and
 * compare the result of one further step: allowed_origin, origin, web_origin or serialize. The
 * exception is written_origin, which takes the raw text and so can disagree with the reading based
 * on the parsed URL. Parsing comes first because the other steps work on the normalised form,
 * where 0x7f.1 has already become 127.0.0.1.
 */
#include "edu-gateway/src/origin.hpp"

#include <gtest/gtest.h>

namespace {

using edu_gateway::Url;

TEST(AllowedOrigin, AcceptsOnlyBareHttpsDomainOrigins) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"https://api.example.edu", true},
      {"https://api.example.edu/", true},
      {"https://api.example.edu:8443", true},
      {"https://api.example.edu/v1", false},
      {"http://api.example.edu", false},
      {"https://user@api.example.edu", false},
      {"https://user:pw@api.example.edu", false},
      {"https://api.example.edu?", false},
      {"https://api.example.edu/#", false},
      {"https://127.0.0.1", false},
      {"https://[::1]", false},
      {"https://0x7f.1", false},
  };
  for (const auto& [text, ok] : cases) {
    auto url = Url::parse(text);
    // Each text must parse, which proves that a false below comes from allowed_origin and not from
    // a failed parse.
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(edu_gateway::allowed_origin(*url), ok) << text;
  }
}

TEST(Origin, SerialisesSchemeHostAndOnlyANonDefaultPort) {
  // Port 443 vanishes for https while 8443 stays. The literal in the last row is split after \xBC
  // because a hex escape swallows every hex digit that follows, and the c of "cher" is one.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"https://API.Example.edu:443/a/b?c#d", "https://api.example.edu"},
      {"https://api.example.edu:8443/", "https://api.example.edu:8443"},
      {"HTTP://h.example:80", "http://h.example"},
      {"https://b\xC3\xBC"
       "cher.example",
       "https://xn--bcher-kva.example"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(edu_gateway::origin(*Url::parse(text)), expected) << text;
  // Both texts parse, but neither scheme has a host and port to form an origin from.
  EXPECT_FALSE(Url::parse("file:///etc/x")->origin());
  EXPECT_FALSE(Url::parse("mailto:a@b.c")->origin());
}

// The web's reading and the written one give the same tuple where a URL is
// written plainly, and part where the web normalises what the text says.
TEST(Origin, WebAndWrittenReadingsDifferOnlyWhereTheWebNormalises) {
  struct Case {
    std::string_view text, web, written;  // serialised origins, "none" for none
  };
  // The written reading lowercases scheme and host and drops a default port, but decodes nothing.
  // "080" is port 80 to the web and disappears, while the written form keeps it; "%6C" becomes l
  // only for the web. The custom scheme goes the other way: it has a written origin but none on
  // the web.
  const Case cases[] = {
      {"HTTPS://API.Example.edu:443/x?y", "https://api.example.edu", "https://api.example.edu"},
      {"http://localhost:14520/index.html", "http://localhost:14520", "http://localhost:14520"},
      {"ws://h.example:80/", "ws://h.example", "ws://h.example"},
      {"http://localhost:080/", "http://localhost", "http://localhost:080"},
      {"http://%6Cocalhost/", "http://localhost", "http://%6cocalhost"},
      {"http://127.1/", "http://127.0.0.1", "http://127.1"},
      {" http://h.example/", "http://h.example", "none"},
      {"orvella://LocalHost/loading.html", "none", "orvella://localhost"},
      {"not a url", "none", "none"},
  };
  auto shown = [](const std::optional<edu_gateway::Origin>& o) { return o ? o->serialize() : std::string("none"); };
  for (const auto& c : cases) {
    const auto url = Url::parse(c.text);
    // web_origin needs a parsed URL, so a text that fails to parse counts as "none" before it is
    // called.
    EXPECT_EQ(url ? shown(edu_gateway::web_origin(*url)) : "none", c.web) << c.text;
    EXPECT_EQ(shown(edu_gateway::written_origin(c.text)), c.written) << c.text;
  }
}

TEST(UrlParse, NormalisesAsTheWebDoes) {
  // Encoded dots count as dots, so "/x/%2e%2E/y" loses x, while other escapes such as "%41" in a
  // path are left as written. For file URLs the host "localhost" is dropped.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"  https://H.example/a/../b/./c\t ", "https://h.example/b/c"},
      {"https://h.example/x/%2e%2E/y", "https://h.example/y"},
      {"https://h.example\\p\\q", "https://h.example/p/q"},
      {"http://[0:0::1]:3128", "http://[::1]:3128/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"https://h.example/a b?c d#e f", "https://h.example/a%20b?c%20d#e%20f"},
      {"file:///a%41/b", "file:///a%41/b"},
      {"file:////x", "file:////x"},
      {"file://localhost/x", "file:///x"},
  };
  for (const auto& [text, expected] : cases) {
    auto url = Url::parse(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(url->serialize(), expected) << text;
  }
  // A path whose first segment is empty, with no host, keeps "/." so it never reads back as one.
  for (const char* text : {"x:/..//evil.example/p", "x:/.//evil.example/p", "web+x:/a/..//h/p"}) {
    auto url = Url::parse(text);
    ASSERT_TRUE(url) << text;
    // In "web+x:/a/..//h/p" the ".." removes a and leaves the path "//h/p". Written straight after
    // the scheme, that would turn h into a host.
    ASSERT_TRUE(url->serialize().starts_with(url->scheme() + ":/.//")) << url->serialize();
    auto again = Url::parse(url->serialize());
    ASSERT_TRUE(again) << text;
    EXPECT_EQ(again->host(), "") << text;
    EXPECT_EQ(again->path(), url->path()) << text;
    EXPECT_EQ(again->serialize(), url->serialize()) << text;
  }
  EXPECT_EQ(Url::parse("file:///.a")->host(), "");
  // Each text breaks one rule: 65536 is one above the highest port, 256 does not fit in an address
  // byte, and "//h.example" has no scheme and no base URL to take one from.
  for (const char* bad :
       {"file://@/x", "file://u@h/x", "x://a b/", "x://h /", "", "//h.example", "https://", "https://h.example:65536",
        "https://h:x", "http://1.2.3.256", "https://a b.example", "no scheme"})
    EXPECT_FALSE(Url::parse(bad)) << bad;
}

}  // namespace
