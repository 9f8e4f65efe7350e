// A test fixture on the test process's own X display (Xvfb, shared by the
// process's tests), with a connection of the test's own to it. A test is
// skipped, saying why, only when Xvfb is not installed.
//
//   class X11Base : public test_support::XDisplayTest {};
//   TEST_F(X11Base, ...) { XMapWindow(display_, window); ... }
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/x11/connection.hpp"
#include "tests/harness/xvfb.hpp"

namespace test_support {

class XDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto xvfb = find_xvfb();
    if (!xvfb) GTEST_SKIP() << "no Xvfb binary on PATH: these tests need one (Debian package xvfb)";
    const auto display = display_for(*xvfb);
    ASSERT_TRUE(display) << display.error();
    name = *display;
    connection.emplace(name);
    auto opened = connection->open();
    ASSERT_TRUE(opened) << opened.error();
    display_ = *opened;
  }

  // The display the test runs on: the process's shared one unless a fixture
  // asks for another.
  virtual support::Result<std::string> display_for(const std::filesystem::path& xvfb) { return shared_display(xvfb); }

  // The display's name (":N").
  std::string name;
  std::optional<platform::x11::Connection> connection;
  // The test's own connection, open for the whole test.
  _XDisplay* display_ = nullptr;
};

}  // namespace test_support
