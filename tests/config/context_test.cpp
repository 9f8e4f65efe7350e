// The application context: identity, configuration record, package details,
// plug-in settings and the exit status of a start whose context cannot be built.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "src/config/context.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/test_paths.hpp"

namespace {

// Built on the first call and kept for the rest of the process, so the tests that call it read one
// and the same context. The static outlives them, which keeps the returned reference valid.
const context::ApplicationContext& started() {
  static const auto built = context::start();
  return built;
}

TEST(ApplicationContext, CarriesTheIdentityAndTheConfigurationRecord) {
  const auto& c = started().config;
  EXPECT_EQ(c.product_name, "Orvella Edu");
  EXPECT_EQ(c.main_binary_name, "OrvellaEdu");
  EXPECT_EQ(c.version, "3.3.4");
  EXPECT_EQ(c.identifier.size(), 16u);
  EXPECT_EQ(c.build.dev_url, "http://localhost:14520/");
  EXPECT_EQ(c.build.frontend_dist, "../dist");
  ASSERT_EQ(c.windows.size(), 1u);
  EXPECT_EQ(c.windows[0].label, "main");
  EXPECT_EQ(c.windows[0].url, "index.html");
  EXPECT_FALSE(c.windows[0].create);
  EXPECT_EQ(c.windows[0].width, 800u);
  EXPECT_EQ(c.bundle.icons.front(), "icons/edu/32x32.png");
  EXPECT_EQ(c.bundle.external_bins, std::vector<std::string>{"sidecars/ridavavoviz-cli"});
  EXPECT_EQ(c.security.capabilities,
            (std::vector<std::string>{"macos-main", "macos-license", "macos-loading", "macos-voice-orb",
                                      "companion-window", "computer-main"}));
  EXPECT_FALSE(c.security.asset_protocol_enabled);
  EXPECT_FALSE(c.security.freeze_prototype);

  const auto& p = started().package;
  EXPECT_EQ(p.name, "Orvella Edu");
  EXPECT_EQ(p.version.major, 3u);
  EXPECT_EQ(p.version.minor, 3u);
  EXPECT_EQ(p.version.patch, 4u);
  EXPECT_TRUE(p.version.pre.empty() && p.version.build.empty());
  EXPECT_EQ(p.description, "AI-powered academic paper writing platform");
  EXPECT_EQ(p.description.size(), 42u);
  EXPECT_EQ(p.authors, "Orvella");
  EXPECT_EQ(p.package_name, "orvella-pro");

  const auto& icon = started().default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  EXPECT_EQ(icon.rgba.size(), 4096u);
}

// The expected development policy is derived from the production one, so a source added to both
// needs no edit here, while a difference other than the two insertions below fails the comparison.
TEST(ApplicationContext, DevelopmentPolicyOnlyAppendsItsSources) {
  const auto& s = started().config.security;
  const std::string prod = *s.csp, dev = *s.dev_csp;
  EXPECT_TRUE(prod.starts_with(
      "default-src 'self'; connect-src 'self' data: ipc: http://ipc.localhost http: https: ws: wss:; "));
  EXPECT_TRUE(prod.ends_with("object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"));
  std::string expected = prod;
  // Inserts in front of the following directive's separator, which puts the new source last in the
  // directive before it. The position comes from `next` alone and `directive` only labels a
  // failure, so reordering the policy means changing the `next` arguments. A failed ASSERT leaves
  // the lambda, not the test.
  auto append = [&](std::string_view directive, std::string_view next, std::string_view add) {
    const auto at = expected.find(std::string(next));
    ASSERT_NE(at, std::string::npos) << directive;
    expected.insert(at, " " + std::string(add));
  };
  append("connect-src", "; font-src", "http://localhost:14520 ws://localhost:14520");
  append("img-src", "; media-src", "https://account.orvella.app");
  EXPECT_EQ(dev, expected);
}

TEST(ApplicationContext, TheStartPageIsTheWindowEntryOnTheApplicationsOwnAddress) {
  struct Row {
    bool development;
    std::string_view window_url;
    std::string page;
  };
  // A relative entry is joined to the application's address, or to the development server's in a
  // development build, and a leading slash does not double: "index.html" and "/index.html" give
  // the same page. An absolute URL is taken as it stands.
  const Row rows[] = {
      {false, "index.html", "orvella://localhost/index.html"},
      {false, "/index.html", "orvella://localhost/index.html"},
      {true, "index.html", "http://localhost:14520/index.html"},
      {false, "https://example.org/start", "https://example.org/start"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.page);
    // Taken anew for each row, so that one row's overrides do not carry into the next.
    auto source = context::generated_source();
    source.development = row.development;
    source.window_url = row.window_url;
    auto built = context::build(source, *assets::Store::embedded());
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(context::start_page(*built), row.page);
  }
}

TEST(PluginSettings, HoldOnlyDeepLinksAndTheUpdater) {
  const auto& plugins = started().config.plugins;
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins.at("deep-link"), support::json::Json::parse(R"({"desktop":{"schemes":["ovedu","ovedu-app"]}})"));
  const auto& updater = plugins.at("updater");
  ASSERT_EQ(updater.size(), 2u);
  // The double-brace placeholders must still be unfilled in the configuration; values take their
  // place only when a check is made.
  EXPECT_EQ(updater.at("endpoints"),
            support::json::Json::array({"https://account.orvella.app/api/update/check?target={{target}}&arch={{arch}}"
                                        "&current_version={{current_version}}&channel=stable"}));
  const auto key = updater.at("pubkey").get<std::string>();
  EXPECT_EQ(key.size(), 152u);
  EXPECT_FALSE(plugins.contains("window-state"));
}

TEST(SemanticVersion, ParsesAndOrdersVersions) {
  struct Row {
    const char* text;
    bool valid;
  };
  // The rejected texts have too few or too many parts, a leading zero in a number ("03", and "01"
  // as a numeric pre-release part), an empty build part after "+", or nothing at all.
  const Row rows[] = {{"3.3.4", true},          {"3.3", false},      {"3.3.4.1", false}, {"03.3.4", false},
                      {"1.0.0-rc.1+b.7", true}, {"1.0.0-01", false}, {"1.0.0+", false},  {"", false}};
  for (const auto& r : rows) EXPECT_EQ(context::parse_semver(r.text).has_value(), r.valid) << r.text;
  auto v = [](const char* t) { return context::parse_semver(t).value(); };
  EXPECT_LT(context::compare(v("3.3.4"), v("3.3.5")), 0);
  // Numeric pre-release parts compare as numbers, so 2 comes before 11, although as text "11"
  // would sort before "2".
  EXPECT_LT(context::compare(v("3.4.0-beta.2"), v("3.4.0-beta.11")), 0);
  EXPECT_LT(context::compare(v("3.4.0-beta"), v("3.4.0")), 0);
  // A numeric pre-release part ranks below an alphanumeric one.
  EXPECT_LT(context::compare(v("3.4.0-1"), v("3.4.0-alpha")), 0);
  EXPECT_EQ(context::compare(v("3.4.0+a"), v("3.4.0+b")), 0);
  EXPECT_GT(context::compare(v("10.0.0"), v("9.9.9")), 0);
}

struct Run {
  int status;
  std::string err;
};

// Runs the helper program through the shell and waits for it, so its error file is complete before
// it is read. `what` goes onto the command line unquoted and must therefore be a single shell
// word. The text is copied into the result before the scratch directory goes.
Run run_broken(const char* what) {
  const test_support::ScratchDir scratch;
  const auto out = scratch / "broken_context.err";
  const auto command =
      (test_support::bin_dir() / "broken_context").string() + " " + what + " >/dev/null 2>" + out.string();
  // std::system returns a wait status, not the exit code: on Linux an exit with 101 arrives as
  // 25856 (101 * 256). The macros unpack it, and an abnormal end is reported as -1, which no
  // expected status equals.
  const int raw = std::system(command.c_str());
  std::ifstream in(out);
  std::stringstream s;
  s << in.rdbuf();
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, s.str()};
}

TEST(ContextStart, AContextThatCannotBeBuiltEndsTheProcessWithStatus101) {
  for (const char* what : {"version", "pattern", "dev-url"}) {
    SCOPED_TRACE(what);
    const auto r = run_broken(what);
    EXPECT_EQ(r.status, 101);
    EXPECT_NE(r.err.find("the generated application context failed during creation"), std::string::npos) << r.err;
    // One newline means one finished line of error output, so a second message or a trace would
    // fail here.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_NE(run_broken("version").err.find("3.3"), std::string::npos);
  // The control run: with nothing broken the same helper ends with 0, so the 101 above comes from
  // the broken input and not from the helper itself.
  EXPECT_EQ(run_broken("none").status, 0);
}

}  // namespace
