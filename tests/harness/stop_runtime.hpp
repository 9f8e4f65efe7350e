// Tasks a test left running (a stalled peer, a request without an answer)
// still finish on the runtime after the last test: its threads are joined
// before the process's static objects go away. Including this header in one
// file of a test program registers that once for the program.
#pragma once

#include <gtest/gtest.h>

#include "support/runtime.hpp"

namespace test_support {

class StopRuntime : public ::testing::Environment {
 public:
  void TearDown() override { runtime::stop(); }
};

inline ::testing::Environment* const stop_runtime = ::testing::AddGlobalTestEnvironment(new StopRuntime);

}  // namespace test_support
