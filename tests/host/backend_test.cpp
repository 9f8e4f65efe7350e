// The seam between the host and its backend: the host checks and keeps the
// books, and the backend hears only what the host admitted, in order.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "host/app.hpp"
#include "host/backend.hpp"
#include "host/headless/backend.hpp"

namespace {

using namespace std::chrono_literals;

// Writes one line per request into a shared transcript; the loop is the
// headless backend's.
struct Transcript {
  // Needed because the loop may run on a thread of its own, as in the save dialog test, where the
  // backend writes lines away from the test's thread.
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    // Empties the list as it reads it, so an expectation sees just the lines since the last
    // take(). A call that should reach nothing is proved by the lack of a line there.
    return std::exchange(lines, {});
  }
};

std::string text(host::Geometry g) { return fmt::format("{},{} {}x{}", g.x, g.y, g.width, g.height); }

// The pages and windows of one app write to the same transcript with their label in front, so the
// order between different objects can be checked as well as the order within one.
class SpyWebview final : public host::BackendWebview {
 public:
  SpyWebview(std::shared_ptr<Transcript> t, std::string label) : t_(std::move(t)), label_(std::move(label)) {}
  void navigate(const std::string& url) override { t_->add(label_ + " navigate " + url); }
  void reload() override { t_->add(label_ + " reload"); }
  void eval(const std::string& script) override { t_->add(label_ + " eval " + script); }
  void evaluate(const std::string& script, std::function<void(support::Result<std::string>)> done) override {
    t_->add(label_ + " evaluate " + script);
    // Answers before evaluate() returns, so a test can read the value on its next line without
    // running the loop.
    done("value of " + script);
  }
  bool on_screen() const override {
    t_->add(label_ + " on screen?");
    // Always true, so a false that a test gets for a closed page must come from the host. The
    // added line shows whether the spy was asked at all.
    return true;
  }
  void deliver_event(const host::Event& event) override { t_->add(label_ + " event " + event.name); }
  void deliver_channel_message(std::uint32_t channel, const support::json::Json& message) override {
    t_->add(fmt::format("{} channel {} {}", label_, channel, message.dump()));
  }
  void set_bounds(host::Geometry bounds) override { t_->add(label_ + " bounds " + text(bounds)); }
  void set_visible(bool visible) override { t_->add(label_ + (visible ? " shown" : " hidden")); }
  void close() override { t_->add(label_ + " page closed"); }

 private:
  std::shared_ptr<Transcript> t_;
  std::string label_;
};

class SpyWindow final : public host::BackendWindow {
 public:
  SpyWindow(std::shared_ptr<Transcript> t, std::string label) : t_(std::move(t)), label_(std::move(label)) {}
  void set_title(const std::string& title) override { t_->add(label_ + " title " + title); }
  support::Status set_visible(bool visible) override {
    t_->add(label_ + (visible ? " window shown" : " window hidden"));
    return support::ok();
  }
  void focus() override { t_->add(label_ + " focus"); }
  bool minimized() const override {
    t_->add(label_ + " minimized?");
    return true;
  }
  support::Status set_geometry(host::Geometry geometry) override {
    t_->add(label_ + " geometry " + text(geometry));
    return support::ok();
  }
  std::unique_ptr<host::BackendWebview> add_webview(const host::WebviewSpec& spec) override {
    const auto& o = spec.options;
    std::string scripts;
    // The brackets mark where one script ends and the next begins, which makes the number and the
    // order of the scripts visible in the line.
    for (const auto& s : o.page_start_scripts) scripts += " [" + s + "]";
    t_->add(fmt::format("{} {} webview {} at {} {}{}", label_, spec.own ? "own" : "child", o.label, text(o.bounds),
                        o.url, scripts));
    // The spec refers to the host's web view weakly, so that object must already exist, with its
    // label, when the backend is asked to add the page. A mismatch adds a line that no test
    // expects, which fails the next exact comparison.
    const auto host = spec.host.lock();
    if (!host || host->label() != o.label) t_->add("the WebviewSpec names the wrong host web view");
    return std::make_unique<SpyWebview>(t_, o.label);
  }
  void close() override { t_->add(label_ + " window closed"); }

 private:
  std::shared_ptr<Transcript> t_;
  std::string label_;
};

class SpyBackend final : public host::Backend {
 public:
  explicit SpyBackend(std::shared_ptr<Transcript> t) : t_(std::move(t)) {}
  std::string_view name() const override { return "spy"; }
  // Running, waking and stopping go to a real headless backend, so the app has a working loop
  // while the other requests are just written down.
  void run(std::function<void()> drain) override { loop_.run(std::move(drain)); }
  void wake() override { loop_.wake(); }
  void stop() override { loop_.stop(); }
  std::unique_ptr<host::BackendWindow> create_window(const host::WindowSpec& spec) override {
    const auto& o = spec.options;
    t_->add(fmt::format("window {} \"{}\" {}{}", o.label, o.title, text(o.geometry), o.visible ? "" : " hidden"));
    return std::make_unique<SpyWindow>(t_, o.label);
  }
  void register_scheme(const std::string& scheme) override { t_->add("scheme " + scheme); }
  void present_save_dialog(const host::SaveDialogRequest& request, host::SaveDialogAnswer answer) override {
    t_->add("save dialog " + request.proposed_name);
    answer("file:///chosen/" + request.proposed_name);
  }
  void show_status_item(const host::StatusItemOptions& item) override {
    t_->add("status item " + item.id + " \"" + item.tooltip + "\"");
  }
  void remove_status_item(const std::string& id) override { t_->add("status item removed " + id); }

 private:
  std::shared_ptr<Transcript> t_;
  host::headless::Backend loop_;
};

struct SpyApp {
  // Must stay above app: members are initialized in the order they are declared, and app's
  // initializer passes this transcript to the backend.
  std::shared_ptr<Transcript> transcript = std::make_shared<Transcript>();
  std::shared_ptr<host::App> app = host::App::create({paths::Dirs{}, false, std::make_shared<SpyBackend>(transcript)});
};

using Lines = std::vector<std::string>;

TEST(BackendSeam, WindowsAndWebViewsReachTheBackendOnlyAsAdmitted) {
  SpyApp spy;
  auto& app = *spy.app;
  // Registered before the first window, so its start script shows up in both web views made below,
  // ahead of the "own();" that the main window brings itself.
  ASSERT_TRUE(app.register_plugin({.name = "app-store", .page_start_script = "plugin();"}).has_value());
  auto main = *app.create_window({.label = "main",
                                  .url = "orvella://localhost/",
                                  .title = "Orvella Edu",
                                  .geometry = {10, 20, 1200, 800},
                                  .page_start_scripts = {"own();"}});
  // A label already in use and an empty one are both refused before the backend is asked, so
  // neither leaves a line in the transcript.
  EXPECT_FALSE(app.create_window({.label = "main", .url = "x"}).has_value());
  EXPECT_FALSE(app.create_window({.label = "", .url = "x"}).has_value());
  auto child = *main->add_child_webview({.label = "panel", .url = "https://example.com/", .bounds = {5, 6, 300, 400}});
  EXPECT_FALSE(main->add_child_webview({.label = "panel"}).has_value());
  // The window's own page fills it: geometry 10,20 1200x800 gives the page 0,0 1200x800, since
  // bounds are relative to the window. The child keeps the bounds it was given.
  EXPECT_EQ(spy.transcript->take(),
            (Lines{"window main \"Orvella Edu\" 10,20 1200x800",
                   "main own webview main at 0,0 1200x800 orvella://localhost/ [plugin();] [own();]",
                   "main child webview panel at 5,6 300x400 https://example.com/ [plugin();]"}));

  main->set_title("Signed in");
  main->hide();
  main->set_focus();
  main->set_geometry({0, 0, 640, 480});
  ASSERT_TRUE(child->navigate("https://example.org/").has_value());
  ASSERT_TRUE(child->reload().has_value());
  ASSERT_TRUE(child->eval("go();").has_value());
  child->set_bounds({1, 2, 3, 4});
  child->set_visible(false);
  ASSERT_TRUE(app.emit_to("panel", "orvella:x", 1).has_value());
  // Starts out empty, so the comparison also fails if the callback is never run.
  std::optional<support::Result<std::string>> value;
  child->evaluate("probe();", [&](support::Result<std::string> v) { value = std::move(v); });
  EXPECT_EQ(value, support::Result<std::string>("value of probe();"));
  EXPECT_TRUE(child->on_screen());
  EXPECT_TRUE(main->is_minimized());
  EXPECT_EQ(spy.transcript->take(),
            (Lines{"main title Signed in", "main window hidden", "main focus", "main geometry 0,0 640x480",
                   "panel navigate https://example.org/", "panel reload", "panel eval go();", "panel bounds 1,2 3x4",
                   "panel hidden", "panel event orvella:x", "panel evaluate probe();", "panel on screen?",
                   "main minimized?"}));

  // A closed page hears nothing more; its window closes after its pages.
  child->close();
  // These fail in the host. The closed page's label must not appear again after "panel page
  // closed" in the transcript.
  EXPECT_FALSE(child->navigate("https://example.net/").has_value());
  EXPECT_FALSE(child->eval("late();").has_value());
  // Sending to all pages succeeds although one of them has closed; just the main page gets the
  // event.
  ASSERT_TRUE(app.emit("orvella:y", nullptr).has_value());
  main->destroy();
  EXPECT_FALSE(main->webview()->eval("late();").has_value());
  main->set_title("after");
  // A closed page still runs the callback, with an error, so a caller waiting for it is not left
  // hanging. value holds the earlier success until then, so the check shows that it was replaced.
  child->evaluate("late();", [&](support::Result<std::string> v) { value = std::move(v); });
  EXPECT_EQ(value, support::Result<std::string>(support::fail("the web view is closed")));
  // The spy would have said true, so false here, and for the minimized window below, is the host's
  // own answer.
  EXPECT_FALSE(child->on_screen());
  EXPECT_FALSE(main->is_minimized());
  EXPECT_EQ(spy.transcript->take(),
            (Lines{"panel page closed", "main event orvella:y", "main page closed", "main window closed"}));
}

TEST(BackendSeam, ChannelMessagesReachOnlyTheChannelsOfTheCurrentPage) {
  SpyApp spy;
  auto main = *spy.app->create_window({.label = "main", .url = "x"});
  auto page = main->webview();
  const auto open = page->page_create_channel();
  // Identifies the page's present load. A message names both its channel and the load it belongs
  // to.
  const auto load = page->page_load();
  spy.transcript->take();
  EXPECT_TRUE(page->deliver_channel_message(open, load, 1).has_value());
  EXPECT_FALSE(page->deliver_channel_message(open + 1, load, 2).has_value());  // never opened
  ASSERT_TRUE(page->reload().has_value());
  EXPECT_FALSE(page->deliver_channel_message(open, load, 3).has_value());  // the old page's
  // The new load's number does not revive the old channel: the reload dropped it, so both parts
  // have to match.
  EXPECT_FALSE(page->deliver_channel_message(open, page->page_load(), 4).has_value());
  // In "main channel 1 1" the first number is the channel and the second the message. The three
  // refused messages leave no trace.
  EXPECT_EQ(spy.transcript->take(), (Lines{"main channel 1 1", "main reload"}));
}

TEST(BackendSeam, SchemesDialogsAndTheStatusItemPassTheHostsChecksFirst) {
  SpyApp spy;
  auto& app = *spy.app;
  auto handler = [](host::App&, const host::SchemeRequest&) { return host::SchemeResponse{}; };
  ASSERT_TRUE(app.register_scheme("mcp-app", handler).has_value());
  EXPECT_FALSE(app.register_scheme("mcp-app", handler).has_value());
  // Refused for its form, not as a duplicate: the name has capitals and a space.
  EXPECT_FALSE(app.register_scheme("Bad Scheme", handler).has_value());

  ASSERT_TRUE(app.add_status_item({"orvella-menu-bar", "Orvella Edu"}).has_value());
  EXPECT_FALSE(app.add_status_item({"orvella-menu-bar", "again"}).has_value());
  EXPECT_FALSE(app.add_status_item({"", "no id"}).has_value());
  EXPECT_EQ(app.status_items(), Lines{"orvella-menu-bar"});
  app.remove_status_item("orvella-menu-bar");
  // Removing an item that is already gone does nothing, so the transcript at the end holds one
  // "removed" line and not two.
  app.remove_status_item("orvella-menu-bar");
  EXPECT_TRUE(app.status_items().empty());

  // Without a presenter of its own, the App asks the backend, on the main thread.
  std::thread main([&] { app.run(); });
  // Asked from a thread other than the one running the loop, so the request has to cross over to
  // the loop's thread and the answer has to come back.
  auto asked = std::async(std::launch::async, [&] { return app.ask_save_location({"Save image", "a.png"}); });
  // Waits for the answer before asking the app to exit; the other way round, the loop could end
  // with the question still open.
  const auto answer = asked.get();
  app.request_exit(0);
  // Joined before the first ASSERT after it, because returning from the test with a thread still
  // joinable would end the whole program.
  main.join();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, "file:///chosen/a.png");
  EXPECT_EQ(spy.transcript->take(), (Lines{"scheme mcp-app", "status item orvella-menu-bar \"Orvella Edu\"",
                                           "status item removed orvella-menu-bar", "save dialog a.png"}));
}

}  // namespace
