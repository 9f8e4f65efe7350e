// Errors as values: every fallible operation returns Result<T> (a value or the
// system's own plain-English message) and call sites stay flat with TRY.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace support {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

inline Status ok() { return {}; }

}  // namespace support

// Evaluates a Result expression; returns its error from the enclosing function,
// otherwise yields the value (GNU statement expression, as g++ has no and_then).
#define TRY(expr)                                                             \
  ({                                                                          \
    auto try_result_ = (expr);                                                \
    if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
    std::move(try_result_).value();                                           \
  })

// The same for Status (expected<void>): returns the error, yields nothing.
#define TRY_STATUS(expr)                                                      \
  do {                                                                        \
    auto try_status_ = (expr);                                                \
    if (!try_status_) return std::unexpected(std::move(try_status_).error()); \
  } while (false)
