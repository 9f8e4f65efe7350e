/*
 * Joins two views of the same grants, the application's own, read in a blocking step, and the
 * helper's, asked for over the link, into one status. The order of the two reads matters: status
 * and refresh read the application first and then ask the helper, while a permission request asks
 * the helper first, so that the application's grants are read after its answer. The helper's reply
 * goes through helper_view into with_helper, which does the merging for these three commands.
 * Opening the settings and listing applications do not involve the helper.
 */
#include "src/computer/actions/computer_permissions.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "host/app.hpp"
#include "src/computer/control/computer_control.hpp"
#include "src/computer/desktop/computer_desktop.hpp"
#include "src/computer/link/computer_helper.hpp"
#include "src/computer/control/computer_policy.hpp"
#include "src/config/identity.hpp"
#include "support/helper_protocol.hpp"

namespace computer {

namespace {

// The helper's view from its answer: both grants when the reply carries them
// as booleans, else why it is missing.
ComputerHelperPermissions helper_view(const support::Result<support::json::Json>& answer) {
  // Both grants are false beside the error, so the AND in with_helper turns the combined grants
  // off as well.
  if (!answer) return {false, false, answer.error()};
  const auto& reply = *answer;
  if (reply.is_object()) {
    // The type is tested before get<bool>, which throws on another type; a reply with "true" as a
    // string or 1 as a number is therefore refused, not converted.
    const auto accessibility = reply.find("accessibility");
    const auto screen = reply.find("screenRecording");
    if (accessibility != reply.end() && accessibility->is_boolean() && screen != reply.end() && screen->is_boolean())
      return {accessibility->get<bool>(), screen->get<bool>(), std::nullopt};
  }
  // Half an answer counts as none: a reply with only accessibility true ends here with both grants
  // false.
  return {false, false, std::string(kInvalidPermissionStatus)};
}

// Read while a request is being built: in status and refresh that is after the blocking step, so
// the epoch sent is the current one, not that of the command's start.
std::uint64_t current_epoch() { return control::EPOCH.load(); }

}  // namespace

ComputerStatus with_helper(ComputerStatus main, const support::Result<support::json::Json>& helper) {
  // The application's own grants must be copied before the ANDs below overwrite them. With own
  // accessibility true and the helper's false, main_accessibility stays true and accessibility
  // becomes false.
  main.main_accessibility = main.accessibility;
  main.main_screen_recording = main.screen_recording;
  main.helper = helper_view(helper);
  main.accessibility = main.accessibility && main.helper->accessibility;
  main.screen_recording = main.screen_recording && main.helper->screen_recording;
  return main;
}

std::string_view permission_name(ComputerPermissionKind kind) {
  return kind == ComputerPermissionKind::accessibility ? "accessibility" : "screenRecording";
}

runtime::Task<support::Result<ComputerStatus>> computer_status(host::App& app, std::shared_ptr<host::Webview>) {
  // The application is kept alive while the command runs.
  auto probing = blocking_step(
      [shared = app.shared_from_this()] { return support::Result<ComputerStatus>(desktop::permissions(*shared)); },
      kStatusIncomplete);
  auto own = co_await std::move(probing);
  // Without the application's own grants there is nothing to merge, so the helper is not asked.
  if (!own) co_return support::fail(own.error());
  auto asking = computer_helper::request(std::string(support::helper_protocol::kPermissionsStatus.name), support::json::Json::object(), current_epoch());
  const auto helper = co_await std::move(asking);
  // The helper's result is passed on unchecked; its failure becomes part of a successful status.
  co_return with_helper(std::move(*own), helper);
}

runtime::Task<support::Result<ComputerStatus>> computer_request_permission(host::App& app,
                                                                           std::shared_ptr<host::Webview>,
                                                                           ComputerPermissionKind kind) {
  // The kind travels under the same spelling that helper_view looks up in a reply.
  const support::json::Json payload = {{"kind", std::string(permission_name(kind))}};
  auto asking = computer_helper::request(std::string(support::helper_protocol::kPermissionsRequest.name), payload, current_epoch());
  const auto helper = co_await std::move(asking);
  // Here a failed helper ends the command, and the application's own grants are not read.
  if (!helper) co_return support::fail(helper.error());
  // The application's own grants as they are once the helper has answered.
  auto probing = blocking_step(
      [shared = app.shared_from_this()] { return support::Result<ComputerStatus>(desktop::permissions(*shared)); },
      kRequestIncomplete);
  auto own = co_await std::move(probing);
  if (!own) co_return support::fail(own.error());
  co_return with_helper(std::move(*own), helper);
}

runtime::Task<support::Result<ComputerStatus>> computer_refresh_permissions(host::App& app,
                                                                            std::shared_ptr<host::Webview>) {
  auto probing = blocking_step(
      [shared = app.shared_from_this()] { return support::Result<ComputerStatus>(desktop::permissions(*shared)); },
      kRefreshIncomplete);
  auto own = co_await std::move(probing);
  if (!own) co_return support::fail(own.error());
  auto refreshing = computer_helper::refresh(current_epoch());
  const auto helper = co_await std::move(refreshing);
  co_return with_helper(std::move(*own), helper);
}

runtime::Task<support::Status> computer_open_permission_settings(host::App&, std::shared_ptr<host::Webview>,
                                                                 ComputerPermissionKind kind) {
  (void)kind;  // one answer for both kinds: there is no page to open for either
  co_return support::fail(std::string(kNoSettingsPage));
}

runtime::Task<support::Result<std::vector<ComputerApplication>>> computer_applications(host::App& app,
                                                                                       std::shared_ptr<host::Webview>) {
  auto listing = blocking_step(
      [shared = app.shared_from_this()] {
        return support::Result<std::vector<ComputerApplication>>(
            desktop::applications(*shared, identity::app_identifier));
      },
      kApplicationsIncomplete);
  co_return co_await std::move(listing);
}

}  // namespace computer
