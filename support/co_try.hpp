// The coroutine forms of TRY (support/result.hpp), for a coroutine that awaits a
// task of a Result or Status and returns a Result or Status itself. g++ cannot
// await inside a statement expression, so CO_TRY declares the value as a
// statement of its own:
//
//   CO_TRY(auto account, client.account(token));  // returns the error, else declares `account`
//   CO_TRY_STATUS(store.save(record));             // returns the error, else goes on
//
// The task is named before it is awaited: g++ 12 destroys the temporaries of a
// co_await expression twice when the awaited task throws.
#pragma once

#include <expected>
#include <utility>

#include "support/result.hpp"

#define SUPPORT_TRY_JOIN2(a, b) a##b
#define SUPPORT_TRY_JOIN(a, b) SUPPORT_TRY_JOIN2(a, b)
#define SUPPORT_TRY_NAME(name) SUPPORT_TRY_JOIN(name, __LINE__)

#define CO_TRY(declaration, expr)                                                             \
  auto SUPPORT_TRY_NAME(co_try_task_) = (expr);                                               \
  auto SUPPORT_TRY_NAME(co_try_result_) = co_await std::move(SUPPORT_TRY_NAME(co_try_task_)); \
  if (!SUPPORT_TRY_NAME(co_try_result_))                                                      \
    co_return std::unexpected(std::move(SUPPORT_TRY_NAME(co_try_result_)).error());           \
  declaration = std::move(SUPPORT_TRY_NAME(co_try_result_)).value()

#define CO_TRY_STATUS(expr)                                                                   \
  auto SUPPORT_TRY_NAME(co_try_task_) = (expr);                                               \
  auto SUPPORT_TRY_NAME(co_try_result_) = co_await std::move(SUPPORT_TRY_NAME(co_try_task_)); \
  if (!SUPPORT_TRY_NAME(co_try_result_)) co_return std::unexpected(std::move(SUPPORT_TRY_NAME(co_try_result_)).error())
