#include "src/history/computer_history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/fd.hpp"
#include "support/json.hpp"

namespace computer_history {

Runtime::Runtime(std::filesystem::path directory, std::string own, std::shared_ptr<store::Store> store)
    : directory_(std::move(directory)), own_(std::move(own)), store_(std::move(store)) {}

support::Status Runtime::current(std::uint64_t generation) const {
  if (generation_.load() != generation) return support::fail(std::string(kCollectionChanged));
  return support::ok();
}

support::Result<policy::ComputerHistoryPreferences> Runtime::preferences() const {
  const auto file = directory_ / kPreferencesFile;
  // Never through a link; never waiting on a pipe or device put in its place.
  support::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return policy::ComputerHistoryPreferences{};
    return support::fail(std::string(kPreferencesUnavailable));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return support::fail(std::string(kPreferencesUnavailable));
  const auto bytes = support::read_all(fd.get(), kMaxPreferencesFile);
  if (!bytes) return support::fail(std::string(kPreferencesUnreadable));
  if (!*bytes) return support::fail(std::string(kPreferencesInvalid));
  // The limit is the file's own; the reader's only needs to let it through.
  const auto parsed = support::json::parse_strict(**bytes, {.max_bytes = kMaxPreferencesFile});
  if (!parsed) return support::fail(std::string(kPreferencesInvalid));
  auto decoded = support::json::decode<policy::ComputerHistoryPreferences>(*parsed);
  if (!decoded) return support::fail(std::string(kPreferencesInvalid));
  return policy::normalize(std::move(*decoded), own_);
}

void Runtime::error(std::string message) {
  auto held = error_lock_.lock();
  if (!held) return;
  last_error_ = std::move(message);
}

std::optional<std::string> Runtime::last_error() {
  auto held = error_lock_.lock();
  if (!held) return std::nullopt;
  return last_error_;
}

void Runtime::recorded(std::int64_t captured_at_ms) {
  auto held = recorded_lock_.lock();
  if (!held) return;
  last_recorded_ = captured_at_ms;
}

std::optional<std::int64_t> Runtime::last_recorded() {
  auto held = recorded_lock_.lock();
  if (!held) return std::nullopt;
  return last_recorded_;
}

runtime::Task<support::Status> ComputerHistoryState::restore(host::App&) { co_return support::ok(); }

runtime::Task<support::Status> ComputerHistoryState::shutdown() { co_return support::ok(); }

}  // namespace computer_history
