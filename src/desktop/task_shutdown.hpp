// The quit checkpoint: every way of quitting passes here.
//
// Until the local service supervision and the private workspace land, this
// process owns no local service and opens no private profile, so an exit passes
// at once and the storage close has nothing to close.
// Named types here carry their JSON unchanged until this module declares their fields.
#pragma once

#include <mutex>
#include <optional>

#include "host/app.hpp"
#include "src/commands/named_type.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace task_shutdown {

struct ShutdownNotice : named_type::Opaque {};

// The quit coordinator; registered idle with one permit.
class Shutdown {
 public:
  Shutdown() = default;
  // The single permit of a storage close; false while another close runs.
  bool try_acquire();
  void release();
  bool installed = false;  // the checkpoint is on the application delegate

 private:
  std::mutex mutex_;
  int permits_ = 1;
};

// Puts the quit checkpoint in front of the application's exit; main thread only.
support::Status install(host::App& app);

// Decides an exit request (returns at once): a restart passes untouched; an
// exit passes when no owned local service runs and no private profile needs
// closing; otherwise it is held and the quit sequence starts.
void requested(host::App& app, host::RunEvent& event, std::optional<int> code);

// The second step of the final exit: true when no local service is owned (or it
// has exited, or was killed under a confirmed quit permit).
bool finish(host::App& app);

// Closes the private storage before an exit (quit, sign-out, a retried close).
runtime::Task<support::Status> close_storage(host::App& app);

// A quit or sign-out step failed after it changed something: the start-up
// status shows closeFailed with `error` and the sign-in window is shown as the
// reopenable recovery window.
void exit_failed(host::App& app, const std::string& error);

}  // namespace task_shutdown
