// The pet log: one line per accepted event in "orvella-desktop-pet.log", at
// most one line per kind in any 5 seconds, rotated into
// "orvella-desktop-pet.previous.log" before a line would take the file past
// 65,536 bytes. Best effort: its own failures reach standard error only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "host/app.hpp"
#include "platform/facilities.hpp"
#include "src/guards/profile.hpp"
#include "src/pet/companion_window.hpp"
#include "support/files.hpp"

namespace companion_window {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPetLogName = "orvella-desktop-pet.log";
constexpr std::string_view kPetPreviousLogName = "orvella-desktop-pet.previous.log";

// The time each kind last passed the rate limit.
using PetLogSink = std::map<diagnostics::Event, support::Clock::Monotonic>;

Guarded<PetLogSink>& DIAGNOSTICS() {
  static Guarded<PetLogSink> sink;
  return sink;
}

// The events handed to the log so far (tests read them), the newest 256.
struct PetLogRecorded {
  std::mutex mutex;
  std::deque<diagnostics::Event> events;
};
constexpr std::size_t kPetLogRecorded = 256;

PetLogRecorded& pet_log_recorded() {
  static PetLogRecorded events;
  return events;
}

struct PetLogFlags {
  bool lease = false;
  bool payload = false;
  bool voice = false;
  bool expanded = false;
};

// Where the log goes now: the private storage's "logs" folder once a private
// profile was opened (none once it is locked again), else the application's
// log folder. `private_root` says which.
std::optional<fs::path> pet_log_folder(const host::App& app, bool& private_root) {
  private_root = private_storage::PROFILE.is_set();
  if (private_root) {
    auto root = private_storage::root();
    if (!root) return std::nullopt;
    return *root / "logs";
  }
  const auto& folder = app.dirs().app_log;
  if (folder.empty()) return std::nullopt;
  return folder;
}

// The folder with its missing parents; a "logs" folder made under the private
// root is the owner's alone.
bool pet_make_log_folder(const fs::path& folder, bool private_root) {
  std::error_code error;
  if (private_root) return support::files::create_private_dir(folder).has_value();
  fs::create_directories(folder, error);
  return !error && fs::is_directory(folder, error);
}

std::string pet_log_line(const support::Clock& clock, diagnostics::Event event, const PetLogFlags& flags) {
  const auto since_epoch = clock.wall_now().time_since_epoch();
  const auto millis = since_epoch.count() < 0
                          ? std::int64_t(0)
                          : std::int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  const auto yes = [](bool value) { return value ? "true" : "false"; };
  std::string line = std::to_string(millis);
  line += " pid=" + std::to_string(::getpid());
  line += " event=" + std::string(diagnostics::name(event));
  line += std::string(" lease=") + yes(flags.lease);
  line += std::string(" payload=") + yes(flags.payload);
  line += std::string(" voice=") + yes(flags.voice);
  line += std::string(" expanded=") + yes(flags.expanded);
  line += '\n';
  return line;
}

// Renames the current log away when the line would take it past the limit.
// Only a regular file is measured; a link stays where it is (the open refuses it).
bool pet_rotate_log(const fs::path& current, const fs::path& previous, std::size_t line_bytes) {
  struct stat info {};
  if (::lstat(current.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return true;
  if (std::uint64_t(info.st_size) + line_bytes <= kPetLogLimit) return true;
  return ::rename(current.c_str(), previous.c_str()) == 0;
}

// Appends the whole line; never follows a link, and only to a regular file.
// The open never waits for a reader of a pipe (or for a device) put in the
// log's place: such a file is refused at once.
bool pet_append_line(const fs::path& current, const std::string& line) {
  const int fd = ::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  std::size_t written = 0;
  while (ok && written < line.size()) {
    const auto n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    written += std::size_t(n);
  }
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

void diagnostic(host::App& app, diagnostics::Event event) {
  {
    auto& r = pet_log_recorded();
    std::lock_guard lock(r.mutex);
    r.events.push_back(event);
    if (r.events.size() > kPetLogRecorded) r.events.pop_front();
  }
  const PetLogFlags flags = STATE()
                          .with([](companion_rules::State& s) {
                            return PetLogFlags{!s.lease.empty(), s.payload.has_value(),
                                         s.payload && s.payload->voice && s.payload->voice->active, s.expanded};
                          })
                          .value_or(PetLogFlags{});
  bool private_root = false;
  const auto folder = pet_log_folder(app, private_root);
  if (!folder) return;
  const auto clock = platform::clock_of(app);
  (void)DIAGNOSTICS().with([&](PetLogSink& sink) {
    const auto now = clock->now();
    if (const auto last = sink.find(event); last != sink.end()) {
      const auto whole = std::chrono::duration_cast<std::chrono::seconds>(companion_rules::elapsed(last->second, now));
      if (whole.count() <= 4) return;
    }
    sink[event] = now;
    const auto line = pet_log_line(*clock, event, flags);
    const auto current = *folder / kPetLogName;
    const bool written = pet_make_log_folder(*folder, private_root) &&
                         pet_rotate_log(current, *folder / kPetPreviousLogName, line.size()) && pet_append_line(current, line);
    if (!written) {
      const auto message = "Desktop pet diagnostic write failed: " + std::string(diagnostics::name(event)) + "\n";
      std::fwrite(message.data(), 1, message.size(), stderr);
      std::fflush(stderr);
    }
  });
}

std::vector<diagnostics::Event> recent_diagnostics() {
  auto& r = pet_log_recorded();
  std::lock_guard lock(r.mutex);
  return {r.events.begin(), r.events.end()};
}

void testing::forget_diagnostics() {
  DIAGNOSTICS().renew();
  auto& r = pet_log_recorded();
  std::lock_guard lock(r.mutex);
  r.events.clear();
}

}  // namespace companion_window
