// The window follower on a display of the test process's own (Xvfb, no
// window manager): an event that reaches the follower's connection while the
// follower waits for an answer of its own is told as surely as one that wakes
// it. The test holds the server (XGrabServer) so that the follower's own
// request stays unanswered while the test's move is sent, which orders the two
// for certain; a change of a property the window list does not read is not
// told. Skipped, saying why, only when Xvfb is not installed.
#include <sys/syscall.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/window_system/x11_follow.hpp"
#include "platform/x11/connection.hpp"
#include "tests/harness/waits.hpp"
#include "tests/harness/x_display_test.hpp"

// Xlib's macros (Status, None, Bool) come after every other header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

namespace x11_follow = platform::window_system::x11_follow;
using namespace std::chrono_literals;

// The threads of this process.
std::vector<pid_t> threads() {
  std::vector<pid_t> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ids.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Whether thread `id` is blocked in poll on `count` descriptors: one is an X
// connection awaiting an answer, two the follower's own wait (its wake-up and
// its connection).
bool polls(pid_t id, std::string_view count) {
  std::ifstream in("/proc/self/task/" + std::to_string(id) + "/syscall");
  long number = -1;
  std::string descriptors;
  std::string polled;
  if (!(in >> number >> descriptors >> polled)) return false;
  return (number == SYS_poll || number == SYS_ppoll) && polled == count;
}
bool awaits_an_answer(pid_t id) { return polls(id, "0x1"); }
bool waits_for_events(pid_t id) { return polls(id, "0x2"); }

class X11Follow : public test_support::XDisplayTest {
 protected:
  // A mapped window that no window manager handles: a move of it is told at once.
  ::Window make_window() {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    const ::Window window = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, 10, 10, 0, CopyFromParent,
                                          InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
    XMapWindow(display_, window);
    XSync(display_, False);
    return window;
  }
};

TEST_F(X11Follow, AnEventThatCameWhileTheFollowerAwaitedAnAnswerIsTold) {
  const ::Window window = make_window();
  const auto before = threads();
  x11_follow::Follower follower(name);
  std::atomic<int> passes{0};
  const auto follow = follower.follow(
      window, [&] { ++passes; }, 10s);
  ASSERT_NE(follow, nullptr);
  std::vector<pid_t> started;
  const auto after = threads();
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(started));
  ASSERT_EQ(started.size(), 1u) << "the follower runs on one thread of its own";
  const pid_t reader = started.front();
  // The follower's thread is back at its own wait once the follow is in
  // place, so that the first move below starts a pass of its own.
  ASSERT_TRUE(waits::until([&] { return waits_for_events(reader); }));

  XGrabServer(display_);
  XSync(display_, False);
  // The first move wakes the follower, which reads it and then asks the
  // server for an answer that the grab holds back.
  XMoveWindow(display_, window, 5, 5);
  XSync(display_, False);
  ASSERT_TRUE(waits::until([&] { return awaits_an_answer(reader); })) << "the follower never asked the held server";
  // The second move's event reaches the follower before that answer.
  XMoveWindow(display_, window, 6, 6);
  XSync(display_, False);
  XUngrabServer(display_);
  XSync(display_, False);

  EXPECT_TRUE(waits::until([&] { return passes.load() >= 2; }))
      << "the move that came while the follower awaited its answer was not told (passes: " << passes.load() << ")";
  XDestroyWindow(display_, window);
  XSync(display_, False);
}

TEST_F(X11Follow, OnlyAChangeOfAPropertyTheWindowListReadsIsTold) {
  const ::Window quiet = make_window();
  const ::Window moved = make_window();
  x11_follow::Follower follower(name);
  std::atomic<int> quiet_passes{0}, moved_passes{0};
  const auto quiet_follow = follower.follow(
      quiet, [&] { ++quiet_passes; }, 10s);
  const auto moved_follow = follower.follow(
      moved, [&] { ++moved_passes; }, 10s);
  ASSERT_NE(quiet_follow, nullptr);
  ASSERT_NE(moved_follow, nullptr);

  const auto set = [&](const char* property, long value) {
    XChangeProperty(display_, quiet, XInternAtom(display_, property, False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
  };
  // What a press sets on its window, and the pid a window claims: the window
  // list reads none of it.
  set("_NET_WM_USER_TIME", 42);
  set("_NET_WM_OPAQUE_REGION", 0);
  set("_NET_WM_PID", 4242);
  // The follower reads its connection's events in order: once the later move
  // of the other window is told, the property events came in before it.
  XMoveWindow(display_, moved, 5, 5);
  XSync(display_, False);
  ASSERT_TRUE(waits::until([&] { return moved_passes.load() >= 1; }));
  EXPECT_EQ(quiet_passes.load(), 0) << "a change of a property the window list does not read was told";

  set("_NET_FRAME_EXTENTS", 4);
  XSync(display_, False);
  EXPECT_TRUE(waits::until([&] { return quiet_passes.load() >= 1; }))
      << "a change of the window's frame was not told";
  XDestroyWindow(display_, quiet);
  XDestroyWindow(display_, moved);
  XSync(display_, False);
}

}  // namespace
