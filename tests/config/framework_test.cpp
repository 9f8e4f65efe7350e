// The context installed in a running host: pages call own commands and
// framework operations through the real command channel, the access check
// decides, and the admitted framework operations act under their URL scopes.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "src/config/framework.hpp"
#include "support/crypto.hpp"
#include "support/files.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/https_stand_in.hpp"

namespace {

using test_support::FakeApp;
using test_support::FakePage;
using test_support::Json;
using test_support::Reply;

constexpr const char* app_url = "orvella://localhost/";

host::SchemeRequest request(std::string url) {
  host::SchemeRequest r;
  r.url = std::move(url);
  return r;
}

// Each test gets its own server, application and installed context, so stores, events and opened
// URLs do not leak from one test to the next. The members are constructed before the constructor's
// body runs, which is why the body can already ask the server for its origin and CA file.
class Installed : public ::testing::Test {
 protected:
  // `local_updates`: the updater asks the stand-in server instead of the account service.
  explicit Installed(bool local_updates = false) {
    auto source = context::generated_source();
    if (local_updates) {
      // Only the endpoints are replaced; the rest of the plug-in settings, the updater's public
      // key among them, stays as generated.
      auto plugins = Json::parse(source.plugins_json);
      plugins["updater"]["endpoints"] = Json::array(
          {server_.origin() + "/api/update/check?target={{target}}&arch={{arch}}&current_version={{current_version}}"});
      // Held in a member so that the text outlives this block and is still there when build()
      // reads it through the source.
      plugins_json_ = plugins.dump();
      source.plugins_json = plugins_json_;
    }
    auto built = context::build(source, *assets::Store::embedded());
    EXPECT_TRUE(built) << built.error();
    ctx_ = std::make_shared<const context::ApplicationContext>(std::move(*built));
    framework::Services services;
    // Records the URL in place of opening it, so a test can tell which requests got past the scope
    // check. The lock pairs with the one in opened().
    services.open_url = [this](const std::string& url) {
      std::lock_guard lock(mutex_);
      opened_.push_back(url);
      return support::ok();
    };
    services.http = support::http::Client::create({.extra_ca_file = server_.ca_file()}).value();
    // install() only returns the handler. Pages can reach the commands once it has been set on the
    // application, so both steps must be done before a test opens a page.
    auto handler = framework::install(app_.app(), ctx_, std::move(services));
    EXPECT_TRUE(handler) << handler.error();
    app_.app().set_command_handler(std::move(*handler));
  }

  // Returns a copy taken under the lock, so the caller can compare it while the application goes
  // on running.
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

  std::string plugins_json_;
  test_support::HttpsStandIn server_;
  FakeApp app_;
  std::shared_ptr<const context::ApplicationContext> ctx_;
  std::mutex mutex_;
  std::vector<std::string> opened_;
};

// Calls made from four pages that differ in window label and address. The error text is what tells
// the outcomes apart: "not allowed by ACL" is a refusal by the access check, while "not found" and
// "not available in this build" come from behind it, after the call was admitted.
TEST_F(Installed, TheChannelRefusesWhatTheTableDoesNotGrant) {
  auto main = FakePage::open(app_.app(), "main", app_url);
  auto loading = FakePage::open(app_.app(), "loading", std::string(app_url) + "loading.html");
  auto pet = FakePage::open(app_.app(), "companion-window", std::string(app_url) + "companion-window.html");
  auto remote = FakePage::open(app_.app(), "main-7", "https://evil.example/");
  struct Row {
    FakePage* page;
    const char* command;
    const char* error;
  };
  const Row rows[] = {
      // Admitted own commands reach the dispatcher (none is registered here).
      {&main, "new_window", "Command new_window not found"},
      {&loading, "new_window", "Command new_window not allowed by ACL"},
      {&loading, "store.set", "Command store.set not allowed by ACL"},
      {&pet, "event.listen", "Command event.listen not allowed by ACL"},
      {&remote, "new_window", "Command new_window not allowed by ACL"},
      {&remote, "event.listen", "Command event.listen not allowed by ACL"},
      {&main, "app_store_remember", "Command app_store_remember not allowed by ACL"},
      {&main, "open_sign_in_browser", "Command open_sign_in_browser not allowed by ACL"},
      {&main, "process.exit", "Command process.exit not allowed by ACL"},
      {&main, "menu.new", "menu.new is not available in this build"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.page->webview().label()) + " -> " + r.command);
    const auto reply = r.page->call(r.command);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error_text(), r.error);
  }
  // The positive case: an admitted framework operation returns its value, so the failures above
  // are not caused by a channel that answers nothing.
  const auto id = main.call("app.identifier");
  ASSERT_TRUE(id.ok) << id.error_text();
  EXPECT_EQ(id.value, ctx_->config.identifier);
}

TEST_F(Installed, TheAssetSchemeServesTheEmbeddedFrontEnd) {
  // The address carries no ".html", yet the loading page is served; its text is checked below to
  // show that it is this page and not some fallback.
  auto page = app_.app().fetch_scheme(request("orvella://localhost/loading"));
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->status, 200);
  // Compares header names exactly, including case, so the policy header has to be spelled as it is
  // here.
  auto has = [](const host::SchemeResponse& r, std::string_view name) {
    for (const auto& [k, v] : r.headers)
      if (k == name) return true;
    return false;
  };
  EXPECT_TRUE(has(*page, "Content-Security-Policy"));
  EXPECT_NE(page->body.find("Starting Orvella Edu"), std::string::npos);
  auto script = app_.app().fetch_scheme(request("orvella://localhost/assets/app-Hk2pL9wZ.js"));
  ASSERT_TRUE(script);
  // The policy header belongs to the page; a script served by the same scheme goes without it.
  EXPECT_FALSE(has(*script, "Content-Security-Policy"));
}

TEST_F(Installed, StoresLoadSetSaveAndReadBack) {
  auto main = FakePage::open(app_.app(), "main", app_url);
  // load answers with a resource id, and the later store calls name the store by that id, not by
  // its path.
  const auto rid = main.call("store.load", {{"path", "orvella.settings.dat"}});
  ASSERT_TRUE(rid.ok) << rid.error_text();
  ASSERT_TRUE(main.call("store.set", {{"rid", rid.value}, {"key", "defaultServerUrl"}, {"value", "http://x"}}).ok);
  ASSERT_TRUE(main.call("store.save", {{"rid", rid.value}}).ok);
  const auto file = app_.app().dirs().app_data / "orvella.settings.dat";
  // Read from disk rather than through the store commands, which shows that save wrote the file
  // into the application's data directory and that its form is a plain JSON object.
  EXPECT_EQ(Json::parse(support::files::read_bounded(file, 4096).value()), Json({{"defaultServerUrl", "http://x"}}));

  auto loading = FakePage::open(app_.app(), "loading", std::string(app_url) + "loading.html");
  // Another window asking for the same path gets the same id, so both work on one store. This
  // window may read it although store.set is refused to it, as the channel test shows.
  const auto same = loading.call("store.get_store", {{"path", "orvella.settings.dat"}});
  EXPECT_EQ(same.value, rid.value);
  // The answer is a pair, the value and a flag that is true here for a key that exists.
  EXPECT_EQ(loading.call("store.get", {{"rid", rid.value}, {"key", "defaultServerUrl"}}).value,
            Json::array({"http://x", true}));
  EXPECT_EQ(main.call("store.length", {{"rid", rid.value}}).value, 1);
  // A store path must stay below the data directory: both climbing out with ".." and an absolute
  // path are refused.
  EXPECT_FALSE(main.call("store.load", {{"path", "../escape.dat"}}).ok);
  EXPECT_FALSE(main.call("store.load", {{"path", "/etc/passwd"}}).ok);
}

TEST_F(Installed, HttpRequestsAndOpenedUrlsStayInsideTheWindowsScope) {
  server_.on("/hello", Reply::with_type(200, "text/plain", "hi there"));
  auto main = FakePage::open(app_.app(), "main", app_url);
  auto license = FakePage::open(app_.app(), "license", std::string(app_url) + "edu-sign-in.html");

  // The scope is applied when the request is created, so a refused address never yields an id that
  // could be sent.
  const auto refused =
      license.call("http.fetch", {{"clientConfig", {{"method", "GET"}, {"url", server_.origin() + "/hello"}}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error_text(), "url not allowed on the configured scope: " + server_.origin() + "/hello");

  // A request takes three calls: fetch checks it and returns its id, fetch_send performs it and
  // returns the status with a second id, and fetch_read_body takes that second id. Passing the
  // request's id to the last step would name the wrong resource.
  const auto rid =
      main.call("http.fetch", {{"clientConfig", {{"method", "GET"}, {"url", server_.origin() + "/hello"}}}});
  ASSERT_TRUE(rid.ok) << rid.error_text();
  const auto sent = main.call("http.fetch_send", {{"rid", rid.value}});
  ASSERT_TRUE(sent.ok) << sent.error_text();
  EXPECT_EQ(sent.value["status"], 200);
  const auto body = main.call("http.fetch_read_body", {{"rid", sent.value["rid"]}});
  ASSERT_TRUE(body.ok) << body.error_text();
  // The body crosses the JSON channel as base64, so it is decoded before the comparison.
  EXPECT_EQ(support::crypto::base64_decode(body.value["data"].get<std::string>()).value(), "hi there");

  // A data URL is admitted for the same window that was refused the server above. It reaches no
  // host, and sending it still answers with status 200.
  const auto data = license.call("http.fetch", {{"clientConfig", {{"url", "data:text/plain,local"}}}});
  ASSERT_TRUE(data.ok);
  EXPECT_EQ(license.call("http.fetch_send", {{"rid", data.value}}).value["status"], 200);

  EXPECT_EQ(main.call("opener.open_url", {{"url", "mailto:a@b.c"}}).error_text(),
            "Not allowed to open url mailto:a@b.c");
  EXPECT_EQ(license.call("opener.open_url", {{"url", "http://example.com/"}}).error_text(),
            "Not allowed to open url http://example.com/");
  EXPECT_TRUE(main.call("opener.open_url", {{"url", "http://example.com/"}}).ok);
  EXPECT_TRUE(license.call("opener.open_url", {{"url", "https://example.com/terms"}}).ok);
  // Holds the two admitted URLs in the order of the calls. The refused ones are absent, so the
  // check ran before the opener was reached.
  EXPECT_EQ(opened(), (std::vector<std::string>{"http://example.com/", "https://example.com/terms"}));
}

TEST_F(Installed, AMethodOrHeaderWithALineBreakOrNulIsRefused) {
  server_.on("/hello", Reply::with_type(200, "text/plain", "hi there"));
  auto main = FakePage::open(app_.app(), "main", app_url);
  const std::string url = server_.origin() + "/hello";
  struct Row {
    const char* name;
    Json config;
    std::string error;
  };
  // The length is given because construction from a plain C string would stop at the NUL and leave
  // just "a".
  const std::string nul("a\0b", 3);
  // A line break would end the request line or header early and let the rest pass as further
  // headers, as "X-Injected: 1" in the first row would. The method, the header name and the header
  // value are each covered.
  for (const auto& row : std::vector<Row>{
           {"CR LF in the method", {{"method", "GET / HTTP/1.1\r\nX-Injected: 1\r\n"}, {"url", url}}, "invalid method"},
           {"NUL in the method", {{"method", "GE" + nul}, {"url", url}}, "invalid method"},
           {"LF in a header value",
            {{"url", url}, {"headers", Json::array({Json::array({"x-a", "1\nx-b: 2"})})}},
            "invalid header"},
           {"CR in a header name",
            {{"url", url}, {"headers", Json::array({Json::array({"x-a\r", "1"})})}},
            "invalid header"},
           {"NUL in a header value",
            {{"url", url}, {"headers", Json::array({Json::array({"x-a", nul})})}},
            "invalid header"},
       }) {
    const auto answer = main.call("http.fetch", {{"clientConfig", row.config}});
    EXPECT_FALSE(answer.ok) << row.name;
    EXPECT_EQ(answer.error_text(), row.error) << row.name;
  }
  // The refusals happen before anything is sent: the server saw no request, not even a malformed
  // one.
  EXPECT_TRUE(server_.received().empty());
}

TEST_F(Installed, EventsRestartAndDeepLinksReachTheCore) {
  std::mutex m;
  int completed = 0;
  app_.app().listen("loading-window-complete", [&](const host::Event&) {
    std::lock_guard lock(m);
    ++completed;
  });
  auto loading = FakePage::open(app_.app(), "loading", std::string(app_url) + "loading.html");
  ASSERT_TRUE(loading.call("event.emit", {{"event", "loading-window-complete"}}).ok);
  {
    std::lock_guard lock(m);
    // Read straight after the reply, so the listener must have run, exactly once, by the time
    // event.emit answers.
    EXPECT_EQ(completed, 1);
  }
  auto main = FakePage::open(app_.app(), "main", app_url);
  // Null, not an empty array, as long as no link has been delivered.
  EXPECT_EQ(main.call("deep-link.get_current").value, nullptr);
  // Delivery does two things, both checked below: it sends the event to pages that are already
  // open, and it keeps the links for a page that asks later.
  framework::deliver_links(app_.app(), {"ovedu://open?x=1", "ovedu-app://y"});
  EXPECT_TRUE(main.wait_event("deep-link://new-url"));
  EXPECT_EQ(main.call("deep-link.get_current").value, Json::array({"ovedu://open?x=1", "ovedu-app://y"}));

  ASSERT_TRUE(loading.call("process.restart").ok);
  // A restart also ends with status 0, so the exit code alone does not tell it from an ordinary
  // exit; the flag read afterwards does.
  EXPECT_EQ(app_.wait_exit(), 0);
  EXPECT_TRUE(app_.app().restart_requested());
}

// The main window's page followed a link the Markdown kept to another origin.
// There it is given no key; what it sends with a key all the same is refused,
// and the student's session no longer reaches it.
TEST_F(Installed, APageThatLeftTheApplicationsOriginLosesTheCommandChannel) {
  auto main = FakePage::open(app_.app(), "main", app_url);
  auto loading = FakePage::open(app_.app(), "loading", std::string(app_url) + "loading.html");
  std::vector<std::string> heard;
  // One name for each way in: the first is sent as an emit message, the second through a call of
  // event.emit. Either one turning up in `heard` means that a refused page got through.
  for (const char* name : {"oauth-ticket", "loading-window-complete"}) {
    app_.app().listen(name, [&](const host::Event& e) {
      std::lock_guard lock(mutex_);
      heard.push_back(e.name);
    });
  }
  main.follow_link("https://evil.example/");
  // The key goes with the page loaded, not with the window: after the navigation the main window's
  // page has none, while the loading window keeps its own.
  EXPECT_FALSE(main.record().key_given);
  EXPECT_TRUE(loading.record().key_given);

  // Emit messages and channel requests are refused with a line on standard error, so it is
  // captured around exactly these two; the count of 2 below is one line for each.
  testing::internal::CaptureStderr();
  main.emit("oauth-ticket", {{"ticket", "forged"}, {"port", 1}});
  const auto channel = main.open_channel();
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(channel, std::nullopt);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  // The window is still labelled "main", so this refusal rests on the page's address.
  EXPECT_EQ(main.call("event.emit", {{"event", "loading-window-complete"}}).error_text(),
            "Command event.emit not allowed by ACL");
  {
    std::lock_guard lock(mutex_);
    // heard.front() is evaluated only when the expectation fails, that is when the list is not
    // empty.
    EXPECT_TRUE(heard.empty()) << heard.front();
  }
  EXPECT_TRUE(loading.events().empty());

  ASSERT_TRUE(app_.app().emit("edu-session-changed", {{"status", {{"username", "ada"}}}}));
  EXPECT_TRUE(main.events().empty()) << "the student's session reached another origin";
  // The page still on the application's origin does get the event, so the silence of the other one
  // is not a failure to send.
  EXPECT_EQ(loading.events("edu-session-changed").size(), 1u);
}

// A page's events follow the access table's grant of the framework's event
// operation, as a call of it does.
TEST_F(Installed, OnlyWindowsGrantedTheEventOperationSendEvents) {
  int completed = 0;
  app_.app().listen("loading-window-complete", [&](const host::Event&) {
    std::lock_guard lock(mutex_);
    ++completed;
  });
  auto pet = FakePage::open(app_.app(), "companion-window", std::string(app_url) + "companion-window.html");
  auto loading = FakePage::open(app_.app(), "loading", std::string(app_url) + "loading.html");
  // An emit message has no reply the page could inspect, so the refusal shows only on standard
  // error.
  testing::internal::CaptureStderr();
  pet.emit("loading-window-complete");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "refused a page's emit message from web view `companion-window`: Command event.emit not allowed by ACL\n");
  loading.emit("loading-window-complete");
  std::lock_guard lock(mutex_);
  // Exactly one: the loading window's event was counted and the refused one was not.
  EXPECT_EQ(completed, 1);
}

// The same fixture with the update endpoint pointed at the local server, so that a check never
// leaves the machine.
class Updating : public Installed {
 protected:
  Updating() : Installed(true) {}
};

TEST_F(Updating, PagesOfTheSignInAndMainWindowsMayCheckForUpdates) {
  // The replies are used up in order: the first check gets 204, the second an offer of 3.3.4. The
  // refused call from the loading window must not reach the server, or it would take the 204 and
  // shift both.
  server_.on("/api/update/check",
             std::vector<Reply>{Reply::with_type(204, "text/plain", ""),
                                Reply::json(200, R"({"version":"3.3.4","url":"https://x/a","signature":"c2ln"})")});
  auto main = FakePage::open(app_.app(), "main", app_url);
  auto loading = FakePage::open(app_.app(), "loading", std::string(app_url) + "loading.html");
  EXPECT_EQ(loading.call("updater.check").error_text(), "Command updater.check not allowed by ACL");
  const auto none = main.call("updater.check");
  ASSERT_TRUE(none.ok) << none.error_text();
  EXPECT_EQ(none.value, Json({{"available", false}}));
  const auto same = main.call("updater.check");
  // An offer has to be strictly newer; 3.3.4 against a running 3.3.4 is an error, not "nothing
  // available".
  EXPECT_EQ(same.error_text(), "update 3.3.4 is not newer than the running version 3.3.4");
  // The rejected offer is not kept, so there is nothing to install after the two checks.
  EXPECT_EQ(main.call("updater.download_and_install").error_text(), "no update has been found by a check");
  // The placeholders have been filled in by now. The target is fixed to linux, the platform the
  // test expects, while the architecture is left open because it depends on the machine.
  EXPECT_TRUE(server_.received("/api/update/check").at(0).target.starts_with("/api/update/check?target=linux&arch="));
}

}  // namespace
