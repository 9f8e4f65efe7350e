// GLib's errors read as this program's errors.
#include <gtest/gtest.h>

#include <string>

#include "platform/glib/glib.hpp"

namespace {

namespace glib = platform::glib;

TEST(GlibStatus, AnErrorReadsAsWhatFailedAndGlibsMessage) {
  struct Case {
    const char* name;
    GError* error;
    std::string expected;  // empty: success
  };
  const Case cases[] = {
      {"no error", nullptr, ""},
      {"a message", g_error_new_literal(g_quark_from_static_string("test"), 1, "Permission denied"),
       "could not open the bus: Permission denied"},
      {"an empty message", g_error_new_literal(g_quark_from_static_string("test"), 1, ""), "could not open the bus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto status = glib::status(c.error, "could not open the bus");
    if (c.expected.empty()) {
      EXPECT_TRUE(status);
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error(), c.expected);
    }
  }
}

}  // namespace
