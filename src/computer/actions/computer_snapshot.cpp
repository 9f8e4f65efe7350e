/*
 * Pictures one window of an application with a separate capture tool and returns it as a PNG data
 * URL, with the window's text when asked for. The command takes a ticket where one is needed and
 * checks access, then hands a SnapshotJob to a blocking step; snapshot_step finds and perhaps
 * activates the application and builds the world that desktop::snapshot works in. That function
 * picks the window once and repeats capture_check on its number and frame before, during and after
 * the capture, so that picture, text and bounds belong to one unmoved window. The image passes
 * through a temporary folder that goes away with its CaptureDirectory.
 */
#include "src/computer/actions/computer_snapshot.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <functional>
#include <mutex>
#include <system_error>
#include <utility>

#include "host/app.hpp"
#include "platform/facilities.hpp"
#include "src/computer/actions/computer_accessibility.hpp"
#include "src/computer/desktop/computer_image.hpp"
#include "src/computer/control/computer_policy.hpp"
#include "src/config/identity.hpp"
#include "support/crypto.hpp"
#include "support/fd.hpp"
#include "support/process.hpp"

namespace computer {

namespace {
// Guards tool_override, which use_tool writes and capture_tool reads, possibly on different
// threads.
std::mutex tool_override_lock;
std::optional<std::filesystem::path> tool_override;
}  // namespace

namespace snapshot_testing {
// Passing nullopt brings back the lookup beside the running executable.
void use_tool(std::optional<std::filesystem::path> tool) {
  std::lock_guard hold(tool_override_lock);
  tool_override = std::move(tool);
}
}  // namespace snapshot_testing

// A job without a ticket is held to the access rule alone.
support::Status SnapshotJob::check() const {
  if (ticket) TRY_STATUS(ticket->check());
  return access(access_file, identity::app_identifier, bundle_id, AccessFeature::Appshots);
}

// The check comes first, so its refusal is reported ahead of a missing ticket, and a permit is
// asked for only once the check has passed.
support::Result<control::Permit> SnapshotJob::commit() const {
  TRY_STATUS(check());
  if (!ticket) return support::fail(std::string(desktop::kActivationNeedsTicket));
  return ticket->commit();
}

support::Result<ComputerSnapshot> snapshot_step(host::App& app, const SnapshotJob& job) {
  return with_action([&]() -> support::Result<ComputerSnapshot> {
    // The command has checked access already, but the job may have waited for a thread since then.
    TRY_STATUS(job.check());
    auto system = desktop::system_of(app);
    if (!system->screen_readable()) return support::fail(std::string(desktop::kNoScreenRecording));
    const auto target = TRY(desktop::target(*system, job.bundle_id, identity::app_identifier));
    const desktop::Check check = [&job] { return job.check(); };
    if (job.activate) {
      if (!job.ticket) return support::fail(std::string(desktop::kActivationNeedsTicket));
      TRY_STATUS(desktop::activate(app, target, check, [&job] { return job.commit(); }));
    }
    auto facilities = app.try_state<platform::Facilities>();
    const auto clock = facilities && facilities->clock ? facilities->clock : support::Clock::system();
    auto tool = TRY(desktop::capture_tool());
    std::error_code ec;
    auto temporary = std::filesystem::temp_directory_path(ec);
    if (ec) return support::fail(std::string(desktop::kNoCaptureStorage));
    auto snapshots = desktop::accessibility::snapshots(app);
    // The inspect callback borrows system, snapshots and target from this call, so the world must
    // not be kept beyond it.
    desktop::SnapshotWorld world{
        *system,
        *clock,
        std::move(tool),
        std::move(temporary),
        [&](const desktop::Check& inspection_check) -> support::Result<ComputerInspection> {
          return desktop::inspect_window(*system, *snapshots, target, inspection_check, false,
                                         identity::app_identifier);
        },
        std::string(identity::app_identifier)};
    return desktop::snapshot(world, target, job.include_text, check);
  });
}

runtime::Task<support::Result<ComputerSnapshot>> computer_snapshot(
    host::App& app, std::shared_ptr<host::Webview>, ComputerSnapshotInput input,
    std::optional<control::ComputerControlEpoch> expected_epoch) {
  SnapshotJob job;
  // Activation needs a ticket even when the caller expects no particular epoch. With neither,
  // job.ticket stays empty and SnapshotJob::check skips it.
  if (expected_epoch || input.activate) {
    auto ticket = control::Ticket::expected(
        app, expected_epoch ? std::optional<std::uint64_t>(expected_epoch->value) : std::nullopt);
    if (!ticket) co_return support::fail(ticket.error());
    job.ticket = *ticket;
  }
  auto root = storage_root(app);
  if (!root) co_return support::fail(root.error());
  job.access_file = *root / "computer-access.json";
  // Refuses before any blocking work is queued. It reads input.bundle_id, so it has to stay above
  // the move into the job.
  if (auto refused = access(job.access_file, identity::app_identifier, input.bundle_id, AccessFeature::Appshots);
      !refused)
    co_return support::fail(refused.error());
  job.bundle_id = std::move(input.bundle_id);
  job.activate = input.activate;
  job.include_text = input.include_text;
  // The work owns the job and a shared hold on the application, so it does not depend on this
  // coroutine's reference or locals.
  std::function<support::Result<ComputerSnapshot>()> work = [shared = app.shared_from_this(), job = std::move(job)] {
    return snapshot_step(*shared, job);
  };
  auto answer = blocking_step(std::move(work), kSnapshotIncomplete);
  co_return co_await std::move(answer);
}

}  // namespace computer

namespace computer::desktop {

namespace ws = platform::window_system;

support::Result<CaptureDirectory> CaptureDirectory::create(const std::filesystem::path& parent) {
  auto path = parent / (std::string(kCaptureFolderPrefix) + support::crypto::uuid_v4());
  // mkdir makes no missing parent and fails on anything already there.
  if (::mkdir(path.c_str(), 0700) != 0) return support::fail(std::string(kNoCaptureStorage));
  // The object exists only after mkdir succeeded, so its destructor cannot remove a folder that
  // was there before.
  return CaptureDirectory(std::move(path));
}

CaptureDirectory::CaptureDirectory(CaptureDirectory&& other) noexcept : path_(std::move(other.path_)) {
  // A moved-from path has no guaranteed content; without the clear, the old object's destructor
  // could delete the folder under its new owner.
  other.path_.clear();
}

CaptureDirectory::~CaptureDirectory() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Exact on purpose of the callers' "has not moved" test: a shift of half a point differs, and a
// NaN is equal to nothing.
bool same_bounds(const ComputerBounds& a, const ComputerBounds& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

support::Status capture_check(WindowSystem& system, const Check& check, const RunningApplication& target,
                              std::uint32_t number, const ComputerBounds& bounds) {
  // The caller's own check runs first, so its refusal is the one reported when several conditions
  // fail together.
  TRY_STATUS(check());
  TRY_STATUS(desktop::unlocked(system));
  if (!system.still_running(target)) return support::fail(std::string(kCapturedClosed));
  if (!system.screen_readable()) return support::fail(std::string(kRecordingRevoked));
  const auto rows = system.windows();
  if (!rows) return support::fail(std::string(kNoWindowList));
  // Counts on-screen rows alone; hidden windows do not use up the limit. A window beyond the limit
  // is answered as gone.
  std::size_t seen = 0;
  for (const auto& row : *rows) {
    if (!row.on_screen) continue;  // the list of on-screen windows only
    if (++seen > ws::rows_limit) break;
    const auto& b = row.bounds;
    // A row without an owner compares unequal to the pid and is skipped too.
    if (row.owner != target.pid || row.layer != ws::normal_layer || row.number != number) continue;
    if (!std::isfinite(b.x) || !std::isfinite(b.y) || !std::isfinite(b.width) || !std::isfinite(b.height) ||
        !(b.width > 1) || !(b.height > 1))
      continue;
    // The first usable row with this number decides. A window picked at x 100 and now at x 101 is
    // reported as moved, not gone.
    if (same_bounds(bounds_of(b), bounds)) return support::ok();
    return support::fail(std::string(kCapturedMoved));
  }
  return support::fail(std::string(kCapturedGone));
}

support::Result<std::string> read_capture(const std::filesystem::path& file) {
  // O_NOFOLLOW refuses a symbolic link in the file's place, and O_NONBLOCK keeps the open from
  // hanging on a FIFO, which the regular-file test below then refuses.
  const support::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return support::fail(std::string(kCaptureUnreadable));
  struct stat st {};
  // Asked of the open descriptor, not the path, so the file judged is the file read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return support::fail(std::string(kCaptureUnreadable));
  if (static_cast<std::uint64_t>(st.st_size) > kLargestCapture) return support::fail(std::string(kCaptureTooLarge));
  // One read, bounded whatever the size said: a file that grew since is
  // refused, never read past the bound.
  auto bytes = support::read_all(fd.get(), kLargestCapture);
  if (!bytes) return support::fail(std::string(kCaptureUnreadable));
  // A read can succeed and still carry no bytes; that gets the same answer as bytes that do not
  // start like a PNG.
  if (!*bytes || !png_prefix(**bytes)) return support::fail(std::string(kCaptureInvalid));
  return std::move(**bytes);
}

// Writes UTC with no fraction, or with 3, 6 or 9 digits, whichever is the shortest that loses
// nothing: 1.5 seconds after the epoch gives 1970-01-01T00:00:01.500+00:00.
std::string captured_at(support::Clock::Wall when) {
  const auto since = when.time_since_epoch();
  // Rounding down, not toward zero, keeps nanos from going negative before 1970: -0.25 s becomes
  // second -1 and 750000000 ns.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  ::gmtime_r(&whole, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string out(text);
  if (nanos != 0) {
    char fraction[16];
    // Padded to nine digits so that leading zeros survive the cut: 1234000 ns is 001234000,
    // shortened to 001234.
    std::snprintf(fraction, sizeof fraction, "%09lld", static_cast<long long>(nanos));
    std::size_t digits = 9;
    if (nanos % 1000000 == 0)
      digits = 3;
    else if (nanos % 1000 == 0)
      digits = 6;
    out += '.';
    out.append(fraction, digits);
  }
  out += "+00:00";
  return out;
}

support::Result<std::filesystem::path> capture_tool() {
  {
    std::lock_guard hold(tool_override_lock);
    if (tool_override) return *tool_override;
  }
  std::error_code ec;
  // The tool is looked for in the folder of the running executable, so neither the working
  // directory nor PATH has a say.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.parent_path().empty()) return support::fail(std::string(kCaptureNotStarted));
  return exe.parent_path() / kCaptureTool;
}

namespace {

// Kills the tool when it still runs and reaps it.
void stop_tool(support::process::Child& child) {
  if (!child.try_wait()) {
    (void)child.kill(SIGKILL);
    (void)child.wait();
  }
}

}  // namespace

support::Result<ComputerSnapshot> snapshot(const SnapshotWorld& world, const RunningApplication& target,
                                           bool include_text, const Check& check) {
  auto& system = world.system;
  TRY_STATUS(desktop::unlocked(system));
  // Chosen once; the number and frame found here are what all later checks compare with.
  const auto window = TRY(window_matching(system, target.pid));
  const auto bounds = bounds_of(window.bounds);
  TRY_STATUS(check());
  // Declared before the tool, so on every way out the tool has been stopped
  // before the folder goes.
  auto folder = TRY(CaptureDirectory::create(world.temporary));
  const auto image_path = folder.path() / kCaptureFile;
  const Check captured = [&] { return capture_check(system, check, target, window.number, bounds); };
  TRY_STATUS(captured());

  support::process::Options options;
  options.executable = world.tool;
  // The window is named by its number and the picture goes to the file in the folder made above.
  // With both output streams discarded, only the exit status and that file tell how it went.
  options.arguments = {"-x", "-o", "-l", std::to_string(window.number), image_path.string()};
  options.stdout_ = support::process::Stdio::null;
  options.stderr_ = support::process::Stdio::null;
  options.die_with_parent = true;
  auto started = support::process::spawn(options);
  if (!started) return support::fail(std::string(kCaptureNotStarted));
  auto& child = *started;
  const auto deadline = world.clock.now() + kCaptureWait;
  std::optional<support::process::ExitStatus> status;
  // Each round looks for the exit first, so a tool that has finished counts even when the deadline
  // has just passed.
  for (;;) {
    auto polled = child.wait_for(std::chrono::milliseconds(0));
    if (!polled) {
      stop_tool(child);
      return support::fail(std::string(kCaptureFailed));
    }
    if (*polled) {
      status = *polled;
      break;
    }
    // The window is checked on each round, so a move, a lock or a withdrawn permission ends the
    // capture early; whichever it was, the answer is kCaptureStopped.
    if (world.clock.now() > deadline || !captured()) {
      stop_tool(child);
      return support::fail(std::string(kCaptureStopped));
    }
    // The pause between two looks ends early when the tool exits.
    (void)child.wait_for(kCapturePoll);
  }
  if (!status->success()) return support::fail(std::string(kNotCaptured));
  TRY_STATUS(check());
  // The window may have changed between the last round and the tool's exit, so it is checked again
  // before the file is used.
  TRY_STATUS(captured());

  auto bytes = TRY(read_capture(image_path));
  auto [width, height] = png_size(bytes);
  // Width and height must change together with the bytes, as the reply describes the image it
  // carries; bounds stays the window's frame and is not scaled.
  if (const auto scaled = snapshot_scale(width, height)) {
    auto redrawn = TRY(downscale(bytes, scaled->first, scaled->second));
    if (!png_prefix(redrawn)) return support::fail(std::string(kScaledNotPng));
    bytes = std::move(redrawn);
    width = scaled->first;
    height = scaled->second;
  }

  ComputerSnapshot reply;
  if (include_text) {
    // The inspection runs under the capture check, so it is refused once the window moves. Its
    // failure fills text_error and the picture is still returned.
    auto inspection = world.inspect(captured);
    if (!inspection) {
      reply.text_error = inspection.error();
    } else if (inspection->elements.empty() || !inspection->elements.front().bounds ||
               !same_bounds(*inspection->elements.front().bounds, bounds)) {
      reply.text_error = std::string(kOtherWindowText);
    } else {
      // Unlike the other text problems, an unreadable window list here fails the whole snapshot.
      const auto rows = TRY(on_screen(system));
      // With a second window of the process at the same frame, equal bounds would not prove whose
      // text was read, so the text is left out.
      if (auto refused = guard::unique(target.pid, window.number, bounds, rows); !refused) {
        reply.text_error = refused.error();
      } else {
        reply.text = std::move(inspection->text);
        reply.truncated = inspection->truncated;
      }
    }
  }
  // Reading the text takes time, so consent, permission and window are confirmed once more before
  // the picture is handed over.
  TRY_STATUS(check());
  if (!system.screen_readable()) return support::fail(std::string(kRecordingRevoked));
  TRY_STATUS(captured());
  reply.application = TRY(info(system, target, world.own));
  // The time at which the reply is put together, after any scaling and text reading, not the
  // moment the tool ran.
  reply.captured_at = captured_at(world.clock.wall_now());
  // Base64 makes four characters of three bytes, so a PNG of 3,000,000 bytes adds 4,000,000
  // characters to the reply.
  reply.image = "data:image/png;base64," + support::crypto::base64_encode(bytes);
  reply.width = width;
  reply.height = height;
  reply.bounds = bounds;
  return reply;
}

}  // namespace computer::desktop
