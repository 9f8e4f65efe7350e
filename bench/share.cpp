// Live sharing of one window by the helper's capture against ffmpeg's x11grab
// of the same region, side by side in interleaved rounds.
//
// One private Xvfb display of 1920 × 1200 and a window of 1280 × 800 at
// (kWindowX, kWindowY) painted by a child process of this program
// (`share --paint DISPLAY`): a page of text-like marks that scrolls and a
// block that moves, repainted every 40 ms, so every frame differs. No window
// manager: the window sits where it asked to be, undecorated.
//
// Each round, in an order that alternates from round to round:
//   ours  the helper's own capture path in this process: `ComputerCapture`
//         over the desktop's X11 capture source (the helper's window system on
//         the display, its desktop permissions), run by a GLib main loop as
//         the helper's main thread; `start` as the application's "start"
//         does, then a renewing `status` every 2 s at its refresh loop's
//         pace (with the image, which the loop's "summary" does not ask for),
//         for kShareSeconds, then `stop`. Counted: the frames the previews
//         hooks receive (capture_frame), the frames the stream delivers, the
//         new PNG data URLs the statuses saw ("images"; each status shows
//         the PNG of the frame published last, made for it), and this
//         process's CPU and minor page faults (getrusage) from the start to
//         the stop;
//   peer  `ffmpeg -hide_banner -f x11grab -framerate 12 -video_size 1280x800
//         -i DISPLAY+X,Y -t 10 -f null -`: its frames from its last "frame="
//         line, its CPU from wait4's rusage.
// Prints the warm-up share (the process's first, which no round repeats),
// every round, the medians, and the ratios ours / peer. The goal: the
// full 12 frames per second at no more CPU per frame than the peer. Not part
// of the tests' pass/fail.
//
//   scripts/bootstrap --bench
//   cmake --preset bench && cmake --build --preset bench --target share_bench
//   build-bench/bin/share [--rounds N]
//
// Skipped, saying why (exit status 0), when Xvfb is missing; without ffmpeg
// the peer is left out with a message.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <glib.h>

#include "helper/sharing/capture.hpp"
#include "helper/capture/capture_x11.hpp"
#include "helper/base/main_scheduler.hpp"
#include "helper/base/permissions.hpp"
#include "platform/window_system/window_system_linux.hpp"
#include "support/clock.hpp"
#include "support/process.hpp"
#include "tests/harness/daemon.hpp"

// After every other header: Xlib's macros (Status, None, Bool) would rename
// their names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
namespace ws = platform::window_system;
namespace helper = computer_use_helper;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr int kWindowX = 40, kWindowY = 40;
constexpr unsigned kWidth = 1280, kHeight = 800;
constexpr int kShareSeconds = 10;
constexpr auto kRenewEvery = 2s;  // the application's refresh loop
constexpr auto kRepaintEvery = 40ms;
constexpr const char* kBundle = "edu.orvella.sharebench";

struct Settings {
  int rounds = 5;
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one;
  file >> one;
  return one.empty() ? "?" : one;
}

double cpu_ms(const rusage& usage) {
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// ---- the painted window (the child process) --------------------------------

// Paints the window until its standard input closes (or the parent dies).
int paint(const char* display_name) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  Display* display = XOpenDisplay(display_name);
  if (display == nullptr) return 1;
  const int screen = DefaultScreen(display);
  const ::Window root = RootWindow(display, screen);
  XSetWindowAttributes attributes{};
  attributes.background_pixel = WhitePixel(display, screen);
  attributes.event_mask = StructureNotifyMask;
  const ::Window window = XCreateWindow(display, root, kWindowX, kWindowY, kWidth, kHeight, 0, CopyFromParent,
                                        InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
  XStoreName(display, window, "Share Bench");
  XClassHint hint{const_cast<char*>("sharebench"), const_cast<char*>(kBundle)};
  XSetClassHint(display, window, &hint);
  const long pid = ::getpid();
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XSizeHints size{};
  size.flags = USPosition | PPosition | USSize;
  size.x = kWindowX;
  size.y = kWindowY;
  size.width = kWidth;
  size.height = kHeight;
  XSetWMNormalHints(display, window, &size);
  XMapWindow(display, window);
  for (XEvent event; XNextEvent(display, &event) == 0;)
    if (event.type == MapNotify) break;

  // A page twice the window's height of dark marks on white, like lines of
  // text in a few colours, scrolled through the window.
  const unsigned page_height = kHeight * 2;
  const Pixmap page = XCreatePixmap(display, window, kWidth, page_height, DefaultDepth(display, screen));
  GC gc = XCreateGC(display, page, 0, nullptr);
  XSetForeground(display, gc, WhitePixel(display, screen));
  XFillRectangle(display, page, gc, 0, 0, kWidth, page_height);
  const unsigned long inks[] = {0x202020, 0x1a4f8a, 0x8a1a1a, 0x2a6a2a};
  std::uint32_t seed = 42;
  const auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int line = 0; line < static_cast<int>(page_height) / 18; ++line) {
    int x = 16;
    const int end = 200 + static_cast<int>(next() % (kWidth - 240));
    while (x < end) {
      const int word = 12 + static_cast<int>(next() % 60);
      XSetForeground(display, gc, inks[next() % 4]);
      for (int at = x; at < x + word; at += 7) XFillRectangle(display, page, gc, at, line * 18 + 4, 5, 9);
      x += word + 8;
    }
  }
  std::printf("ready %lu\n", window);
  std::fflush(stdout);

  GC block = XCreateGC(display, window, 0, nullptr);
  for (unsigned tick = 0;; ++tick) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (::poll(&input, 1, static_cast<int>(kRepaintEvery.count())) != 0) break;  // closed (or written to)
    const int offset = static_cast<int>((tick * 3) % kHeight);
    XCopyArea(display, page, window, gc, 0, offset, kWidth, kHeight, 0, 0);
    XSetForeground(display, block, 0xff0000ul >> (tick % 3 * 8));
    XFillRectangle(display, window, block, static_cast<int>((tick * 11) % (kWidth - 120)), 300, 120, 90);
    XFlush(display);
  }
  XCloseDisplay(display);
  return 0;
}

// ---- the private display and the painter ------------------------------------

support::Result<std::string> start_display(const fs::path& xvfb) {
  support::process::Options options;
  options.executable = xvfb;
  options.stderr_ = support::process::Stdio::null;
  auto number = TRY(test_support::start_daemon(
      std::move(options),
      [](int fd) {
        return std::vector<std::string>{"-displayfd", std::to_string(fd), "-screen", "0", "1920x1200x24", "-nolisten",
                                        "tcp",        "-noreset"};
      },
      64, "Xvfb gave no display number"));
  return ":" + number;
}

struct Painter {
  support::process::Child child;
  support::UniqueFd input;  // closing it ends the painter
  std::uint32_t window = 0;
};

support::Result<Painter> start_painter(const fs::path& self, const std::string& display) {
  support::process::Options options;
  options.executable = self;
  options.arguments = {"--paint", display};
  options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  options.stdin_ = support::process::Stdio::pipe;
  options.stdout_ = support::process::Stdio::pipe;
  options.die_with_parent = true;
  auto child = TRY(support::process::spawn(options));
  auto input = child.take_stdin();
  auto output = child.take_stdout();
  std::string line;
  const auto until = Steady::now() + 10s;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now()).count();
    pollfd ready{output.get(), POLLIN, 0};
    if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) return support::fail("the painter never said ready");
    char buffer[64];
    const auto got = ::read(output.get(), buffer, sizeof buffer);
    if (got <= 0) return support::fail("the painter ended before it was ready");
    line.append(buffer, static_cast<std::size_t>(got));
  }
  unsigned long window = 0;
  if (std::sscanf(line.c_str(), "ready %lu", &window) != 1 || window == 0 || window > UINT32_MAX)
    return support::fail("the painter said: " + line);
  return Painter{std::move(child), std::move(input), static_cast<std::uint32_t>(window)};
}

// ---- ours: the helper's capture ----------------------------------------------

// The previews hooks, counting the frames they receive.
class CountingPreview final : public helper::capture_preview::CapturePreviewHooks {
 public:
  void capture_started(const std::string&, const std::optional<std::string>&) override {}
  void capture_frame(const helper::capture_preview::CaptureImage& image, const std::string&) override {
    ++frames;
    width = image.width;
    height = image.height;
  }
  void capture_heartbeat() override {}
  void capture_paused(bool) override {}
  void capture_resumed() override {}
  void capture_replaced() override {}
  std::atomic<std::uint64_t> frames{0};
  std::uint32_t width = 0, height = 0;
};

// The X11 source as it is, counting the samples its streams deliver.
class CountingSource final : public helper::capture_source::CaptureSource {
 public:
  explicit CountingSource(std::shared_ptr<helper::capture_source::CaptureSource> inner) : inner_(std::move(inner)) {}
  std::optional<helper::capture_source::CaptureApplication> application(std::uint32_t window) override {
    return inner_->application(window);
  }
  std::optional<bool> listed(std::uint32_t window, std::int32_t pid) override { return inner_->listed(window, pid); }
  bool terminated(std::int32_t pid) override { return inner_->terminated(pid); }
  bool hidden(std::int32_t pid) override { return inner_->hidden(pid); }
  std::variant<helper::capture_source::CaptureContent, helper::capture_state::CaptureError> content(
      std::uint32_t window, std::int32_t pid) override {
    return inner_->content(window, pid);
  }
  std::variant<std::unique_ptr<helper::capture_source::CaptureStream>, helper::capture_state::CaptureError> start(
      std::uint32_t window, helper::capture_state::CapturePixelSize size, OnSample on_sample,
      OnStopped on_stopped) override {
    return inner_->start(
        window, size,
        [this, on_sample = std::move(on_sample)](const helper::capture_source::CaptureSample& sample) {
          ++samples;
          on_sample(sample);
        },
        std::move(on_stopped));
  }
  std::atomic<std::uint64_t> samples{0};

 private:
  std::shared_ptr<helper::capture_source::CaptureSource> inner_;
};

struct Share {
  double frames = 0;   // to the previews hooks
  double samples = 0;  // delivered by the stream
  double pngs = 0;     // new data URLs seen by the renewing statuses
  double cpu = 0;      // ms
  long faults = 0;     // minor page faults of this process
  std::string phase;   // at the end, before the stop
  std::string error;
};

class Ours {
 public:
  Ours(const std::string& display, std::int32_t pid, std::uint32_t window) : pid_(pid), window_(window) {
    ws::LinuxWindowSystem::Options options;
    options.display = display;
    options.data_folders = std::vector<fs::path>{};
    options.session = [] { return ws::Session::active; };
    auto system = std::make_shared<ws::LinuxWindowSystem>(nullptr, options);
    source_ =
        std::make_shared<CountingSource>(std::make_shared<helper::capture_x11::X11CaptureSource>(system, display));
    previews_ = std::make_shared<CountingPreview>();
    capture_ = std::make_shared<helper::capture::ComputerCapture>(
        helper::capture::CaptureContext{support::Clock::system(), helper::permissions::make_desktop_permissions(),
                                        source_, helper::main_scheduler::glib_scheduler(), previews_});
  }

  ~Ours() { capture_.reset(); }

  Share run() {
    Share out;
    const auto frames = previews_->frames.load();
    const auto samples = source_->samples.load();
    std::uint64_t pngs = 0;
    std::string last_image;
    const auto note = [&](const nlohmann::json& status) {
      if (const auto image = status.find("image"); image != status.end() && image->is_string() &&
                                                    image->get_ref<const std::string&>() != last_image) {
        last_image = image->get<std::string>();
        ++pngs;
      }
    };
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    if (auto refused = capture_->start(window_, kBundle, "bench", true, pid_)) out.error = *refused;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    struct Renewal {
      helper::capture::ComputerCapture* capture;
      decltype(note)* noted;
    } renewal{capture_.get(), &note};
    const guint renew = g_timeout_add(
        static_cast<guint>(std::chrono::milliseconds(kRenewEvery).count()),
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Renewal*>(data);
          (*self->noted)(self->capture->status(true));
          return G_SOURCE_CONTINUE;
        },
        &renewal);
    g_timeout_add(
        kShareSeconds * 1000,
        [](gpointer data) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(data));
          return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
    g_source_remove(renew);
    const auto status = capture_->status(true);
    note(status);
    out.phase = status.value("phase", std::string("?"));
    if (const auto error = status.find("error"); error != status.end() && error->is_string())
      out.error = error->get<std::string>();
    capture_->stop(std::nullopt);
    // Let the main thread run what the stream posted before the stop.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    ::getrusage(RUSAGE_SELF, &after);
    g_main_loop_unref(loop);
    out.frames = static_cast<double>(previews_->frames.load() - frames);
    out.samples = static_cast<double>(source_->samples.load() - samples);
    out.pngs = static_cast<double>(pngs);
    out.cpu = cpu_ms(after) - cpu_ms(before);
    out.faults = after.ru_minflt - before.ru_minflt;
    return out;
  }

  std::pair<std::uint32_t, std::uint32_t> size() const { return {previews_->width, previews_->height}; }

 private:
  std::int32_t pid_;
  std::uint32_t window_;
  std::shared_ptr<CountingSource> source_;
  std::shared_ptr<CountingPreview> previews_;
  std::shared_ptr<helper::capture::ComputerCapture> capture_;
};

// ---- the peer: ffmpeg ----------------------------------------------------------

struct Grab {
  double frames = 0;
  double cpu = 0;  // ms
};

std::optional<Grab> run_ffmpeg(const fs::path& ffmpeg, const std::string& display, const fs::path& log) {
  const std::string input = fmt::format("{}+{},{}", display, kWindowX, kWindowY);
  const std::string video_size = fmt::format("{}x{}", kWidth, kHeight);
  std::vector<std::string> arguments = {ffmpeg.string(), "-hide_banner", "-f", "x11grab", "-framerate", "12",
                                        "-video_size", video_size, "-i", input, "-t", std::to_string(kShareSeconds),
                                        "-f", "null", "-"};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::string display_variable = "DISPLAY=" + display;
  std::string path_variable = "PATH=/usr/bin:/bin";
  char* environment[] = {display_variable.data(), path_variable.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environment);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  // Its progress lines end in carriage returns; the last "frame=" is the total.
  std::ifstream file(log);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto at = text.rfind("frame=");
  if (at == std::string::npos) return std::nullopt;
  Grab out;
  out.frames = std::atof(text.c_str() + at + 6);
  out.cpu = cpu_ms(usage);
  return out;
}

Settings parse(int argc, char** argv) {
  Settings out;
  for (int at = 1; at < argc; ++at) {
    const std::string_view arg = argv[at];
    if (arg == "--rounds" && at + 1 < argc) {
      out.rounds = std::max(1, std::atoi(argv[++at]));
    } else {
      fmt::print(stderr, "usage: share [--rounds N]\n");
      std::exit(arg == "--help" || arg == "-h" ? 0 : 2);
    }
  }
  return out;
}

std::string per_frame(double cpu, double frames) {
  return frames > 0 ? fmt::format("{:.2f}", cpu / frames) : std::string("-");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--paint") return paint(argv[2]);
  const Settings settings = parse(argc, argv);

  const auto xvfb = test_support::find_on_path("Xvfb");
  if (!xvfb) {
    fmt::print("share: skipped: no Xvfb on PATH (Debian package xvfb)\n");
    return 0;
  }
  const auto ffmpeg = test_support::find_on_path("ffmpeg");
  if (!ffmpeg) fmt::print("share: no peer: ffmpeg is missing (Debian package ffmpeg; scripts/bootstrap --bench)\n");
  const auto self = fs::read_symlink("/proc/self/exe");

  auto display = start_display(*xvfb);
  if (!display) {
    fmt::print(stderr, "share: {}\n", display.error());
    return 1;
  }
  auto painter = start_painter(self, *display);
  if (!painter) {
    fmt::print(stderr, "share: {}\n", painter.error());
    return 1;
  }
  const auto pid = static_cast<std::int32_t>(painter->child.pid());
  // Screen Recording, as the helper finds it: an image of the display.
  ::setenv("DISPLAY", display->c_str(), 1);
  char log_template[] = "/tmp/share-bench-XXXXXX";
  const int log_fd = ::mkstemp(log_template);
  if (log_fd < 0) {
    fmt::print(stderr, "share: no log file for ffmpeg\n");
    return 1;
  }
  ::close(log_fd);
  const fs::path log = log_template;
  struct Remove {
    fs::path file;
    ~Remove() {
      std::error_code ignored;
      fs::remove(file, ignored);
    }
  } remove_log{log};

  auto ours = std::make_unique<Ours>(*display, pid, painter->window);
  // Warm each side once (libraries, the first connection).
  {
    const auto warm = ours->run();
    if (!warm.error.empty() || warm.frames == 0) {
      fmt::print(stderr, "share: the helper's capture shared nothing (phase {}, error \"{}\")\n", warm.phase, warm.error);
      return 1;
    }
    fmt::print("warm-up: {:.2f} frames/s, {:.1f} ms CPU ({} ms per frame), {} faults\n", warm.frames / kShareSeconds,
               warm.cpu, per_frame(warm.cpu, warm.frames), warm.faults);
  }
  fmt::print("share: window {} of {}x{} at {},{} on {} (repainted every {} ms), {} s per side, {} rounds; frames of {}x{}\n",
             painter->window, kWidth, kHeight, kWindowX, kWindowY, *display, kRepaintEvery.count(), kShareSeconds,
             settings.rounds, ours->size().first, ours->size().second);
  fmt::print("peer: ffmpeg -hide_banner -f x11grab -framerate 12 -video_size {}x{} -i {}+{},{} -t {} -f null -\n",
             kWidth, kHeight, *display, kWindowX, kWindowY, kShareSeconds);
  fmt::print("{:>5} {:>6} | {:>9} {:>9} {:>6} {:>7} {:>9} {:>12} | {:>9} {:>12} | {:>8}\n", "round", "load",
             "ours fps", "stream/s", "images", "faults", "cpu ms", "ours ms/frm", "peer fps", "peer ms/frm", "ms ratio");
  std::vector<double> our_fps, our_cost, peer_fps, peer_cost;
  for (int round = 0; round < settings.rounds; ++round) {
    Share share;
    std::optional<Grab> grab;
    const auto mine = [&] { share = ours->run(); };
    const auto theirs = [&] {
      if (ffmpeg) grab = run_ffmpeg(*ffmpeg, *display, log);
    };
    if (round % 2 == 0) {
      mine();
      theirs();
    } else {
      theirs();
      mine();
    }
    if (!share.error.empty()) fmt::print("share: round {}: the capture reported \"{}\"\n", round + 1, share.error);
    if (ffmpeg && !grab) {
      fmt::print(stderr, "share: ffmpeg failed; its output is in {}\n", log.string());
      remove_log.file.clear();
      return 1;
    }
    our_fps.push_back(share.frames / kShareSeconds);
    if (share.frames > 0) our_cost.push_back(share.cpu / share.frames);
    std::string ratio = "-";
    if (grab) {
      peer_fps.push_back(grab->frames / kShareSeconds);
      if (grab->frames > 0) peer_cost.push_back(grab->cpu / grab->frames);
      if (share.frames > 0 && grab->frames > 0)
        ratio = fmt::format("{:.2f}", (share.cpu / share.frames) / (grab->cpu / grab->frames));
    }
    fmt::print("{:>5} {:>6} | {:>9.2f} {:>9.2f} {:>6.0f} {:>7} {:>9.1f} {:>12} | {:>9} {:>12} | {:>8}\n", round + 1,
               load_average(), share.frames / kShareSeconds, share.samples / kShareSeconds, share.pngs, share.faults,
               share.cpu,
               per_frame(share.cpu, share.frames), grab ? fmt::format("{:.2f}", grab->frames / kShareSeconds) : "-",
               grab ? per_frame(grab->cpu, grab->frames) : "-", ratio);
    std::fflush(stdout);
  }
  ours.reset();
  painter->input.reset();
  (void)painter->child.wait_for(5s);

  fmt::print("\nmedians over {} rounds:\n", settings.rounds);
  fmt::print("  ours (the helper's capture): {:.2f} frames/s, {:.2f} ms CPU per frame\n", median(our_fps),
             median(our_cost));
  if (!peer_fps.empty()) {
    fmt::print("  peer (ffmpeg x11grab):       {:.2f} frames/s, {:.2f} ms CPU per frame\n", median(peer_fps),
               median(peer_cost));
    const double fps_ratio = median(peer_fps) > 0 ? median(our_fps) / median(peer_fps) : 0;
    const double cost_ratio = median(peer_cost) > 0 ? median(our_cost) / median(peer_cost) : 0;
    fmt::print("ratio ours / peer (medians): frames per second {:.2f}, CPU per frame {:.2f}\n", fps_ratio, cost_ratio);
    fmt::print("goal: 12 frames per second at no more CPU per frame than the peer: {}\n",
               median(our_fps) >= 11.5 && cost_ratio <= 1.0 ? "met" : "not met");
  }
  return 0;
}
