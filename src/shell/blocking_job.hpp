// Blocking work of a command, run on the blocking pool so that no runtime thread
// waits on files, tools or the user's answer in a dialog.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "support/result.hpp"
#include "support/runtime.hpp"

namespace blocking_job {

// Runs `work` on the blocking pool. A job that fails (throws) ends with its
// failure's text passed through `failed`.
template <class Work, class Failed>
runtime::Task<std::invoke_result_t<Work&>> off_the_runtime(Work work, Failed failed) {
  std::optional<std::string> failure;
  try {
    auto job = runtime::blocking(std::move(work));
    co_return co_await std::move(job);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return support::fail(failed(*failure));
}

// The failure of a job, as it is.
inline std::string job_failed(std::string_view reason) { return std::string(reason); }

}  // namespace blocking_job
