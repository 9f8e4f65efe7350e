#include "helper/startup/startup.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <future>
#include <mutex>
#include <memory>
#include <string>
#include <thread>

#include <glib.h>
#include <glib-unix.h>

#include "helper/marker/action_marker.hpp"
#include "helper/link/c_entries.hpp"
#include "helper/sharing/capture.hpp"
#include "helper/link/channel_reader.hpp"
#include "helper/link/core.hpp"
#include "helper/desktop/facilities.hpp"
#include "helper/desktop/fake_world.hpp"
#include "helper/actions/input_request.hpp"
#include "helper/marker/monitoring_badge.hpp"
#include "helper/previews/preview_window.hpp"
#include "helper/previews/reduce_motion.hpp"
#include "helper/input/input_xtest.hpp"
#include "platform/accessibility/accessibility_linux.hpp"
#include "support/fd.hpp"
#include "support/helper_protocol.hpp"
#include "support/process.hpp"

namespace computer_use_helper::startup {

using Json = nlohmann::json;

namespace {

constexpr std::size_t kProcStatusLimit = 16 * 1024;
constexpr guint kWatchdogIntervalMs = 200;
constexpr guint kTerminationDelayMs = 250;
constexpr auto kHardExitDelay = std::chrono::seconds(1);

constexpr std::string_view kHelp =
    "Orvella Edu Computer Use: the helper program of Orvella Edu's Computer Use. Orvella Edu\n"
    "starts it and speaks to it over the channels it hands over; it serves only that parent and\n"
    "ends when the parent goes away. It is not meant to be started by people.\n";

[[noreturn]] void refuse() { std::exit(kRefused); }

struct FileId {
  dev_t device;
  ino_t inode;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileId{info.st_dev, info.st_ino};
}

// The real user id of a process, from its status file.
std::optional<uid_t> real_uid(pid_t process) {
  const auto path = "/proc/" + std::to_string(process) + "/status";
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  const auto read = support::read_all(fd.get(), kProcStatusLimit);
  if (!read || !*read) return std::nullopt;
  const std::string& text = **read;
  const auto line = text.find("\nUid:");
  if (line == std::string::npos) return std::nullopt;
  std::size_t at = line + 5;
  while (at < text.size() && (text[at] == '\t' || text[at] == ' ')) ++at;
  std::size_t end = at;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == at || end - at > 10) return std::nullopt;
  const auto value = std::stoull(text.substr(at, end - at));
  if (value > static_cast<unsigned long long>(static_cast<uid_t>(-1))) return std::nullopt;
  return static_cast<uid_t>(value);
}

GMainLoop* main_loop = nullptr;

void restore_input();

class ProcessEnvironment final : public core::CoreEnvironment {
 public:
  explicit ProcessEnvironment(int control_fd) : control_fd_(control_fd) {}

  support::Status write(core::Channel channel, std::string_view line) override {
    return support::write_all(channel == core::Channel::control ? control_fd_ : STDOUT_FILENO, line);
  }

  void post_main(std::function<void()> step) override {
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, run_once, new std::function<void()>(std::move(step)), forget);
    g_source_attach(source, nullptr);
    g_source_unref(source);
  }

  void call_main(const std::function<void()>& step) override {
    if (g_main_context_is_owner(nullptr)) {
      step();
      return;
    }
    std::promise<void> done;
    post_main([&] {
      step();
      done.set_value();
    });
    done.get_future().wait();
  }

  // The helper ends 1 s after its stop even when the main loop does not: a
  // thread of its own waits out the delay, unless the loop has ended and the
  // start-up cancels it first (cancel_hard_exit joins it).
  void schedule_hard_exit() override {
    std::lock_guard hold(hard_exit_->lock);
    if (hard_exit_->thread.joinable() || hard_exit_->cancelled) return;
    hard_exit_->thread = std::thread([state = hard_exit_] {
      ::pthread_setname_np(::pthread_self(), "cu-hard-exit");
      restore_input();
      std::unique_lock wait(state->lock);
      if (state->wake.wait_for(wait, kHardExitDelay, [&] { return state->cancelled; })) return;
      ::_exit(0);
    });
  }

  // After the main loop: a hard exit not yet due no longer fires; its thread
  // is joined.
  void cancel_hard_exit() {
    std::thread ending;
    {
      std::lock_guard hold(hard_exit_->lock);
      hard_exit_->cancelled = true;
      ending = std::move(hard_exit_->thread);
    }
    hard_exit_->wake.notify_all();
    if (ending.joinable()) ending.join();
  }

  void schedule_termination() override {
    g_timeout_add(kTerminationDelayMs, [](gpointer) -> gboolean {
      g_main_loop_quit(main_loop);
      return G_SOURCE_REMOVE;
    }, nullptr);
  }

 private:
  static gboolean run_once(gpointer step) {
    (*static_cast<std::function<void()>*>(step))();
    return G_SOURCE_REMOVE;
  }
  static void forget(gpointer step) { delete static_cast<std::function<void()>*>(step); }

  struct HardExit {
    std::mutex lock;
    std::condition_variable wake;
    bool cancelled = false;
    std::thread thread;
  };

  int control_fd_;
  std::shared_ptr<HardExit> hard_exit_ = std::make_shared<HardExit>();
};

// What the readers, the queues and the main loop use: made once after the
// parent is accepted and never released, so nothing of it goes away at exit
// while a thread may still use it.
struct Running {
  support::UniqueFd control_channel;
  ProcessEnvironment environment;
  facilities::HelperFacilities facilities;
  // What the core drives; each is given the core (or the capture) once made.
  capture::CaptureOnMain capture;
  action_marker::ActionMarker marker;
  std::shared_ptr<preview_window::ComputerPreviewWindow> previews;
  std::unique_ptr<core::Core> core;
};
Running* running = nullptr;

// The helper's stop gives spare key codes their empty mapping back, waiting
// for a step under way to end.
void restore_input() {
  if (running == nullptr) return;
  if (auto* xtest = dynamic_cast<input_xtest::XTestInput*>(running->facilities.input.get()))
    xtest->restore_keyboard_mapping();
}

struct Watchdog {
  pid_t parent;
  core::Core* core;
};

gboolean watch_parent(gpointer data) {
  const auto* watchdog = static_cast<const Watchdog*>(data);
  if (::getppid() != watchdog->parent || ::kill(watchdog->parent, 0) != 0) watchdog->core->stop();
  return G_SOURCE_CONTINUE;  // never removed: later stops do nothing
}

gboolean parent_ended(gint, GIOCondition, gpointer data) {
  static_cast<const Watchdog*>(data)->core->stop();
  return G_SOURCE_REMOVE;
}

gboolean parent_already_ended(gpointer data) { return parent_ended(-1, G_IO_IN, data); }

// Stops the helper once its parent has gone. The parent's process descriptor
// becomes readable when it ends, so the main loop sleeps until then; where
// the kernel has no such descriptors, the parent is looked at every 200 ms.
void watch_for_parent(pid_t parent, core::Core* core) {
  // The sources' data, for the process's life (also once a source is gone).
  static Watchdog kept;
  kept = {parent, core};
  Watchdog* watchdog = &kept;
  const int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
  if (descriptor < 0) {
    g_timeout_add(kWatchdogIntervalMs, watch_parent, watchdog);
    return;
  }
  ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
  g_unix_fd_add(descriptor, G_IO_IN, parent_ended, watchdog);
  // The parent may have ended before its descriptor was opened: the pid may
  // then name another process, which is no longer this one's parent. The stop
  // is made from the running loop, as the descriptor's would be.
  if (::getppid() != parent) g_idle_add(parent_already_ended, watchdog);
}

}  // namespace

std::optional<std::int32_t> decimal_value(std::string_view text) {
  std::size_t at = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    at = 1;
  }
  if (at == text.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; at < text.size(); ++at) {
    const char digit = text[at];
    if (digit < '0' || digit > '9') return std::nullopt;
    value = value * 10 + (digit - '0');
    if (value > std::int64_t{1} << 31) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::optional<std::string_view> option_value(std::span<const char* const> arguments, std::string_view option) {
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    if (arguments[index] == nullptr || option != arguments[index]) continue;
    if (index + 1 >= arguments.size() || arguments[index + 1] == nullptr) return std::nullopt;
    return std::string_view(arguments[index + 1]);
  }
  return std::nullopt;
}

support::Result<Bundle> own_bundle() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return support::fail("the helper cannot find its own executable");
  const auto macos = executable.parent_path();
  const auto contents = macos.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents")
    return support::fail("the helper does not run from a bundle");
  auto info = TRY(support::helper_info::read(contents / "Info.plist"));
  return Bundle{contents.parent_path(), std::move(info)};
}

bool parent_accepted(pid_t parent, const Bundle& bundle) {
  // The kernel's record of what the parent runs: the file behind its exe link.
  const auto running = file_id("/proc/" + std::to_string(parent) + "/exe");
  if (!running) return false;
  bool known = false;
  for (const auto& program : bundle.info.parent_programs)
    if (file_id(bundle.app_folder / program) == running) known = true;
  if (!known) return false;
  const auto user = real_uid(parent);
  return user && *user == ::getuid();
}

int main(int argc, char** argv) {
  // Children are reaped by us, never by the kernel for a SIGCHLD left ignored by our parent.
  support::process::reset_child_signal();
  const std::span<const char* const> arguments(argv, static_cast<std::size_t>(argc));
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
    return 0;
  }
  // A channel whose reader is gone fails the write instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);

  const auto parent_text = option_value(arguments, "--parent");
  const auto named_parent = parent_text ? decimal_value(*parent_text) : std::nullopt;
  if (!named_parent) refuse();
  const pid_t parent = ::getppid();
  if (parent < 2 || *named_parent < 2 || ::getppid() != *named_parent) refuse();

  auto bundle = own_bundle();
  // Its Info.plist names the parent's identifier (a string) and the accepted programs.
  if (!bundle) refuse();
  if (!parent_accepted(parent, *bundle)) refuse();
  // The parent checked is still the parent.
  if (::getppid() != parent) refuse();

  const auto control_text = option_value(arguments, "--control-fd");
  const auto control_fd = control_text ? decimal_value(*control_text) : std::nullopt;
  if (!control_fd || *control_fd <= 2) refuse();
  struct stat control_info {};
  if (::fstat(*control_fd, &control_info) != 0 || !S_ISSOCK(control_info.st_mode)) refuse();
  // The program checked above must be the one that speaks on the control
  // socket: a process that passed the check by becoming the parent program
  // after it started this helper, while another process holds the channels,
  // is refused here. The parent is still the parent afterwards.
  if (!support::helper_protocol::greet_parent(*control_fd, parent, support::helper_protocol::kGreetingWait)) refuse();
  if (::getppid() != parent) refuse();
  // Linux has no activation policy to set: the helper never shows a Dock icon
  // or a menu bar of its own.
  // The fake facilities serve the scripted desktop the bundle holds; a world
  // file that cannot be read is refused as a bad Info.plist is.
  std::optional<facilities::HelperFacilities> facilities;
  if (bundle->info.facilities == support::helper_info::Facilities::fake) {
    auto world = fake_world::load_fake_world(bundle->app_folder);
    if (!world) refuse();
    auto made = fake_world::fake_facilities(bundle->info.fake_permissions, *world);
    if (!made) refuse();
    facilities = std::move(*made);
  } else {
    // The main loop below runs the default GLib main context on this thread,
    // where GTK (the panels module's) has its accessibility bridge dispatch
    // libatspi's one connection: libatspi is this thread's from the start,
    // whenever GTK comes.
    if (const auto owned = platform::accessibility::use_main_loop(); !owned)
      std::fprintf(stderr, "computer-use-helper: %s\n", owned.error().c_str());
    facilities = facilities::desktop_facilities(bundle->info.assume_active_session);
  }
  running = new Running{support::UniqueFd(*control_fd),
                        ProcessEnvironment(*control_fd),
                        std::move(*facilities),
                        {},
                        {},
                        nullptr,
                        nullptr};
  const auto indicators =
      indicator_context::IndicatorContext::of(running->facilities, main_scheduler::glib_scheduler());
  // The previews panel (headless with the fake facilities) and its window,
  // which the capture tells what it shares.
  auto panel = bundle->info.facilities == support::helper_info::Facilities::fake
                   ? std::shared_ptr<panels::PreviewsPanel>(std::make_shared<panels::HeadlessPreviewsPanel>())
                   : panels::display_previews_panel();
  running->previews = std::make_shared<preview_window::ComputerPreviewWindow>(preview_window::PreviewWindowContext{
      .clock = running->facilities.clock,
      .scheduler = indicators.scheduler,
      .panel = panel,
      .gate = nullptr,
      .owner = preview_window::desktop_preview_owner(running->facilities.window_system, panel),
      .capture_stop_from_preview = [capture =
                                        &running->capture](const std::string& id) { capture->stop_from_preview(id); },
      // Read on the main thread, made at the first animation step.
      .reduce_motion =
          [reader = std::make_shared<std::optional<reduce_motion::Reader>>()] {
            if (!*reader) reader->emplace();
            return (*reader)->reduce_motion();
          },
  });
  running->core = std::make_unique<core::Core>(
      running->environment, *running->facilities.permissions, preview_scope::computer_preview_scope_gate(),
      core::CoreCollaborators{
          .capture = &running->capture, .marker = &running->marker, .previews = running->previews.get()});
  core::Core* core = running->core.get();
  core->set_input([core, marker = input_delivery::computer_input_marker_to(running->marker)](
                      std::string_view action, const Json& payload, std::uint64_t epoch) {
    return input_request::computer_helper_input({.core = *core, .facilities = running->facilities, .marker = marker},
                                                action, payload, epoch);
  });
  // The marker and the capture ask the core whether control is current and
  // tell it when the user stops sharing.
  running->marker.attach(std::make_shared<action_marker::ComputerActionIndicator>(indicators, core));
  running->capture.attach(std::make_shared<capture::ComputerCapture>(capture::CaptureContext{
      .clock = running->facilities.clock,
      .permissions = running->facilities.permissions,
      .source = running->facilities.capture,
      .scheduler = indicators.scheduler,
      .previews = running->previews,
      .scope_gate = nullptr,
      .reports = core,
      .marker = &running->marker,
      .badge = std::make_shared<monitoring_badge::ComputerMonitoringIndicator>(indicators),
  }));
  c_entries::bind({.capture = &running->capture, .marker = &running->marker, .previews = running->previews.get()});

  main_loop = g_main_loop_new(nullptr, FALSE);
  watch_for_parent(parent, core);

  {
    channel_reader::ChannelReader actions(STDIN_FILENO, core::Channel::action, *core);
    channel_reader::ChannelReader control(running->control_channel.get(), core::Channel::control, *core);
    g_main_loop_run(main_loop);
    // The loop ends only after the core's stop, whose hard exit still bounds
    // the readers' last steps here.
    actions.stop();
    control.stop();
  }
  running->environment.cancel_hard_exit();
  restore_input();
  return 0;
}

}  // namespace computer_use_helper::startup
