/*
 * Combines the application's own permission grants with those of the separate helper process and
 * offers the result to the webview's commands. Each command coroutine first checks its caller,
 * then builds a job that holds the application, passes it to computer_pool and awaits the answer.
 * The status jobs block on computer_helper, which is why they run on that pool, and they stamp
 * their requests with the control epoch current when the job runs.
 */
#include "src/computer/computer_permissions.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "host/app.hpp"
#include "src/computer/computer_caller.hpp"
#include "src/computer/computer_control.hpp"
#include "src/computer/computer_desktop.hpp"
#include "src/computer/computer_pool.hpp"
#include "src/computer/computer_helper.hpp"
#include "src/config/identity.hpp"

namespace computer {

namespace {

// The helper's view from its answer: both grants when the reply carries them
// as booleans, else why it is missing.
ComputerHelperPermissions helper_view(const support::Result<support::json::Json>& answer) {
  // A failed helper call becomes a view with both grants false and the error as its reason, so the
  // status itself can still be delivered.
  if (!answer) return {false, false, answer.error()};
  const auto& reply = *answer;
  if (reply.is_object()) {
    const auto accessibility = reply.find("accessibility");
    const auto screen = reply.find("screenRecording");
    // One missing or non-boolean field discards both: {"accessibility": true} alone ends in
    // kInvalidPermissionStatus with neither grant taken over.
    if (accessibility != reply.end() && accessibility->is_boolean() && screen != reply.end() && screen->is_boolean())
      return {accessibility->get<bool>(), screen->get<bool>(), std::nullopt};
  }
  return {false, false, std::string(kInvalidPermissionStatus)};
}

std::uint64_t current_epoch() { return control::EPOCH.load(); }

}  // namespace

// The own grants are copied to the main_ fields first, because the combined fields are then
// narrowed in place. With accessibility granted here but not to the helper, main_accessibility
// stays true while accessibility turns false.
ComputerStatus ComputerStatus::with_helper(ComputerStatus main, const support::Result<support::json::Json>& helper) {
  main.main_accessibility = main.accessibility;
  main.main_screen_recording = main.screen_recording;
  main.helper = helper_view(helper);
  main.accessibility = main.accessibility && main.helper->accessibility;
  main.screen_recording = main.screen_recording && main.helper->screen_recording;
  return main;
}

// These strings go to the helper as "kind" and match the reply keys that helper_view looks up, so
// both places must change together.
std::string_view permission_name(ComputerPermissionKind kind) {
  return kind == ComputerPermissionKind::accessibility ? "accessibility" : "screenRecording";
}

// Has no failure of its own: when the helper cannot answer, the reason travels in the status's
// helper view and both combined grants read false.
ComputerStatus status_job(host::App& app) {
  auto own = desktop::permissions(app);
  const auto helper = computer_helper::request("permissions.status", support::json::Json::object(), current_epoch());
  return ComputerStatus::with_helper(std::move(own), helper);
}

// Unlike status_job, a helper error fails the whole request. This action also clears a recorded
// link failure, so it can get through where "permissions.status" is refused at once.
support::Result<ComputerStatus> request_permission_job(host::App& app, ComputerPermissionKind kind) {
  const support::json::Json payload = {{"kind", std::string(permission_name(kind))}};
  const auto helper = computer_helper::request("permissions.request", payload, current_epoch());
  if (!helper) return support::fail(helper.error());
  // The application's own grants as they are once the helper has answered.
  return ComputerStatus::with_helper(desktop::permissions(app), helper);
}

// The refresh may relaunch an idle helper while a requested permission is still missing, so it can
// take longer than a plain status request.
ComputerStatus refresh_permissions_job(host::App& app) {
  auto own = desktop::permissions(app);
  const auto helper = computer_helper::refresh(current_epoch());
  return ComputerStatus::with_helper(std::move(own), helper);
}

runtime::Task<support::Result<ComputerStatus>> computer_status(host::App& app, std::shared_ptr<host::Webview> webview) {
  // A refused caller returns here, before any job is queued; webview is dereferenced without a
  // test and must not be null.
  if (auto refused = caller(app, *webview); !refused) co_return support::fail(refused.error());
  // The job keeps the application alive while it runs. (Built before the
  // co_await: g++ 12 destroys a temporary inside it twice.)
  std::function<support::Result<ComputerStatus>()> job = [shared = app.shared_from_this()] {
    return support::Result<ComputerStatus>(status_job(*shared));
  };
  auto work = computer_pool::answer(std::move(job), kStatusIncomplete);
  co_return co_await std::move(work);
}

runtime::Task<support::Result<ComputerStatus>> computer_request_permission(host::App& app,
                                                                           std::shared_ptr<host::Webview> webview,
                                                                           ComputerPermissionKind kind) {
  if (auto refused = caller(app, *webview); !refused) co_return support::fail(refused.error());
  // The kind is captured by value along with the shared application, so the job does not depend on
  // this coroutine's parameters.
  std::function<support::Result<ComputerStatus>()> job = [shared = app.shared_from_this(), kind] {
    return request_permission_job(*shared, kind);
  };
  auto work = computer_pool::answer(std::move(job), kRequestIncomplete);
  co_return co_await std::move(work);
}

runtime::Task<support::Result<ComputerStatus>> computer_refresh_permissions(host::App& app,
                                                                            std::shared_ptr<host::Webview> webview) {
  if (auto refused = caller(app, *webview); !refused) co_return support::fail(refused.error());
  std::function<support::Result<ComputerStatus>()> job = [shared = app.shared_from_this()] {
    return support::Result<ComputerStatus>(refresh_permissions_job(*shared));
  };
  auto work = computer_pool::answer(std::move(job), kRefreshIncomplete);
  co_return co_await std::move(work);
}

runtime::Task<support::Status> computer_open_permission_settings(host::App& app, std::shared_ptr<host::Webview> webview,
                                                                 ComputerPermissionKind kind) {
  if (auto refused = caller(app, *webview); !refused) co_return support::fail(refused.error());
  (void)kind;  // one answer for both kinds: there is no page to open for either
  // An accepted caller gets kNoSettingsPage for either kind. The job uses neither the application
  // nor the helper and therefore captures nothing; its bool only gives the pool a result type.
  std::function<support::Result<bool>()> job = []() -> support::Result<bool> {
    return support::fail(std::string(kNoSettingsPage));
  };
  auto work = computer_pool::answer(std::move(job), kSettingsIncomplete);
  // The job's Result<bool> has to be turned into a plain Status, so the answer is unpacked here
  // instead of being returned directly.
  auto done = co_await std::move(work);
  if (!done) co_return support::fail(done.error());
  co_return support::ok();
}

runtime::Task<support::Result<std::vector<ComputerApplication>>> computer_applications(
    host::App& app, std::shared_ptr<host::Webview> webview) {
  if (auto refused = caller(app, *webview); !refused) co_return support::fail(refused.error());
  std::function<support::Result<std::vector<ComputerApplication>>()> job = [shared = app.shared_from_this()] {
    return support::Result<std::vector<ComputerApplication>>(desktop::applications(*shared, identity::app_identifier));
  };
  auto work = computer_pool::answer(std::move(job), kApplicationsIncomplete);
  co_return co_await std::move(work);
}

}  // namespace computer
