// `computer_snapshot` on a scripted desktop with a stand-in capture tool
// (tests/programs/window_capture_stub.cpp): the tool's argument vector, what
// the reply carries, the size limits and the tool's exit status, the 5 s
// deadline on the manual clock and a window that moves while the tool runs
// (the tool is killed), activation with and without a ticket, the text of an
// ambiguous window, and no private folder left behind after any run. Also the
// pure pieces: the scaling rule, the redraw, the time text and the bounds test.
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/accessibility/accessibility_fake.hpp"
#include "platform/facilities.hpp"
#include "platform/window_system/window_system_fake.hpp"
#include "src/app/commands.hpp"
#include "src/computer/actions/computer_accessibility.hpp"
#include "src/computer/desktop/computer_activation.hpp"
#include "src/computer/control/computer_control.hpp"
#include "src/computer/desktop/computer_image.hpp"
#include "src/computer/control/computer_policy.hpp"
#include "src/computer/link/computer_tasks.hpp"
#include "src/computer/actions/computer_snapshot.hpp"
#include "support/crypto.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/scoped_env.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/stub_helper.hpp"
#include "tests/harness/test_paths.hpp"
#include "tests/harness/waits.hpp"

namespace {

namespace ax = platform::accessibility;
namespace ws = platform::window_system;
namespace desktop = computer::desktop;
using test_support::Json;
using namespace std::chrono_literals;

const std::int32_t kShotPid = static_cast<std::int32_t>(::getpid());
constexpr std::uint32_t kShotWindow = 41;
constexpr std::string_view kShotBundle = "org.example.Notes.desktop";
const ws::Bounds kShotBounds{10, 20, 640, 480};

// A PNG of `width` × `height` pixels, all of one colour.
std::string solid_png(std::uint32_t width, std::uint32_t height, std::array<unsigned char, 4> rgba) {
  std::string pixels;
  pixels.reserve(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i)
    pixels.append(reinterpret_cast<const char*>(rgba.data()), 4);
  auto png = desktop::encode_rgba(pixels, width, height);
  EXPECT_TRUE(png) << png.error();
  return png ? *png : std::string();
}

// `size` bytes that start like a PNG of 10 × 10 pixels.
std::string png_start(std::size_t size) {
  std::string bytes(desktop::kPngSignature);
  bytes += std::string("\0\0\0\x0dIHDR\0\0\0\x0a\0\0\0\x0a", 16);
  bytes.resize(size, 'x');
  return bytes;
}

std::string image_of(const Json& reply) {
  const std::string url = reply.at("image").get<std::string>();
  const std::string prefix = "data:image/png;base64,";
  EXPECT_EQ(url.substr(0, prefix.size()), prefix);
  auto bytes = support::crypto::base64_decode(url.substr(prefix.size()));
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::string();
}

// The fake window system, counting the window lists it gives: a running
// capture asks for one on every look at its tool.
class CountedWindowSystem final : public ws::WindowSystem {
 public:
  explicit CountedWindowSystem(std::shared_ptr<ws::FakeWindowSystem> inner) : inner_(std::move(inner)) {}
  std::size_t lists() const { return lists_.load(); }

  ws::Status status() override { return inner_->status(); }
  support::Result<std::vector<ws::Window>> windows() override {
    auto rows = inner_->windows();
    ++lists_;
    return rows;
  }
  ws::Session session() override { return inner_->session(); }
  std::vector<ws::RunningApplication> running() override { return inner_->running(); }
  bool still_running(const ws::RunningApplication& application) override { return inner_->still_running(application); }
  std::optional<std::int32_t> foreground() override { return inner_->foreground(); }
  support::Result<ws::Scene> scene() override { return inner_->scene(); }
  bool accessibility_answers() override { return inner_->accessibility_answers(); }
  bool screen_readable() override { return inner_->screen_readable(); }
  std::vector<ws::DesktopEntry> entries() override { return inner_->entries(); }
  std::optional<std::string> icon_png(const ws::DesktopEntry& entry) override { return inner_->icon_png(entry); }
  support::Status activate(std::int32_t pid) override { return inner_->activate(pid); }

 private:
  std::shared_ptr<ws::FakeWindowSystem> inner_;
  std::atomic<std::size_t> lists_{0};
};

class SnapshotCommand : public ::testing::Test {
 public:  // the tables' steps reach the fixture's world
  void SetUp() override {
    computer::control::testing::reset();
    auto facilities = platform::fake_facilities();
    clock_ = std::dynamic_pointer_cast<support::ManualClock>(facilities.clock);
    ASSERT_TRUE(clock_);
    ax_ = std::make_shared<ax::FakeAccessibility>(clock_);
    facilities.window_system = counted_;
    facilities.accessibility = ax_;
    ASSERT_TRUE(platform::install(app(), std::move(facilities)));
    desktop::accessibility::install_snapshots(app(), ax_, clock_);
    app().set_command_handler(commands::make_command_builder());
    computer::activation::bind(app());
    page_.emplace(test_support::FakePage::open(app(), "main", "orvella://localhost/"));
    system_->set_world(world());
    const auto application = ax_->app(kShotPid);
    window_ = ax_->add(kShotPid, "AXWindow");
    ax_->adopt(application, window_);
    ax_->set(window_, ax::kTitle, std::string("Draft"));
    ax_->set(window_, ax::kPosition, ax::Point{kShotBounds.x, kShotBounds.y});
    ax_->set(window_, ax::kSize, ax::Size{kShotBounds.width, kShotBounds.height});
    ax_->set(application, ax::kFocusedWindow, window_);
    allow(true, true);
    computer::snapshot_testing::use_tool(test_support::bin_dir() / "window_capture_stub");
    plan("copy");
    image(solid_png(64, 48, {200, 30, 40, 255}));
  }
  void TearDown() override {
    computer::snapshot_testing::use_tool(std::nullopt);
    for (int i = 0; i < 50 && !computer_tasks::wait_idle(20); ++i) clock_->advance(10s);
    EXPECT_TRUE(computer::control::testing::settle());
    computer::activation::unbind();
    fake_.stop();
  }

  host::App& app() { return fake_.app(); }

  static ws::World world() {
    ws::World w;
    const ws::RunningApplication notes{kShotPid, "org.example.Notes", std::string(kShotBundle), std::nullopt};
    w.entries = {{std::string(kShotBundle), "Notes", "/usr/share/applications/org.example.Notes.desktop"}};
    w.running = {notes};
    w.windows = std::vector<ws::Window>{{kShotWindow, kShotPid, ws::normal_layer, true, kShotBounds}};
    w.foreground = kShotPid;
    return w;
  }
  void allow(bool control, bool appshots) {
    computer::policy::ComputerPreferences preferences;
    preferences.control_enabled = control;
    preferences.appshots_enabled = appshots;
    preferences.all_apps = true;
    preferences.consent_revision = 1;
    ASSERT_TRUE(computer::write(app().dirs().app_data / "computer-access.json", preferences));
  }
  void plan(const std::string& text) { std::ofstream(stub_dir_.path() / "plan") << text << '\n'; }
  void image(const std::string& bytes) {
    std::ofstream(stub_dir_.path() / "image", std::ios::binary | std::ios::trunc) << bytes;
  }
  // The stand-in's arguments as it received them; empty when it never ran.
  std::vector<std::string> tool_arguments() const {
    std::vector<std::string> lines;
    std::ifstream in(stub_dir_.path() / "args");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("pid ", 0) != 0) lines.push_back(line);
    return lines;
  }
  pid_t tool_pid() const {
    std::ifstream in(stub_dir_.path() / "args");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("pid ", 0) == 0) return static_cast<pid_t>(std::stol(line.substr(4)));
    return 0;
  }
  std::vector<std::string> left_in_temporary() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(temporary_.path()))
      names.push_back(entry.path().filename().string());
    return names;
  }
  test_support::PendingCall start(Json input = Json::object(), Json extra = Json::object()) {
    input["bundleId"] = kShotBundle;
    extra["input"] = input;
    return page_->invoke("computer_snapshot", extra);
  }
  test_support::CallResult shot(Json input = Json::object(), Json extra = Json::object()) {
    auto answer = start(std::move(input), std::move(extra)).wait();
    EXPECT_TRUE(answer) << "no answer";
    return answer ? *answer : test_support::CallResult{};
  }
  static std::string outcome(const test_support::CallResult& answer) {
    return answer.ok ? "ok" : answer.error_text();
  }

  test_support::StubHelper stub_;
  test_support::ScratchDir stub_dir_;
  test_support::ScratchDir temporary_;
  test_support::ScopedEnv stub_env_{"ORVELLA_CAPTURE_STUB_DIR", stub_dir_.path().string()};
  std::shared_ptr<ws::FakeWindowSystem> system_ = std::make_shared<ws::FakeWindowSystem>();
  std::shared_ptr<CountedWindowSystem> counted_ = std::make_shared<CountedWindowSystem>(system_);
  std::shared_ptr<support::ManualClock> clock_;
  std::shared_ptr<ax::FakeAccessibility> ax_;
  ax::Element window_{};

 private:
  test_support::FakeApp fake_;
  std::optional<test_support::FakePage> page_;
  // Set once the application has its folders: the runs' private folders go here.
  test_support::ScopedEnv tmpdir_env_{"TMPDIR", temporary_.path().string()};
};

TEST_F(SnapshotCommand, TheToolCapturesTheWindowIntoAPrivateFolderThatIsGoneAfterwards) {
  const std::string png = solid_png(64, 48, {200, 30, 40, 255});
  image(png);
  const auto answer = shot();
  ASSERT_TRUE(answer.ok) << answer.error_text();

  const auto arguments = tool_arguments();
  ASSERT_EQ(arguments.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(arguments.begin(), arguments.begin() + 4),
            (std::vector<std::string>{"-x", "-o", "-l", std::to_string(kShotWindow)}));
  const std::filesystem::path path(arguments[4]);
  EXPECT_EQ(path.filename(), "window.png");
  EXPECT_EQ(path.parent_path().parent_path(), temporary_.path());
  const auto folder = path.parent_path().filename().string();
  ASSERT_EQ(folder.rfind("orvella-appshot-", 0), 0u) << folder;
  EXPECT_EQ(folder.size(), std::string("orvella-appshot-").size() + 36);

  EXPECT_EQ(image_of(answer.value), png);
  EXPECT_EQ(answer.value["width"], 64);
  EXPECT_EQ(answer.value["height"], 48);
  EXPECT_EQ(answer.value["bounds"], (Json{{"x", 10.0}, {"y", 20.0}, {"width", 640.0}, {"height", 480.0}}));
  EXPECT_EQ(answer.value["application"]["bundleId"], kShotBundle);
  EXPECT_EQ(answer.value["capturedAt"], "2023-11-14T22:13:20+00:00");
  EXPECT_TRUE(answer.value["text"].is_null());
  EXPECT_TRUE(answer.value["textError"].is_null());
  EXPECT_EQ(answer.value["truncated"], false);
  EXPECT_TRUE(left_in_temporary().empty());
}

// Each row's file, as the tool leaves it, and the reply; the private folder
// is gone after every row.
TEST_F(SnapshotCommand, TheImageFileIsBoundedCheckedAndScaled) {
  struct Case {
    const char* name;
    std::string plan;
    std::string bytes;
    std::string outcome;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  const std::vector<Case> cases = {
      {"exactly 16 MiB", "copy", png_start(16777216), "ok", 10, 10},
      {"one byte more", "copy", png_start(16777217), std::string(desktop::kCaptureTooLarge)},
      {"23 bytes", "copy", png_start(23), std::string(desktop::kCaptureInvalid)},
      {"24 bytes", "copy", png_start(24), "ok", 10, 10},
      {"not a PNG", "copy", "GIF89a" + std::string(40, '\0'), std::string(desktop::kCaptureInvalid)},
      {"an empty file", "copy", "", std::string(desktop::kCaptureInvalid)},
      {"a link in place of the image", "link", png_start(100), std::string(desktop::kCaptureUnreadable)},
      {"the tool exits 1", "copy 1", solid_png(4, 4, {1, 2, 3, 255}), std::string(desktop::kNotCaptured)},
      {"1900 on the longer side", "copy", solid_png(1900, 3, {9, 9, 9, 255}), "ok", 1900, 3},
      {"1901 on the longer side", "copy", solid_png(1901, 3, {9, 9, 9, 255}), "ok", 1900, 3},
      {"a tall one", "copy", solid_png(2, 3800, {9, 9, 9, 255}), "ok", 1, 1900},
      {"a PNG with a bad body that needs scaling", "copy",
       png_start(24) + std::string("\0\0\0\0", 4), std::string(desktop::kNotDecoded)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plan(c.plan);
    auto bytes = c.bytes;
    if (std::string(c.name) == "a PNG with a bad body that needs scaling") bytes[18] = '\x10';  // 4106 wide
    image(bytes);
    const auto answer = shot();
    EXPECT_EQ(outcome(answer), c.outcome);
    if (answer.ok) {
      EXPECT_EQ(answer.value["width"], c.width);
      EXPECT_EQ(answer.value["height"], c.height);
      const auto png = image_of(answer.value);
      ASSERT_TRUE(desktop::png_prefix(png));
      EXPECT_EQ(desktop::png_size(png), std::pair(c.width, c.height));
    }
    EXPECT_TRUE(left_in_temporary().empty());
  }
}

TEST_F(SnapshotCommand, AToolThatCannotStartIsRefused) {
  computer::snapshot_testing::use_tool(stub_dir_.path() / "no-such-tool");
  EXPECT_EQ(outcome(shot()), desktop::kCaptureNotStarted);
  EXPECT_TRUE(left_in_temporary().empty());
}

// The tool keeps running: the deadline (on the manual clock) or a window that
// moves ends the run, and the tool is killed and reaped before the reply.
TEST_F(SnapshotCommand, ARunningToolIsKilledAtTheDeadlineOrWhenTheWindowMoves) {
  struct Case {
    const char* name;
    std::function<void(SnapshotCommand&)> meanwhile;
  };
  const std::vector<Case> cases = {
      {"5 s pass", [](SnapshotCommand& t) { t.clock_->advance(5s + 1ms); }},
      {"the window moves half a point",
       [](SnapshotCommand& t) {
         t.system_->change([](ws::World& w) { w.windows->front().bounds.x += 0.5; });
       }},
      {"the application ends", [](SnapshotCommand& t) { t.system_->change([](ws::World& w) { w.running.clear(); }); }},
      {"Appshots switched off", [](SnapshotCommand& t) { t.allow(true, false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    system_->set_world(world());
    allow(true, true);
    std::filesystem::remove(stub_dir_.path() / "running");
    std::filesystem::remove(stub_dir_.path() / "args");
    plan("hang");
    auto pending = start();
    ASSERT_TRUE(waits::until([&] { return std::filesystem::exists(stub_dir_.path() / "running"); }));
    const pid_t pid = tool_pid();
    ASSERT_GT(pid, 0);
    // Just under the deadline nothing ends.
    clock_->advance(5s - 1ms);
    // Two looks after the move: the second read the moved clock and went on.
    const auto lists = counted_->lists();
    ASSERT_TRUE(waits::until([&] { return counted_->lists() >= lists + 2; })) << "the capture stopped looking";
    EXPECT_EQ(::kill(pid, 0), 0) << "stopped before the deadline";
    c.meanwhile(*this);
    const auto answer = pending.wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(outcome(*answer), desktop::kCaptureStopped);
    EXPECT_EQ(::kill(pid, 0), -1) << "the tool outlived the run";
    EXPECT_TRUE(left_in_temporary().empty());
  }
}

TEST_F(SnapshotCommand, ActivationNeedsATicketAndAPlainSnapshotIgnoresPausedControl) {
  ASSERT_TRUE(computer::control::change(app(), true, std::nullopt));
  const std::string paused(computer::control::kPaused);
  EXPECT_EQ(outcome(shot()), "ok") << "a plain snapshot while paused";
  std::filesystem::remove(stub_dir_.path() / "args");
  EXPECT_EQ(outcome(shot({{"activate", true}})), paused);
  EXPECT_EQ(outcome(shot(Json::object(), {{"expectedEpoch", 0}})), paused);
  EXPECT_TRUE(tool_arguments().empty()) << "captured under a refused ticket";
  EXPECT_TRUE(system_->activated().empty());

  ASSERT_TRUE(computer::control::change(app(), false, std::nullopt));
  EXPECT_EQ(outcome(shot(Json::object(), {{"expectedEpoch", 0}})), computer::control::kChanged);
  EXPECT_EQ(outcome(shot({{"activate", true}})), "ok");
  EXPECT_EQ(system_->activated(), std::vector<std::int32_t>{kShotPid});

  // The blocking step refuses activation without a ticket, before anything.
  computer::SnapshotJob job;
  job.access_file = app().dirs().app_data / "computer-access.json";
  job.bundle_id = std::string(kShotBundle);
  job.activate = true;
  std::filesystem::remove(stub_dir_.path() / "args");
  const auto step = computer::snapshot_step(app(), job);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error(), desktop::kActivationNeedsTicket);
  EXPECT_EQ(system_->activated().size(), 1u);
  EXPECT_TRUE(tool_arguments().empty());
}

TEST_F(SnapshotCommand, AppshotsSwitchGovernsNotControl) {
  struct Case {
    bool control;
    bool appshots;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {true, false, std::string(computer::kFeatureOff)}, {false, true, "ok"}, {true, true, "ok"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.control) + " " + std::to_string(c.appshots));
    allow(c.control, c.appshots);
    EXPECT_EQ(outcome(shot()), c.outcome);
  }
  allow(true, true);
  auto held = computer::ACTION.try_lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(outcome(shot()), computer::kActionBusy);
}

TEST_F(SnapshotCommand, RefusalsBeforeTheTool) {
  struct Case {
    const char* name;
    std::function<void(ws::World&)> change;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"no screen access", [](ws::World& w) { w.screen_readable = false; }, std::string(desktop::kNoScreenRecording)},
      {"not running", [](ws::World& w) { w.running.clear(); }, std::string(desktop::kNotRunning)},
      {"a locked screen", [](ws::World& w) { w.session = ws::Session::locked; }, std::string(desktop::kDesktopRefusal)},
      {"no window", [](ws::World& w) { w.windows->clear(); }, "The selected application has no visible window"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = world();
    c.change(w);
    system_->set_world(w);
    std::filesystem::remove(stub_dir_.path() / "args");
    EXPECT_EQ(outcome(shot()), c.outcome);
    EXPECT_TRUE(tool_arguments().empty());
    EXPECT_TRUE(left_in_temporary().empty());
  }
}

// The text comes with the image only when it belongs to the captured window
// alone; otherwise the image still comes, with the reason.
TEST_F(SnapshotCommand, TheTextOfTheCapturedWindowOrWhyNot) {
  struct Case {
    const char* name;
    std::function<void(SnapshotCommand&)> change;
    std::optional<std::string> text;
    std::optional<std::string> text_error;
  };
  const std::vector<Case> cases = {
      {"the captured window", [](SnapshotCommand&) {}, "Draft", std::nullopt},
      {"a second window of the application at the same bounds",
       [](SnapshotCommand& t) {
         t.system_->change([](ws::World& w) {
           w.windows->push_back({kShotWindow + 1, kShotPid, ws::normal_layer, true, kShotBounds});
         });
       },
       std::nullopt, "Overlapping windows make this target ambiguous"},
      {"an accessible window elsewhere",
       [](SnapshotCommand& t) { t.ax_->set(t.window_, ax::kPosition, ax::Point{11, 20}); }, std::nullopt,
       std::string(desktop::kOtherWindowText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    system_->set_world(world());
    ax_->set(window_, ax::kPosition, ax::Point{kShotBounds.x, kShotBounds.y});
    c.change(*this);
    const auto answer = shot({{"includeText", true}});
    ASSERT_TRUE(answer.ok) << answer.error_text();
    EXPECT_FALSE(image_of(answer.value).empty());
    EXPECT_EQ(answer.value["text"], c.text ? Json(*c.text) : Json());
    if (c.text_error)
      EXPECT_EQ(answer.value["textError"], *c.text_error);
    else
      EXPECT_TRUE(answer.value["textError"].is_null()) << answer.value["textError"];
    EXPECT_TRUE(left_in_temporary().empty());
  }
}

TEST(SnapshotImage, TheLongerSideIsBoundedTo1900) {
  using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    std::uint32_t width, height;
    Size expected;
  };
  const std::vector<Case> cases = {
      {1900, 1200, std::nullopt},      {3800, 2000, std::pair(1900u, 1000u)}, {2880, 1800, std::pair(1900u, 1188u)},
      {1901, 1901, std::pair(1900u, 1900u)}, {4000, 1, std::pair(1900u, 1u)}, {1, 1901, std::pair(1u, 1900u)},
      {0, 5000, std::nullopt},         {5000, 0, std::nullopt},               {1, 1, std::nullopt},
      {4294967295u, 4294967295u, std::pair(1900u, 1900u)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    EXPECT_EQ(desktop::snapshot_scale(c.width, c.height), c.expected);
  }
}

TEST(SnapshotImage, TheRedrawHasTheAskedSizeAndAveragesTheArea) {
  // Left half red, right half blue, 4 × 2: redrawn at 2 × 1 each half keeps
  // its colour; at 1 × 1 the two mix.
  std::string pixels;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) pixels += x < 2 ? std::string("\xff\x00\x00\xff", 4) : std::string("\x00\x00\xff\xff", 4);
  const auto png = desktop::encode_rgba(pixels, 4, 2);
  ASSERT_TRUE(png);
  const auto halves = desktop::downscale(*png, 2, 1);
  ASSERT_TRUE(halves) << halves.error();
  EXPECT_EQ(desktop::png_size(*halves), std::pair(2u, 1u));
  const auto decoded = desktop::decode_rgba(*halves);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->pixels, std::string("\xff\x00\x00\xff\x00\x00\xff\xff", 8));
  const auto mixed = desktop::decode_rgba(*desktop::downscale(*png, 1, 1));
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->pixels, std::string("\x80\x00\x80\xff", 4));

  for (const std::string& bad : {std::string("not an image"), std::string(), png_start(24)}) {
    const auto refused = desktop::downscale(bad, 2, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), desktop::kNotDecoded);
  }
  // A header that claims more pixels than are ever decoded.
  auto huge = *png;
  huge.replace(16, 8, std::string("\x00\x01\x00\x00\x00\x01\x00\x00", 8));
  EXPECT_EQ(desktop::downscale(huge, 2, 1).error(), desktop::kNotDecoded);
}

TEST(SnapshotImage, TheCaptureTimeAndTheBoundsTest) {
  using namespace std::chrono;
  const support::Clock::Wall base{seconds{1700000000}};
  const std::vector<std::pair<support::Clock::Wall, std::string>> times = {
      {base, "2023-11-14T22:13:20+00:00"},
      {base + milliseconds(120), "2023-11-14T22:13:20.120+00:00"},
      {base + microseconds(1), "2023-11-14T22:13:20.000001+00:00"},
      {base + microseconds(123400), "2023-11-14T22:13:20.123400+00:00"},
      {base + nanoseconds(5), "2023-11-14T22:13:20.000000005+00:00"},
  };
  for (const auto& [when, text] : times) EXPECT_EQ(desktop::captured_at(when), text);

  const computer::ComputerBounds b{1, 2, 3, 4};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(desktop::same_bounds(b, b));
  EXPECT_FALSE(desktop::same_bounds(b, {1, 2, 3.5, 4}));
  EXPECT_FALSE(desktop::same_bounds(b, {1.5, 2, 3, 4}));
  EXPECT_FALSE(desktop::same_bounds({nan, 2, 3, 4}, {nan, 2, 3, 4}));
}

}  // namespace

namespace {

// The capture check over a scripted desktop: each row changes one fact of a
// desktop on which the captured window is still as it was.
TEST(SnapshotCaptureCheck, EachChangeSinceTheWindowWasChosenHasItsText) {
  const ws::RunningApplication notes{kShotPid, "org.example.Notes", std::string(kShotBundle), std::nullopt};
  const computer::ComputerBounds bounds{10, 20, 640, 480};
  struct Case {
    const char* name;
    std::function<void(ws::World&)> change;
    std::string outcome;
    std::optional<ws::Bounds> captured = std::nullopt;
    bool refuse = false;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](ws::World&) {}, "ok"},
      {"the check refuses", [](ws::World&) {}, std::string(computer::kFeatureOff), std::nullopt, true},
      {"a locked screen", [](ws::World& w) { w.session = ws::Session::locked; }, std::string(desktop::kDesktopRefusal)},
      {"the application ended", [](ws::World& w) { w.running.clear(); }, std::string(desktop::kCapturedClosed)},
      {"no screen access", [](ws::World& w) { w.screen_readable = false; }, std::string(desktop::kRecordingRevoked)},
      {"no window list", [](ws::World& w) { w.windows.reset(); }, std::string(desktop::kNoWindowList)},
      {"moved half a point", [](ws::World& w) { w.windows->front().bounds.y += 0.5; },
       std::string(desktop::kCapturedMoved)},
      {"resized", [](ws::World& w) { w.windows->front().bounds.width = 600; }, std::string(desktop::kCapturedMoved)},
      {"off screen", [](ws::World& w) { w.windows->front().on_screen = false; }, std::string(desktop::kCapturedGone)},
      {"another layer", [](ws::World& w) { w.windows->front().layer = 8; }, std::string(desktop::kCapturedGone)},
      {"renumbered", [](ws::World& w) { w.windows->front().number = kShotWindow + 1; },
       std::string(desktop::kCapturedGone)},
      {"another owner", [](ws::World& w) { w.windows->front().owner = kShotPid + 1; },
       std::string(desktop::kCapturedGone)},
      {"a side of 1", [](ws::World& w) { w.windows->front().bounds.height = 1; }, std::string(desktop::kCapturedGone)},
      {"a small window, unchanged", [](ws::World& w) { w.windows->front().bounds = {10, 20, 50, 40}; }, "ok",
       ws::Bounds{10, 20, 50, 40}},
      {"a window that shrank below 80 x 60", [](ws::World& w) { w.windows->front().bounds = {10, 20, 50, 40}; },
       std::string(desktop::kCapturedMoved)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto system = std::make_shared<ws::FakeWindowSystem>();
    ws::World w;
    w.running = {notes};
    w.windows = std::vector<ws::Window>{{kShotWindow, kShotPid, ws::normal_layer, true, kShotBounds}};
    c.change(w);
    system->set_world(w);
    const desktop::Check check = [&c]() -> support::Status {
      if (c.refuse) return support::fail(std::string(computer::kFeatureOff));
      return support::ok();
    };
    const auto captured = c.captured ? desktop::bounds_of(*c.captured) : bounds;
    const auto result = desktop::capture_check(*system, check, notes, kShotWindow, captured);
    EXPECT_EQ(result ? std::string("ok") : result.error(), c.outcome);
  }
}

}  // namespace
