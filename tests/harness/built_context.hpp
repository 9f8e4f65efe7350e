// The application context built from the generated source and the embedded
// front end, once per test process.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "src/config/context.hpp"

namespace test_support {

inline const context::ApplicationContext& built_context() {
  static const auto built = [] {
    auto store = assets::Store::embedded();
    EXPECT_TRUE(store) << store.error();
    auto c = context::build(context::generated_source(), std::move(*store));
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
  }();
  return built;
}

}  // namespace test_support
