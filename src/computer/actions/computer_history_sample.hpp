// One text sample of the application in front for the computer history: its
// focused window read with a verified inspection and appended to the history
// store as one record, only while collection is still on under the same run,
// the application still allowed and in front and accessibility still trusted.
// Those conditions are checked again wherever time has passed: before the
// inspection, at each of the inspection's own checks, before the append and
// inside the store's transaction before the insert; the store compares the
// run once more just before it commits.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "src/computer/actions/computer_accessibility.hpp"
#include "src/computer/desktop/computer_desktop.hpp"
#include "src/history/computer_history.hpp"
#include "support/clock.hpp"
#include "support/result.hpp"

namespace host {
class App;
}

namespace computer::desktop {

inline constexpr std::string_view kTrustWithdrawn = "Accessibility permission is no longer available";
inline constexpr std::string_view kHistoryStorageUnavailable = "History storage is temporarily unavailable";

// Samples the focused window of the application in front into `history`'s
// store for the collection run `generation`. Success also when the store kept
// nothing (an empty text, a repeat of the newest record). A failure from the
// collector's write lock on is recorded as `history`'s last error while
// `generation` is still the collector's, unless it is the refusal of the
// re-check inside the store's transaction; earlier failures are only answered.
support::Status history_sample(WindowSystem& system, accessibility::Snapshots& snapshots, support::Clock& clock,
                               computer_history::Runtime& history, std::uint64_t generation);
// The same over the application's window system, saved inspections and clock.
support::Status history_sample(host::App& app, computer_history::Runtime& history, std::uint64_t generation);

}  // namespace computer::desktop

namespace computer {

// The collector's sampling step: desktop::history_sample while holding ACTION,
// which is only tried: held by another operation, or broken, the answer is
// kActionBusy and nothing of another application is read.
support::Status history_sample(desktop::WindowSystem& system, desktop::accessibility::Snapshots& snapshots,
                               support::Clock& clock, computer_history::Runtime& history, std::uint64_t generation);
support::Status history_sample(host::App& app, const std::shared_ptr<computer_history::Runtime>& history,
                               std::uint64_t generation);

// Whether the application may read other applications' text for the history:
// the desktop's accessibility answers and the facility that reads the trees
// trusts the application.
bool history_available(host::App& app);

}  // namespace computer
