/*
 * Gives each project directory a single window by deriving the label from the directory text, then
 * looking that label up before creating anything. The command runs this on the main thread and
 * turns a failed hop, a failed creation or an exception into an error status.
 */
#include "src/windows/workflow_window.hpp"

#include <exception>
#include <mutex>

#include "src/windows/windows.hpp"
#include "support/crypto.hpp"

namespace workflow_window {

namespace {
// Makes the look-up and the creation of a workflow window one step.
std::mutex CREATE;
}  // namespace

// The hash keeps the label at 73 characters whatever the path holds. It cannot be reversed, so the
// page learns the directory from the route instead.
std::string label_for(std::string_view directory) {
  return std::string(kLabelPrefix) + support::crypto::sha256_hex(directory);
}

// The base64url alphabet needs no further escaping in a query: "/a" gives "/?workflow-window=L2E".
std::string route_for(std::string_view directory) {
  return "/?workflow-window=" + support::crypto::base64url_encode(directory);
}

support::Status create(host::App& app, const std::string& directory) {
  if (windows::service_stopped(app)) return support::fail("The desktop service has stopped");
  if (windows::blank(directory)) {
    return support::fail("A workflow window requires a project directory");
  }
  const auto label = label_for(directory);
  // Held until the window exists; otherwise two calls for one directory could both find nothing
  // and both create.
  std::lock_guard lock(CREATE);
  if (auto existing = app.window(label)) return windows::bring_forward(*existing);
  auto made = app.create_window(windows::workflow_options(label, route_for(directory)));
  if (!made) return support::fail("Failed to create workflow window: " + made.error());
  return support::ok();
}

namespace command {

runtime::Task<support::Status> open_workflow_window(host::App& app, std::string directory) {
  try {
    auto work = app.run_on_main([&app, directory] { return create(app, directory); });
    auto outcome = co_await std::move(work);
    if (!outcome) co_return support::fail(outcome.error());
    co_return *outcome;
  } catch (const std::exception& e) {
    co_return support::fail(std::string("Workflow window creation failed: ") + e.what());
  }
}

}  // namespace command

}  // namespace workflow_window
