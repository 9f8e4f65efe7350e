// The helper's X11 capture source on a real X display: an Xvfb display of the
// test process and a GTK fixture window of this test's own. The source finds
// the window's application, streams its pixels at the asked size, keeps
// streaming at the fitted size when the window is resized (the stream reads on
// one connection and re-makes its image for the new size), and reports the
// window's closing. Skipped, saying why, only when Xvfb is missing.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "helper/capture/capture_x11.hpp"
#include "platform/window_system/window_system_linux.hpp"
#include "tests/harness/gtk_fixture.hpp"
#include "tests/harness/scoped_env.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/waits.hpp"
#include "tests/harness/xvfb.hpp"

// Last: Xlib's macros (None, Status, Bool) would rename names above.
#include <X11/Xlib.h>

namespace {

namespace ws = platform::window_system;
using computer_use_helper::capture_source::CaptureSample;
using computer_use_helper::capture_state::CaptureError;
using namespace std::chrono_literals;

// What a stream delivered, for the test thread to wait on.
struct Delivered {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<CaptureSample> samples;
  std::optional<CaptureError> ended;

  template <class F>
  bool wait(F&& done) {
    std::unique_lock hold(lock);
    return changed.wait_for(hold, 10s, [&] { return done(); });
  }
};

TEST(X11Capture, StreamsTheFixtureWindowAtItsSizeAndReportsItsClosing) {
  const auto xvfb = test_support::find_xvfb();
  if (!xvfb) GTEST_SKIP() << "no Xvfb binary on PATH: the X11 capture test needs one (Debian package xvfb)";
  const auto display = test_support::shared_display(*xvfb);
  ASSERT_TRUE(display) << display.error();
  auto fixture = test_support::start_gtk_fixture(*display, "Capture Fixture", false);
  ASSERT_TRUE(fixture) << fixture.error();
  struct Ender {
    test_support::GtkFixture& fixture;
    bool ended = false;
    void end() {
      if (ended) return;
      ended = true;
      ::kill(fixture.child.pid(), SIGTERM);
      (void)fixture.child.wait();
    }
    ~Ender() { end(); }
  } ender{*fixture};
  const auto window = static_cast<std::uint32_t>(fixture->window);
  const auto pid = fixture->child.pid();

  ws::LinuxWindowSystem::Options options;
  options.display = *display;
  options.data_folders = std::vector<std::filesystem::path>{};
  options.session = [] { return ws::Session::active; };
  auto system = std::make_shared<ws::LinuxWindowSystem>(nullptr, options);
  computer_use_helper::capture_x11::X11CaptureSource source(system, *display);

  ASSERT_TRUE(waits::until([&] {
    auto content = source.content(window, pid);
    const auto* found = std::get_if<computer_use_helper::capture_source::CaptureContent>(&content);
    return found && found->found && found->on_screen;
  })) << "the fixture's window never showed in the window list";
  const auto application = source.application(window);
  ASSERT_TRUE(application);
  EXPECT_EQ(application->pid, pid);
  EXPECT_FALSE(application->bundle.empty());
  {
    // With its desktop entry installed, the application is named by the
    // entry, as the application names it when it asks to share the window.
    // (The entry's program is found through PATH, or GIO reads no application.)
    test_support::ScratchDir data;
    const auto source_dir = std::filesystem::path(ORVELLA_SOURCE_DIR) / "tests/programs/gtk_window_fixture";
    std::filesystem::create_directories(data.path() / "applications");
    std::filesystem::copy_file(source_dir / "edu.orvella.fixture.desktop",
                               data.path() / "applications/edu.orvella.fixture.desktop");
    const char* path = std::getenv("PATH");
    test_support::ScopedEnv programs("PATH", std::string(ORVELLA_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin"));
    auto with_entries = options;
    with_entries.data_folders = std::vector<std::filesystem::path>{data.path()};
    computer_use_helper::capture_x11::X11CaptureSource named(
        std::make_shared<ws::LinuxWindowSystem>(nullptr, with_entries), *display);
    const auto entry = named.application(window);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->pid, pid);
    EXPECT_EQ(entry->bundle, "edu.orvella.fixture.desktop");
  }
  EXPECT_EQ(source.listed(window, pid), true);
  EXPECT_EQ(source.listed(window, pid + 1), false);
  EXPECT_FALSE(source.terminated(pid));

  const auto content = std::get<computer_use_helper::capture_source::CaptureContent>(source.content(window, pid));
  // Smaller than the window, so the frames are scaled.
  const auto size =
      computer_use_helper::capture_state::computer_capture_pixel_size(content.width, content.height, 1, 64);
  ASSERT_EQ(std::max(size.width, size.height), 64u);
  Delivered delivered;
  auto started = source.start(
      window, size,
      [&](const CaptureSample& sample) {
        std::lock_guard hold(delivered.lock);
        delivered.samples.push_back(sample);
        delivered.changed.notify_all();
      },
      [&](const CaptureError& error) {
        std::lock_guard hold(delivered.lock);
        delivered.ended = error;
        delivered.changed.notify_all();
      });
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<computer_use_helper::capture_source::CaptureStream>>(started));
  auto stream = std::move(std::get<std::unique_ptr<computer_use_helper::capture_source::CaptureStream>>(started));

  // The window shows before its first paint reaches the server, so the first
  // frames may be black: the stream goes on until one shows its pixels.
  const auto drawn = [](const computer_use_helper::capture_preview::CaptureImage& image) {
    for (std::size_t at = 0; at < image.bgra->size(); at += 4)
      if ((*image.bgra)[at] != 0 || (*image.bgra)[at + 1] != 0 || (*image.bgra)[at + 2] != 0) return true;
    return false;
  };
  std::size_t painted = 0;
  ASSERT_TRUE(delivered.wait([&] {
    for (; painted < delivered.samples.size(); ++painted)
      if (drawn(delivered.samples[painted].image)) return true;
    return false;
  })) << "the window's pixels stayed all black";
  {
    std::lock_guard hold(delivered.lock);
    for (const auto& sample : delivered.samples) {
      const auto& image = sample.image;
      EXPECT_EQ(image.width, size.width);
      EXPECT_EQ(image.height, size.height);
      ASSERT_EQ(image.bgra->size(), std::size_t{image.width} * image.height * 4);
      bool opaque = true;
      for (std::size_t at = 3; at < image.bgra->size(); at += 4) opaque = opaque && (*image.bgra)[at] == 255;
      EXPECT_TRUE(opaque);
    }
  }
  std::vector<std::uint8_t> first_frame;
  {
    std::lock_guard hold(delivered.lock);
    first_frame = delivered.samples.front().image.bgra->copy();
  }

  // Resized from outside (no window manager: it takes the size at once). The
  // frames follow at the new size fitted into the stream's: 480 × 300 into
  // 64 pixels is 64 × 40.
  {
    Display* outside = XOpenDisplay(display->c_str());
    ASSERT_NE(outside, nullptr);
    XResizeWindow(outside, fixture->window, 480, 300);
    XSync(outside, False);
    XCloseDisplay(outside);
  }
  std::size_t seen = 0;
  ASSERT_TRUE(delivered.wait([&] {
    for (; seen < delivered.samples.size(); ++seen) {
      const auto& image = delivered.samples[seen].image;
      if (image.width == 64 && image.height == 40) return true;
    }
    return false;
  })) << "no frame of the resized window";
  {
    std::lock_guard hold(delivered.lock);
    const auto& image = delivered.samples[seen].image;
    ASSERT_EQ(image.bgra->size(), std::size_t{64} * 40 * 4);
    bool opaque = true;
    for (std::size_t at = 3; at < image.bgra->size(); at += 4) opaque = opaque && (*image.bgra)[at] == 255;
    EXPECT_TRUE(opaque);
    // A frame still held keeps its pixels: later reads never reuse its buffer.
    EXPECT_EQ(delivered.samples.front().image.bgra->copy(), first_frame);
  }

  ender.end();
  ASSERT_TRUE(delivered.wait([&] { return delivered.ended.has_value(); })) << "the closing was not reported";
  EXPECT_EQ(*delivered.ended, (CaptureError{CaptureError::Domain::stream,
                                            computer_use_helper::capture_state::capture_codes::kNoCaptureSource}));
  EXPECT_TRUE(waits::until([&] { return source.listed(window, pid) == false; }));
  EXPECT_TRUE(source.terminated(pid));
  stream->stop();
}

}  // namespace
