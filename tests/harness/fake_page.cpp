/*
 * Runs an App with its main loop on a second thread and plays a window's page against it. FakeApp
 * owns that thread and the loop's exit code; FakePage passes calls to the App and reads back what
 * a RecordedPage noted. An answer reaches a PendingCall through shared state, so it may arrive
 * after the test has dropped the handle. Waits sleep on a condition variable or a future up to a
 * limit.
 */
#include "tests/harness/fake_page.hpp"
#include "tests/harness/waits.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace test_support {

namespace {

std::filesystem::path make_temp_root() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvella-app-XXXXXX").string();
  // mkdtemp writes the final name over the six X in place, hence the mutable string.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot create a temporary folder";
    return std::filesystem::temp_directory_path();
  }
  return pattern;
}

}  // namespace

paths::Dirs dirs_under(const std::filesystem::path& root) {
  paths::Dirs d;
  d.home = root / "home";
  d.app_data = root / "data";
  d.app_cache = root / "cache";
  d.app_log = root / "logs";
  d.desktop = root / "home" / "Desktop";
  d.runtime = root / "run";
  return d;
}

// ---- FakeApp -------------------------------------------------------------------

FakeApp::FakeApp(host::App::RunHandler handler) : root_(make_temp_root()) {
  // Built here and not in the initializer list, because app_ is declared before root_ and needs
  // its folders. The thread likewise starts once mutex_, exit_code_ and exited_, declared after
  // it, exist.
  app_ = host::App::create(host::App::Options{dirs_under(root_), false, recording_backend()});
  main_ = std::thread([this, handler = std::move(handler)]() mutable {
    const int code = app_->run(std::move(handler));
    {
      std::lock_guard lock(mutex_);
      exit_code_ = code;
    }
    exited_.notify_all();
  });
}

FakeApp::~FakeApp() {
  // The loop must have ended before its folders go, and destroying a joinable thread would
  // terminate the process.
  stop();
  std::error_code ignored;
  // The prefix check spares the shared temporary folder that make_temp_root falls back to.
  if (root_.filename().string().starts_with("orvella-app-")) std::filesystem::remove_all(root_, ignored);
}

void FakeApp::sync() {
  // Shared with the posted step, which may run after this wait gave up.
  auto done = std::make_shared<std::promise<void>>();
  auto reached = done->get_future();
  app_->post_to_main([done] { done->set_value(); });
  if (reached.wait_for(waits::bound()) != std::future_status::ready) ADD_FAILURE() << "the main thread did not answer";
}

int FakeApp::stop(int code) {
  // A repeated stop gives the stored code and ignores `code`; the thread is joined, so no lock is
  // needed.
  if (!main_.joinable()) return exit_code_.value_or(-1);
  {
    std::lock_guard lock(mutex_);
    // A loop that ended by itself keeps its own code: if run() gave 3, stop(0) answers 3.
    if (!exit_code_) app_->request_exit(code);
  }
  // An exit the run handler prevents would keep the loop going; say so loudly.
  if (!wait_exit()) {
    ADD_FAILURE() << "the application did not exit; forcing the main loop to end";
    // Joining a loop that does not end would hang the test program without a message.
    std::abort();
  }
  main_.join();
  return *exit_code_;
}

std::optional<int> FakeApp::wait_exit(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate covers an exit that came before this wait as well as spurious wake-ups.
  if (!exited_.wait_for(lock, limit, [&] { return exit_code_.has_value(); })) return std::nullopt;
  return exit_code_;
}

// ---- PendingCall ------------------------------------------------------------------

struct PendingCall::State {
  std::mutex mutex;
  std::condition_variable changed;
  // Holds the first answer; later ones just raise `answers`. Two deliveries leave the first result
  // and a count of 2.
  std::optional<CallResult> result;
  int answers = 0;
};

std::optional<CallResult> PendingCall::wait(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_for(lock, limit, [&] { return state_->result.has_value(); })) return std::nullopt;
  return state_->result;
}

int PendingCall::answers() const {
  std::lock_guard lock(state_->mutex);
  return state_->answers;
}

// ---- FakePage -------------------------------------------------------------------

FakePage FakePage::open(host::App& app, std::string label, std::string url) {
  host::WindowOptions options;
  options.label = std::move(label);
  options.url = std::move(url);
  return open(app, std::move(options));
}

FakePage FakePage::open(host::App& app, host::WindowOptions options) {
  auto window = app.create_window(std::move(options));
  if (!window) {
    ADD_FAILURE() << "cannot open the page's window: " << window.error();
    return FakePage(nullptr);
  }
  return FakePage((*window)->webview());
}

FakePage::FakePage(std::shared_ptr<host::Webview> webview) : webview_(std::move(webview)) {
  // A raw pointer into the web view, which webview_ keeps alive.
  if (webview_) page_ = recorded_page(*webview_);
  if (webview_ && !page_) ADD_FAILURE() << "web view `" << webview_->label() << "` records nothing of its page";
}

// Without a recorded page this is a default record, in which loads is 1 and key_given is true, not
// a sign that a page was loaded.
PageRecord FakePage::record() const { return page_ ? page_->record() : PageRecord{}; }

bool FakePage::wait_record(const std::function<bool(const PageRecord&)>& ready, std::chrono::milliseconds limit) const {
  // Gives false at once, without waiting, when there is no recorded page.
  return page_ && page_->wait(ready, limit);
}

PendingCall FakePage::send(std::string command, host::Payload payload, std::string key) {
  auto state = std::make_shared<PendingCall::State>();
  // The callback holds its own reference to the state, so a late answer still has somewhere to go.
  auto deliver = [state](bool ok, host::Reply::Wire value) {
    {
      std::lock_guard lock(state->mutex);
      ++state->answers;
      // The text is dumped from the wire value itself to keep its member order. Invalid UTF-8 is
      // replaced, as dump would otherwise throw inside the callback.
      if (!state->result)
        state->result = CallResult{ok, Json(value), value.dump(-1, ' ', false, Json::error_handler_t::replace)};
    }
    state->changed.notify_all();
  };
  if (auto app = webview_ ? webview_->app() : nullptr) {
    app->invoke(webview_, std::move(command), std::move(payload), key, std::move(deliver));
  } else {
    // Nothing will answer this call, so a wait on it runs to its limit.
    ADD_FAILURE() << "the page has no application";
  }
  return PendingCall(state);
}

PendingCall FakePage::invoke(std::string command, Json args) {
  return send(std::move(command), std::move(args), std::string(host::App::invocation_key().expose()));
}

PendingCall FakePage::invoke_raw(std::string command, std::string bytes) {
  return send(std::move(command), std::move(bytes), std::string(host::App::invocation_key().expose()));
}

PendingCall FakePage::invoke_with_key(std::string command, Json args, std::string key) {
  return send(std::move(command), std::move(args), std::move(key));
}

CallResult FakePage::call(std::string command, Json args) {
  // Copied because `command` is moved away before the failure message needs it.
  const auto name = command;
  auto result = invoke(std::move(command), std::move(args)).wait();
  if (!result) {
    ADD_FAILURE() << "no answer to `" << name << "`";
    return CallResult{false, nullptr, "null"};
  }
  return *result;
}

std::vector<host::Event> FakePage::events(std::string_view name) const {
  // Works on a copy of the record, so erasing here loses nothing for later readers.
  auto all = record().events;
  if (name.empty()) return all;
  std::erase_if(all, [&](const host::Event& e) { return e.name != name; });
  return all;
}

bool FakePage::wait_event(std::string_view name, std::size_t count, std::chrono::milliseconds limit) const {
  // `count` is a total since the page was opened, and navigation does not reset it: after one
  // event has been seen, waiting for the next one takes a count of 2.
  return wait_record(
      [&](const PageRecord& page) {
        return static_cast<std::size_t>(std::count_if(page.events.begin(), page.events.end(),
                                                      [&](const host::Event& e) { return e.name == name; })) >= count;
      },
      limit);
}

std::vector<std::string> FakePage::scripts() const { return record().evaluated_scripts; }

std::vector<std::string> FakePage::private_scripts() const { return record().private_scripts; }

std::vector<std::string> FakePage::page_start_scripts() const { return record().page_start_scripts; }

bool FakePage::wait_scripts(std::size_t count, std::chrono::milliseconds limit) const {
  return wait_record([&](const PageRecord& page) { return page.evaluated_scripts.size() >= count; }, limit);
}

void FakePage::emit(std::string_view name, const Json& payload) {
  if (auto app = webview_->app()) app->page_emit(*webview_, name, payload, host::App::invocation_key().expose());
}

void FakePage::follow_link(const std::string& url) {
  // The host hears of the navigation first; the record then starts a new document, which drops its
  // channels and wakes waiters.
  webview_->page_navigated(url);
  if (page_) page_->left_for(url);
}

std::optional<std::uint32_t> FakePage::open_channel() {
  auto app = webview_->app();
  const auto number = app ? app->page_open_channel(*webview_, host::App::invocation_key().expose()) : std::nullopt;
  // Noted at once, so the channel appears in the record before any message arrives.
  if (number && page_) page_->channel_opened(*number);
  return number;
}

std::uint32_t FakePage::create_channel() {
  const auto number = open_channel();
  if (!number) ADD_FAILURE() << "the host refused to open a channel for web view `" << webview_->label() << "`";
  return number.value_or(0);
}

std::vector<Json> FakePage::channel_messages(std::uint32_t channel) const {
  const auto page = record();
  const auto it = page.channels.find(channel);
  // An unknown channel, one of a former document and one without messages all give an empty list.
  return it == page.channels.end() ? std::vector<Json>{} : it->second;
}

bool FakePage::wait_channel(std::uint32_t channel, std::size_t count, std::chrono::milliseconds limit) const {
  return wait_record(
      [&](const PageRecord& page) {
        const auto it = page.channels.find(channel);
        // A channel missing from the record does not satisfy the wait, even with a count of 0.
        return it != page.channels.end() && it->second.size() >= count;
      },
      limit);
}

}  // namespace test_support
