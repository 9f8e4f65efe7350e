// The X11 hot keys on an Xvfb display of this process's own, driven by XTest.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/hotkeys/hotkeys_linux.hpp"
#include "src/shortcuts/appshots_shortcut_state.hpp"
#include "tests/harness/gtk_fixture.hpp"
#include "tests/harness/waits.hpp"
#include "tests/harness/xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace hk = platform::hotkeys;
using namespace std::chrono_literals;

// The id comes back in each event, which lets a test tell whose combination fired.
constexpr hk::HotKeyId kVoice{hk::signature("OVVC"), 1};
constexpr hk::HotKeyId kDictation{hk::signature("OVDT"), 10};

// What reached the handlers and watchers, posted as the main thread would get it.
struct Seen {
  // Guards both vectors: the callbacks fill them on the hot keys' thread while the test reads them
  // on its own.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<hk::Event> events;
  std::vector<hk::CommandKeys> commands;

  template <class Ready>
  bool wait(Ready ready) {
    // The predicate runs with this lock held, so it must not call count(), which would lock the
    // same mutex again; count_held() is for that. The result is false when the bound passes first.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, waits::bound(), [&] { return ready(); });
  }
};

class X11HotKeys : public ::testing::Test {
 protected:
  // Runs once for the suite. Without Xvfb the name stays empty, and SetUp then skips each test.
  static void SetUpTestSuite() {
    const auto xvfb = test_support::find_xvfb();
    if (!xvfb) return;
    auto display = test_support::shared_display(*xvfb);
    if (display) {
      ::setenv("DISPLAY", display->c_str(), 1);
      display_name = *display;
    }
  }

  void SetUp() override {
    if (display_name.empty()) GTEST_SKIP() << "no Xvfb on PATH: the X11 hot keys need a display";
    // Runs each job at once on the calling thread instead of posting it. The callbacks change
    // `seen` under its lock and do not notify; the notification here, after the job, wakes the
    // waiting test for all of them.
    keys = hk::linux_hotkeys([this](std::function<void()> job) {
      job();
      seen.changed.notify_all();
    });
    ASSERT_TRUE(keys->install([this](const hk::Event& event) {
      std::lock_guard lock(seen.mutex);
      seen.events.push_back(event);
      return hk::kHandled;
    }));
    // A connection of the test's own makes it a separate X client, so its grabs can conflict with
    // those of the hot keys.
    tester = XOpenDisplay(display_name.c_str());
    ASSERT_NE(tester, nullptr);
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when neither the connection nor the hot keys
    // exist.
    if (tester) XCloseDisplay(tester);
    keys.reset();
  }

  void key(KeySym symbol, bool down) {
    // The last argument is a delay, and CurrentTime is 0, so the event is immediate. XSync then
    // waits until the server has processed it, which keeps a sequence of keys in order.
    XTestFakeKeyEvent(tester, XKeysymToKeycode(tester, symbol), down ? True : False, CurrentTime);
    XSync(tester, False);
  }
  // Under the lock of `seen` (as inside a wait), or after the reader has stopped.
  std::size_t count_held(hk::HotKeyId id, hk::Kind kind) {
    return std::count_if(seen.events.begin(), seen.events.end(),
                         [&](const hk::Event& e) { return e.id == id && e.kind == kind; });
  }
  std::size_t count(hk::HotKeyId id, hk::Kind kind) {
    std::lock_guard lock(seen.mutex);
    return count_held(id, kind);
  }

  static inline std::string display_name;
  // Declared before `keys` so that it is destroyed after them: their callbacks write into it.
  Seen seen;
  std::shared_ptr<hk::HotKeys> keys;
  Display* tester = nullptr;
};

TEST_F(X11HotKeys, APressAndReleaseOfARegisteredCombinationFireOnceEach) {
  ASSERT_TRUE(keys->register_key({hk::kKeySpace, hk::kCommand | hk::kShift}, kVoice));
  key(XK_Super_L, true);
  key(XK_Shift_L, true);
  key(XK_space, true);
  EXPECT_TRUE(seen.wait([&] { return !seen.events.empty(); }));
  EXPECT_TRUE(keys->key_down(hk::kKeySpace));
  // The mask drops other bits, such as those of lock keys, from the comparison.
  EXPECT_EQ(keys->flags() & (hk::kCommandFlag | hk::kShiftFlag), hk::kCommandFlag | hk::kShiftFlag);
  key(XK_space, false);
  key(XK_Shift_L, false);
  key(XK_Super_L, false);
  EXPECT_TRUE(seen.wait([&] { return seen.events.size() >= 2; }));
  EXPECT_EQ(count(kVoice, hk::Kind::pressed), 1u);
  EXPECT_EQ(count(kVoice, hk::Kind::released), 1u);
  EXPECT_FALSE(keys->key_down(hk::kKeySpace));

  // The same combination with Caps Lock on still fires.
  key(XK_Caps_Lock, true);
  key(XK_Caps_Lock, false);
  // An X grab matches its modifiers exactly, Lock included. A grab for Super and Shift alone would
  // miss this press, so the registration has to cover the Lock state too.
  key(XK_Super_L, true);
  key(XK_Shift_L, true);
  key(XK_space, true);
  key(XK_space, false);
  key(XK_Shift_L, false);
  key(XK_Super_L, false);
  // A second tap turns the lock off again, since the following tests use the same display.
  key(XK_Caps_Lock, true);
  key(XK_Caps_Lock, false);
  // Two events from the first round and two from this one.
  EXPECT_TRUE(seen.wait([&] { return seen.events.size() >= 4; }));
}

TEST_F(X11HotKeys, ACombinationAnotherClientHoldsIsTakenAndTheEarlierKeyStillFires) {
  ASSERT_TRUE(keys->register_key({hk::kKeyD, hk::kCommand | hk::kShift}, kDictation));
  const KeyCode space = XKeysymToKeycode(tester, XK_space);
  // Mod1 is Alt, which the hot keys call kOption. The server drops this grab when TearDown closes
  // the connection, leaving Alt+Space free for other tests.
  XGrabKey(tester, space, Mod1Mask, DefaultRootWindow(tester), False, GrabModeAsync, GrabModeAsync);
  // Without this the grab could still sit in Xlib's buffer, and the registration below would get
  // the combination first.
  XSync(tester, False);
  EXPECT_FALSE(keys->register_key({hk::kKeySpace, hk::kOption}, kVoice));
  // X lets a client repeat its own grab without an error, so the server cannot be relied on for
  // this refusal; the hot keys have to know what they already hold.
  EXPECT_FALSE(keys->register_key({hk::kKeyD, hk::kCommand | hk::kShift}, kVoice)) << "taken here already";
  key(XK_Super_L, true);
  key(XK_Shift_L, true);
  key(XK_d, true);
  key(XK_d, false);
  key(XK_Shift_L, false);
  key(XK_Super_L, false);
  EXPECT_TRUE(seen.wait([&] { return seen.events.size() >= 2; }));
  EXPECT_EQ(count(kDictation, hk::Kind::released), 1u);
}

TEST_F(X11HotKeys, AHeldKeyGivesOneRelease) {
  ASSERT_TRUE(keys->register_key({hk::kKeySpace, hk::kOption}, kVoice));
  ASSERT_TRUE(keys->register_key({hk::kKeyD, hk::kCommand | hk::kShift}, kDictation));
  key(XK_Alt_L, true);
  key(XK_space, true);
  // Longer than the server's auto-repeat delay: the key repeats while held.
  std::this_thread::sleep_for(900ms);
  // By default X reports auto-repeat as pairs of release and press. The releases inside those
  // pairs must not reach the handlers; the one caused here must.
  key(XK_space, false);
  key(XK_Alt_L, false);
  EXPECT_TRUE(seen.wait([&] { return count_held(kVoice, hk::Kind::released) >= 1; }));
  // A later key's release comes after every event the held key gave.
  key(XK_Super_L, true);
  key(XK_Shift_L, true);
  key(XK_d, true);
  key(XK_d, false);
  key(XK_Shift_L, false);
  key(XK_Super_L, false);
  EXPECT_TRUE(seen.wait([&] { return count_held(kDictation, hk::Kind::released) >= 1; }));
  EXPECT_EQ(count(kVoice, hk::Kind::released), 1u);
  // Repeated presses are allowed through, so there is no upper limit here.
  EXPECT_GE(count(kVoice, hk::Kind::pressed), 1u);
}

TEST_F(X11HotKeys, TheCommandKeysAreWatchedOnTheRoot) {
  ASSERT_TRUE(keys->watch_command_keys([this](const hk::CommandKeys& change) {
    std::lock_guard lock(seen.mutex);
    seen.commands.push_back(change);
  }));
  key(XK_Super_L, true);
  key(XK_Super_R, true);
  key(XK_Super_R, false);
  key(XK_Super_L, false);
  // Four key events give four changes, each with the state of both keys: left, both, left, none.
  // Indexes 1 and 3 below are therefore "both" and "none".
  ASSERT_TRUE(seen.wait([&] { return seen.commands.size() >= 4; }));
  std::lock_guard lock(seen.mutex);
  EXPECT_TRUE(seen.commands[1].left && seen.commands[1].right);
  EXPECT_FALSE(seen.commands[1].local) << "no window of this process has the focus";
  EXPECT_FALSE(seen.commands[3].left || seen.commands[3].right);
}

// Whether the focus is in a window of this process is the server's answer
// about the window's client: a window of another process that writes this
// process's pid into _NET_WM_PID is not local, one of this process's own
// that writes no pid is.
TEST_F(X11HotKeys, TheFocusIsLocalOnlyInAWindowOfThisProcessAsTheServerNamesIt) {
  ASSERT_TRUE(keys->watch_command_keys([this](const hk::CommandKeys& change) {
    std::lock_guard lock(seen.mutex);
    seen.commands.push_back(change);
  }));
  struct Row {
    const char* what;
    bool claiming;  // else a window of this process's own
    bool local;
  };
  const Row rows[] = {
      {"another process's window claiming this process's pid", true, false},
      {"this process's own window naming no pid", false, true},
  };
  for (const auto& row : rows) {
    // Lives for one row, so the other process and its window do not reach into the next.
    std::optional<test_support::GtkFixture> claimer;
    ::Window own = 0;
    ::Window focus = 0;
    if (row.claiming) {
      auto started = test_support::start_claiming_window(display_name, ::getpid());
      ASSERT_TRUE(started) << started.error();
      claimer.emplace(std::move(*started));
      focus = claimer->window;
    } else {
      // Created over the tester's connection, not the hot keys' own, so the window counts as local
      // by its process and not by its connection.
      own = XCreateSimpleWindow(tester, DefaultRootWindow(tester), 10, 10, 50, 50, 0, 0, 0);
      // X refuses to focus a window that is not viewable, so it is mapped first.
      XMapWindow(tester, own);
      focus = own;
    }
    XSetInputFocus(tester, focus, RevertToPointerRoot, CurrentTime);
    XSync(tester, False);
    {
      std::lock_guard lock(seen.mutex);
      // Changes left from the previous row would satisfy the wait below at once and be checked in
      // place of this row's.
      seen.commands.clear();
    }
    key(XK_Super_L, true);
    key(XK_Super_L, false);
    ASSERT_TRUE(seen.wait([&] { return seen.commands.size() >= 2; })) << row.what;
    {
      std::lock_guard lock(seen.mutex);
      // Index 0 is the press and index 1 the release.
      EXPECT_TRUE(seen.commands[0].left) << row.what;
      EXPECT_EQ(seen.commands[0].local, row.local) << row.what;
    }
    // Takes the focus off the window before it goes, so that the next row or test starts with no
    // window of this process focused.
    XSetInputFocus(tester, PointerRoot, RevertToPointerRoot, CurrentTime);
    if (own != 0) XDestroyWindow(tester, own);
    XSync(tester, False);
    if (claimer) {
      claimer->child.take_stdin();
      (void)claimer->child.wait();
    }
  }
}

TEST_F(X11HotKeys, BothSuperKeysTogetherFireTheBothCommandLatchOnce) {
  appshots_shortcut::state::BothCommand latch;
  int fired = 0;
  std::size_t changes = 0;
  ASSERT_TRUE(keys->watch_command_keys([&](const hk::CommandKeys& change) {
    // The test's predicate reads `changes` under this same lock, and the final check reads `fired`
    // under it.
    std::lock_guard lock(seen.mutex);
    if (change.local)
      latch.local(change.left, change.right);
    else
      fired += latch.global(change.left, change.right, change.flags) ? 1 : 0;
    // Counted for local and global changes alike, so the wait below does not depend on which
    // branch ran.
    ++changes;
  }));
  key(XK_Super_L, true);
  key(XK_Super_R, true);
  key(XK_Super_R, false);
  key(XK_Super_R, true);  // no second firing while the left one is held
  key(XK_Super_R, false);
  key(XK_Super_L, false);
  // With Shift: nothing.
  key(XK_Shift_L, true);
  key(XK_Super_L, true);
  key(XK_Super_R, true);
  key(XK_Super_R, false);
  key(XK_Super_L, false);
  key(XK_Shift_L, false);
  // Six changes from the first sequence and six from the second, where Shift's press and release
  // count as well. Waiting for them all matters: `fired` is already 1 before the Shift sequence,
  // so an earlier check could miss a wrong second firing.
  ASSERT_TRUE(seen.wait([&] { return changes >= 12; }));
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(fired, 1);
}

// Uses no fixture, so it runs without Xvfb too.
TEST(X11HotKeysWithoutDisplay, InstallingFails) {
  const char* saved = std::getenv("DISPLAY");
  // Copied because setenv may invalidate the pointer getenv returned; after that, `saved` is
  // tested for null but not read.
  const std::string previous = saved ? saved : "";
  ::setenv("DISPLAY", ":9999", 1);
  // Creating the hot keys succeeds even without a display; the failure is reported by install().
  auto keys = hk::linux_hotkeys([](std::function<void()> job) { job(); });
  EXPECT_FALSE(keys->install([](const hk::Event&) { return hk::kHandled; }));
  // A variable that was unset is removed again rather than left as an empty string.
  if (saved)
    ::setenv("DISPLAY", previous.c_str(), 1);
  else
    ::unsetenv("DISPLAY");
}

}  // namespace
