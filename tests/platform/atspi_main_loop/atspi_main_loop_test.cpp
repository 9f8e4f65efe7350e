// The AT-SPI facility on the main loop of a process with GTK. GTK is started
// here with its accessibility bridge, which has libatspi's one connection to
// the accessibility bus dispatched on the default main context; the main
// thread runs that context's loop, and the facility made for it answers a
// worker's reads and writes of the GTK fixture (another application) there,
// hears the fixture's notification there, batches reads there, and answers a
// call made on the main thread itself in place. The process's own window stays
// readable through the same connection: the bridge still serves it on the
// main thread. Stopped on the main thread once its loop has ended, the
// facility answers a worker at once. An application that stops answering is
// held as stalled after one question of its timed out, and a worker's batch
// of reads leaves the main loop's other work running between its reads.
// Skipped, saying why, when Xvfb or dbus-daemon is missing.
#include <gtk/gtk.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/accessibility/accessibility_atspi.hpp"
#include "tests/harness/gtk_fixture.hpp"
#include "tests/harness/session_bus.hpp"
#include "tests/harness/waits.hpp"
#include "tests/harness/xvfb.hpp"

namespace {

namespace ax = platform::accessibility;
using namespace std::chrono_literals;

constexpr const char* kOwnTitle = "Orvella Main Loop";

// What the test shares: the display, the session bus, GTK started on the main
// thread with its bridge and one window of its own, and the fixture.
struct Desktop {
  std::string skip;
  std::string failure;
  std::string display;
  std::optional<test_support::GtkFixture> fixture;
};

Desktop& desktop() {
  static Desktop* shared = [] {
    auto* out = new Desktop;  // lives as long as the process, as GTK does
    const auto xvfb = test_support::find_xvfb();
    const auto daemon = test_support::find_dbus_daemon();
    if (!xvfb || !daemon) {
      out->skip = "these tests need Xvfb and dbus-daemon (Debian packages xvfb, dbus-daemon)";
      return out;
    }
    const auto display = test_support::shared_display(*xvfb);
    if (!display) {
      out->failure = "Xvfb did not start: " + display.error();
      return out;
    }
    const auto bus = test_support::shared_session_bus(*daemon);
    if (!bus) {
      out->failure = "dbus-daemon did not start: " + bus.error();
      return out;
    }
    out->display = *display;
    ::setenv("DISPLAY", display->c_str(), 1);
    ::unsetenv("NO_AT_BRIDGE");
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    if (!gtk_init_check(nullptr, nullptr)) {
      out->failure = "GTK did not open " + *display;
      return out;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), kOwnTitle);
    gtk_container_add(GTK_CONTAINER(window), gtk_button_new_with_label("Own button"));
    gtk_widget_show_all(window);
    auto fixture = test_support::start_gtk_fixture(*display, "Orvella Fixture");
    if (!fixture) {
      out->failure = fixture.error();
      return out;
    }
    out->fixture.emplace(std::move(*fixture));
    return out;
  }();
  return *shared;
}

// Runs `work` on the main thread from its loop; its answer comes to the future.
template <class T>
std::future<T> on_main(std::function<T()> work) {
  auto promise = std::make_shared<std::promise<T>>();
  auto answer = promise->get_future();
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>([promise, work = std::move(work)] { promise->set_value(work()); }),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  return answer;
}

std::string text_of(ax::Accessibility& facility, const ax::Element& element, std::string_view name) {
  auto read = facility.attribute(element, name, support::Clock::system()->now() + 2s);
  return read && std::holds_alternative<std::string>(*read) ? std::get<std::string>(*read) : std::string();
}

// The first element under `from` (8 levels, 32 children each) with `role` and `title`.
std::optional<ax::Element> find(ax::Accessibility& facility, const ax::Element& from, std::string_view role,
                                std::string_view title, int depth = 0) {
  if (text_of(facility, from, ax::kRole) == role && text_of(facility, from, ax::kTitle) == title) return from;
  if (depth == 8) return std::nullopt;
  auto children = facility.values(from, ax::kChildren, 0, 32, support::Clock::system()->now() + 2s);
  if (!children) return std::nullopt;
  for (const auto& child : *children)
    if (auto found = find(facility, child, role, title, depth + 1)) return found;
  return std::nullopt;
}

std::optional<ax::Element> find_in(ax::Accessibility& facility, std::int32_t pid, std::string_view role,
                                   std::string_view title) {
  std::optional<ax::Element> found;
  // The bridges join the accessibility bus, and the fixture's window its tree, a moment after they start.
  waits::until([&] {
    if (auto application = facility.application(pid)) found = find(facility, *application, role, title);
    return found.has_value();
  });
  return found;
}

TEST(AtspiMainLoop, TheMainThreadAnswersWorkersHearsNotificationsAndRunsItsOwnCallsInPlace) {
  auto& shared = desktop();
  if (!shared.skip.empty()) GTEST_SKIP() << shared.skip;
  ASSERT_TRUE(shared.failure.empty()) << shared.failure;
  const auto main_thread = std::this_thread::get_id();
  const auto fixture_pid = shared.fixture->child.pid();
  auto facility = std::make_shared<ax::AtspiAccessibility>(support::Clock::system(), ax::AtspiHome::main_loop);

  struct Heard {
    std::mutex mutex;
    std::vector<std::string> names;
    bool off_main = false;
  } heard;
  std::optional<ax::Element> kept;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread worker([&] {
    struct Quit {
      GMainLoop* loop;
      ~Quit() { g_main_loop_quit(loop); }
    } quit{loop};
    // The accessibility bus starts on demand; the facility tries again at each use.
    support::Status available = facility->available();
    waits::until([&] {
      if (!available) available = facility->available();
      return available.has_value();
    });
    ASSERT_TRUE(available) << available.error();

    const auto field = find_in(*facility, fixture_pid, "AXTextField", "Name");
    ASSERT_TRUE(field) << "the fixture's Name field was never found";
    kept = field;
    auto observer = facility->observer(fixture_pid);
    ASSERT_TRUE(observer);
    ASSERT_TRUE(facility->watch(*observer, [&](std::string_view name) {
      std::lock_guard hold(heard.mutex);
      heard.names.emplace_back(name);
      heard.off_main = heard.off_main || std::this_thread::get_id() != main_thread;
    }));
    ASSERT_TRUE(facility->add_notification(*observer, *field, "AXValueChanged"));
    const auto deadline = support::Clock::system()->now() + 2s;
    ASSERT_TRUE(facility->set_value(*field, ax::kValue, "Ada Lovelace", deadline));
    EXPECT_TRUE(waits::until([&] {
      std::lock_guard hold(heard.mutex);
      return !heard.names.empty();
    })) << "the fixture's change was never heard";

    // A batch of reads is answered on the main thread, read by read.
    std::string role;
    std::string value;
    facility->together(
        [&] {
          role = text_of(*facility, *field, ax::kRole);
          value = text_of(*facility, *field, ax::kValue);
        },
        deadline);
    EXPECT_EQ(role, "AXTextField");
    EXPECT_EQ(value, "Ada Lovelace");

    // The main thread asks in place: posted to its own loop and awaited
    // there, the ask would wait out its limit and answer kCannotComplete.
    auto from_main = on_main<ax::Answer<ax::Value>>(
        [&] { return facility->attribute(*field, ax::kValue, support::Clock::system()->now() + 2s); });
    ASSERT_EQ(from_main.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(from_main.get(), ax::Answer<ax::Value>(ax::Value(std::string("Ada Lovelace"))));

    // This process's own window, served by GTK's bridge on the main thread
    // while that thread also answers the facility.
    EXPECT_TRUE(find_in(*facility, ::getpid(), "AXWindow", kOwnTitle)) << "the own window was never read";
    facility->close(*observer);
  });
  g_main_loop_run(loop);
  worker.join();
  g_main_loop_unref(loop);
  {
    std::lock_guard hold(heard.mutex);
    EXPECT_EQ(heard.names.empty() ? std::string() : heard.names.front(), "AXValueChanged");
    EXPECT_FALSE(heard.off_main) << "a notification was heard off the main thread";
  }
  // The loop has ended. As at the application's exit, the main thread stops
  // the facility (in place), then waits for a worker that asks it: the worker
  // is answered at once, as without accessibility, not at its deadline.
  ASSERT_TRUE(kept);
  facility->stop();
  auto asked = std::async(std::launch::async,
                          [&] { return facility->attribute(*kept, ax::kRole, support::Clock::system()->now() + 2s); });
  EXPECT_EQ(asked.get(), std::unexpected(ax::kApiDisabled));
  kept.reset();
  facility.reset();
}

// A fixture stopped by SIGSTOP leaves every question unanswered. After one of
// its questions timed out, its further questions answer at once, without
// asking it (still so once it answers again), until the hold has run out on
// the facility's clock; another application is answered meanwhile. The
// batch's reads come to the main thread one by one: main-loop work posted
// during the batch runs before its next read, not after the whole batch.
TEST(AtspiMainLoop, AStalledApplicationIsAnsweredAtOnceAndABatchLetsTheMainLoopRunBetweenReads) {
  auto& shared = desktop();
  if (!shared.skip.empty()) GTEST_SKIP() << shared.skip;
  ASSERT_TRUE(shared.failure.empty()) << shared.failure;
  auto stalling = test_support::start_gtk_fixture(shared.display, "Orvella Stalling Fixture");
  ASSERT_TRUE(stalling) << stalling.error();
  const auto stalling_pid = stalling->child.pid();
  auto clock = std::make_shared<support::ManualClock>();
  auto facility = std::make_shared<ax::AtspiAccessibility>(clock, ax::AtspiHome::main_loop);
  const auto value_of = [&](const ax::Element& element) {
    return facility->attribute(element, ax::kValue, clock->now() + 10s);
  };
  const auto text = [](std::string_view value) { return ax::Answer<ax::Value>(ax::Value(std::string(value))); };
  const ax::Answer<ax::Value> unavailable = std::unexpected(std::string(ax::kCannotComplete));

  bool stopped = false;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread worker([&] {
    struct Quit {
      GMainLoop* loop;
      ~Quit() { g_main_loop_quit(loop); }
    } quit{loop};
    ASSERT_TRUE(waits::until([&] { return facility->available().has_value(); }));
    const auto field = find_in(*facility, stalling_pid, "AXTextField", "Name");
    const auto other = find_in(*facility, shared.fixture->child.pid(), "AXTextField", "Name");
    ASSERT_TRUE(field && other) << "a fixture's Name field was never found";
    // Questions answered within half a second: a busy machine's fixture is
    // not taken for a stalled one.
    for (const auto pid : {stalling_pid, shared.fixture->child.pid()}) {
      const auto application = facility->application(pid);
      ASSERT_TRUE(application);
      ASSERT_TRUE(facility->set_messaging_timeout(*application, 0.5));
    }
    ASSERT_TRUE(facility->set_value(*field, ax::kValue, "Grace Hopper", clock->now() + 10s));
    ASSERT_TRUE(waits::until([&] { return value_of(*field) == text("Grace Hopper"); }));
    const auto other_value = value_of(*other);
    ASSERT_TRUE(other_value) << other_value.error();

    ASSERT_EQ(::kill(stalling_pid, SIGSTOP), 0);
    stopped = true;
    ax::Answer<ax::Value> timed_out = text("");
    ax::Answer<ax::Value> others = text("");
    ax::Answer<ax::Value> held = text("");
    std::atomic<bool> job_ran{false};
    bool job_ran_before_the_next_read = false;
    std::future<bool> job;
    facility->together(
        [&] {
          timed_out = value_of(*field);
          job = on_main<bool>([&] { return job_ran = true; });
          others = value_of(*other);
          job_ran_before_the_next_read = job_ran;
          held = value_of(*field);
        },
        clock->now() + 10s);
    EXPECT_EQ(timed_out, unavailable);
    EXPECT_EQ(others, other_value);
    EXPECT_EQ(held, unavailable);
    EXPECT_TRUE(job_ran_before_the_next_read) << "the main loop's job waited for the whole batch";

    // Answering again, the fixture is still not asked while the hold lasts.
    ASSERT_EQ(::kill(stalling_pid, SIGCONT), 0);
    stopped = false;
    EXPECT_EQ(value_of(*field), unavailable);
    // Past the hold it is asked again (each try past a new one, should a
    // question of the waking fixture still time out).
    EXPECT_TRUE(waits::until([&] {
      clock->advance(5s);
      return value_of(*field) == text("Grace Hopper");
    })) << "the fixture was never asked again";
  });
  g_main_loop_run(loop);
  worker.join();
  g_main_loop_unref(loop);
  if (stopped) ::kill(stalling_pid, SIGCONT);
  facility->stop();
  facility.reset();
}

}  // namespace
