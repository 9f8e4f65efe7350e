// Start-up progress as the pages follow it: the managed state behind
// `await_initialization` and the loading window's completion event.
#pragma once

#include "src/service/server.hpp"
#include "support/json.hpp"
#include "support/runtime.hpp"

namespace init_progress {

// Managed state holding a receiving end of the start-up progress channel,
// registered once per process by the start-up. Its receiver has seen the
// version the channel was created with.
struct InitState {
  explicit InitState(runtime::WatchReceiver<server::InitStep> progress) : receiver(std::move(progress)) {}
  runtime::WatchReceiver<server::InitStep> receiver;
};

// Payload of "loading-window-complete": the loading window has shown "done".
// It carries nothing; its JSON is null.
struct LoadingWindowComplete {};

template <class J>
void to_json(J& j, const LoadingWindowComplete&) {
  j = nullptr;
}

template <class J>
void from_json(const J&, LoadingWindowComplete&) {}

}  // namespace init_progress
