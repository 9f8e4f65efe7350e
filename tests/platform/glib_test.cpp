// GLib's errors read as this program's errors, and the bus addresses it may
// connect to.
#include <gtest/gtest.h>

#include <string>

#include "platform/glib/bus.hpp"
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

TEST(BusAddress, AnAddressWithAnEntryThatWouldLaunchABusIsRefused) {
  struct Case {
    const char* address;
    bool usable;
  };
  const Case cases[] = {
      {"unix:path=/run/user/1000/bus", true},
      {"unix:path=/run/user/1000/bus;tcp:host=127.0.0.1,port=4711", true},
      // The text inside a value launches nothing.
      {"unix:path=/tmp/autolaunch:bus", true},
      {"unix:path=/tmp/bus,guid=0123456789abcdef0123456789abcdef", true},
      {"autolaunch:", false},
      {"autolaunch:scope=*user", false},
      {"unix:path=/run/user/1000/bus;autolaunch:", false},
      {"tcp:host=127.0.0.1,port=4711;autolaunch:scope=*user;unix:path=/tmp/bus", false},
      {"", false},
      {"not an address", false},
      {"nosuchtransport:key=value", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(glib::bus::usable_address(c.address), c.usable);
  }
}

}  // namespace
