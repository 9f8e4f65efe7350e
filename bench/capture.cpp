// Computer Use's window image and click on a real GTK application against the
// tools a user would script instead, side by side in interleaved rounds on one
// window.
//
// One private Xvfb display of 1920 × 1200 (gtk3-widget-factory's window is
// 1366 pixels wide, wider than the tests' shared display, and X reads no image
// of a window that leaves the screen), a private session bus (the
// accessibility bus is started on it on demand), a private system bus with a
// stand-in login manager on it whose x11 session is active, as a desktop has
// (the application and the helper ask it for the desktop session as they do on
// a desktop: nothing takes the session as active), openbox when installed, and
// gtk3-widget-factory (Debian's gtk-3-examples) started once. The application
// side is the application's core on the headless backend with the Linux
// facilities on that display, the command handler and the main page, and an
// access file that allows the factory's identifier for Appshots and control.
//
// Window image, each round in an order that alternates from round to round:
//   command  `computer_snapshot` called by the main page, to its reply (the
//            checks, orvella-window-capture, the read, the data URL);
//   tool     orvella-window-capture alone on the same window into a new file;
//   peer     `xwd -silent -id WINDOW | xwdtopnm | pnmtopng > FILE` run by
//            /bin/sh (x11-apps and netpbm), to the shell's exit.
// Click, each round in an alternating order, on an empty spot of the factory's
// first page (inside its empty "Inset" frame), timed from the start to the
// moment the X server delivers the button-1 press to the factory (seen through
// the RECORD extension for the client the factory's window belongs to; the
// factory takes core pointer events for it, GDK_CORE_DEVICE_EVENTS=1):
//   glide    `computer_act` with a "click" action after a click of the command
//            on a far spot of the window (the empty page of the notebook at
//            the bottom left): the helper glides from where it left the
//            pointer, here its longest approach (420 ms), then presses;
//   at point the same click again: the helper left the pointer at the point,
//            so it presses at once (the cursor rule);
//   helper   the same "input.act" request the command makes, sent straight to
//            the helper (no page, admission or checks of the application's
//            side): what of the click at the point is the helper's;
//   peer     `xdotool mousemove X Y click 1` after the pointer was put back on
//            the far spot (xdotool jumps there: no glide).
// The command's reply (the helper has posted the release by then) and
// xdotool's exit are printed beside the presses, and the CPU time of the click
// at the point (this process, which holds the application's core, and the
// helper, whose part is printed too, from the click's start to 1 s later, past the action marker's 0.85 s)
// beside xdotool's (its process, from wait4), with the times the threads of
// both were put on a CPU in that second (each hand-over between threads, each
// answer awaited from the X server, each tick of the marker). Control is resumed through
// `computer_control_update` first, as the page does; when the command refuses
// the first click (a helper that cannot post, or that finds no active desktop
// session), the refusal is printed and the command's clicks are left out.
// Prints every round, then the medians and the ratios ours / peer. Not part of
// the tests' pass/fail.
//
//   scripts/bootstrap --bench
//   cmake --preset bench && cmake --build --preset bench --target capture_bench
//   build-bench/bin/capture [--rounds N]
//
// Skipped, saying why (exit status 0), when Xvfb, dbus-daemon or
// gtk3-widget-factory are missing; without xwd and netpbm the image peer, and
// without xdotool the click peer, is left out with a message.
#include <sys/resource.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/facilities.hpp"
#include "platform/tools/tools_linux.hpp"
#include "platform/window_system/window_system_linux.hpp"
#include "platform/workspace/workspace_linux.hpp"
#include "src/app/commands.hpp"
#include "src/app/lib.hpp"
#include "src/computer/actions/computer_act.hpp"
#include "src/computer/desktop/computer_activation.hpp"
#include "src/computer/control/computer_control.hpp"
#include "src/computer/desktop/computer_desktop.hpp"
#include "src/computer/link/computer_helper.hpp"
#include "src/computer/control/computer_policy.hpp"
#include "src/computer/actions/computer_snapshot.hpp"
#include "src/computer/link/helper_bundle.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"
#include "tests/harness/daemon.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/login_manager.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/session_bus.hpp"

// After every other header: Xlib's macros (Status, None, Bool) would rename
// their names.
#include <X11/Xlib.h>
#include <X11/extensions/record.h>

namespace {

namespace fs = std::filesystem;
namespace ws = platform::window_system;
namespace desk = computer::desktop;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using test_support::Json;

constexpr std::string_view kFactory = "gtk3-widget-factory";
// The factory's first page at its natural size (1366 × 741): the empty
// interior of the "Inset" frame (where the clicks land) and the empty page of
// the notebook at the bottom left (where the pointer is left before a click,
// about 970 pixels away), as parts of the window's width and height.
constexpr double kClickAcross = 0.711, kClickDown = 0.169;
constexpr double kParkAcross = 0.130, kParkDown = 0.920;
// Between two clicks at one point: longer than a double click.
constexpr auto kClickPause = 600ms;
// The CPU time of a click is read this long after its start: past the action
// marker's life on screen.
constexpr auto kCpuSettle = 1000ms;

struct Settings {
  int rounds = 11;
};

// What must go before the process ends on any path: the application (and with
// it Computer Use's helper) and the folders of this run.
struct Teardown {
  std::function<void()> stop;
  ~Teardown() { run(); }
  void run() {
    if (auto once = std::exchange(stop, nullptr)) once();
  }
};
Teardown teardown;

[[noreturn]] void skip(const std::string& why) {
  fmt::print("capture: skipped: {}\n", why);
  teardown.run();
  std::exit(0);
}

[[noreturn]] void fail(const std::string& why) {
  fmt::print(stderr, "capture: {}\n", why);
  teardown.run();
  std::exit(1);
}

template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit) {
  for (auto until = Steady::now() + limit; Steady::now() < until; std::this_thread::sleep_for(50ms))
    if (done()) return true;
  return done();
}

double ms_between(Steady::time_point from, Steady::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double since_ms(Steady::time_point start) { return ms_between(start, Steady::now()); }

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string spread(const std::vector<double>& values) {
  if (values.empty()) return "-";
  return fmt::format("{:.2f} ({:.2f} to {:.2f})", median(values), *std::min_element(values.begin(), values.end()),
                     *std::max_element(values.begin(), values.end()));
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one;
  file >> one;
  return one.empty() ? "?" : one;
}

// How many times the threads of process `pid` were put on a CPU (woken or
// given the CPU again), from their scheduler statistics; 0 without them.
double thread_wakes(const std::string& pid) {
  double wakes = 0;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + pid + "/task", error)) {
    std::ifstream stats(task.path() / "schedstat");
    double ran = 0, waited = 0, slices = 0;
    if (stats >> ran >> waited >> slices) wakes += slices;
  }
  return wakes;
}

// CPU time (user and system) in milliseconds of this process (`core`) and of
// its children whose name starts with `prefix` (`helper`), found in /proc and
// read from their CPU clocks (to the nanosecond; /proc counts clock ticks of
// 10 ms, as long as a whole click), and the wakes of their threads. The walk
// through /proc is this process's own CPU too (a few milliseconds with a few
// hundred processes): what every earlier walk cost is left out, so that the
// difference of two readings holds only what ran between them. This
// process's wakes include the benchmark's own threads (its sleep, the press
// watch), the same few in every reading.
struct Cpu {
  double core = 0;
  double helper = 0;
  double core_wakes = 0;
  double helper_wakes = 0;
  Cpu operator-(const Cpu& before) const {
    return {core - before.core, helper - before.helper, core_wakes - before.core_wakes,
            helper_wakes - before.helper_wakes};
  }
};
Cpu cpu_ms(std::string_view prefix) {
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  const auto thread_ms = [&] {
    rusage thread{};
    ::getrusage(RUSAGE_THREAD, &thread);
    return ms(thread.ru_utime) + ms(thread.ru_stime);
  };
  static double walked = 0;
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  Cpu total{ms(self.ru_utime) + ms(self.ru_stime) - walked, 0, 0, 0};
  const double walk_start = thread_ms();
  total.core_wakes = thread_wakes("self");
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::ifstream file(entry.path() / "stat");
    std::string line;
    if (!std::getline(file, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const auto name = std::string_view(line).substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    if (parent != ::getpid() || !name.starts_with(prefix)) continue;
    clockid_t clock{};
    timespec used{};
    const auto pid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    if (::clock_getcpuclockid(pid, &clock) == 0 && ::clock_gettime(clock, &used) == 0)
      total.helper += used.tv_sec * 1000.0 + used.tv_nsec / 1e6;
    total.helper_wakes += thread_wakes(entry.path().filename().string());
  }
  walked += thread_ms() - walk_start;
  return total;
}

// CPU time in milliseconds of the children this process has reaped.
double reaped_children_cpu_ms() {
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(children.ru_utime) + ms(children.ru_stime);
}

// The environment of the programs this benchmark starts: its display and bus.
std::vector<std::string> child_environment(const std::string& display) {
  std::vector<std::string> out = {"DISPLAY=" + display, "PATH=/usr/bin:/bin", "HOME=/tmp", "GDK_BACKEND=x11",
                                  "LANG=C.UTF-8"};
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    out.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) out.push_back(std::string("XDG_RUNTIME_DIR=") + runtime);
  return out;
}

// An Xvfb server of this run on a free display number, with a screen large
// enough for the factory's whole window; it ends with the process.
support::Result<std::string> start_display(const fs::path& xvfb) {
  support::process::Options options;
  options.executable = xvfb;
  options.stderr_ = support::process::Stdio::null;
  auto number = TRY(test_support::start_daemon(
      std::move(options),
      [](int fd) {
        return std::vector<std::string>{
            "-displayfd", std::to_string(fd), "-screen", "0", "1920x1200x24", "-nolisten", "tcp", "-noreset"};
      },
      64, "Xvfb gave no display number"));
  return ":" + number;
}

// Runs `executable` with `arguments` to its end; its time, or nothing when it
// failed or took more than 30 s.
std::optional<double> run_timed(const fs::path& executable, std::vector<std::string> arguments,
                                const std::string& display) {
  support::process::Options options;
  options.executable = executable;
  options.arguments = std::move(arguments);
  options.environment = child_environment(display);
  options.stdout_ = support::process::Stdio::null;
  options.stderr_ = support::process::Stdio::null;
  options.die_with_parent = true;
  const auto start = Steady::now();
  auto child = support::process::spawn(options);
  if (!child) return std::nullopt;
  auto status = child->wait_for(30s);
  const double ms = since_ms(start);
  if (!status || !*status) {
    (void)child->kill(SIGKILL);
    (void)child->wait();
    return std::nullopt;
  }
  if (!(*status)->success()) return std::nullopt;
  return ms;
}

// The size of a PNG file when it is one, else 0.
std::uintmax_t png_file_size(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char head[8] = {};
  if (!in.read(head, sizeof head) || std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) != 0) return 0;
  std::error_code ignored;
  return fs::file_size(file, ignored);
}

// The button-1 presses the X server delivers to the client that owns a window,
// as the RECORD extension reports them on a connection of their own: each
// arrival is timed as it is read. RECORD passes over XInput 2 events, so the
// factory is started with GDK_CORE_DEVICE_EVENTS=1 and takes core presses.
class PressWatch {
 public:
  PressWatch(const std::string& display, Window window) {
    control_ = XOpenDisplay(display.c_str());
    data_ = XOpenDisplay(display.c_str());
    if (control_ == nullptr || data_ == nullptr) fail("cannot open " + display + " for the press watch");
    int major = 0, minor = 0;
    if (!XRecordQueryVersion(control_, &major, &minor)) fail("the display has no RECORD extension");
    XRecordRange* range = XRecordAllocRange();
    if (range == nullptr) fail("cannot allocate a RECORD range");
    range->delivered_events = {ButtonPress, ButtonPress};
    // A resource of a client names that client.
    XRecordClientSpec client = window;
    context_ = XRecordCreateContext(control_, 0, &client, 1, &range, 1);
    XFree(range);
    if (context_ == 0) fail("cannot create a RECORD context");
    XSync(control_, False);
    thread_ = std::thread([this] { (void)XRecordEnableContext(data_, context_, &PressWatch::heard, reinterpret_cast<XPointer>(this)); });
    // The context is on once the server said so (the first callback).
    std::unique_lock hold(mutex_);
    if (!changed_.wait_for(hold, 10s, [&] { return started_; })) fail("the RECORD context did not start");
  }

  ~PressWatch() {
    XRecordDisableContext(control_, context_);
    XSync(control_, False);
    if (thread_.joinable()) thread_.join();
    XRecordFreeContext(control_, context_);
    XCloseDisplay(data_);
    XCloseDisplay(control_);
  }

  PressWatch(const PressWatch&) = delete;
  PressWatch& operator=(const PressWatch&) = delete;

  std::uint64_t presses() {
    std::lock_guard hold(mutex_);
    return presses_;
  }

  // The arrival of the first press after `seen` presses, within `limit`.
  std::optional<Steady::time_point> press_after(std::uint64_t seen, std::chrono::milliseconds limit) {
    std::unique_lock hold(mutex_);
    if (!changed_.wait_for(hold, limit, [&] { return presses_ > seen; })) return std::nullopt;
    return arrivals_[seen];
  }

  // Puts the pointer on `x`, `y` of the screen.
  void move_pointer(int x, int y) {
    XWarpPointer(control_, None, DefaultRootWindow(control_), 0, 0, 0, 0, x, y);
    XSync(control_, False);
  }

 private:
  static void heard(XPointer closure, XRecordInterceptData* data) {
    const auto at = Steady::now();
    auto* self = reinterpret_cast<PressWatch*>(closure);
    bool press = false;
    if (data->category == XRecordStartOfData) {
      std::lock_guard hold(self->mutex_);
      self->started_ = true;
      self->changed_.notify_all();
    } else if (data->category == XRecordFromServer && data->data_len * 4 >= 32) {
      // A core event: its type, then its button.
      press = (data->data[0] & 0x7f) == ButtonPress && data->data[1] == 1;
    }
    XRecordFreeData(data);
    if (!press) return;
    std::lock_guard hold(self->mutex_);
    self->arrivals_.push_back(at);
    ++self->presses_;
    self->changed_.notify_all();
  }

  Display* control_ = nullptr;
  Display* data_ = nullptr;
  XRecordContext context_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  std::uint64_t presses_ = 0;
  std::vector<Steady::time_point> arrivals_;
};

struct Click {
  double press = 0;  // to the press's arrival
  double reply = 0;  // to the command's reply, or the tool's exit
};

Settings parse(int argc, char** argv) {
  Settings out;
  for (int at = 1; at < argc; ++at) {
    const std::string_view arg = argv[at];
    if (arg == "--rounds" && at + 1 < argc) {
      out.rounds = std::max(1, std::atoi(argv[++at]));
    } else {
      fmt::print(stderr, "usage: capture [--rounds N]\n");
      std::exit(arg == "--help" || arg == "-h" ? 0 : 2);
    }
  }
  return out;
}

void print_figure(std::string_view name, const std::vector<double>& values, std::string_view unit = "ms") {
  if (values.empty()) return;
  fmt::print("  {:<46} {:8.1f} {}  (lowest {:.1f}, highest {:.1f})\n", name, median(values), unit,
             *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()));
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = parse(argc, argv);

  const auto xvfb = test_support::find_on_path("Xvfb");
  if (!xvfb) skip("no Xvfb on PATH (Debian package xvfb)");
  const auto daemon = test_support::find_dbus_daemon();
  if (!daemon) skip("no dbus-daemon on PATH (Debian package dbus-daemon)");
  const auto factory = test_support::find_on_path(kFactory);
  if (!factory) skip("no gtk3-widget-factory on PATH (Debian package gtk-3-examples; scripts/bootstrap --bench)");
  const auto xwd = test_support::find_on_path("xwd");
  const auto xwdtopnm = test_support::find_on_path("xwdtopnm");
  const auto pnmtopng = test_support::find_on_path("pnmtopng");
  const bool image_peer = xwd && xwdtopnm && pnmtopng;
  if (!image_peer)
    fmt::print("capture: no image peer: xwd (x11-apps), xwdtopnm and pnmtopng (netpbm) are needed; "
               "scripts/bootstrap --bench\n");
  const auto xdotool = test_support::find_on_path("xdotool");
  if (!xdotool) fmt::print("capture: no click peer: xdotool is missing (scripts/bootstrap --bench)\n");

  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) fail("this program's own path is unknown");
  const fs::path tool = self.parent_path() / desk::kCaptureTool;
  if (::access(tool.c_str(), X_OK) != 0) fail(tool.string() + " is missing (build orvella-window-capture)");

  const auto display = start_display(*xvfb);
  if (!display) skip("Xvfb did not start: " + display.error());
  const auto bus = test_support::shared_session_bus(*daemon);
  if (!bus) skip("dbus-daemon did not start: " + bus.error());
  // The desktop's system bus and login manager, which the application and the
  // helper (started later, with this environment) ask for the session.
  static auto system_bus = test_support::PrivateSystemBus::start();
  if (!system_bus) skip("no system bus: " + system_bus.error());
  static auto login_manager = test_support::LoginManagerStandIn::start((*system_bus)->address());
  if (!login_manager) fail("the stand-in login manager: " + login_manager.error());
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", (*system_bus)->address().c_str(), 1);

  // A home of this run: the capture tool and the helper read DISPLAY, and its
  // data folder holds a visible copy of the factory's entry (Debian's is
  // hidden from menus, and a hidden entry names no application), which the
  // application and the helper both find there.
  static const test_support::ScratchDir home;
  static const test_support::ScratchDir files;
  fs::create_directories(home / ".local/share/applications");
  std::ofstream(home / ".local/share/applications" / "gtk3-widget-factory.desktop")
      << "[Desktop Entry]\nName=Widget Factory\nExec=gtk3-widget-factory\nType=Application\n";
  ::setenv("DISPLAY", display->c_str(), 1);
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");

  ws::LinuxWindowSystem::Options options;
  options.display = *display;
  auto system = std::make_shared<ws::LinuxWindowSystem>(
      std::make_shared<platform::workspace::LinuxWorkspace>(std::make_shared<platform::tools::LinuxTools>()), options);

  std::optional<support::process::Child> manager;
  if (const auto openbox = test_support::find_on_path("openbox")) {
    support::process::Options start;
    start.executable = *openbox;
    start.arguments = {"--sm-disable"};
    start.environment = child_environment(*display);
    start.stdout_ = support::process::Stdio::null;
    start.stderr_ = support::process::Stdio::null;
    start.die_with_parent = true;
    if (auto started = support::process::spawn(start)) manager.emplace(std::move(*started));
    if (!eventually([&] { return system->status().window_manager; }, 10s)) fail("openbox did not take the display");
  }

  support::process::Options start;
  start.executable = *factory;
  start.environment = child_environment(*display);
  start.environment->push_back("GDK_CORE_DEVICE_EVENTS=1");  // presses the press watch sees
  start.stdout_ = support::process::Stdio::null;
  start.stderr_ = support::process::Stdio::null;
  start.die_with_parent = true;
  auto child = support::process::spawn(start);
  if (!child) fail("gtk3-widget-factory did not start: " + child.error());
  const std::int32_t pid = child->pid();

  // Its window, listed as its application's, then in front.
  std::optional<ws::RunningApplication> application;
  std::optional<ws::TargetWindow> window;
  const bool shown = eventually(
      [&] {
        for (const auto& app : system->running())
          if (app.pid == pid && app.entry) application = app;
        auto found = desk::window(*system, pid);
        if (found) window = *found;
        return application && found;
      },
      30s);
  if (!shown) fail("gtk3-widget-factory showed no window listed with its desktop entry");
  (void)system->activate(pid);
  if (!eventually([&] { return system->foreground() == pid; }, 10s)) fail("gtk3-widget-factory did not come to the front");
  const std::string bundle_id = *application->entry;
  const std::string number = std::to_string(window->number);
  const auto& bounds = window->bounds;

  // The application's core on the headless backend, with the Linux
  // facilities on this display and a private copy of the built helper that
  // accepts this program as its parent.
  static const test_support::ScratchDir helper_folder;
  auto helper = helper_bundle::make_private_copy(helper_folder.path(), helper_bundle::built_helper_next_to(self),
                                                 {self}, support::helper_info::Facilities::desktop, {},
                                                 {.fake_world = std::nullopt, .assume_active_session = false});
  if (!helper) fmt::print("capture: no helper for the clicks: {}\n", helper.error());
  computer_helper::set_helper_path(helper ? std::optional<fs::path>(*helper) : std::nullopt);

  auto core = std::make_unique<test_support::FakeApp>();
  teardown.stop = [&core] {
    (void)runtime::block_on(computer_helper::shutdown());
    computer::activation::unbind();
    core.reset();
  };
  auto& app = core->app();
  auto facilities = platform::linux_facilities(app);
  facilities.window_system = system;
  if (auto installed = lib::install_facilities(app, std::move(facilities)); !installed)
    fail("the facilities: " + installed.error());
  app.set_command_handler(commands::make_command_builder());
  auto page = test_support::FakePage::open(app, "main", "orvella://localhost/");
  computer::policy::ComputerPreferences preferences;
  preferences.control_enabled = true;
  preferences.appshots_enabled = true;
  preferences.allowed_apps = {bundle_id};
  preferences.consent_revision = computer::policy::kConsentRevision;
  if (auto written = computer::write(app.dirs().app_data / "computer-access.json", preferences); !written)
    fail("the access file: " + written.error());

  const auto snapshot = [&]() -> double {
    const auto begin = Steady::now();
    auto reply = page.invoke("computer_snapshot", {{"input", {{"bundleId", bundle_id}}}}).wait(30s);
    const double ms = since_ms(begin);
    if (!reply) fail("computer_snapshot gave no answer");
    if (!reply->ok) fail("computer_snapshot failed: " + reply->error_text());
    return ms;
  };
  int file_number = 0;
  std::uintmax_t tool_bytes = 0, peer_bytes = 0;
  const auto tool_capture = [&]() -> double {
    const auto path = files / fmt::format("tool-{}.png", ++file_number);
    auto ms = run_timed(tool, {"-x", "-o", "-l", number, path.string()}, *display);
    tool_bytes = png_file_size(path);
    if (!ms || tool_bytes == 0) fail("orvella-window-capture failed on window " + number);
    fs::remove(path, error);
    return *ms;
  };
  const auto peer_capture = [&]() -> double {
    const auto path = files / fmt::format("peer-{}.png", ++file_number);
    // The window and the file are the shell's arguments, never its script.
    auto ms = run_timed("/bin/sh",
                        {"-c", "xwd -silent -id \"$1\" | xwdtopnm 2>/dev/null | pnmtopng 2>/dev/null > \"$2\"", "sh",
                         number, path.string()},
                        *display);
    peer_bytes = png_file_size(path);
    if (!ms || peer_bytes == 0) fail("xwd | xwdtopnm | pnmtopng failed on window " + number);
    fs::remove(path, error);
    return *ms;
  };

  // Warm every side once: the first capture loads the libraries, the first
  // Appshot the desktop entries and the accessibility bus.
  (void)snapshot();
  (void)tool_capture();
  if (image_peer) (void)peer_capture();

  fmt::print("capture: gtk3-widget-factory (pid {}, window {}, {}x{} at {},{}) on {}, {} rounds\n", pid, number,
             bounds.width, bounds.height, bounds.x, bounds.y, *display, settings.rounds);
  fmt::print("window image, peer: xwd -silent -id WINDOW | xwdtopnm | pnmtopng, run by /bin/sh\n");
  fmt::print("{:>5} {:>6} | {:>10} {:>10} {:>10} | {:>10} {:>10}\n", "round", "load", "command ms", "tool ms",
             "peer ms", "cmd/peer", "tool/peer");
  std::vector<double> shots, tools, peers, shot_ratios, tool_ratios;
  for (int round = 0; round < settings.rounds; ++round) {
    double shot = 0, alone = 0, peer = 0;
    const auto ours = [&] {
      shot = snapshot();
      alone = tool_capture();
    };
    const auto theirs = [&] {
      if (image_peer) peer = peer_capture();
    };
    if (round % 2 == 0) {
      ours();
      theirs();
    } else {
      theirs();
      ours();
    }
    shots.push_back(shot);
    tools.push_back(alone);
    if (image_peer) {
      peers.push_back(peer);
      shot_ratios.push_back(shot / peer);
      tool_ratios.push_back(alone / peer);
      fmt::print("{:>5} {:>6} | {:>10.1f} {:>10.1f} {:>10.1f} | {:>10.2f} {:>10.2f}\n", round + 1, load_average(), shot,
                 alone, peer, shot_ratios.back(), tool_ratios.back());
    } else {
      fmt::print("{:>5} {:>6} | {:>10.1f} {:>10.1f} {:>10} | {:>10} {:>10}\n", round + 1, load_average(), shot, alone,
                 "-", "-", "-");
    }
    std::fflush(stdout);
  }

  // Clicks: on the empty "Inset" frame, the pointer left on the notebook's
  // empty page before the glide and before the peer.
  const int click_x = static_cast<int>(bounds.x + bounds.width * kClickAcross);
  const int click_y = static_cast<int>(bounds.y + bounds.height * kClickDown);
  const int park_x = static_cast<int>(bounds.x + bounds.width * kParkAcross);
  const int park_y = static_cast<int>(bounds.y + bounds.height * kParkDown);
  PressWatch watch(*display, static_cast<Window>(window->number));

  std::string click_refused;
  const auto command_click = [&](int x, int y) -> std::optional<Click> {
    const auto seen = watch.presses();
    const auto begin = Steady::now();
    auto reply = page.invoke("computer_act", {{"bundleId", bundle_id},
                                              {"action", {{"type", "click"}, {"x", x}, {"y", y}, {"right", false}}}})
                     .wait(60s);
    const auto replied = Steady::now();
    if (!reply) fail("computer_act gave no answer");
    if (!reply->ok) {
      click_refused = reply->error_text();
      return std::nullopt;
    }
    const auto press = watch.press_after(seen, 5s);
    if (!press) fail("the command's click reached the factory as no press");
    return Click{ms_between(begin, *press), ms_between(begin, replied)};
  };
  // The command's "input.act" request for the click at the point, straight to
  // the helper under the current control epoch.
  const auto helper_click = [&]() -> Click {
    const auto control = computer::control::status(app);
    if (!control) fail("no control status: " + control.error());
    computer::ComputerAction action;
    action.value = computer::ComputerAction::Click{static_cast<double>(click_x), static_cast<double>(click_y), false};
    auto payload = desk::input_payload(action, *window, bundle_id,
                                       static_cast<double>(application->launched.value_or(0)) / 1000.0, pid);
    const auto seen = watch.presses();
    const auto begin = Steady::now();
    auto reply = runtime::block_on(computer_helper::request("input.act", std::move(payload), control->epoch));
    const auto replied = Steady::now();
    if (!reply) fail("the helper refused the click: " + reply.error());
    const auto press = watch.press_after(seen, 5s);
    if (!press) fail("the helper's click reached the factory as no press");
    return Click{ms_between(begin, *press), ms_between(begin, replied)};
  };
  const auto peer_click = [&]() -> Click {
    const auto seen = watch.presses();
    support::process::Options run;
    run.executable = *xdotool;
    run.arguments = {"mousemove", std::to_string(click_x), std::to_string(click_y), "click", "1"};
    run.environment = child_environment(*display);
    run.stdout_ = support::process::Stdio::null;
    run.stderr_ = support::process::Stdio::null;
    run.die_with_parent = true;
    const auto begin = Steady::now();
    auto started = support::process::spawn(run);
    if (!started) fail("xdotool did not start: " + started.error());
    auto status = started->wait_for(30s);
    const auto ended = Steady::now();
    if (!status || !*status || !(*status)->success()) fail("xdotool failed");
    const auto press = watch.press_after(seen, 5s);
    if (!press) fail("xdotool's click reached the factory as no press");
    return Click{ms_between(begin, *press), ms_between(begin, ended)};
  };

  // Control resumed as the page does it (the helper starts paused until told
  // otherwise); the first click starts the helper.
  if (auto resumed = page.invoke("computer_control_update", {{"paused", false}}).wait(60s); !resumed || !resumed->ok)
    fmt::print("capture: computer_control_update did not resume control: {}\n",
               resumed ? resumed->error_text() : std::string("no answer"));
  const bool ours_click = command_click(park_x, park_y).has_value();
  if (!ours_click)
    fmt::print("capture: the command's click is not measured: computer_act refused it: \"{}\"\n", click_refused);
  std::this_thread::sleep_for(kClickPause);
  if (xdotool) {
    watch.move_pointer(park_x, park_y);
    (void)peer_click();
    std::this_thread::sleep_for(kClickPause);
  }
  if (!ours_click && !xdotool) {
    teardown.run();
    return 0;
  }

  fmt::print("\nclick at {},{} (pointer left at {},{}), to the press's arrival in the factory; peer: "
             "xdotool mousemove X Y click 1\n",
             click_x, click_y, park_x, park_y);
  fmt::print("{:>5} {:>6} | {:>10} {:>10} {:>10} {:>10} {:>10} {:>10} | {:>10} {:>10} {:>10} | {:>10} {:>10}\n",
             "round", "load", "glide ms", "reply", "at pt ms", "reply", "cpu ms", "helper ms", "peer ms", "exit",
             "cpu ms", "glide/peer", "at pt/peer");
  std::vector<double> glides, glide_replies, points, point_replies, helpers, peer_presses, peer_exits, glide_ratios,
      point_ratios, point_cpus, point_helper_cpus, peer_cpus, cpu_ratios, point_wakes, point_helper_wakes;
  for (int round = 0; round < settings.rounds; ++round) {
    std::optional<Click> glide, point, direct;
    std::optional<Click> peer;
    std::optional<double> point_cpu, point_helper_cpu, peer_cpu;
    const auto ours = [&] {
      if (!ours_click) return;
      const bool parked = command_click(park_x, park_y).has_value();
      std::this_thread::sleep_for(kClickPause);
      glide = command_click(click_x, click_y);
      std::this_thread::sleep_for(kClickPause);
      const auto cpu_before = cpu_ms("Orvella");
      point = command_click(click_x, click_y);
      std::this_thread::sleep_for(kCpuSettle);
      const auto used = cpu_ms("Orvella") - cpu_before;
      point_cpu = used.core + used.helper;
      point_helper_cpu = used.helper;
      point_wakes.push_back(used.core_wakes + used.helper_wakes);
      point_helper_wakes.push_back(used.helper_wakes);
      if (!parked || !glide || !point) fail("computer_act refused a click: " + click_refused);
      direct = helper_click();
      std::this_thread::sleep_for(kClickPause);
    };
    const auto theirs = [&] {
      if (!xdotool) return;
      watch.move_pointer(park_x, park_y);
      const double reaped = reaped_children_cpu_ms();
      peer = peer_click();
      peer_cpu = reaped_children_cpu_ms() - reaped;
      std::this_thread::sleep_for(kClickPause);
    };
    if (round % 2 == 0) {
      ours();
      theirs();
    } else {
      theirs();
      ours();
    }
    const auto cell = [](const std::optional<Click>& click, bool press) {
      return click ? fmt::format("{:.1f}", press ? click->press : click->reply) : std::string("-");
    };
    std::string glide_ratio = "-", point_ratio = "-";
    if (glide) {
      glides.push_back(glide->press);
      glide_replies.push_back(glide->reply);
      points.push_back(point->press);
      point_replies.push_back(point->reply);
      helpers.push_back(direct->press);
    }
    if (peer) {
      peer_presses.push_back(peer->press);
      peer_exits.push_back(peer->reply);
    }
    if (point_cpu) point_cpus.push_back(*point_cpu);
    if (point_helper_cpu) point_helper_cpus.push_back(*point_helper_cpu);
    if (peer_cpu) peer_cpus.push_back(*peer_cpu);
    if (point_cpu && peer_cpu && *peer_cpu > 0) cpu_ratios.push_back(*point_cpu / *peer_cpu);
    const auto cpu_cell = [](const std::optional<double>& cpu) {
      return cpu ? fmt::format("{:.1f}", *cpu) : std::string("-");
    };
    if (glide && peer) {
      glide_ratios.push_back(glide->press / peer->press);
      point_ratios.push_back(point->press / peer->press);
      glide_ratio = fmt::format("{:.2f}", glide_ratios.back());
      point_ratio = fmt::format("{:.2f}", point_ratios.back());
    }
    fmt::print("{:>5} {:>6} | {:>10} {:>10} {:>10} {:>10} {:>10} {:>10} | {:>10} {:>10} {:>10} | {:>10} {:>10}\n",
               round + 1, load_average(), cell(glide, true), cell(glide, false), cell(point, true),
               cell(point, false), cpu_cell(point_cpu), cell(direct, true), cell(peer, true), cell(peer, false),
               cpu_cell(peer_cpu), glide_ratio, point_ratio);
    std::fflush(stdout);
  }

  fmt::print("\nmedians over {} rounds (PNG files: the tool's {} bytes, the peer's {}):\n", settings.rounds, tool_bytes,
             peer_bytes);
  print_figure("window image, computer_snapshot (command):", shots);
  print_figure("window image, orvella-window-capture alone:", tools);
  print_figure("window image, xwd | xwdtopnm | pnmtopng:", peers);
  print_figure("click after the glide, to the press:", glides);
  print_figure("click after the glide, to the reply:", glide_replies);
  print_figure("click at the pointer, to the press:", points);
  print_figure("click at the pointer, to the reply:", point_replies);
  print_figure("click at the pointer, straight to the helper:", helpers);
  print_figure("xdotool mousemove click, to the press:", peer_presses);
  print_figure("xdotool mousemove click, to its exit:", peer_exits);
  print_figure("CPU of the click at the pointer (ours, 1 s):", point_cpus);
  print_figure("  of it the helper's:", point_helper_cpus);
  print_figure("CPU of xdotool mousemove click:", peer_cpus);
  print_figure("thread wakes of the click at the pointer (ours):", point_wakes, "  ");
  print_figure("  of them the helper's:", point_helper_wakes, "  ");
  const auto ratio = [](const std::vector<double>& ours, const std::vector<double>& theirs) {
    return ours.empty() || theirs.empty() ? std::string("-") : fmt::format("{:.2f}", median(ours) / median(theirs));
  };
  fmt::print("ratio ours / peer (medians): command image {}, tool image {}, click after the glide {}, click at the "
             "pointer {}\n",
             ratio(shots, peers), ratio(tools, peers), ratio(glides, peer_presses), ratio(points, peer_presses));
  fmt::print("ratio within each round, median (lowest to highest): command image {}, tool image {}, click after the "
             "glide {}, click at the pointer {}, CPU of the click {}\n",
             spread(shot_ratios), spread(tool_ratios), spread(glide_ratios), spread(point_ratios), spread(cpu_ratios));
  fmt::print("CPU of the click ours / peer (medians): {}\n", ratio(point_cpus, peer_cpus));
  const auto goal = [](const std::vector<double>& ours, const std::vector<double>& theirs) {
    return ours.empty() || theirs.empty() ? "not measured" : median(ours) <= median(theirs) ? "met" : "not met";
  };
  fmt::print("goal: ours at most as long as the peer's: command image {}, tool image {}, click at the pointer {} "
             "(after the glide: {})\n",
             goal(shots, peers), goal(tools, peers), goal(points, peer_presses), goal(glides, peer_presses));
  teardown.run();
  return 0;
}
