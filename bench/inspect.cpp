// Computer Use's inspection of a real GTK application against a walk of the
// same tree through libatspi's Python bindings (python3-pyatspi), side by side
// in interleaved rounds on one window.
//
// One private Xvfb display and session bus (the accessibility bus is started on
// it on demand), openbox when installed, and gtk3-widget-factory (Debian's
// gtk-3-examples) started once. Each round runs, in an order that alternates
// from round to round:
//   inspect  `computer::desktop::inspect_controls` of the factory's focused
//            window through the AT-SPI facility, as the application runs it
//            (the window-system checks before and after, the walk, the
//            re-check and the save of the snapshot);
//   walk     the same walk alone: the application element, its focused window
//            and `Tree::walk` within an inspection's bounds and budget;
//   peer     bench/pyatspi_walk.py walking the same window with the same
//            bounds and reads, in a warmed Python process (by default) that
//            times its walk itself; the round trip seen from here is its total.
//            With --fresh, a new Python process per round, whose total is
//            from its start to its end (import and registry included).
// Prints every round, then the medians, nodes per second and the ratios
// ours / peer; with --breakdown, one more walk of ours timed by facility call.
// Not part of the tests' pass/fail.
//
//   scripts/bootstrap --bench
//   cmake --preset bench && cmake --build --preset bench --target inspect_bench
//   build-bench/bin/inspect [--rounds N] [--fresh] [--breakdown] [--python PATH]
//
// Skipped, saying why (exit status 0), when Xvfb, dbus-daemon,
// gtk3-widget-factory or python3-pyatspi are missing.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/accessibility/accessibility_linux.hpp"
#include "platform/tools/tools_linux.hpp"
#include "platform/window_system/window_system_linux.hpp"
#include "platform/workspace/workspace_linux.hpp"
#include "src/computer/actions/computer_accessibility.hpp"
#include "src/computer/desktop/computer_desktop.hpp"
#include "src/computer/desktop/computer_tree.hpp"
#include "src/config/identity.hpp"
#include "support/process.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/session_bus.hpp"
#include "tests/harness/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = platform::window_system;
namespace ax = platform::accessibility;
namespace desk = computer::desktop;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr std::string_view kFactory = "gtk3-widget-factory";

struct Settings {
  int rounds = 11;
  bool fresh = false;
  bool breakdown = false;
  fs::path python = "/usr/bin/python3";  // Debian's, which python3-pyatspi installs into
};

// One timed run: milliseconds and elements recorded.
struct Run {
  double ms = 0;
  std::size_t nodes = 0;
  std::size_t text_bytes = 0;
  bool truncated = false;
};

struct Peer {
  Run walk;      // timed inside the Python process
  double total;  // the round trip (warmed) or the process's life (fresh), seen from here
};

[[noreturn]] void skip(const std::string& why) {
  fmt::print("inspect: skipped: {}\n", why);
  std::exit(0);
}

[[noreturn]] void fail(const std::string& why) {
  fmt::print(stderr, "inspect: {}\n", why);
  std::exit(1);
}

std::optional<fs::path> on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return std::nullopt;
}

template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit) {
  for (auto until = Steady::now() + limit; Steady::now() < until; std::this_thread::sleep_for(50ms))
    if (done()) return true;
  return done();
}

double since_ms(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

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

// The environment of the programs this benchmark starts: its display and bus.
std::vector<std::string> child_environment(const std::string& display) {
  std::vector<std::string> out = {"DISPLAY=" + display, "PATH=/usr/bin:/bin", "HOME=/tmp", "GDK_BACKEND=x11",
                                  "LANG=C.UTF-8"};
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    out.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) out.push_back(std::string("XDG_RUNTIME_DIR=") + runtime);
  return out;
}

Run inspect_once(ws::WindowSystem& system, desk::accessibility::Snapshots& snapshots,
                 const ws::RunningApplication& application) {
  const auto start = Steady::now();
  auto inspection = desk::inspect_controls(system, snapshots, application, [] { return support::ok(); },
                                           identity::app_identifier);
  const double ms = since_ms(start);
  if (!inspection) fail("the inspection failed: " + inspection.error());
  return {ms, inspection->elements.size(), inspection->text.size(), inspection->truncated};
}

Run walk_once(const std::shared_ptr<ax::Accessibility>& facility, std::int32_t pid) {
  const auto start = Steady::now();
  auto application = desk::present(facility->application(pid));
  if (!application) fail("no accessible application for the factory");
  (void)facility->set_messaging_timeout(*application, ax::kMessagingTimeout);
  desk::Tree tree(facility, support::Clock::system(), pid, desk::kInspectionBudget);
  auto focused = tree.attribute(*application, ax::kFocusedWindow);
  auto window = focused ? desk::element_of(*focused) : std::nullopt;
  if (!window) fail("the factory has no accessible focused window");
  tree.walk_all(*window);
  const double ms = since_ms(start);
  return {ms, tree.elements.size(), tree.text.size(), tree.truncated};
}

// The peer's answer line as a run.
Run peer_run(const std::string& line) {
  auto parsed = nlohmann::json::parse(line, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) fail("the peer answered \"" + line + "\"");
  if (parsed.contains("error")) fail("the peer failed: " + parsed["error"].get<std::string>());
  return {parsed.value("walkMs", 0.0), parsed.value("nodes", std::size_t{0}), parsed.value("textBytes", std::size_t{0}),
          parsed.value("truncated", false)};
}

// The warmed peer: one Python process that walks on each request.
class WarmPeer {
 public:
  WarmPeer(const Settings& settings, const fs::path& script, const std::string& display, std::int32_t pid) {
    support::process::Options options;
    options.executable = settings.python;
    options.arguments = {script.string(), "--serve", std::to_string(pid)};
    options.environment = child_environment(display);
    options.stdin_ = support::process::Stdio::pipe;
    options.stdout_ = support::process::Stdio::pipe;
    options.die_with_parent = true;
    auto child = support::process::spawn(options);
    if (!child) fail("python did not start: " + child.error());
    child_.emplace(std::move(*child));
    input_ = child_->take_stdin();
    lines_.emplace(child_->take_stdout(), 4096);
    auto first = lines_->next(30s);
    if (!first || first->kind != support::process::LineReader::Kind::line) fail("the peer did not start");
    if (first->text.starts_with("no pyatspi")) skip(first->text);
    if (first->text != "ready") fail("the peer said \"" + first->text + "\"");
  }

  Peer walk() {
    const auto start = Steady::now();
    if (!support::write_all(input_.get(), "walk\n")) fail("the peer is gone");
    auto line = lines_->next(30s);
    const double total = since_ms(start);
    if (!line || line->kind != support::process::LineReader::Kind::line) fail("the peer gave no answer");
    return {peer_run(line->text), total};
  }

 private:
  std::optional<support::process::Child> child_;
  support::UniqueFd input_;
  std::optional<support::process::LineReader> lines_;
};

// The fresh peer: a Python process per walk.
Peer fresh_walk(const Settings& settings, const fs::path& script, const std::string& display, std::int32_t pid) {
  const auto start = Steady::now();
  support::process::Options options;
  options.executable = settings.python;
  options.arguments = {script.string(), "--once", std::to_string(pid)};
  options.environment = child_environment(display);
  options.stdout_ = support::process::Stdio::pipe;
  options.die_with_parent = true;
  auto child = support::process::spawn(options);
  if (!child) fail("python did not start: " + child.error());
  support::process::LineReader lines(child->take_stdout(), 4096);
  auto first = lines.next(30s);
  if (!first || first->kind != support::process::LineReader::Kind::line) fail("the peer did not start");
  if (first->text.starts_with("no pyatspi")) skip(first->text);
  auto answer = lines.next(30s);
  if (!answer || answer->kind != support::process::LineReader::Kind::line) fail("the peer gave no answer");
  (void)child->wait_for(30s);
  const double total = since_ms(start);
  return {peer_run(answer->text), total};
}

// The facility with every call timed by its kind, for the breakdown of one
// walk: where the time goes (the facility's thread hop, the D-Bus questions).
// The elements it hands on are the inner facility's: their references go to it
// untimed.
class TimedAccessibility final : public ax::Accessibility {
 public:
  explicit TimedAccessibility(std::shared_ptr<ax::Accessibility> inner) : inner_(std::move(inner)) {}

  struct Tally {
    std::size_t calls = 0;
    double ms = 0;
  };
  const std::map<std::string, Tally>& tallies() const { return tallies_; }

 private:
  // Defined before the calls that deduce their type from it.
  template <class F>
  auto timed(const std::string& kind, F&& call) {
    const auto start = Steady::now();
    auto out = call();
    auto& tally = tallies_[kind];
    ++tally.calls;
    tally.ms += since_ms(start);
    return out;
  }

 public:
  support::Status available() override { return inner_->available(); }
  bool trusted() override { return inner_->trusted(); }
  std::optional<ax::Element> application(std::int32_t pid) override {
    return timed("application", [&] { return inner_->application(pid); });
  }
  support::Status set_messaging_timeout(const ax::Element& element, double seconds) override {
    return timed("set_messaging_timeout", [&] { return inner_->set_messaging_timeout(element, seconds); });
  }
  bool is_element(const ax::Element& element) override {
    return timed("is_element", [&] { return inner_->is_element(element); });
  }
  ax::Answer<std::int32_t> pid(const ax::Element& element) override {
    return timed("pid", [&] { return inner_->pid(element); });
  }
  ax::Answer<ax::Value> attribute(const ax::Element& element, std::string_view name, ax::Deadline deadline) override {
    return timed("attribute " + std::string(name), [&] { return inner_->attribute(element, name, deadline); });
  }
  ax::Answer<std::vector<ax::Element>> values(const ax::Element& element, std::string_view name, std::size_t from,
                                              std::size_t count, ax::Deadline deadline) override {
    return timed("values " + std::string(name), [&] { return inner_->values(element, name, from, count, deadline); });
  }
  ax::Answer<bool> settable(const ax::Element& element, std::string_view name, ax::Deadline deadline) override {
    return timed("settable", [&] { return inner_->settable(element, name, deadline); });
  }
  ax::Answer<std::vector<std::string>> actions(const ax::Element& element, ax::Deadline deadline) override {
    return timed("actions", [&] { return inner_->actions(element, deadline); });
  }
  support::Status perform(const ax::Element& element, std::string_view action, ax::Deadline deadline) override {
    return inner_->perform(element, action, deadline);
  }
  support::Status set_value(const ax::Element& element, std::string_view name, std::string_view text,
                            ax::Deadline deadline) override {
    return inner_->set_value(element, name, text, deadline);
  }
  ax::Answer<ax::Observer> observer(std::int32_t pid) override { return inner_->observer(pid); }
  support::Status add_notification(ax::Observer observer, const ax::Element& element, std::string_view name) override {
    return inner_->add_notification(observer, element, name);
  }
  std::optional<std::string> next_notification(ax::Observer observer, ax::Deadline until) override {
    return inner_->next_notification(observer, until);
  }
  void close(ax::Observer observer) override { inner_->close(observer); }

 protected:
  void retain(std::uint64_t) override {}
  void release(std::uint64_t) override {}

 private:
  std::shared_ptr<ax::Accessibility> inner_;
  std::map<std::string, Tally> tallies_;

 public:
};

// One walk through the timed facility, printed by call kind, longest first.
void breakdown(const std::shared_ptr<ax::Accessibility>& facility, std::int32_t pid) {
  auto timed = std::make_shared<TimedAccessibility>(facility);
  const Run run = walk_once(timed, pid);
  std::vector<std::pair<std::string, TimedAccessibility::Tally>> rows(timed->tallies().begin(),
                                                                      timed->tallies().end());
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.ms > b.second.ms; });
  double total = 0;
  std::size_t calls = 0;
  for (const auto& [kind, tally] : rows) {
    total += tally.ms;
    calls += tally.calls;
  }
  fmt::print("\nours, one walk by facility call ({:.1f} ms, {} elements, {} calls, {:.1f} ms in them):\n", run.ms,
             run.nodes, calls, total);
  for (const auto& [kind, tally] : rows)
    fmt::print("  {:<28} {:6} calls {:8.1f} ms {:8.1f} us each\n", kind, tally.calls, tally.ms,
               tally.calls ? tally.ms * 1000 / tally.calls : 0.0);
}

Settings parse(int argc, char** argv) {
  Settings out;
  for (int at = 1; at < argc; ++at) {
    const std::string_view arg = argv[at];
    if (arg == "--rounds" && at + 1 < argc) {
      out.rounds = std::max(1, std::atoi(argv[++at]));
    } else if (arg == "--fresh") {
      out.fresh = true;
    } else if (arg == "--breakdown") {
      out.breakdown = true;
    } else if (arg == "--python" && at + 1 < argc) {
      out.python = argv[++at];
    } else {
      fmt::print(stderr, "usage: inspect [--rounds N] [--fresh] [--breakdown] [--python PATH]\n");
      std::exit(arg == "--help" || arg == "-h" ? 0 : 2);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = parse(argc, argv);
  const fs::path script = fs::path(ORVELLA_SOURCE_DIR) / "bench/pyatspi_walk.py";

  const auto xvfb = test_support::find_xvfb();
  if (!xvfb) skip("no Xvfb on PATH (Debian package xvfb)");
  const auto daemon = test_support::find_dbus_daemon();
  if (!daemon) skip("no dbus-daemon on PATH (Debian package dbus-daemon)");
  const auto factory = on_path(kFactory);
  if (!factory) skip("no gtk3-widget-factory on PATH (Debian package gtk-3-examples; scripts/bootstrap --bench)");
  if (::access(settings.python.c_str(), X_OK) != 0)
    skip(settings.python.string() + " is missing (Debian package python3-pyatspi; scripts/bootstrap --bench)");

  const auto display = test_support::shared_display(*xvfb);
  if (!display) skip("Xvfb did not start: " + display.error());
  const auto bus = test_support::shared_session_bus(*daemon);
  if (!bus) skip("dbus-daemon did not start: " + bus.error());

  // Debian's entry of the factory is hidden from menus (NoDisplay), and a
  // hidden entry names no application: a visible copy of it in a data folder
  // of the benchmark's own (removed at exit) gives the factory its identifier.
  static const test_support::ScratchDir data;
  fs::create_directories(data / "applications");
  std::ofstream(data / "applications" / "gtk3-widget-factory.desktop")
      << "[Desktop Entry]\nName=Widget Factory\nExec=gtk3-widget-factory\nType=Application\n";

  ws::LinuxWindowSystem::Options options;
  options.display = *display;
  options.data_folders = std::vector<fs::path>{data.path()};
  options.session = [] { return ws::Session::active; };  // no logind here
  auto system = std::make_shared<ws::LinuxWindowSystem>(
      std::make_shared<platform::workspace::LinuxWorkspace>(std::make_shared<platform::tools::LinuxTools>()), options);

  std::optional<support::process::Child> manager;
  if (const auto openbox = on_path("openbox")) {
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
  start.stdout_ = support::process::Stdio::null;
  start.stderr_ = support::process::Stdio::null;
  start.die_with_parent = true;
  auto child = support::process::spawn(start);
  if (!child) fail("gtk3-widget-factory did not start: " + child.error());
  const std::int32_t pid = child->pid();

  // Its window, listed as its application's, then in front.
  std::optional<ws::RunningApplication> application;
  const bool shown = eventually(
      [&] {
        for (const auto& app : system->running())
          if (app.pid == pid && app.entry) application = app;
        return application && desk::window(*system, pid).has_value();
      },
      30s);
  if (!shown) fail("gtk3-widget-factory showed no window listed with its desktop entry");
  (void)system->activate(pid);
  if (!eventually([&] { return system->foreground() == pid; }, 10s)) fail("gtk3-widget-factory did not come to the front");

  const auto facility = ax::linux_accessibility();
  if (auto available = facility->available(); !available) skip("no accessibility bus: " + available.error());
  desk::accessibility::Snapshots snapshots(facility, support::Clock::system());

  // Warm both sides: the factory's bridge joins the accessibility bus a moment
  // after its window shows, and the first reads fill libatspi's caches.
  support::Result<computer::ComputerInspection> first = support::fail("not inspected");
  eventually(
      [&] {
        first = desk::inspect_controls(*system, snapshots, *application, [] { return support::ok(); },
                                       identity::app_identifier);
        return first.has_value() && !first->elements.empty();
      },
      30s);
  if (!first) fail("the factory could not be inspected: " + first.error());
  std::optional<WarmPeer> warm;
  if (!settings.fresh) {
    warm.emplace(settings, script, *display, pid);
    (void)warm->walk();
  } else {
    (void)fresh_walk(settings, script, *display, pid);
  }
  (void)walk_once(facility, pid);

  fmt::print("inspect: gtk3-widget-factory (pid {}) on {}, {} rounds, peer {} ({})\n", pid, *display, settings.rounds,
             settings.fresh ? "in a fresh Python process per round" : "in one warmed Python process",
             settings.python.string());
  fmt::print("{:>5} {:>6} | {:>10} {:>10} | {:>10} {:>10} | {:>10} {:>10} | {:>5} {:>5} {:>5}\n", "round", "load",
             "inspect ms", "walk ms", "peer ms", "peer total", "ours/peer", "walk/peer", "nodes", "peer", "cut");

  std::vector<double> inspects, walks, peers, totals, ratios, walk_ratios;
  Run last_inspect, last_walk, last_peer;
  for (int round = 0; round < settings.rounds; ++round) {
    Run inspect, walk;
    Peer peer{};
    const auto ours = [&] {
      inspect = inspect_once(*system, snapshots, *application);
      walk = walk_once(facility, pid);
    };
    const auto theirs = [&] { peer = settings.fresh ? fresh_walk(settings, script, *display, pid) : warm->walk(); };
    if (round % 2 == 0) {
      ours();
      theirs();
    } else {
      theirs();
      ours();
    }
    inspects.push_back(inspect.ms);
    walks.push_back(walk.ms);
    peers.push_back(peer.walk.ms);
    totals.push_back(peer.total);
    ratios.push_back(inspect.ms / peer.walk.ms);
    walk_ratios.push_back(walk.ms / peer.walk.ms);
    fmt::print("{:>5} {:>6} | {:>10.1f} {:>10.1f} | {:>10.1f} {:>10.1f} | {:>10.2f} {:>10.2f} | {:>5} {:>5} {:>5}\n",
               round + 1, load_average(), inspect.ms, walk.ms, peer.walk.ms, peer.total, ratios.back(),
               walk_ratios.back(), inspect.nodes, peer.walk.nodes,
               std::string(inspect.truncated ? "y" : "n") + (peer.walk.truncated ? "y" : "n"));
    std::fflush(stdout);
    last_inspect = inspect;
    last_walk = walk;
    last_peer = peer.walk;
  }

  if (last_inspect.nodes != last_peer.nodes || last_inspect.text_bytes != last_peer.text_bytes)
    fmt::print("inspect: note: the walks differ: ours {} elements and {} text bytes, the peer's {} and {}\n",
               last_inspect.nodes, last_inspect.text_bytes, last_peer.nodes, last_peer.text_bytes);

  const double inspect_ms = median(inspects), walk_ms = median(walks), peer_ms = median(peers),
               total_ms = median(totals);
  const auto per_second = [](std::size_t nodes, double ms) { return ms > 0 ? nodes * 1000.0 / ms : 0.0; };
  fmt::print("\nmedians over {} rounds ({} elements, {} text bytes):\n", settings.rounds, last_inspect.nodes,
             last_inspect.text_bytes);
  fmt::print("  ours, inspect_controls:  {:8.1f} ms  {:8.0f} nodes/s\n", inspect_ms,
             per_second(last_inspect.nodes, inspect_ms));
  fmt::print("  ours, Tree walk alone:   {:8.1f} ms  {:8.0f} nodes/s\n", walk_ms, per_second(last_walk.nodes, walk_ms));
  fmt::print("  peer, walk in Python:    {:8.1f} ms  {:8.0f} nodes/s\n", peer_ms, per_second(last_peer.nodes, peer_ms));
  fmt::print("  peer, {:<18} {:8.1f} ms  {:8.0f} nodes/s\n", settings.fresh ? "start to end:" : "round trip:",
             total_ms, per_second(last_peer.nodes, total_ms));
  fmt::print("ratio ours / peer (medians): inspect {:.2f}, walk {:.2f}; inspect / peer total {:.2f}\n",
             inspect_ms / peer_ms, walk_ms / peer_ms, inspect_ms / total_ms);
  fmt::print("ratio within each round, median (lowest to highest): inspect {:.2f} ({:.2f} to {:.2f}), walk {:.2f} "
             "({:.2f} to {:.2f})\n",
             median(ratios), *std::min_element(ratios.begin(), ratios.end()),
             *std::max_element(ratios.begin(), ratios.end()), median(walk_ratios),
             *std::min_element(walk_ratios.begin(), walk_ratios.end()),
             *std::max_element(walk_ratios.begin(), walk_ratios.end()));
  fmt::print("goal: ours at most as long as the peer's: {}\n", inspect_ms <= peer_ms ? "met" : "not met");
  if (settings.breakdown) breakdown(facility, pid);
  return 0;
}
