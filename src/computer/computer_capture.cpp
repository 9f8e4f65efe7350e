#include "src/computer/computer_capture.hpp"

#include <atomic>

#include "src/computer/computer_control.hpp"
#include "src/computer/computer_helper.hpp"

namespace computer::capture {

license::PoisonMutex SCOPE_LOCK;
Scope SCOPE;
std::atomic<std::uint64_t> SCOPE_VERSION{0};

namespace {
std::atomic<bool> initialized{false};
}

bool valid_owner(const std::string& owner) {
  return !owner.empty() && owner.size() <= kOwnerLimit && owner.find('\0') == std::string::npos;
}

support::Status check_scope(const std::optional<std::string>& owner, std::uint64_t revision) {
  auto held = SCOPE_LOCK.lock();
  if (!held) return support::fail(kScopeChanging);
  if (revision != SCOPE_VERSION.load() || owner != SCOPE.owner) return support::fail(kScopeChanged);
  return support::ok();
}

support::Result<nlohmann::json> preview_in_scope(const std::optional<std::string>& owner, std::uint64_t revision,
                                                 bool visible,
                                                 const std::function<support::Result<nlohmann::json>()>& work,
                                                 nlohmann::json empty) {
  {
    auto held = SCOPE_LOCK.lock();
    if (!held) return support::fail(kScopeChanging);
    const bool in_scope = owner && owner == SCOPE.owner && SCOPE_VERSION.load() == revision &&
                          !(visible && USER_STOPPED.load());
    if (!in_scope) return empty;
  }
  return work();
}

void initialize(host::App& app) {
  if (initialized.exchange(true)) return;
  computer_helper::initialize(app);
}

// Window selection takes the picker's answer here once it lands.
void helper_selected(nlohmann::json) {}

// Nothing is shared before live sharing lands, so there is nothing to stop.
support::Status stop_if_current(host::App&, std::uint64_t) { return support::ok(); }

// The sharing request engine ends the capture generation here once it lands.
void helper_stopped(std::uint64_t, std::optional<std::uint64_t>) {}

}  // namespace computer::capture
