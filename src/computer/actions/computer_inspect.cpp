#include "src/computer/actions/computer_inspect.hpp"

#include <filesystem>
#include <functional>
#include <utility>

#include "host/app.hpp"
#include "src/computer/actions/computer_accessibility.hpp"
#include "src/computer/desktop/computer_desktop.hpp"
#include "src/computer/control/computer_policy.hpp"
#include "src/config/identity.hpp"

namespace computer {

runtime::Task<support::Result<ComputerInspection>> computer_inspect(
    host::App& app, std::shared_ptr<host::Webview>, std::string bundle_id,
    std::optional<control::ComputerControlEpoch> expected_epoch) {
  auto admitted = admit(app, std::move(bundle_id), expected_epoch);
  if (!admitted) co_return support::fail(admitted.error());
  std::function<support::Result<ComputerInspection>()> job = [shared = app.shared_from_this(),
                                                              admitted = std::move(*admitted)] {
    return with_action([&]() -> support::Result<ComputerInspection> {
      const auto application = TRY(desktop::target(*shared, admitted.bundle_id));
      auto system = desktop::system_of(*shared);
      auto snapshots = desktop::accessibility::snapshots(*shared);
      return desktop::inspect_window(*system, *snapshots, application, [&admitted] { return admitted.check(); }, false,
                                     identity::app_identifier);
    });
  };
  auto work = blocking_step(std::move(job), kInspectionIncomplete);
  co_return co_await std::move(work);
}

runtime::Task<support::Result<ComputerObservation>> computer_observe(
    host::App& app, std::shared_ptr<host::Webview>, std::string bundle_id, std::uint32_t timeout_ms,
    std::optional<control::ComputerControlEpoch> expected_epoch) {
  if (timeout_ms < kShortestObservation || timeout_ms > kLongestObservation)
    co_return support::fail(std::string(kObservationRange));
  auto admitted = admit(app, std::move(bundle_id), expected_epoch);
  if (!admitted) co_return support::fail(admitted.error());
  std::function<support::Result<ComputerObservation>()> job = [shared = app.shared_from_this(),
                                                               admitted = std::move(*admitted), timeout_ms] {
    return with_action([&]() -> support::Result<ComputerObservation> {
      return desktop::accessibility::observe(*shared, admitted.bundle_id, timeout_ms, [&admitted] { return admitted.check(); });
    });
  };
  auto work = blocking_step(std::move(job), kObservationIncomplete);
  co_return co_await std::move(work);
}

}  // namespace computer
