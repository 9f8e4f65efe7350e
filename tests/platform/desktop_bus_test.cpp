// The desktop session and the accessibility answer kept from one connection
// per bus and followed through the buses' signals: a private bus stands in for
// the system bus, with a stand-in login manager on it. Skipped, saying why,
// only when dbus-daemon is not installed. A bus that never answers is a
// socket that takes connections and says nothing, timed by a manual clock.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>
#include <optional>

#include <gtest/gtest.h>

#include "platform/window_system/desktop_bus.hpp"
#include "platform/window_system/window_system_linux.hpp"
#include "support/clock.hpp"
#include "support/runtime.hpp"
#include "tests/harness/login_manager.hpp"
#include "tests/harness/scoped_env.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/waits.hpp"

namespace {

namespace ws = platform::window_system;
using test_support::LoginManagerStandIn;
using test_support::PrivateSystemBus;
using test_support::StandInSession;
using Announce = LoginManagerStandIn::Announce;

class DesktopBusSession : public ::testing::Test {
 public:
  void SetUp() override { start_bus(); }

  void start_bus(int match_rules = 512) {
    auto bus = PrivateSystemBus::start(match_rules);
    if (!bus) GTEST_SKIP() << bus.error();
    bus_ = std::move(*bus);
    auto login = LoginManagerStandIn::start(bus_->address());
    ASSERT_TRUE(login) << login.error();
    login_ = std::move(*login);
  }

  ws::LinuxWindowSystem window_system() {
    ws::LinuxOptions options;
    options.system_bus = bus_->address();
    return ws::LinuxWindowSystem(nullptr, std::move(options));
  }

  std::unique_ptr<PrivateSystemBus> bus_;
  std::unique_ptr<LoginManagerStandIn> login_;
};

TEST_F(DesktopBusSession, AnswersFromTheKeptStateAndFollowsTheLoginManagersChanges) {
  auto system = window_system();
  ASSERT_EQ(system.session(), ws::Session::active);
  const auto asked = login_->questions();
  EXPECT_GT(asked, 0u);
  EXPECT_EQ(system.session(), ws::Session::active);
  EXPECT_EQ(login_->questions(), asked) << "a second read comes from the kept state";

  struct Case {
    const char* what;
    StandInSession session;
    Announce announce;
    ws::Session expected;
    bool asks_again;
  };
  const Case cases[] = {
      {"locked, the signal carrying the value", {true, true, "x11"}, Announce::values, ws::Session::locked, false},
      {"unlocked, the signal only naming the property",
       {true, false, "x11"},
       Announce::names_only,
       ws::Session::active,
       true},
      {"switched away", {false, false, "x11"}, Announce::values, ws::Session::inactive, false},
      {"back in front", {true, false, "x11"}, Announce::values, ws::Session::active, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = login_->questions();
    login_->set(c.session, c.announce);
    EXPECT_TRUE(waits::until([&] { return system.session() == c.expected; }));
    if (c.asks_again)
      EXPECT_GT(login_->questions(), before);
    else
      EXPECT_EQ(login_->questions(), before) << "the signal's value is taken as it is";
  }
}

TEST_F(DesktopBusSession, ALostConnectionIsNeverAnsweredFromTheKeptState) {
  auto system = window_system();
  ASSERT_EQ(system.session(), ws::Session::active);
  login_.reset();
  bus_->stop();
  EXPECT_TRUE(waits::until([&] { return system.session() == ws::Session::unavailable; }))
      << "with the bus gone the session must be asked for, and there is none";

  // A new bus at the same address, whose login manager says locked: the next
  // reads connect again.
  ASSERT_TRUE(bus_->restart());
  auto login = LoginManagerStandIn::start(bus_->address(), {true, true, "x11"});
  ASSERT_TRUE(login) << login.error();
  login_ = std::move(*login);
  EXPECT_TRUE(waits::until([&] { return system.session() == ws::Session::locked; }));
}

TEST_F(DesktopBusSession, WithoutTheSignalsEveryReadAsks) {
  bus_.reset();
  login_.reset();
  start_bus(0);  // the bus refuses every match rule
  if (!bus_) return;
  auto system = window_system();
  ASSERT_EQ(system.session(), ws::Session::active);
  login_->set({true, true, "x11"}, Announce::nothing);
  EXPECT_EQ(system.session(), ws::Session::locked) << "a change no signal could bring is seen at the next read";
}

TEST(DesktopBusAccessibility, TheKeptAnswerEndsWithTheBus) {
  auto bus = PrivateSystemBus::start();
  if (!bus) GTEST_SKIP() << bus.error();
  test_support::ScopedEnv address("AT_SPI_BUS_ADDRESS", (*bus)->address());
  ws::desktop_bus::Watch watch;
  ASSERT_TRUE(watch.accessibility_answers());
  EXPECT_TRUE(watch.accessibility_answers());
  (*bus)->stop();
  EXPECT_TRUE(waits::until([&] { return !watch.accessibility_answers(); }));
  ASSERT_TRUE((*bus)->restart());
  EXPECT_TRUE(waits::until([&] { return watch.accessibility_answers(); }));
}

// A socket that takes a client's connection (into its backlog) and never
// answers its handshake.
class SilentBus {
 public:
  SilentBus() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const auto path = (folder_ / "bus").string();
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    path.copy(where.sun_path, sizeof(where.sun_path) - 1);
    listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&where), sizeof(where)) == 0 &&
                 ::listen(fd_, 8) == 0;
    address_ = "unix:path=" + path;
  }
  ~SilentBus() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;

  bool listening() const { return listening_; }
  const std::string& address() const { return address_; }

 private:
  test_support::ScratchDir folder_;
  int fd_;
  bool listening_ = false;
  std::string address_;
};

TEST(DesktopBusDeadline, ABusThatNeverAnswersIsAnsweredAsAbsentAtTheConnectLimit) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    bool accessibility;  // else the login manager's session on the system bus
  };
  const Case cases[] = {{"the session", false}, {"the accessibility bus", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SilentBus silent;
    ASSERT_TRUE(silent.listening());
    test_support::ScopedEnv named("AT_SPI_BUS_ADDRESS", silent.address());
    auto clock = std::make_shared<support::ManualClock>();
    ws::desktop_bus::Watch watch({silent.address(), milliseconds(2000), clock});
    auto answer = std::async(std::launch::async, [&] {
      return c.accessibility ? watch.accessibility_answers() : watch.session().found;
    });
    // The question waits on the clock, and so does the connect on the owner
    // thread; just short of the connect's limit, both still wait.
    ASSERT_TRUE(runtime::await_sleepers(*clock, 2));
    clock->advance(milliseconds(999));
    ASSERT_TRUE(runtime::await_sleepers_past(*clock, 2, clock->now()));
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    clock->advance(milliseconds(1));
    EXPECT_FALSE(answer.get());
  }
}

}  // namespace
