// The access table as the command channel sees it: who may call what, with which
// refusal text, and which URL scope travels with an admitted call.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "src/config/context.hpp"
#include "tests/harness/built_context.hpp"

namespace {

using test_support::built_context;

// Both addresses end in /index.html, so two cases that differ only in the page turn on scheme and
// host alone.
constexpr const char* app_page = "orvella://localhost/index.html";
constexpr const char* remote_page = "https://evil.example/index.html";
// This label starts with "main-", so it falls under the pattern "main-*"; neither "main" nor
// "chat-*" fits it, as patterns have to cover the whole label.
constexpr const char* chat = "main-chat-ses_01ARZ3NDEKTSV4RRFFQ69G5FAV";

// A dot anywhere in the name decides it: "window.close" counts as a framework operation,
// "edu_status" as an own command. The answer is passed to check() and also splits the counts in
// the tests below.
bool is_framework(std::string_view name) { return name.find('.') != std::string_view::npos; }

// On success the result holds pointers to the grant entries that admitted the call. A later test
// compares them with addresses taken from the table in a separate built_context() call, so that
// function has to hand back the same object each time.
support::Result<std::vector<const acl::GrantEntry*>> call(std::string_view window, std::string_view webview,
                                                          std::string_view page, std::string_view command) {
  // The three strings of Caller are positional and share one type, so swapping window and webview
  // would compile and quietly test something else.
  return built_context().authority->check(command, acl::Caller{window, webview, page}, is_framework(command));
}

// Leaving out the scope is itself an expectation: an admitted case without one must carry no scope
// id. For a refused case the scope is not looked at.
struct Case {
  const char* window;
  const char* webview;
  const char* page;
  const char* command;
  bool admitted;
  std::optional<std::uint64_t> scope = std::nullopt;
};

TEST(AccessCheck, DecidesEveryCallByLabelsOriginAndCommand) {
  // Window and web view are separate columns because a grant can be tied to either label.
  // "browser-panel" inside the window "main" gets new_window through the window label, yet is
  // refused computer_control_update, whose grant names the web view "main".
  const Case cases[] = {
      // Computer Use control: the main window's own web view only.
      {"main", "main", app_page, "computer_control_update", true},
      {"main-1", "main-1", app_page, "computer_control_update", false},
      {chat, chat, app_page, "computer_control_status", false},
      {"main", "browser-panel", app_page, "computer_control_update", false},
      {"main", "browser-panel", app_page, "new_window", true},
      {"main", "browser-panel", remote_page, "new_window", false},
      {"main", "main", app_page, "computer_menu_ack", true},
      {"workflow-3f2a", "workflow-3f2a", app_page, "computer_menu_pending", false},
      // Sign-in window versus main windows.
      {"license", "license", app_page, "edu_sign_in", true},
      {"main", "main", app_page, "edu_sign_in", false},
      {"license", "license", app_page, "get_startup_status", true},
      {"main", "main", app_page, "get_startup_status", false},
      {"license", "license", app_page, "new_window", false},
      {"main", "main", app_page, "new_window", true},
      {"main-1", "main-1", app_page, "new_window", true},
      {chat, chat, app_page, "new_window", true},
      {"license", "license", app_page, "edu_status", true},
      {"main", "main", app_page, "edu_status", true},
      {"license", "license", app_page, "window.close", true},
      {"license", "license", app_page, "window.start_dragging", true},
      {"license", "license", app_page, "window.hide", false},
      {"license", "license", app_page, "window.set_focus", false},
      // Loading window.
      {"loading", "loading", app_page, "await_initialization", true},
      {"loading", "loading", app_page, "kill_sidecar", true},
      {"loading", "loading", app_page, "restart_desktop", true},
      {"loading", "loading", app_page, "new_window", false},
      {"loading", "loading", app_page, "store.load", true},
      {"loading", "loading", app_page, "store.get_store", true},
      {"loading", "loading", app_page, "store.get", true},
      {"loading", "loading", app_page, "store.set", false},
      {"loading", "loading", app_page, "store.save", false},
      {"loading", "loading", app_page, "event.emit", true},
      {"loading", "loading", app_page, "event.emit_to", false},
      // Pet window.
      {"companion-window", "companion-window", app_page, "companion_window_action", true},
      {"companion-window", "companion-window", app_page, "companion_window_read", true},
      {"companion-window", "companion-window", app_page, "companion_window_sync", false},
      {"companion-window", "companion-window", app_page, "event.listen", false},
      // Voice orb.
      {"voice-orb", "voice-orb", app_page, "voice_orb_update", false},
      {"voice-orb", "voice-orb", app_page, "event.listen", true},
      {"voice-orb", "voice-orb", app_page, "window.show", true},
      {"voice-orb", "voice-orb", app_page, "window.get_all_windows", true},
      {"voice-orb", "voice-orb", app_page, "event.emit", false},
      {"voice-orb", "voice-orb", app_page, "process.restart", false},
      // Labels are matched whole and case-sensitively.
      {"Main", "Main", app_page, "new_window", false},
      {"main ", "main ", app_page, "new_window", false},
      {"main-", "main-", app_page, "new_window", true},
      {"chat-", "chat-", app_page, "new_window", true},
      {"mainx", "mainx", app_page, "event.listen", false},
      {"Main", "Main", app_page, "event.listen", false},
      // A remote page in the main window gets nothing.
      {"main", "main", remote_page, "new_window", false},
      {"main", "main", remote_page, "computer_control_update", false},
      {"main", "main", remote_page, "event.listen", false},
      {"main", "main", "mcp-app://localhost/view", "event.listen", false},
      // Registered commands without a grant, names without a command, misspelt names.
      {"main", "main", app_page, "app_store_remember", false},
      {"license", "license", app_page, "app_store_remember", false},
      {"main", "main", app_page, "open_sign_in_browser", false},
      {"license", "license", app_page, "open_sign_in_browser", false},
      {"main", "main", app_page, "remote_connect", false},
      {"main", "main", app_page, "edu-status", false},
      {"main", "main", app_page, "Edu_status", false},
      {"main", "main", app_page, "no_such_command", false},
      // Framework operations granted to nobody.
      {"main", "main", app_page, "process.exit", false},
      {"main", "main", app_page, "clipboard.write_text", false},
      {"main", "main", app_page, "deep-link.register", false},
      {"main", "main", app_page, "process.restart", true},
      {"license", "license", app_page, "process.restart", true},
      {"loading", "loading", app_page, "process.restart", true},
      {"license", "license", app_page, "updater.download_and_install", true},
      {"main", "main", app_page, "updater.check", true},
      {"loading", "loading", app_page, "updater.download_and_install", false},
      // The URL scope that travels with the HTTP client and the opener.
      {"license", "license", app_page, "http.fetch", true, 2},
      {"license", "license", app_page, "http.fetch_cancel_body", true, 6},
      {"main", "main", app_page, "http.fetch", true, 7},
      {"main-2", "main-2", app_page, "http.fetch", true, 7},
      {"main", "main", app_page, "http.fetch_cancel_body", true, 11},
      {"license", "license", app_page, "opener.open_url", true, 1},
      {"main", "main", app_page, "opener.open_url", true, 12},
      {"loading", "loading", app_page, "http.fetch", false},
  };
  // The ASSERT checks leave the whole test at the first case that breaks them, so cases further
  // down are then not run; an EXPECT failure lets the loop go on.
  for (const auto& c : cases) {
    // The first operand is turned into a std::string so that + joins text; two plain character
    // pointers could not be added.
    SCOPED_TRACE(std::string(c.window) + " / " + c.webview + " / " + c.page + " -> " + c.command);
    const auto r = call(c.window, c.webview, c.page, c.command);
    if (!c.admitted) {
      // This has to stop the test, since the error text read next exists only when the call was
      // refused.
      ASSERT_FALSE(r);
      // The refusal reads the same whether the window, the page or the command name was at fault,
      // and it repeats the name exactly as the caller spelt it.
      EXPECT_EQ(r.error(), "Command " + std::string(c.command) + " not allowed by ACL");
      // A refused call has no entries, so the checks on the admitted result must be skipped.
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);  // the window groups are disjoint
    // For http.fetch from "main" the expected list is {7}; for new_window it is empty. Comparing
    // whole lists also catches a surplus id.
    EXPECT_EQ(acl::scope_ids(*r), c.scope ? std::vector<std::uint64_t>{*c.scope} : std::vector<std::uint64_t>{});
  }
}

// The cases above probe chosen commands; this test counts what a window can reach in the whole
// table, so a grant added to or dropped from a group shows up even when no single case names it.
TEST(AccessCheck, AWindowGroupReachesExactlyItsShare) {
  struct Group {
    const char* window;
    const char* webview;
    std::size_t own, framework;
  };
  // In the window "main" its own web view reaches 140 own commands and "browser-panel" 135. The
  // gap of five equals the number of web view patterns in the table. "main-chat" with the web view
  // "other" still gets 135, as the window label is enough there, and "settings" fits no pattern
  // and gets nothing.
  const Group groups[] = {
      {"main", "main", 140, 81},
      {"main", "browser-panel", 135, 81},
      {"main-1", "main-1", 135, 81},
      {chat, chat, 135, 81},
      {"workflow-ab12", "workflow-ab12", 135, 81},
      {"memory-x", "memory-x", 135, 81},
      {"license", "license", 23, 17},
      {"loading", "loading", 3, 7},
      {"voice-orb", "voice-orb", 0, 6},
      {"companion-window", "companion-window", 2, 0},
      {"main-chat", "other", 135, 81},
      {"settings", "settings", 0, 0},
  };
  for (const auto& g : groups) {
    SCOPED_TRACE(std::string(g.window) + " / " + g.webview);
    // The counters start afresh for each group; declared outside the loop they would add one
    // group's share to the next.
    std::size_t own = 0, framework = 0;
    // Only names with an entry in the allowed table are tried, and a command counts once however
    // many entries it has. The conditional yields one of the two counters itself, not a copy, so
    // the increment lands in the right one.
    for (const auto& [name, entries] : built_context().authority->table().allowed)
      if (call(g.window, g.webview, app_page, name)) ++(is_framework(name) ? framework : own);
    EXPECT_EQ(own, g.own);
    EXPECT_EQ(framework, g.framework);
  }
}

// The order of entries under a command is part of what is tested, so reordering the capabilities
// can break these checks even if no call is decided differently.
TEST(AccessCheck, EntriesOfACommandKeepCapabilityOrderAndTheirOwnPatterns) {
  const auto& table = built_context().authority->table();
  const auto& init = table.allowed.at("await_initialization");
  // The sizes are asserted before indexing, because reading init[1] from a shorter list would be
  // undefined behaviour.
  ASSERT_EQ(init.size(), 2u);
  ASSERT_EQ(init[0].windows.size(), 1u);
  EXPECT_EQ(init[0].windows[0].text(), "loading");
  std::vector<std::string> main_patterns;
  for (const auto& p : init[1].windows) main_patterns.push_back(p.text());
  // "main" and "main-*" are both needed: the second requires the dash and so does not fit the
  // plain label "main". The vectors are compared in order, so the patterns must come out in
  // exactly this sequence.
  EXPECT_EQ(main_patterns, (std::vector<std::string>{"chat-*", "main", "main-*", "memory-*", "workflow-*"}));
  // From the loading window only the loading entry fits; from "main" only the main one.
  EXPECT_EQ(call("loading", "loading", app_page, "await_initialization").value()[0], &init[0]);
  // Addresses are compared, not contents, which proves the check returns the table's own entry
  // rather than an equal one.
  EXPECT_EQ(call("main", "main", app_page, "await_initialization").value()[0], &init[1]);

  const auto& listen = table.allowed.at("event.listen");
  ASSERT_EQ(listen.size(), 4u);
  // The voice orb's entry comes last of the four, so its index moves if another capability
  // granting event.listen is placed after it.
  EXPECT_EQ(listen[3].windows[0].text(), "voice-orb");
  const auto& control = table.allowed.at("computer_control_update");
  ASSERT_EQ(control.size(), 1u);
  // An entry without window patterns can be met only through its web view pattern. That is why
  // computer_control_update is refused to "browser-panel" although it sits in the window "main".
  EXPECT_TRUE(control[0].windows.empty());
  ASSERT_EQ(control[0].webviews.size(), 1u);
  EXPECT_EQ(control[0].webviews[0].text(), "main");
}

// These totals are tied to the group shares above and change together with them: 140 + 23 + 3 + 0
// + 2 gives the 168 own entries, and 81 + 17 + 7 + 6 + 0 gives the 111 framework entries.
TEST(AccessTable, HasTheResolvedShape) {
  const auto& table = built_context().authority->table();
  std::size_t own = 0, framework = 0, windows = 0, webviews = 0, names_framework = 0;
  for (const auto& [name, entries] : table.allowed) {
    // Names are counted once here, whereas the inner loop counts entries, so a command granted to
    // three groups adds one to the names and three to the entries.
    if (is_framework(name)) ++names_framework;
    for (const auto& e : entries) {
      ++(is_framework(name) ? framework : own);
      windows += e.windows.size();
      webviews += e.webviews.size();
      // Each entry is meant for local pages, which is why a remote page in the window "main" is
      // refused commands that window otherwise has.
      EXPECT_TRUE(e.context.local);
      // Comparing the two truth values checks both directions: an HTTP client or open_url entry
      // without a scope fails, and so does any other entry that has one.
      EXPECT_EQ(e.scope_id.has_value(), name.starts_with("http.") || name == "opener.open_url") << name;
    }
  }
  // Of the 234 names 81 belong to the framework, which leaves 153 own commands with at least one
  // grant.
  EXPECT_EQ(table.allowed.size(), 234u);
  EXPECT_EQ(names_framework, 81u);
  EXPECT_EQ(own, 168u);
  EXPECT_EQ(framework, 111u);
  // 216 entries of the main group with five patterns each make 1080; the 40 of "license", 10 of
  // "loading", 6 of "voice-orb" and 2 of "companion-window" add 58 with one pattern each.
  EXPECT_EQ(windows, 1138u);
  EXPECT_EQ(webviews, 5u);
  EXPECT_EQ(table.scopes.size(), 12u);
  // With no deny entries, a refusal in these tests comes from the lack of a fitting grant, not
  // from an explicit ban.
  EXPECT_TRUE(table.denied.empty());
  EXPECT_TRUE(table.global_scopes.empty());
  EXPECT_TRUE(table.app_acl);
}

TEST(PermissionManifest, PairsEveryCommandWithAllowAndDeny) {
  const auto& manifests = built_context().authority->manifests();
  EXPECT_EQ(manifests.size(), 23u);
  EXPECT_EQ(manifests.begin()->first, "__app-acl__");
  const auto& app = manifests.at("__app-acl__").permissions;
  // 344 is 172 commands times two, one allow and one deny permission for each, so registering
  // another command raises the number by two.
  EXPECT_EQ(app.size(), 344u);
  // A permission in the manifest is not yet a grant: app_store_remember has its pair here, but the
  // calls above are refused because no capability hands it out.
  EXPECT_EQ(app.begin()->first, "allow-app-store-remember");
  EXPECT_EQ(app.rbegin()->first, "deny-wsl-path");
  EXPECT_TRUE(manifests.at("__app-acl__").sets.empty());
  EXPECT_FALSE(manifests.at("__app-acl__").default_set);
  const auto& longest = app.at("allow-save-gateway-token-if-current");
  // Identifiers are written with dashes, while the command inside keeps its underscores. An allow
  // permission fills only the allowed list and its deny twin names the command in the denied list.
  EXPECT_EQ(longest.allowed, std::vector<std::string>{"save_gateway_token_if_current"});
  EXPECT_TRUE(longest.denied.empty());
  EXPECT_EQ(app.at("deny-computer-open-permission-settings").denied,
            std::vector<std::string>{"computer_open_permission_settings"});
  EXPECT_TRUE(app.contains("allow-ssh-list"));
  EXPECT_FALSE(app.contains("allow-edu_status"));
  EXPECT_FALSE(app.contains("Allow-edu-status"));
  // Every granted own command and the two ungranted registered ones have a pair.
  for (const auto& [name, entries] : built_context().authority->table().allowed) {
    // Framework names are passed over because the pairs are looked up in the application's own
    // manifest.
    if (is_framework(name)) continue;
    std::string id = name;
    // For edu_status this gives edu-status, so the lookup is for allow-edu-status and
    // deny-edu-status.
    std::replace(id.begin(), id.end(), '_', '-');
    EXPECT_TRUE(app.contains("allow-" + id) && app.contains("deny-" + id)) << name;
  }
}

TEST(LocalPages, OnlyTheApplicationsOwnAddressesAreLocal) {
  const auto& release = built_context().authority->local_rule();
  EXPECT_TRUE(acl::is_local(release, "orvella://localhost/"));
  EXPECT_TRUE(acl::is_local(release, "orvella://localhost/loading.html?x=1"));
  // The scheme alone is not enough; the host has to match too.
  EXPECT_FALSE(acl::is_local(release, "orvella://elsewhere/"));
  EXPECT_FALSE(acl::is_local(release, "mcp-app://localhost/"));
  EXPECT_FALSE(acl::is_local(release, "https://account.orvella.app/"));
  // An address that cannot be parsed counts as not local and raises no error.
  EXPECT_FALSE(acl::is_local(release, "not a url"));
  // The development server is local only in a development build.
  EXPECT_FALSE(acl::is_local(release, "http://localhost:14520/"));
  // This is a separate copy of the source, so switching it to development leaves the shared
  // context used by the other tests as it was.
  auto source = context::generated_source();
  source.development = true;
  auto dev = context::build(source, *assets::Store::embedded());
  ASSERT_TRUE(dev) << dev.error();
  // The rule is a reference into dev, which therefore has to stay alive until the last check that
  // uses it.
  const auto& rule = dev->authority->local_rule();
  EXPECT_TRUE(acl::is_local(rule, "http://localhost:14520/index.html"));
  // Port and scheme both take part in the comparison: 14521 fails on the port, and https on the
  // scheme with the right port.
  EXPECT_FALSE(acl::is_local(rule, "http://localhost:14521/"));
  EXPECT_FALSE(acl::is_local(rule, "https://localhost:14520/"));
  // The same call goes to both contexts, so the differing answers come from the development switch
  // alone.
  EXPECT_TRUE(dev->authority->check("new_window", {"main", "main", "http://localhost:14520/"}, false));
  EXPECT_FALSE(built_context().authority->check("new_window", {"main", "main", "http://localhost:14520/"}, false));

  // Their origins as a page's location shows them: those whose documents get the invocation key.
  EXPECT_EQ(acl::local_origins(release), std::vector<std::string>{"orvella://localhost"});
  // The application's own origin comes first and the development server's second, without path or
  // trailing slash.
  EXPECT_EQ(acl::local_origins(rule), (std::vector<std::string>{"orvella://localhost", "http://localhost:14520"}));
  struct Case {
    const char* base_url;
    std::vector<std::string> origins;
  };
  // Scheme and host come out in lower case, and a port stays unless it is the scheme's default, so
  // :5173 is kept. A base address with the application's own origin is not listed twice, and one
  // that cannot be parsed adds nothing.
  const Case cases[] = {
      {"HTTP://LocalHost:80/", {"orvella://localhost", "http://localhost"}},  // the scheme's own port goes
      {"http://[::1]:5173/", {"orvella://localhost", "http://[::1]:5173"}},
      {"orvella://localhost/", {"orvella://localhost"}},
      {"not a url", {"orvella://localhost"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(acl::local_origins({"orvella", "localhost", c.base_url}), c.origins) << c.base_url;
  }
}

TEST(LabelPatterns, MatchWholeLabelsCaseSensitively) {
  struct Row {
    const char* pattern;
    const char* label;
    bool matches;
  };
  const Row rows[] = {
      {"main", "main", true},    {"main", "Main", false},   {"main", "main ", false},
      {"main-*", "main-", true}, {"main-*", "main", false}, {"main-*", "main-chat-ses_1", true},
      {"w?", "w1", true},        {"w?", "w", false},        {"w[0-9]", "w7", true},
      {"w[!0-9]", "w7", false},  {"a/*", "a/b/c", true},    {".x", ".x", true},
  };
  for (const auto& r : rows) {
    auto p = acl::LabelPattern::parse(r.pattern);
    ASSERT_TRUE(p) << r.pattern;
    EXPECT_EQ(p->matches(r.label), r.matches) << r.pattern << " ~ " << r.label;
  }
  // An unclosed bracket makes the pattern invalid; it is not taken as literal text.
  EXPECT_FALSE(acl::LabelPattern::parse("main-[0-9"));
}

}  // namespace
