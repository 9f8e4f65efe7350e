/*
 * Keeps the pause decision for computer input in a small JSON file and in one process-wide gate.
 * status and change both resolve the file path, take the lock, load the gate if needed and publish
 * its epoch to the atomics. A change raises the epoch by one and is saved before it counts, except
 * that a pause takes hold in memory first. The state event goes out after the lock is released,
 * from a copy.
 */
#include "src/computer/computer_control.hpp"

#include <mutex>

#include <fmt/format.h>

#include "host/app.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace computer::control {

// Copies of the gate's state, written by publish() while its callers hold the lock, so that a
// reader need not take it.
std::atomic<std::uint64_t> EPOCH{0};
std::atomic<std::uint64_t> AUTHORITY{0};

namespace {

constexpr std::size_t kMaxFileBytes = 1024;
constexpr std::string_view kUnreadable = "Computer control settings cannot be read; input remains disabled";
constexpr std::string_view kInvalid = "Computer control settings are invalid; input remains disabled";
constexpr std::string_view kBadGeneration = "Computer control settings contain an invalid generation";
constexpr std::string_view kExhausted = "Computer control generation is exhausted; input remains disabled";

// The decision behind the one lock. Loaded from a file on first use and again
// only when another file is asked for.
struct Gate {
  // Empty until a load succeeds, so a failed first load is tried again on the next call.
  std::optional<std::filesystem::path> path;
  Decision current;
  std::uint64_t decision_epoch = 0;  // where the pause or resume in force was decided
  bool reconnecting = false;

  support::Status load(const std::filesystem::path& file) {
    if (path && *path == file) return support::ok();
    Decision loaded;
    std::error_code ec;
    // Does not follow links, so a dangling link counts as present and goes on to the read instead
    // of passing for a missing file. A missing file may also set ec, hence the double test.
    const auto found = std::filesystem::symlink_status(file, ec).type();
    if (ec && found != std::filesystem::file_type::not_found) return support::fail(std::string(kUnreadable));
    if (found != std::filesystem::file_type::not_found) {
      auto text = support::files::read_bounded(file, kMaxFileBytes);
      if (!text) return support::fail(std::string(kUnreadable));
      loaded = TRY(decode(*text));
    }
    // Assigned only once reading and decoding have succeeded; a failure above leaves the gate as
    // it was.
    current = loaded;
    decision_epoch = loaded.epoch;
    reconnecting = false;
    path = file;
    return support::ok();
  }

  void publish() const {
    EPOCH.exchange(current.epoch);
    // Packs epoch and blocked state into one number, so a single load sees both: epoch 7 paused
    // gives 15, epoch 8 running gives 16.
    AUTHORITY.exchange(current.epoch * 2 + (current.paused || reconnecting ? 1 : 0));
  }

  support::Status change(const std::filesystem::path& file, bool paused) {
    TRY_STATUS(load(file));
    if (current.epoch >= kMaxEpoch) return support::fail(std::string(kExhausted));
    // Carries no error, so a change that succeeds clears an earlier one.
    const Decision next{paused, current.epoch + 1, std::nullopt};
    // A pause holds in memory even when it cannot be saved.
    if (paused) current = next;
    // A failed save returns here. A resume then leaves the gate untouched, while a pause has
    // already taken the new epoch but not moved decision_epoch.
    TRY_STATUS(persist(file, next));
    current = next;
    decision_epoch = next.epoch;
    reconnecting = false;
    return support::ok();
  }
};

// Never destroyed: a change that a late task makes while the process exits still finds them.
std::mutex& GATE_LOCK = *new std::mutex;
Gate& GATE = *new Gate;

}  // namespace

ComputerControlStatus to_status(const Decision& decision) {
  ComputerControlStatus status;
  status.value = support::json::Json::object();
  status.value["paused"] = decision.paused;
  status.value["epoch"] = decision.epoch;
  status.value["error"] = decision.error ? support::json::Json(*decision.error) : support::json::Json(nullptr);
  return status;
}

std::string encode(const Decision& decision) {
  const auto error =
      decision.error
          ? support::json::Json(*decision.error).dump(-1, ' ', false, support::json::Json::error_handler_t::replace)
          : std::string("null");
  return fmt::format(R"({{"paused":{},"epoch":{},"error":{}}})", decision.paused, decision.epoch, error);
}

support::Result<Decision> decode(std::string_view text) {
  auto parsed = support::json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return support::fail(std::string(kInvalid));
  const auto& object = *parsed;
  // An unknown member makes the whole file invalid; "paused" and "epoch" are required, "error" may
  // be absent or null.
  for (const auto& [key, value] : object.items()) {
    if (key != "paused" && key != "epoch" && key != "error") return support::fail(std::string(kInvalid));
  }
  const auto paused = object.find("paused");
  const auto epoch = object.find("epoch");
  const auto error = object.find("error");
  if (paused == object.end() || !paused->is_boolean()) return support::fail(std::string(kInvalid));
  // Refuses negative and fractional numbers alike: neither -1 nor 7.0 is stored as unsigned.
  if (epoch == object.end() || !epoch->is_number_unsigned()) return support::fail(std::string(kInvalid));
  if (error != object.end() && !error->is_null() && !error->is_string()) return support::fail(std::string(kInvalid));
  Decision decision;
  decision.paused = paused->get<bool>();
  decision.epoch = epoch->get<std::uint64_t>();
  if (decision.epoch > kMaxEpoch) return support::fail(std::string(kBadGeneration));
  if (error != object.end() && error->is_string()) decision.error = error->get<std::string>();
  return decision;
}

support::Result<std::filesystem::path> path(host::App& app) {
  const auto& dir = app.dirs().app_data;
  if (dir.empty()) return support::fail("Computer control settings are unavailable");
  return dir / std::string(kFileName);
}

support::Status persist(const std::filesystem::path& file, const Decision& decision) {
  // A bare file name is refused, as there is no directory to create for it.
  if (!file.has_parent_path()) return support::fail("Computer control settings are unavailable");
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return support::fail("Could not create computer control settings");
  Decision saved = decision;
  saved.error.reset();  // the file never carries an error
  if (!support::files::write_atomic(file, encode(saved))) return support::fail("Could not save computer control state");
  return support::ok();
}

support::Result<ComputerControlStatus> status(host::App& app) {
  const auto file = TRY(path(app));
  std::lock_guard lock(GATE_LOCK);
  TRY_STATUS(GATE.load(file));
  GATE.publish();
  return to_status(GATE.current);
}

support::Result<ComputerControlStatus> change(host::App& app, std::optional<bool> paused,
                                              std::optional<std::uint64_t> expected) {
  const auto file = TRY(path(app));
  Decision snapshot;
  support::Status changed = support::ok();
  {
    // Held through loading and saving, so two changes cannot start from the same epoch.
    std::lock_guard lock(GATE_LOCK);
    TRY_STATUS(GATE.load(file));
    const auto decided = GATE.decision_epoch;
    bool applies = true;
    if (expected && paused == true) {
      // A pause may rest on a slightly old epoch, as long as no newer decision came after it.
      // Decided at 5 and now at 7, a pause expecting 6 applies and one expecting 4 does not.
      applies = decided <= *expected && *expected <= GATE.current.epoch;
    } else if (expected) {
      // A resume, or a change that keeps the pause state, must name the current epoch exactly.
      applies = *expected == GATE.current.epoch;
    }
    if (applies) {
      changed = GATE.change(file, paused.value_or(GATE.current.paused));
      // Keeping the pause state starts an epoch, not a decision.
      if (!paused) GATE.decision_epoch = decided;
    }
    GATE.publish();
    // A stale request gets the current status as a success, with no event sent.
    if (!applies) return to_status(GATE.current);
    if (!changed) GATE.current.error = changed.error();
    // Copied so that the event goes out without the lock; a listener that called back on this
    // thread would block on the non-recursive mutex.
    snapshot = GATE.current;
  }
  (void)app.emit(kStateEvent, to_status(snapshot).value);
  // A pause is mirrored even when it could not be saved; a failed resume is not.
  if (changed || snapshot.paused) synchronize(app, to_status(snapshot));
  if (!changed) return support::fail(changed.error());
  return to_status(snapshot);
}

std::optional<ComputerControlStatus> unavailable(host::App&, std::uint64_t epoch, std::string reason,
                                                 bool reconnecting) {
  support::log::warn("orvella::computer_control", "Computer Use is unavailable",
                     {{"reason", reason}, {"epoch", epoch}, {"reconnecting", reconnecting}});
  return std::nullopt;
}

void synchronize(host::App&, ComputerControlStatus) {}

}  // namespace computer::control
