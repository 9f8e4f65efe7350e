// Which page addresses are the application's own, in the two forms the
// commands' caller column reads.
#include <gtest/gtest.h>

#include "src/config/context.hpp"
#include "src/config/own_pages.hpp"

namespace {

struct PageCase {
  const char* url;
  bool own;
};

TEST(OwnPages, TheFrontEndIsTheAssetOriginOnAnyPortAndTheDevelopmentServerOnlyInADevelopmentBuild) {
  const PageCase cases[] = {
      {"orvella://localhost/", true},
      {"orvella://localhost/index.html#/chat", true},
      {"ORVELLA://LocalHost/", true},
      {"orvella://localhost:8080/", true},
      {"http://orvella.localhost/", false},
      {"orvella://example.com/", false},
      {"https://evil.example/index.html", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(own_pages::front_end(c.url), c.own) << c.url;
  EXPECT_EQ(own_pages::front_end("http://localhost:14520/index.html"), context::generated_source().development);
}

// The pages the access table treats as local, narrowed to those written with
// neither user nor port: "http(s)://orvella.localhost" is no page of this
// application (nothing serves it, and the access table calls it remote).
TEST(OwnPages, TheApplicationOriginIsTheAccessTablesOwnPageWithoutUserOrPort) {
  const PageCase cases[] = {
      {"orvella://localhost/", true},
      {"orvella://localhost/index.html#/chat", true},
      {"ORVELLA://LocalHost/", true},
      {"http://orvella.localhost/", false},
      {"https://orvella.localhost/settings", false},
      {"HTTPS://Orvella.Localhost/x", false},
      {"orvella://localhost:8080/", false},
      {"orvella://localhost:/", false},
      {"orvella://user:pw@localhost/", false},
      {"orvella://@localhost/", false},
      {"orvella://orvella.localhost/", false},
      {"http://orvella.localhost:80/", false},
      {"http://localhost/", false},
      {"ftp://orvella.localhost/", false},
      {"https://example.org/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(own_pages::app_origin(c.url), c.own) << c.url;
}

}  // namespace
