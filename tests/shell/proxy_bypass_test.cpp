/*
 * Checks how the list of hosts that bypass a proxy is merged into an existing comma-separated
 * value. The merge function is tested with a table, whose expected texts are mostly built from the
 * same entry list that the function adds. After that a helper program is started with chosen
 * environment variables, and its output shows which values its own child inherited.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>

#include "src/shell/proxy_bypass.hpp"
#include "src/config/service_origins.hpp"
#include "support/process.hpp"
#include "tests/harness/test_paths.hpp"

namespace {
using proxy_bypass::merge;

// The seven entries, joined, after `prefix` when given.
std::string seven(std::string_view prefix = "") {
  std::string text(prefix);
  for (auto entry : proxy_bypass::entries()) {
    // The comma goes in only when something stands before it, so without a prefix the text starts
    // with the first entry itself.
    if (!text.empty()) text += ',';
    text += entry;
  }
  return text;
}

TEST(ProxyBypass, ListHoldsLoopbackAndOurHostsInOrder) {
  const auto& e = proxy_bypass::entries();
  EXPECT_EQ(e[0], "127.0.0.1");
  EXPECT_EQ(e[1], "localhost");
  EXPECT_EQ(e[2], "::1");
  EXPECT_EQ(e[3], service_origins::account_service_host);
  EXPECT_EQ(e[4], service_origins::model_gateway_host);
  EXPECT_EQ(e[5], service_origins::model_catalogue_host);
  // The catalogue host appears twice, bare and with a leading dot, because the merge treats the
  // two as different entries.
  EXPECT_EQ(e[6], "." + std::string(service_origins::model_catalogue_host));
  for (auto entry : e) EXPECT_EQ(entry.find_first_of("/ "), std::string::npos) << "host names only: " << entry;
}

TEST(ProxyBypass, MergeTable) {
  const std::string catalogue(service_origins::model_catalogue_host);
  const std::string dotted(service_origins::model_catalogue_domain);
  const auto& e = proxy_bypass::entries();
  auto join = [](std::initializer_list<std::string_view> parts) {
    std::string text;
    for (auto p : parts) text += (text.empty() ? "" : ",") + std::string(p);
    return text;
  };
  // All seven in another order and case, with blanks and empty pieces.
  const std::string all_scrambled =
      " .MODELCATALOG.dev ,, ::1,Account.Orvella.App,\tgateway.orvella.APP , LocalHost,127.0.0.1, " + catalogue + ",";

  struct Case {
    const char* what;
    std::optional<std::string> previous;
    std::string expected;
  };
  // Existing entries come first, in their own spelling, and only those of the seven that are
  // missing are appended. For " LOCALHOST , intranet ,," the pieces are trimmed and the empty ones
  // dropped, LOCALHOST already covers e[1], and the other six follow intranet. Case is ignored for
  // ASCII letters only. One invalid byte sequence discards the whole old value, so even intranet
  // is lost in that row.
  const Case cases[] = {
      {"unset", std::nullopt, seven()},
      {"empty", "", seven()},
      {"one entry", "intranet", seven("intranet")},
      {"blanks, case and empty pieces", " LOCALHOST , intranet ,,",
       join({"LOCALHOST", "intranet", e[0], e[2], e[3], e[4], e[5], e[6]})},
      {"duplicates of other entries stay", "intranet,intranet", seven("intranet,intranet")},
      {"all present already", all_scrambled,
       join({".MODELCATALOG.dev", "::1", "Account.Orvella.App", "gateway.orvella.APP", "LocalHost", "127.0.0.1",
             catalogue})},
      {"only commas and white space", " , ,\t\n, \xC2\xA0 ,\xE3\x80\x80", seven()},
      {"bare domain does not cover the dotted form", catalogue, join({catalogue, e[0], e[1], e[2], e[3], e[4], e[6]})},
      {"dotted form does not cover the bare domain", dotted, join({dotted, e[0], e[1], e[2], e[3], e[4], e[5]})},
      {"invalid UTF-8 is dropped", "intranet,\xff\xfe", seven()},
      {"overlong UTF-8 is invalid", "a\xC0\xAF", seven()},
      {"surrogate is invalid", "a\xED\xA0\x80", seven()},
      {"Unicode white space is trimmed", "\xE2\x80\x83intranet\xC2\x85", seven("intranet")},
      {"non-ASCII letters compare exactly", "LOCALHOST\xC3\x84,", seven("LOCALHOST\xC3\x84")},
      {"wildcards and ranges are ordinary entries", "*.corp,10.0.0.0/8", seven("*.corp,10.0.0.0/8")},
      {"inner blanks stay", "a b", seven("a b")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merge(c.previous), c.expected) << c.what;
  }
}

// Runs a program that performs the entry's merge and then starts a child;
// returns the bypass variables that child saw.
std::map<std::string, std::string> child_sees(std::vector<std::string> environment) {
  support::process::Options o;
  o.executable = test_support::bin_dir() / "bypass_entry_child";
  o.environment = std::move(environment);
  const auto out = support::process::run(o, std::chrono::seconds(10), 1 << 20);
  // A non-fatal check, because ASSERT needs a function that returns void. If the run failed, the
  // stream below is empty and so is the map.
  EXPECT_TRUE(out && out->status.success());
  std::map<std::string, std::string> seen;
  std::istringstream lines(out ? out->stdout_text : "");
  for (std::string line; std::getline(lines, line);) {
    for (const char* name : {"NO_PROXY=", "no_proxy="}) {
      // The name includes the equals sign, so NO_PROXY= has nine characters: the key takes the
      // first eight and the value starts at index nine.
      if (line.starts_with(name)) seen[std::string(name, std::strlen(name) - 1)] = line.substr(std::strlen(name));
    }
  }
  return seen;
}

TEST(ProxyBypass, ChildrenInheritBothMergedVariablesEachFromItsOwnValue) {
  auto seen = child_sees({"PATH=/usr/bin:/bin", "no_proxy=intranet"});
  EXPECT_EQ(seen["NO_PROXY"], seven());
  EXPECT_EQ(seen["no_proxy"], seven("intranet"));

  // The byte 0xFF is not valid UTF-8, so NO_PROXY falls back to the plain list, while no_proxy
  // still keeps its own entry.
  seen = child_sees({"NO_PROXY=\xff", "no_proxy= LOCALHOST ,,"});
  EXPECT_EQ(seen["NO_PROXY"], seven());
  EXPECT_EQ(seen["no_proxy"],
            "LOCALHOST,127.0.0.1,::1,account.orvella.app,gateway.orvella.app,modelcatalog.dev,.modelcatalog.dev");
}

}  // namespace
