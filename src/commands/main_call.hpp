// Work that a command's task hands to the main thread and waits for, without a
// time limit, for its one answer (the pet window's runner, the icon choice,
// the window material).
#pragma once

#include <string>
#include <string_view>

#include "host/app.hpp"
#include "support/result.hpp"
#include "support/runtime.hpp"

namespace main_call {

// Runs `work` on the main thread and gives its answer; `unavailable` when the
// work cannot be posted (the loop is ending), `stopped` when it ended without
// answering (dropped unrun, or it threw).
template <class T, class F>
runtime::Task<support::Result<T>> run(host::App& app, F work, std::string_view unavailable,
                                      std::string_view stopped) {
  auto [tx, rx] = runtime::oneshot<support::Result<T>>();
  const bool posted = app.try_post_to_main([tx = std::move(tx), work = std::move(work)]() mutable {
    try {
      tx.send(work());
    } catch (...) {
      // Unsent: the waiting task hears `stopped`.
    }
  });
  if (!posted) co_return support::fail(std::string(unavailable));
  auto answer = co_await rx.recv();
  if (!answer) co_return support::fail(std::string(stopped));
  co_return std::move(*answer);
}

}  // namespace main_call
