// MCP tool views: the store's bounds, the re-validated domains and the policy
// text, the scheme's answers, and the two commands as a page calls them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "src/app/commands.hpp"
#include "src/browser/mcp_app.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/scratch_dir.hpp"

namespace {

using test_support::Json;

// The whole text policy_text gives when no list contributes an origin. Tests compare it as one
// string, so directive order and spacing count. With origins, connect-src, frame-src and base-uri
// drop their 'none', while script, style, img, media and font keep these fixed sources and have
// the origins appended.
const std::string kEmptyPolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data: blob:; "
    "media-src data: blob:; font-src data: blob:; connect-src 'none'; frame-src 'none'; object-src 'none'; "
    "base-uri 'none'; form-action 'none'";

TEST(McpDomains, OnlyHttpsOriginsWithoutCredentialsOrQuotingCharactersRemain) {
  // Thirteen entries go in and six come out. The non-ASCII host is written as two literals because
  // a hex escape takes every hex digit that follows, and the "c" after the escaped bytes is one.
  const std::vector<std::string> declared = {
      "https://cdn.example.com/lib/x.js?v=1#f",
      "https://cdn.example.com:443/",
      "https://api.example.com:8443",
      "http://plain.example.com",
      "https://user@example.com",
      "https://u:p@example.com",
      "https://*.example.com",
      "example.com",
      "/relative",
      "https://B\xC3\xBC"
      "cher.example/",
      "https://[::1]:9/",
      "https://a.test;x",
      " https://Trim.Example.COM ",
  };
  // Input order is kept and repeats stay: the first two entries both reduce to the same origin,
  // because 443 is the default https port, and both appear. Removing repeats is left to
  // policy_text. A semicolon would end a directive in the policy text, so the host carrying one is
  // dropped whole.
  EXPECT_EQ(
      mcp_app::domains(declared),
      (std::vector<std::string>{"https://cdn.example.com", "https://cdn.example.com", "https://api.example.com:8443",
                                "https://xn--bcher-kva.example", "https://[::1]:9", "https://trim.example.com"}));
}

// The same reading as a browser's: node's URL gives the same origins.
TEST(McpDomains, OriginsAgreeWithNodesUrl) {
  // Covers forms a plain string comparison would miss: a default port, upper case, a non-ASCII
  // host, an uncompressed IPv6 host, a hexadecimal short-form IPv4 host, and a circled letter that
  // maps to a plain "a".
  const std::vector<std::string> entries = {"https://cdn.example.com:443/a",
                                            "https://API.example.com:8443/x?y",
                                            "https://B\xC3\xBC"
                                            "cher.example/",
                                            "https://[0:0::1]:9/",
                                            "https://0x7f.1/",
                                            "https://\xE2\x93\x90.test/"};
  test_support::ScratchDir dir;
  const auto script = dir.path() / "origins.js";
  std::ofstream out(script);
  // JSON text is also a JavaScript array literal, so the entries need no further quoting in the
  // script.
  out << "const entries = " << Json(entries).dump() << ";\n"
      << "for (const e of entries) console.log(new URL(e).origin);\n";
  // Closing flushes the buffered script to disk before node reads it.
  out.close();
  const auto listing = dir.path() / "origins.txt";
  // Needs node on the PATH. A non-zero exit ends the test here, so a partial listing is not
  // compared.
  ASSERT_EQ(std::system(("node '" + script.string() + "' > '" + listing.string() + "'").c_str()), 0);
  std::ifstream in(listing);
  std::vector<std::string> expected;
  for (std::string line; std::getline(in, line);) expected.push_back(line);
  EXPECT_EQ(mcp_app::domains(entries), expected);
}

TEST(McpPolicy, ListsAreValidatedSortedAndDeduplicated) {
  EXPECT_EQ(mcp_app::policy_text(std::nullopt), kEmptyPolicy);
  // One list fails on its scheme and two on wildcards. A list left with nothing must give 'none'
  // again, not a directive with no sources.
  EXPECT_EQ(mcp_app::policy_text(mcp_app::Policy{{"http://x.test"}, {"*"}, {}, {"https://*.x"}}), kEmptyPolicy)
      << "lists whose entries all fail behave as empty";
  mcp_app::Policy policy;
  // Three entries become two: the first and last both reduce to the z origin, and sorting then
  // puts a before z. This one list feeds five directives, while each of the other three feeds one.
  policy.resource_domains = {"https://z.test/a", "https://a.test", "https://z.test:443/b"};
  policy.connect_domains = {"https://api.test:444"};
  policy.frame_domains = {"https://f.test"};
  policy.base_uri_domains = {"https://b.test/"};
  EXPECT_EQ(
      mcp_app::policy_text(policy),
      "default-src 'none'; script-src 'unsafe-inline' https://a.test https://z.test; "
      "style-src 'unsafe-inline' https://a.test https://z.test; img-src data: blob: https://a.test https://z.test; "
      "media-src data: blob: https://a.test https://z.test; font-src data: blob: https://a.test https://z.test; "
      "connect-src https://api.test:444; frame-src https://f.test; object-src 'none'; base-uri https://b.test; "
      "form-action 'none'");
}

TEST(McpPolicy, TheDeclarationDecodesFromAnObjectOrAnArray) {
  // In the array form position picks the list: connect first, resource second. Lists past the end
  // of the array stay empty.
  const auto from_array = Json::parse(R"([["https://c.test"], ["https://r.test"]])").get<mcp_app::Policy>();
  EXPECT_EQ(from_array.connect_domains, std::vector<std::string>{"https://c.test"});
  EXPECT_EQ(from_array.resource_domains, std::vector<std::string>{"https://r.test"});
  EXPECT_TRUE(from_array.frame_domains.empty());
  // In the object form an unknown key is ignored and an absent one leaves its list empty.
  const auto from_object = Json::parse(R"({"frameDomains": ["https://f.test"], "other": 1})").get<mcp_app::Policy>();
  EXPECT_EQ(from_object.frame_domains, std::vector<std::string>{"https://f.test"});
  // decode hands back a failed result that can be tested, where get would throw, so a malformed
  // declaration can be refused with a message.
  for (const char* bad :
       {R"({"connectDomains": "x"})", R"({"connectDomains": [1]})", "[[],[],[],[],[]]", "\"x\"", "3"}) {
    EXPECT_FALSE(support::json::decode<mcp_app::Policy>(Json::parse(bad))) << bad;
  }
}

// One declaration and the refusal it must get; an empty refusal means that it decodes.
struct PolicyRefusal {
  const char* text;
  std::string refusal;
};

// The lists are read in their order, each named by its key in a refusal.
TEST(McpPolicy, RefusalsNameTheList) {
  const std::string type = "[json.exception.type_error.302] ";
  // The fourth case has two faults, and connectDomains is the one named although resourceDomains
  // is written first: the lists' fixed order decides, not the input's. An empty array is accepted,
  // since fewer than four lists is fine and five is not.
  const PolicyRefusal cases[] = {
      {R"({"connectDomains": "x"})", type + "connectDomains: expected an array"},
      {R"({"connectDomains": [1]})", type + "connectDomains: expected strings"},
      {R"({"connectDomains": [], "frameDomains": null})", type + "frameDomains: expected an array"},
      {R"({"resourceDomains": [1], "connectDomains": 2})", type + "connectDomains: expected an array"},
      {"[[],[],[],[],[]]", "[json.exception.other_error.501] csp: at most four lists"},
      {R"([[], ["a", 2]])", type + "resourceDomains: expected strings"},
      {"\"x\"", type + "csp: expected an object"},
      {"3", type + "csp: expected an object"},
      {"[]", ""},
  };
  for (const auto& c : cases) {
    const auto read = support::json::decode<mcp_app::Policy>(Json::parse(c.text));
    EXPECT_EQ(read ? std::string() : read.error(), c.refusal) << c.text;
  }
}

TEST(McpStore, SizeAndCountBoundsAndClosing) {
  mcp_app::Sandbox sandbox;
  // Exactly the limit is accepted. The token is not kept, but the view stays open and holds one
  // slot, which is why the loop below starts at 1.
  EXPECT_TRUE(sandbox.create(std::string(mcp_app::kMaxHtmlBytes, 'a'), std::nullopt));
  // A refused page takes no slot; otherwise the loop's last create would fail when dereferenced.
  const auto over = sandbox.create(std::string(mcp_app::kMaxHtmlBytes + 1, 'a'), std::nullopt);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "The tool interface exceeds the 4 MB limit");
  std::vector<std::string> tokens;
  for (std::size_t n = 1; n < mcp_app::kMaxViews; ++n) tokens.push_back(*sandbox.create("<p>", std::nullopt));
  const auto full = sandbox.create("<p>", std::nullopt);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "Too many tool interfaces are open; close one before opening another");
  sandbox.close(tokens.front());
  // Closing a token again, or one never issued, does nothing, so the count falls by just one.
  sandbox.close(tokens.front());
  sandbox.close("never-issued");
  EXPECT_EQ(sandbox.size(), mcp_app::kMaxViews - 1);
  const auto again = sandbox.create("<p>", std::nullopt);
  ASSERT_TRUE(again);
  // A token is 32 lowercase hex digits. The case matters, because the scheme matches tokens
  // exactly.
  EXPECT_EQ(again->size(), 32u);
  EXPECT_EQ(again->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(McpScheme, PathsHeadersAndNotFound) {
  mcp_app::Sandbox sandbox;
  mcp_app::Policy policy;
  policy.connect_domains = {"https://api.test"};
  const auto token = *sandbox.create("<h1>tool</h1>", policy);
  // The host, extra leading slashes and the query play no part in finding the view.
  const auto view = mcp_app::response(&sandbox, "mcp-app://localhost//" + token + "/view?x=1");
  EXPECT_EQ(view.status, 200);
  EXPECT_EQ(view.body, "<h1>tool</h1>");
  std::vector<std::string> names;
  for (const auto& [name, value] : view.headers) names.push_back(name);
  // The order is pinned as well as the names, since the checks below and in other tests pick
  // headers by index.
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Content-Security-Policy", "Cache-Control",
                                             "Referrer-Policy", "X-Content-Type-Options"}));
  EXPECT_EQ(view.headers[0].second, "text/html; charset=utf-8");
  EXPECT_NE(view.headers[1].second.find("connect-src https://api.test;"), std::string::npos);
  EXPECT_EQ(view.headers[2].second, "no-store");
  EXPECT_EQ(view.headers[3].second, "no-referrer");
  EXPECT_EQ(view.headers[4].second, "nosniff");

  // The proxy has a fixed policy of its own. It allows frames from mcp-app: so that it can hold
  // the view, and the domains declared for the view do not appear in it.
  const auto proxy = mcp_app::response(&sandbox, "mcp-app://anything/" + token + "/proxy");
  EXPECT_EQ(proxy.status, 200);
  EXPECT_EQ(proxy.headers[1].second,
            "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; frame-src mcp-app:; "
            "object-src 'none'; base-uri 'none'; form-action 'none'");
  EXPECT_NE(proxy.body.find("<title>Tool interface</title>"), std::string::npos);
  EXPECT_NE(proxy.body.find("mcp-app proxy must run inside an iframe"), std::string::npos);

  std::string upper = token;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The path must match exactly: a trailing slash, another case, an extension or a missing last
  // part all give 404.
  for (const auto& missing : std::vector<std::string>{
           "mcp-app://x/" + token + "/view/", "mcp-app://x/" + token + "/View", "mcp-app://x/" + token + "/view.html",
           "mcp-app://x/" + upper + "/view", "mcp-app://x/" + token, std::string("mcp-app://x/"),
           std::string("mcp-app://x/nothing/view")}) {
    const auto answer = mcp_app::response(&sandbox, missing);
    EXPECT_EQ(answer.status, 404) << missing;
    EXPECT_EQ(answer.body, "Tool interface unavailable");
    EXPECT_EQ(answer.headers[1].second, "default-src 'none'");
    // A 404 carries as many headers as a view, so index 1 is still the policy, here cut down to
    // default-src 'none'.
    EXPECT_EQ(answer.headers.size(), 5u);
  }
  // With no store at all the answer is a plain 404 as well.
  EXPECT_EQ(mcp_app::response(nullptr, "mcp-app://x/" + token + "/view").status, 404);
  sandbox.close(token);
  EXPECT_EQ(mcp_app::response(&sandbox, "mcp-app://x/" + token + "/view").status, 404);
  EXPECT_EQ(mcp_app::response(&sandbox, "mcp-app://x/" + token + "/proxy").status, 404);
}

TEST(McpCommands, APageCreatesFetchesAndClosesAView) {
  test_support::FakeApp fake;
  // The scheme handler gets only the app and a request, so it must reach the store through the
  // app. The commands have to use the same store, or a token made by one would be unknown to the
  // other.
  fake.app().manage_shared(std::make_shared<mcp_app::Sandbox>());
  fake.app().set_command_handler(commands::make_command_builder());
  ASSERT_TRUE(fake.app().register_scheme(
      "mcp-app", [](host::App& app, const host::SchemeRequest& request) { return mcp_app::response(app, request); }));
  auto page = test_support::FakePage::open(fake.app(), "main", "orvella://localhost/");
  // A null csp and an empty object must both give the policy without origins.
  for (const auto& csp : {Json(nullptr), Json::object()}) {
    const auto made = page.call("mcp_app_sandbox_create", {{"html", "<b>x</b>"}, {"csp", csp}});
    ASSERT_TRUE(made.ok) << made.error_text();
    const auto token = made.value.get<std::string>();
    auto fetched = fake.app().fetch_scheme({.url = "mcp-app://localhost/" + token + "/view"});
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->headers[1].second, kEmptyPolicy);
    EXPECT_TRUE(page.call("mcp_app_sandbox_close", {{"token", token}}).ok);
    EXPECT_EQ(fake.app().fetch_scheme({.url = "mcp-app://localhost/" + token + "/view"})->status, 404);
  }
  // A csp string is neither an object nor an array, so the command fails instead of opening a view
  // with a default policy.
  EXPECT_FALSE(page.call("mcp_app_sandbox_create", {{"html", "<b>x</b>"}, {"csp", "https://x.test"}}).ok);
  EXPECT_TRUE(page.call("mcp_app_sandbox_close", {{"token", "never"}}).ok);
  fake.stop();
}

}  // namespace
