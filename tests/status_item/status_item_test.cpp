// The menu-bar item as a desktop panel sees it: a StatusNotifierItem of the
// session bus's status area (platform/status_item) on a bus of the test's own, read and clicked by
// the stand-in watcher and host (tests/harness/status_notifier_host.hpp). The
// menu's reads and controls are the fakes the menu tests use; its clock is a
// manual one, so a pass runs only when a choice wakes the loop.
#include <gtest/gtest.h>

#include <cstdlib>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/app.hpp"
#include "src/menubar/menu_bar.hpp"
#include "src/menubar/menu_state.hpp"
#include "src/quit/task_shutdown.hpp"
#include "support/clock.hpp"
#include "tests/harness/daemon.hpp"
#include "tests/harness/dictation_engine.hpp"
#include "tests/harness/real_app.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/status_notifier_host.hpp"
#include "tests/harness/waits.hpp"
#include "tests/harness/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::MenuNode;
using test_support::StatusNotifierStandIn;
namespace native = menu_bar::native;

std::vector<std::string> labels(const std::vector<MenuNode>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.type == "separator" ? "---" : e.label);
  return out;
}

// A 64 × 64 logo whose pixels tell their place: pixel i is (i, i >> 8, 7, 200).
std::vector<std::uint8_t> marked_logo() {
  std::vector<std::uint8_t> rgba(64 * 64 * 4);
  for (std::size_t i = 0; i < 64 * 64; ++i) {
    rgba[4 * i] = static_cast<std::uint8_t>(i);
    rgba[4 * i + 1] = static_cast<std::uint8_t>(i >> 8);
    rgba[4 * i + 2] = 7;
    rgba[4 * i + 3] = 200;
  }
  return rgba;
}

struct ExitSeen {
  std::optional<int> code;
  bool held = false;
  bool operator==(const ExitSeen&) const = default;
};

class StatusItemOnBus : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto xvfb = test_support::find_xvfb();
    if (!xvfb) GTEST_SKIP() << "no Xvfb binary on PATH: the real-window tests need one (Debian package xvfb)";
    if (!test_support::find_on_path("dbus-run-session"))
      GTEST_SKIP() << "no dbus-run-session on PATH (scripts/bootstrap installs dbus)";
    const auto display = test_support::shared_display(*xvfb);
    ASSERT_TRUE(display) << "Xvfb did not start: " << display.error();
    test_support::use_display(*display);
    // GTK keeps away from the accessibility bus: nothing here reads it.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    const auto bus = test_support::session_bus_of_run_session();
    ASSERT_TRUE(bus) << bus.error();
    bus_ = *bus;
    auto app = test_support::real_app(test_support::dirs_under(scratch_.path()));
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
    clock_ = std::make_shared<support::ManualClock>();
    menu_bar::StateServices state;
    state.revision = []() -> support::Result<std::optional<std::string>> { return std::optional<std::string>("r1"); };
    state.clock = clock_;
    app_->manage_shared(std::make_shared<menu_bar::ComputerMenuState>(std::move(state)));
    shutdown_ = std::make_shared<task_shutdown::Shutdown>();
    task_shutdown::manage(*app_, shutdown_);
  }

  // The item leaves the bus with the test (the refresh loop, asleep on the
  // manual clock, would keep it there for the next App of the process).
  void TearDown() override {
    if (app_) app_->remove_status_item(menu_bar::kItemId);
    watcher_.reset();
  }

  void start_watcher(bool host) {
    auto watcher = StatusNotifierStandIn::start(bus_, host);
    ASSERT_TRUE(watcher) << watcher.error();
    watcher_ = std::move(*watcher);
  }

  // The fake Computer Use of the menu tests: switched on, one allowed
  // application, not sharing; pausing is recorded.
  native::Services services() {
    native::Services s;
    s.control_status = [this](host::App&) -> support::Result<native::ControlRead> {
      return native::ControlRead{paused_.load(), std::nullopt};
    };
    s.access = [](host::App&) -> support::Result<native::AccessRead> {
      return native::AccessRead{true, {"org.example.Notes"}, false, 1};
    };
    s.sharing = [](host::App&) -> support::Result<native::SharingRead> {
      return native::SharingRead{false, false, false, false, std::nullopt};
    };
    s.recent = [](host::App&) -> support::Result<std::vector<native::AppPair>> {
      return std::vector<native::AppPair>{{"org.example.Notes_Pro", "Notes_Pro"}};
    };
    s.trusted = [](host::App&) { return true; };
    s.session_active = [](host::App&) { return true; };
    s.pause_control = [this](host::App&) -> support::Status {
      paused_ = true;
      return support::ok();
    };
    s.resume_control = [this](host::App&) -> support::Status {
      paused_ = false;
      return support::ok();
    };
    s.stop_sharing = [this](host::App&) -> support::Status {
      ++stops_;
      return support::ok();
    };
    s.history_status = [](host::App&) -> runtime::Task<support::Result<native::HistoryRead>> {
      co_return support::fail("Computer history is not ready; finish signing in first");
    };
    s.history_recents = [](host::App&) -> runtime::Task<support::Result<std::vector<native::AppPair>>> {
      co_return std::vector<native::AppPair>{};
    };
    s.pause_history = [](host::App&) -> runtime::Task<support::Status> { co_return support::ok(); };
    s.resume_history = [](host::App&) -> runtime::Task<support::Status> { co_return support::ok(); };
    s.reopen_main = [](std::shared_ptr<host::App>) -> runtime::Task<support::Status> { co_return support::ok(); };
    s.show_dialog = [](host::App&, const host::MessageDialogRequest&) {};
    s.logo = marked_logo();
    return s;
  }

  void set_up_menu() {
    const auto made = test_support::on_main(*app_, [this] { return native::setup(*app_, services()); });
    ASSERT_TRUE(made) << made.error();
  }

  // The main loop runs on this thread while `drive` acts on another; the loop
  // ends by the exit requests the handler lets pass (`drive` asks for one
  // with `end` when it returns).
  void run(const std::function<void()>& drive, bool end = true) {
    std::thread driver([&] {
      drive();
      if (HasFatalFailure()) let_exits_pass_ = true;
      if (end || HasFatalFailure()) app_->request_exit(0);
    });
    app_->run([this](host::App& app, host::RunEvent& event) {
      if (event.kind() != host::RunEventKind::exit_requested) return;
      if (let_exits_pass_) return;  // a failed test's way out
      task_shutdown::requested(app, event, event.exit_code());
      std::lock_guard lock(mutex_);
      exits_.push_back({event.exit_code(), event.exit_prevented()});
    });
    driver.join();
  }

  std::vector<ExitSeen> exits() {
    std::lock_guard lock(mutex_);
    return exits_;
  }

  bool shown() { return app_->status_item_shown(menu_bar::kItemId); }

  // Waits until the item asked the watcher for a host and had the answer: a
  // question the watcher asks the item afterwards is answered on the item's
  // main loop after that reply, which the bus delivers first.
  void answered_no_host() {
    ASSERT_TRUE(waits::until([&] { return watcher_->host_reads() > 0; })) << "the item never asked for a host";
    ASSERT_TRUE(watcher_->string_property("Id")) << "the item answered no later question";
    test_support::on_main(*app_, [] {});
  }

  // Opens one window and closes it as its close button does.
  void close_the_only_window() {
    const bool opened = test_support::on_main(*app_, [this] {
      host::WindowOptions options;
      options.label = "main";
      options.url = "about:blank";
      options.geometry = host::Geometry{20, 20, 320, 240};
      return static_cast<bool>(app_->create_window(std::move(options)));
    });
    ASSERT_TRUE(opened);
    EXPECT_TRUE(test_support::on_main(*app_, [this] { return app_->window("main")->close(); }));
  }

  test_support::ScratchDir scratch_;
  std::string bus_;
  std::shared_ptr<host::App> app_;
  std::shared_ptr<support::ManualClock> clock_;
  std::shared_ptr<task_shutdown::Shutdown> shutdown_;
  std::unique_ptr<StatusNotifierStandIn> watcher_;
  std::atomic<bool> paused_{false};
  std::atomic<int> stops_{0};
  std::atomic<bool> let_exits_pass_{false};
  std::mutex mutex_;
  std::vector<ExitSeen> exits_;
};

TEST_F(StatusItemOnBus, RegistersWithTheWatcherAndAHostReadsItsIdIconTooltipAndMenuKind) {
  start_watcher(true);
  run([&] {
    set_up_menu();
    ASSERT_TRUE(watcher_->wait_for_registrations(1)) << "the item never registered";
    EXPECT_TRUE(watcher_->registrations().front().starts_with("org.kde.StatusNotifierItem-"))
        << watcher_->registrations().front();
    EXPECT_EQ(watcher_->string_property("Id"), std::string("orvella-menu-bar"));
    EXPECT_EQ(watcher_->bool_property("ItemIsMenu"), true);
    EXPECT_EQ(watcher_->string_property("Status"), std::string("Active"));
    const auto tooltip = watcher_->tooltip();
    ASSERT_TRUE(tooltip) << tooltip.error();
    EXPECT_EQ(tooltip->title, "Orvella Edu");

    // The 64 × 64 logo as ARGB32 in network byte order.
    const auto icons = watcher_->icon_pixmap();
    ASSERT_TRUE(icons) << icons.error();
    ASSERT_EQ(icons->size(), 1u);
    EXPECT_EQ(icons->front().width, 64);
    EXPECT_EQ(icons->front().height, 64);
    ASSERT_EQ(icons->front().argb.size(), 16384u);
    const auto& argb = icons->front().argb;
    EXPECT_EQ((std::vector<std::uint8_t>(argb.begin(), argb.begin() + 4)), (std::vector<std::uint8_t>{200, 0, 0, 7}));
    const std::size_t last = 64 * 64 - 1;
    EXPECT_EQ((std::vector<std::uint8_t>(argb.begin() + 4 * last, argb.begin() + 4 * last + 4)),
              (std::vector<std::uint8_t>{200, 0xff, 0x0f, 7}));

    // A host shows it: the item now counts as existing.
    EXPECT_TRUE(waits::until([&] { return shown(); }));
  });
}

TEST_F(StatusItemOnBus, TheLayoutCarriesTheMenusLabelsEnablingSubmenusAndIcons) {
  start_watcher(true);
  run([&] {
    set_up_menu();
    ASSERT_TRUE(watcher_->wait_for_registrations(1));
    // The first pass installs the menu of the fake state.
    std::vector<MenuNode> menu;
    ASSERT_TRUE(waits::until([&] {
      auto read = watcher_->layout();
      if (!read) return false;
      menu = *read;
      return test_support::find_entry(menu, "Authorized and ready") != nullptr;
    })) << "the refreshed menu never arrived";
    EXPECT_EQ(labels(menu), (std::vector<std::string>{"Computer History", "Computer Use", "---", "Open Orvella Edu",
                                                      "Quit Orvella Edu"}));
    for (const auto* submenu : {&menu.at(0), &menu.at(1)}) {
      SCOPED_TRACE(submenu->label);
      EXPECT_EQ(submenu->children_display, "submenu");
      EXPECT_GT(submenu->icon_bytes, 8u) << "the submenu's PNG icon";
    }
    EXPECT_EQ(labels(menu.at(1).children),
              (std::vector<std::string>{"Authorized and ready", "Stop Sharing", "Pause Computer Use", "---",
                                        "Recently used apps", "Notes__Pro", "Allowed applications", "---",
                                        "Permissions and Settings…"}))
        << "an underscore is doubled, so that no host takes it for an access key";
    const auto* stop = test_support::find_entry(menu, "Stop Sharing");
    const auto* pause = test_support::find_entry(menu, "Pause Computer Use");
    ASSERT_TRUE(stop && pause);
    EXPECT_FALSE(stop->enabled);
    EXPECT_TRUE(pause->enabled);
    const auto* history = test_support::find_entry(menu, "History unavailable — open settings");
    ASSERT_TRUE(history);
    EXPECT_FALSE(history->enabled);
  });
}

TEST_F(StatusItemOnBus, AClickOnPauseComputerUsePausesItAndTheNewMenuAndTooltipAreSignalled) {
  start_watcher(true);
  run([&] {
    set_up_menu();
    ASSERT_TRUE(watcher_->wait_for_registrations(1));
    const MenuNode* pause = nullptr;
    std::vector<MenuNode> menu;
    ASSERT_TRUE(waits::until([&] {
      auto read = watcher_->layout();
      if (!read) return false;
      menu = *read;
      pause = test_support::find_entry(menu, "Pause Computer Use");
      return pause && pause->enabled;
    }));
    const int layouts = watcher_->signals("LayoutUpdated");
    const int tooltips = watcher_->signals("NewToolTip");

    // A click on a disabled entry is not heard.
    const auto* stop = test_support::find_entry(menu, "Stop Sharing");
    ASSERT_TRUE(stop);
    ASSERT_TRUE(watcher_->click(stop->id));

    ASSERT_TRUE(watcher_->click(pause->id));
    EXPECT_TRUE(waits::until([&] { return paused_.load(); })) << "Computer Use was not paused";
    // The choice wakes the refresh loop: the paused menu and tooltip follow.
    EXPECT_TRUE(waits::until([&] {
      auto read = watcher_->layout();
      return read && test_support::find_entry(*read, "Resume Computer Use") != nullptr;
    }));
    EXPECT_TRUE(waits::until([&] {
      auto tip = watcher_->tooltip();
      return tip && tip->title == "Orvella Edu — Computer Use paused";
    }));
    EXPECT_TRUE(waits::until([&] { return watcher_->signals("LayoutUpdated") > layouts; }));
    EXPECT_TRUE(waits::until([&] { return watcher_->signals("NewToolTip") > tooltips; }));
    EXPECT_EQ(stops_.load(), 0) << "the disabled Stop Sharing was heard";
  });
}

TEST_F(StatusItemOnBus, ItCountsAsShownOnlyWhileAWatcherReportsAHostAndRegistersAgainWithANewWatcher) {
  start_watcher(false);
  run([&] {
    set_up_menu();
    ASSERT_TRUE(watcher_->wait_for_registrations(1));
    // Registered, but no host shows it.
    answered_no_host();
    EXPECT_FALSE(shown());
    watcher_->set_host(true);
    EXPECT_TRUE(waits::until([&] { return shown(); })) << "a host came";
    watcher_->set_host(false);
    EXPECT_TRUE(waits::until([&] { return !shown(); })) << "the host left";
    watcher_->set_host(true);
    ASSERT_TRUE(waits::until([&] { return shown(); }));

    // The watcher goes: nothing shows the item any more.
    watcher_.reset();
    EXPECT_TRUE(waits::until([&] { return !shown(); })) << "the watcher left";
    // A new one comes, with a host: the item registers with it.
    start_watcher(true);
    EXPECT_TRUE(watcher_->wait_for_registrations(1)) << "no registration with the new watcher";
    EXPECT_TRUE(waits::until([&] { return shown(); }));
  });
}

// The quit rule holds the last window's close only for an item a host shows.
TEST_F(StatusItemOnBus, ClosingTheLastWindowQuitsWhenNoHostShowsTheItem) {
  start_watcher(false);
  run(
      [&] {
        set_up_menu();
        ASSERT_TRUE(watcher_->wait_for_registrations(1));
        answered_no_host();
        close_the_only_window();
        if (!waits::until([&] { return exits().size() >= 2; })) {
          ADD_FAILURE() << "the close did not quit";
          let_exits_pass_ = true;
          app_->request_exit(0);
        }
      },
      false);
  EXPECT_EQ(exits(), (std::vector<ExitSeen>{{std::nullopt, true}, {0, false}}))
      << "the close is held only while the quit sequence runs, which then exits";
}

TEST_F(StatusItemOnBus, ClosingTheLastWindowIsHeldWhileAHostShowsTheItem) {
  start_watcher(true);
  run(
      [&] {
        set_up_menu();
        ASSERT_TRUE(watcher_->wait_for_registrations(1));
        ASSERT_TRUE(waits::until([&] { return shown(); }));
        close_the_only_window();
        ASSERT_TRUE(waits::until([&] { return !exits().empty(); }));
        app_->request_exit(0);
      },
      false);
  EXPECT_EQ(exits(), (std::vector<ExitSeen>{{std::nullopt, true}, {0, true}, {0, false}}))
      << "the close keeps the application; only the explicit quit runs the quit sequence";
}

}  // namespace
