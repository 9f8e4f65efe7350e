// A page for tests: acts as the page of a window (label, URL) of a running App,
// the way a real page would through the framework's transport.
//
//   test_support::FakeApp app;                     // App with its main loop on a thread
//   auto page = test_support::FakePage::open(app.app(), "main", "orvella://localhost/");
//   auto reply = page.call("frontend_log", {{"message", "hi"}});
//   EXPECT_TRUE(reply.ok);
//
// The App runs on the headless backend with recorded pages
// (tests/harness/fake_page_record.hpp), which FakePage reads. Waits are bounded
// in real time; a wait that runs out fails (it never hangs).
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/app.hpp"
#include "host/channel.hpp"
#include "support/json.hpp"
#include "tests/harness/fake_page_record.hpp"
#include "tests/harness/waits.hpp"

namespace test_support {

// An application's per-user folders, all under `root`.
paths::Dirs dirs_under(const std::filesystem::path& root);

using Json = support::json::Json;

// An App whose main loop runs on a thread of its own, with per-user folders in a
// fresh temporary folder (removed at the end).
class FakeApp {
 public:
  explicit FakeApp(host::App::RunHandler handler = {});
  ~FakeApp();
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;

  host::App& app() { return *app_; }
  const std::shared_ptr<host::App>& shared() const { return app_; }
  // Waits until the main thread has run everything posted before this call.
  void sync();
  // Requests exit with `code` (unless the loop ended already) and gives run()'s code.
  int stop(int code = 0);
  // Waits for run() to return by itself and gives its code; nullopt on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = waits::bound());

 private:
  std::shared_ptr<host::App> app_;
  std::filesystem::path root_;
  std::thread main_;
  std::mutex mutex_;
  std::optional<int> exit_code_;
  std::condition_variable exited_;
};

struct CallResult {
  bool ok = false;
  Json value;        // the success value, or the error value
  std::string text;  // the same as the page reads it, members in the order sent
  std::string error_text() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

// A call made by a page, answered (or not) later.
class PendingCall {
 public:
  struct State;
  explicit PendingCall(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // The answer, or nullopt when none came within `limit`.
  std::optional<CallResult> wait(std::chrono::milliseconds limit = waits::bound()) const;
  // How many answers arrived (a page's call must get at most one).
  int answers() const;

 private:
  std::shared_ptr<State> state_;
};

class FakePage {
 public:
  // Creates the window `label` showing `url` and acts as its page; the test
  // fails (and the page acts for nothing) when the window cannot be created.
  static FakePage open(host::App& app, std::string label, std::string url);
  // The same for a window made with `options` (label and URL among them).
  static FakePage open(host::App& app, host::WindowOptions options);
  // Acts as the page of an existing web view (a child web view, for example).
  explicit FakePage(std::shared_ptr<host::Webview> webview);

  host::Webview& webview() const { return *webview_; }
  const std::shared_ptr<host::Webview>& shared_webview() const { return webview_; }
  std::shared_ptr<host::Window> window() const { return webview_->window(); }
  // What the page has been given so far.
  PageRecord record() const;

  // Calls with the right invocation key (whether the host gave it to the page
  // showing is the record's key_given).
  PendingCall invoke(std::string command, Json args = Json::object());
  PendingCall invoke_raw(std::string command, std::string bytes);
  PendingCall invoke_with_key(std::string command, Json args, std::string key);
  // invoke + wait; an unanswered call fails the test and gives {false, null}.
  CallResult call(std::string command, Json args = Json::object());

  // Framework events received so far (all, or those named `name`).
  std::vector<host::Event> events(std::string_view name = {}) const;
  bool wait_event(std::string_view name, std::size_t count = 1, std::chrono::milliseconds limit = waits::bound()) const;
  // Scripts evaluated in the page so far (in the page's world, in a panel
  // view's private world), and the page-start scripts.
  std::vector<std::string> scripts() const;
  std::vector<std::string> private_scripts() const;
  std::vector<std::string> page_start_scripts() const;
  bool wait_scripts(std::size_t count, std::chrono::milliseconds limit = waits::bound()) const;
  // Sends a framework event from the page, with the right invocation key.
  void emit(std::string_view name, const Json& payload = nullptr);
  // The page leaves by itself (a link, a script, a redirect) for `url`.
  void follow_link(const std::string& url);

  // Opens a page channel, with the right invocation key; its reference is what
  // a call passes as argument. The test fails when the host refuses it.
  std::uint32_t create_channel();
  // The same, or none when the host refuses it.
  std::optional<std::uint32_t> open_channel();
  static std::string reference(std::uint32_t channel) { return host::channel_reference(channel); }
  std::vector<Json> channel_messages(std::uint32_t channel) const;
  bool wait_channel(std::uint32_t channel, std::size_t count, std::chrono::milliseconds limit = waits::bound()) const;

 private:
  PendingCall send(std::string command, host::Payload payload, std::string key);
  bool wait_record(const std::function<bool(const PageRecord&)>& ready, std::chrono::milliseconds limit) const;
  std::shared_ptr<host::Webview> webview_;
  RecordedPage* page_ = nullptr;  // owned by the web view
};

}  // namespace test_support
