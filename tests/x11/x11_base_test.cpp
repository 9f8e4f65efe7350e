// The X base on a real display (one Xvfb per test process): the error
// section's record of each call's errors, per thread; the handlers it found,
// put back; a connection that breaks, marked and opened anew; the tree walks
// and the typed property reads over windows the tests make. Skipped, saying
// why, only when Xvfb is not installed.
#include <barrier>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/x11/connection.hpp"
#include "platform/x11/properties.hpp"
#include "platform/x11/tree.hpp"
#include "tests/harness/x_display_test.hpp"

// Xlib's macros (Status, None, Bool) come after every other header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>

namespace {

namespace x11 = platform::x11;

// A window id no client has.
constexpr unsigned long kNoWindow = 0x3fffff0;

class X11Base : public test_support::XDisplayTest {
 protected:
  // A window of the test's own connection, below `parent` (the root by default).
  ::Window make_window(::Window parent = 0) {
    return XCreateSimpleWindow(display_, parent != 0 ? parent : DefaultRootWindow(display_), 0, 0, 10, 10, 0, 0, 0);
  }
};

TEST_F(X11Base, EachSyncSaysWhetherTheRequestsSinceTheLastFailed) {
  std::vector<x11::Error> observed;
  x11::ErrorSection section(display_, [&](const x11::Error& error) { observed.push_back(error); });
  const auto root = DefaultRootWindow(display_);
  EXPECT_TRUE(section.sync()) << "nothing was asked yet";

  XMapWindow(display_, kNoWindow);
  EXPECT_FALSE(section.sync());
  ASSERT_EQ(section.errors().size(), 1u);
  EXPECT_EQ(section.errors()[0].code, BadWindow);
  EXPECT_EQ(section.errors()[0].resource, kNoWindow);
  EXPECT_EQ(section.errors()[0].request, X_MapWindow);

  // A later call that succeeds is clean again; the record keeps the error.
  XChangeProperty(display_, root, XA_CUT_BUFFER0, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>("x"), 1);
  EXPECT_TRUE(section.sync());
  EXPECT_EQ(section.error_count(), 1u);

  // Two failed requests between syncs are both recorded, in order.
  XUnmapWindow(display_, kNoWindow);
  XDestroyWindow(display_, kNoWindow + 1);
  EXPECT_FALSE(section.sync());
  ASSERT_EQ(section.errors().size(), 3u);
  EXPECT_EQ(section.errors()[1].request, X_UnmapWindow);
  EXPECT_EQ(section.errors()[2].resource, kNoWindow + 1);
  EXPECT_EQ(observed.size(), 3u);
  EXPECT_FALSE(section.broken());
}

// A section's end waits for the server only when a request of it is still
// unanswered: after a sync it sends nothing more, and a failure after the
// last sync is still its own.
TEST_F(X11Base, ASectionsEndSyncsOnlyWhatIsStillUnanswered) {
  unsigned long next_after_sync = 0;
  {
    x11::ErrorSection section(display_);
    XChangeProperty(display_, DefaultRootWindow(display_), XA_CUT_BUFFER0, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>("y"), 1);
    EXPECT_TRUE(section.sync());
    next_after_sync = NextRequest(display_);
  }
  EXPECT_EQ(NextRequest(display_), next_after_sync) << "the end made another round trip";

  std::vector<x11::Error> observed;
  {
    x11::ErrorSection section(display_, [&](const x11::Error& error) { observed.push_back(error); });
    EXPECT_TRUE(section.sync());
    XMapWindow(display_, kNoWindow);
  }
  ASSERT_EQ(observed.size(), 1u);
  EXPECT_EQ(observed[0].request, X_MapWindow);
}

// Sections of two threads, open at the same time on connections of their
// own: each records its own errors, none of the other's, and neither error
// reaches a handler that would end the process.
TEST_F(X11Base, SectionsOfTwoThreadsEachRecordTheirOwnErrors) {
  std::barrier both_open(2), both_failed(2);
  const auto run = [&](unsigned long bad, std::vector<unsigned long>& seen) {
    x11::Connection own(name);
    auto display = own.open();
    ASSERT_TRUE(display) << display.error();
    x11::ErrorSection section(*display);
    both_open.arrive_and_wait();
    for (int round = 0; round < 20; ++round) {
      XMapWindow(*display, bad);
      section.sync();
    }
    both_failed.arrive_and_wait();
    for (const auto& error : section.errors()) seen.push_back(error.resource);
  };
  std::vector<unsigned long> first, second;
  std::thread one([&] { run(kNoWindow, first); });
  std::thread two([&] { run(kNoWindow + 7, second); });
  one.join();
  two.join();
  EXPECT_EQ(first, std::vector<unsigned long>(20, kNoWindow));
  EXPECT_EQ(second, std::vector<unsigned long>(20, kNoWindow + 7));
}

int outside_errors = 0;
int count_outside_error(Display*, XErrorEvent*) {
  ++outside_errors;
  return 0;
}

TEST_F(X11Base, TheHandlerFoundBeforeTheFirstSectionIsBackAfterTheLast) {
  const auto before = XSetErrorHandler(count_outside_error);
  outside_errors = 0;
  {
    x11::ErrorSection outer(display_);
    {
      x11::ErrorSection inner(display_);
      XMapWindow(display_, kNoWindow);
      EXPECT_FALSE(inner.sync());
    }
    // The inner section's error stayed there.
    EXPECT_TRUE(outer.sync());
    XMapWindow(display_, kNoWindow);
    EXPECT_FALSE(outer.sync());
  }
  EXPECT_EQ(outside_errors, 0);
  // Outside every section the error goes to the handler found before.
  XMapWindow(display_, kNoWindow);
  XSync(display_, False);
  EXPECT_EQ(outside_errors, 1);
  EXPECT_EQ(XSetErrorHandler(before), count_outside_error);
}

// The server closes the connection (another client kills it): the section
// sees it break, the process lives on, and the next open is a new connection.
TEST_F(X11Base, AConnectionThatBreaksIsMarkedAndOpenedAnew) {
  const auto opened_before = x11::Connection::opened_in_process();
  const ::Window own = make_window();
  XSync(display_, False);
  {
    x11::Connection killer(name);
    auto other = killer.open();
    ASSERT_TRUE(other) << other.error();
    x11::ErrorSection section(*other);
    XKillClient(*other, own);
    ASSERT_TRUE(section.sync());
  }
  {
    x11::ErrorSection section(display_);
    // What needs an answer finds the connection gone.
    XFlush(display_);
    Window found_root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    XQueryTree(display_, DefaultRootWindow(display_), &found_root, &parent, &children, &count);
    if (children != nullptr) XFree(children);
    EXPECT_FALSE(section.sync());
    EXPECT_TRUE(section.broken());
  }
  EXPECT_TRUE(connection->broken());
  EXPECT_EQ(connection->display(), nullptr);

  auto again = connection->open();
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(connection->broken());
  EXPECT_EQ(connection->generation(), 2u);
  EXPECT_EQ(x11::Connection::opened_in_process(), opened_before + 2);  // the killer's and the new one
  display_ = *again;
  x11::ErrorSection section(display_);
  EXPECT_NE(x11::top_level(display_, make_window()), 0u);
  EXPECT_TRUE(section.sync());
}

TEST_F(X11Base, ADisplayNobodyServesCannotBeOpened) {
  x11::Connection nobody(":4097");
  const auto opened = nobody.open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "the X display :4097 cannot be opened");
  EXPECT_EQ(nobody.display(), nullptr);
}

// A frame (a child of the root) holding a managed client window (the one with
// WM_STATE) holding a widget: the walks from each.
TEST_F(X11Base, TheWalksFindTheTopLevelAndTheClientWindow) {
  x11::ErrorSection section(display_);
  const ::Window root = DefaultRootWindow(display_);
  const ::Window frame = make_window();
  const ::Window client = make_window(frame);
  const ::Window widget = make_window(client);
  const x11::AtomId wm_state = x11::atom(display_, "WM_STATE");
  const long state[2] = {1, 0};
  XChangeProperty(display_, client, wm_state, wm_state, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(state), 2);
  ASSERT_TRUE(section.sync());

  const auto walk = x11::ancestors(display_, widget);
  EXPECT_EQ(walk.chain, (std::vector<x11::WindowId>{widget, client, frame}));
  EXPECT_TRUE(walk.reached_root);

  struct Case {
    const char* from;
    ::Window window, top, client;
  };
  for (const auto& row : std::vector<Case>{{"the widget", widget, frame, client},
                                           {"the client", client, frame, client},
                                           {"the frame", frame, frame, 0},
                                           {"the root", root, 0, 0},
                                           {"a window nobody has", kNoWindow, 0, 0}}) {
    EXPECT_EQ(x11::top_level(display_, row.window), row.top) << row.from;
    EXPECT_EQ(x11::client_window(display_, row.window, wm_state), row.client) << row.from;
    EXPECT_EQ(x11::inside(display_, row.window, frame), row.top == frame) << row.from;
  }
  // Only the window nobody has failed, and it ended no walk badly.
  EXPECT_FALSE(section.sync());
  for (const auto& error : section.errors()) EXPECT_EQ(error.resource, kNoWindow);
}

TEST_F(X11Base, PropertiesReadAsTheirTypeOrNothing) {
  x11::ErrorSection section(display_);
  const ::Window window = make_window();
  const auto set32 = [&](const char* property, Atom type, std::vector<long> items) {
    XChangeProperty(display_, window, x11::atom(display_, property), type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
    return x11::atom(display_, property);
  };
  const auto set8 = [&](const char* property, std::string text) {
    XChangeProperty(display_, window, x11::atom(display_, property), XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    return x11::atom(display_, property);
  };
  const auto cardinals = set32("_TEST_CARDINALS", XA_CARDINAL, {7, 8, 9});
  const auto windows = set32("_TEST_WINDOWS", XA_WINDOW, {static_cast<long>(window)});
  const auto atoms = set32("_TEST_ATOMS", XA_ATOM, {static_cast<long>(XA_STRING), static_cast<long>(XA_WINDOW)});
  const auto absent = x11::atom(display_, "_TEST_ABSENT");

  EXPECT_EQ(x11::cardinals(display_, window, cardinals), (std::vector<unsigned long>{7, 8, 9}));
  EXPECT_EQ(x11::cardinals(display_, window, cardinals, 2), (std::vector<unsigned long>{7, 8}));
  EXPECT_EQ(x11::first_cardinal(display_, window, cardinals), 7u);
  EXPECT_EQ(x11::first_window(display_, window, windows), window);
  EXPECT_EQ(x11::atoms(display_, window, atoms), (std::vector<x11::AtomId>{XA_STRING, XA_WINDOW}));
  // Another type, another format, or no such property: nothing.
  EXPECT_TRUE(x11::windows(display_, window, cardinals).empty());
  EXPECT_TRUE(x11::cardinals(display_, window, absent).empty());
  EXPECT_FALSE(x11::first_cardinal(display_, window, absent));
  EXPECT_TRUE(x11::has_property(display_, window, cardinals));
  EXPECT_FALSE(x11::has_property(display_, window, absent));

  struct Case {
    std::string stored;
    std::vector<std::string> parts;
    std::optional<std::string> text;
  };
  for (const auto& row :
       std::vector<Case>{{std::string("firefox\0Firefox\0", 16), {"firefox", "Firefox"}, "firefox"},
                         {std::string("\0Firefox", 8), {"", "Firefox"}, std::nullopt},
                         {"plain", {"plain"}, "plain"},
                         {std::string(5000, 'a'), {std::string(4096, 'a')}, std::string(4096, 'a')}}) {
    const auto property = set8("_TEST_TEXT", row.stored);
    EXPECT_EQ(x11::strings(display_, window, property), row.parts) << row.stored.substr(0, 20);
    EXPECT_EQ(x11::text(display_, window, property), row.text) << row.stored.substr(0, 20);
  }
  EXPECT_TRUE(x11::strings(display_, window, cardinals).empty()) << "format 32 is no text";
  EXPECT_TRUE(section.sync());
}

}  // namespace
