/*
 * Answers window-system questions for an X11 desktop by putting together the display, the process
 * table, the desktop buses and the installed entries. Questions to the display go through
 * on_display, which queues work for one X thread and waits for it up to the limit; look() is the
 * common case and returns a snapshot that plain functions turn into windows, applications and the
 * foreground. XEventLoop drives that thread, sleeping until there is work or the connection has
 * events. The connection lives in XState, touched on that thread alone, while the icon cache has
 * its own lock because callers use it directly.
 */
#include "platform/window_system/window_system_linux.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gio/gio.h>

#include "platform/window_system/entry_program.hpp"
#include "platform/window_system/x11_desktop.hpp"
#include "support/process_start.hpp"

namespace platform::window_system {

namespace {

// The most windows read from the display: one more than any scan looks at, so
// that a caller can tell a list that is too long.
constexpr std::size_t windows_read_limit = 10001;

std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to nothing counts as unset, so an empty DISPLAY means no display and an empty
  // PATH gets the default folders.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The parameter is unsigned char because tolower is undefined for negative values, which bytes
  // of non-ASCII text have where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The installed entry a window names: its application id's entry, else one
// named like its WM_CLASS class or instance (case aside); a name that is a
// desktop file ID already names that entry too.
const DesktopEntry* entry_for(const x11::WindowFacts& window, const std::vector<DesktopEntry>& entries) {
  // Candidates in order of trust: an application id org.example.Notes with class Notes gives
  // "org.example.Notes.desktop", then "Notes.desktop". A name that already ends in .desktop is
  // tried both with the suffix added and as it is.
  std::vector<std::string> wanted;
  for (const auto& name : {window.application_id, window.wm_class, window.wm_instance}) {
    if (!name) continue;
    wanted.push_back(*name + ".desktop");
    if (lower(*name).ends_with(".desktop")) wanted.push_back(*name);
  }
  // All names are tried exactly before any is tried without regard to case, so an exact match on
  // the instance wins over a near match on the application id. The result points into `entries`,
  // which has to outlive it.
  for (const auto& name : wanted)
    for (const auto& entry : entries)
      if (entry.id == name) return &entry;
  for (const auto& name : wanted)
    for (const auto& entry : entries)
      if (lower(entry.id) == lower(name)) return &entry;
  return nullptr;
}

// The PATH a launcher of this process would search.
std::string search_path(const LinuxOptions& options) {
  if (options.program_path) return *options.program_path;
  return environment_text("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
}

}  // namespace

Session session_of(const LogindSession& facts) {
  // A fact that could not be read makes the session unavailable, not active by default. Further
  // down the order decides: a session that is both inactive and locked reads as inactive.
  if (!facts.found || !facts.active || !facts.locked || !facts.type) return Session::unavailable;
  if (*facts.type != "x11") return Session::unavailable;
  if (!*facts.active) return Session::inactive;
  if (*facts.locked) return Session::locked;
  return Session::active;
}

namespace {

std::vector<Window> windows_of(const x11::Desktop& desktop) {
  std::vector<Window> out;
  out.reserve(desktop.windows.size());
  // Window is filled by position, so the values must stay in the order of its fields. The list
  // keeps the order of the look.
  for (const auto& facts : desktop.windows) out.push_back({facts.id, facts.pid, facts.layer, facts.viewable, facts.bounds});
  return out;
}

// The process of the window in front: the active window under a manager, the
// focused one without.
std::optional<std::int32_t> foreground_of(const x11::Desktop& desktop) {
  const auto front = desktop.window_manager ? desktop.active : desktop.focus;
  // A front window that is missing from the list, or whose owner is unknown or does not fit a
  // 32-bit pid, gives no foreground; another window's process is not put in its place.
  if (!front) return std::nullopt;
  for (const auto& window : desktop.windows)
    if (window.id == *front && window.pid && *window.pid > 0 && *window.pid <= INT32_MAX)
      return static_cast<std::int32_t>(*window.pid);
  return std::nullopt;
}

}  // namespace

// Held through a shared_ptr by the window system, the event loop and each queued piece of work, so
// it stays alive for whichever finishes last. The connection is empty until the first look.
struct LinuxWindowSystem::XState {
  std::optional<x11::DesktopConnection> connection;
};

namespace {

// The X thread waits for its work and for its connection's events at once, so
// that the events which keep its last look fresh are read as they come, not
// left to pile up between looks.
class XEventLoop final : public support::owner_thread::Loop {
 public:
  using State = LinuxWindowSystem::XState;
  explicit XEventLoop(std::shared_ptr<State> state) : state_(std::move(state)), wake_(eventfd(0, EFD_CLOEXEC)) {}
  ~XEventLoop() override {
    if (wake_ >= 0) ::close(wake_);
  }
  XEventLoop(const XEventLoop&) = delete;
  XEventLoop& operator=(const XEventLoop&) = delete;

  void run(const std::function<void()>& ready) override {
    while (!quit_) {
      // Asked again on each pass, because the work run by ready() may have opened the connection
      // or replaced it. With no connection, poll is given the wake descriptor alone.
      const int events = state_->connection ? state_->connection->descriptor() : -1;
      pollfd waits[2] = {{wake_, POLLIN, 0}, {events, POLLIN, 0}};
      // An interrupted wait (EINTR) is let through: both revents are still 0, so the rest of the
      // pass does nothing and the loop polls again.
      if (::poll(waits, events >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) {
        // A wait that failed (the kernel had no memory for it): the work
        // there is runs, then the loop waits again.
        ready();
        continue;
      }
      if ((waits[0].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        // Reading sets the eventfd's counter back to 0 and has to come before ready(). A wake that
        // arrives while work runs then makes the descriptor readable again for the next pass; with
        // the read last, that wake would be swallowed and its work left waiting.
        [[maybe_unused]] const auto got = ::read(wake_, &count, sizeof count);
        ready();
        if (quit_) return;
      }
      // Any bit counts, since poll also reports POLLERR and POLLHUP unasked. The connection is
      // reached through the state again because ready() may have replaced it since the poll.
      if (events >= 0 && waits[1].revents != 0 && state_->connection) state_->connection->take_events();
    }
  }
  void wake() override {
    // Adds 1 to the counter, so several wakes before a pass merge: three leave 3, which one read
    // clears and one ready() serves.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto put = ::write(wake_, &one, sizeof one);
  }
  // Only sets a flag and does not end a sleeping poll. It is meant to be called from within
  // ready(), after which run() tests the flag.
  void quit() override { quit_ = true; }
  bool usable() const { return wake_ >= 0; }

 private:
  std::shared_ptr<State> state_;
  int wake_;
  bool quit_ = false;  // on the thread only
};

support::owner_thread::Options x_thread_options(std::shared_ptr<LinuxWindowSystem::XState> state) {
  support::owner_thread::Options options;
  // Without a wake descriptor the thread waits for its work alone, and the
  // events wait for the next look.
  if (auto loop = std::make_shared<XEventLoop>(std::move(state)); loop->usable()) options.loop = std::move(loop);
  return options;
}

}  // namespace

// Members are initialised in the order the class declares them, and several use earlier ones: the
// clock and the follower read options_, and the X thread takes clock_ and x_state_. The follower
// keeps the display named now, whereas looks ask display() anew each time.
LinuxWindowSystem::LinuxWindowSystem(std::shared_ptr<workspace::Workspace> workspace, Options options)
    : workspace_(std::move(workspace)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : support::Clock::system()),
      x_state_(std::make_shared<XState>()),
      x_("x11-windows", clock_, x_thread_options(x_state_)),
      buses_(std::make_shared<desktop_bus::Watch>(desktop_bus::Options{options_.system_bus, options_.limit, clock_})),
      follower_(std::make_shared<x11_follow::Follower>(display().value_or(""))) {}

LinuxWindowSystem::~LinuxWindowSystem() {
  // Stopping in the body, before any member is destroyed, lets work still queued find what it
  // uses.
  x_.stop();
}

template <class T>
T LinuxWindowSystem::on_display(const std::string& name, T gave_up, std::function<T(x11::DesktopConnection&)> work) {
  // The work may still be running when the caller has given up, so it owns all it needs: copies of
  // the name and the state pointer, and `work` moved in. It must not capture `this` or the
  // caller's locals by reference. A changed name, say :0 to :1, replaces the connection before the
  // work runs.
  return x_.ask<T>(clock_->now() + options_.limit, std::move(gave_up),
                   [state = x_state_, name, work = std::move(work)]() -> T {
                     if (!state->connection || state->connection->connection().name() != name)
                       state->connection.emplace(name);
                     return work(*state->connection);
                   });
}

support::Result<x11::Desktop> LinuxWindowSystem::look() {
  const auto name = display();
  if (!name) return support::fail("no X display is set (DISPLAY)");
  return on_display<support::Result<x11::Desktop>>(
      *name, support::fail("the X display did not answer in time"),
      [](x11::DesktopConnection& connection) { return connection.read_desktop(windows_read_limit); });
}

std::optional<std::string> LinuxWindowSystem::display() const {
  return options_.display ? options_.display : environment_text("DISPLAY");
}

Status LinuxWindowSystem::status() {
  const auto name = display();
  auto desktop = look();
  if (!desktop) return {false, false, "No X display: " + desktop.error()};
  if (desktop->window_manager)
    return {true, true, "X display " + *name + " with an EWMH window manager"};
  return {true, false,
          "X display " + *name +
              " without a window manager: windows come in the root's stacking order and the foreground is the "
              "window holding the input focus"};
}

support::Result<std::vector<Window>> LinuxWindowSystem::windows() {
  auto desktop = look();
  if (!desktop) return support::fail(desktop.error());
  return windows_of(*desktop);
}

Session LinuxWindowSystem::session() {
  // A session function in the options takes the place of logind altogether; the bus watch is then
  // not asked.
  if (options_.session) return options_.session();
  return session_of(buses_->session());
}

std::vector<RunningApplication> LinuxWindowSystem::running() {
  auto desktop = look();
  // A failed look gives an empty list, the same as a desktop with no applications; scene() passes
  // the error on instead.
  if (!desktop) return {};
  return applications_of(*desktop).running;
}

LinuxWindowSystem::Applications LinuxWindowSystem::applications_of(const x11::Desktop& desktop) {
  const auto installed = entries();
  const auto path = search_path(options_);
  Applications out;
  std::set<std::int64_t> seen;
  for (const auto& window : desktop.windows) {
    // Filters before the cast to 32 bits below, so a window with an unknown or oversized owner
    // cannot be credited to some other process.
    if (window.layer != normal_layer || !window.pid || *window.pid <= 0 || *window.pid > INT32_MAX) continue;
    const auto id = window.application_id ? window.application_id : window.wm_class ? window.wm_class : window.wm_instance;
    if (!id) continue;
    // Comes after the name test, so a nameless window does not use up its process's turn: if pid
    // 812 has a nameless window first and a named one behind it, the second describes it. Each pid
    // ends up at most once in `running` or `unverified`.
    if (!seen.insert(*window.pid).second) continue;
    RunningApplication app;
    app.pid = static_cast<std::int32_t>(*window.pid);
    app.application_id = *id;
    // A window names its entry; the kernel says whether its process runs it.
    if (const DesktopEntry* entry = entry_for(window, installed)) {
      const auto image = process_image(app.pid);
      // An image that cannot be read is treated like a wrong one. A window that matches no
      // installed entry skips this check and is listed without an entry.
      if (!image || !runs_entry(*image, *entry, path)) {
        out.unverified.push_back(app.pid);
        continue;
      }
      app.entry = entry->id;
    }
    if (auto launched = support::process_start::of(app.pid)) app.launched = *launched;
    out.running.push_back(std::move(app));
  }
  return out;
}

bool LinuxWindowSystem::still_running(const RunningApplication& application) {
  if (application.pid <= 0) return false;
  auto started = support::process_start::of(application.pid);
  if (!started) return false;
  // Pids are reused, so the start time tells the same process from a successor: launched 1000
  // against a process started at 2000 gives false. Without a recorded start time, the pid's
  // existence has to do.
  return !application.launched || *started == *application.launched;
}

std::optional<std::int32_t> LinuxWindowSystem::foreground() {
  auto desktop = look();
  if (!desktop) return std::nullopt;
  return foreground_of(*desktop);
}

support::Result<Scene> LinuxWindowSystem::scene() {
  auto desktop = look();
  if (!desktop) return support::fail(desktop.error());
  auto applications = applications_of(*desktop);
  return Scene{windows_of(*desktop), std::move(applications.running), foreground_of(*desktop),
               std::move(applications.unverified)};
}

bool LinuxWindowSystem::accessibility_answers() { return buses_->accessibility_answers(); }

bool LinuxWindowSystem::screen_readable() {
  const auto name = display();
  if (!name) return false;
  // False stands for no display, no answer in time and an unreadable image alike.
  return on_display<bool>(*name, false, [](x11::DesktopConnection& connection) { return connection.image_readable(); });
}

std::vector<DesktopEntry> LinuxWindowSystem::entries() {
  return catalog_.entries(options_.data_folders ? *options_.data_folders : xdg_data_folders());
}

std::optional<std::string> LinuxWindowSystem::icon_png(const DesktopEntry& entry) {
  if (!workspace_) return std::nullopt;
  // Taken before the icon is drawn: if the entry file changes meanwhile, the older stamp is kept
  // with the icon, fails to match on the next call, and the icon is drawn again. Without a stamp
  // nothing is looked up or kept.
  const auto stamp = support::files::identity_of(entry.path);
  if (stamp) {
    std::lock_guard hold(icons_lock_);
    if (const auto kept = icons_.find(entry.path);
        kept != icons_.end() && kept->second.entry == *stamp &&
        (!kept->second.file || support::files::identity_of(*kept->second.file) == kept->second.file_identity))
      return kept->second.png;
  }
  // Drawn with the lock released, so a slow icon does not hold up other callers. Two threads may
  // draw the same one, and the later result is kept.
  auto icon = workspace_->icon(entry.path, icon_pixels);
  // Dropped before it is kept, so an oversized icon is remembered as none and not drawn again on
  // each call.
  if (icon.png && icon.png->size() > icon_bytes_limit) icon.png.reset();
  if (stamp) {
    std::lock_guard hold(icons_lock_);
    if (icons_.size() >= kIconsKept) icons_.clear();
    // The png is copied into the cache, not moved, because it is also the return value below.
    icons_[entry.path] = {*stamp, std::move(icon.file), icon.identity, icon.png};
  }
  return std::move(icon.png);
}

std::unique_ptr<WindowFollow> LinuxWindowSystem::follow(std::uint64_t number, std::function<void()> changed) {
  // Null tells the caller that the window cannot be followed.
  if (!display()) return nullptr;
  return follower_->follow(number, std::move(changed), options_.limit);
}

support::Status LinuxWindowSystem::activate(std::int32_t pid) {
  const auto name = display();
  if (!name) return support::fail("no X display is set (DISPLAY)");
  return on_display<support::Status>(*name, support::fail("the X display did not answer in time"),
                                     [pid](x11::DesktopConnection& connection) { return connection.activate(pid); });
}

}  // namespace platform::window_system
