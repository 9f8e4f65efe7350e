// The desktop pet and the voice orb as real windows on the WebKitGTK backend
// (Xvfb of the test's own): the main page claims and syncs the pet through the
// real command channel, the pet window is mapped with an alpha visual, kept
// above and on every workspace, unfocused, at its computed place; its page
// reads its snapshot; a close request reaches the main page as a hide. The
// voice orb is made once for two quick shows, hides and shows in place, and
// alone receives its updates.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/app.hpp"
#include "host/webkitgtk/backend.hpp"
#include "src/config/context.hpp"
#include "src/pet/companion_window.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/real_app.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/waits.hpp"
#include "tests/harness/real_pet_app.hpp"
#include "tests/harness/xvfb.hpp"

// Xlib's macros come after every other header; its Status would rename
// support::Status in the code below.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace {

using namespace std::chrono_literals;
using support::json::Json;


struct PetXFacts {
  bool found = false;
  bool viewable = false;
  int depth = 0;
  int x = 0, y = 0, width = 0, height = 0;
  std::vector<std::string> states;  // _NET_WM_STATE atom names
  bool focused = false;
};

// The top-level X window titled `title`, as the X server sees it.
PetXFacts pet_x_facts(const std::string& display_name, const std::string& title) {
  PetXFacts facts;
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return facts;
  const Window root = DefaultRootWindow(display);
  Window parent = 0, returned = 0, *children = nullptr;
  unsigned int count = 0;
  const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom net_state = XInternAtom(display, "_NET_WM_STATE", False);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (XQueryTree(display, root, &returned, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count && !facts.found; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      std::string name;
      if (XGetWindowProperty(display, children[i], net_name, 0, 1024, False, utf8, &type, &format, &items, &after,
                             &data) == Success &&
          data) {
        name.assign(reinterpret_cast<char*>(data), items);
        XFree(data);
      }
      if (name != title) continue;
      facts.found = true;
      XWindowAttributes attributes;
      XGetWindowAttributes(display, children[i], &attributes);
      facts.viewable = attributes.map_state == IsViewable;
      facts.depth = attributes.depth;
      facts.width = attributes.width;
      facts.height = attributes.height;
      Window child = 0;
      XTranslateCoordinates(display, children[i], root, 0, 0, &facts.x, &facts.y, &child);
      facts.focused = focus == children[i];
      if (XGetWindowProperty(display, children[i], net_state, 0, 64, False, XA_ATOM, &type, &format, &items, &after,
                             &data) == Success &&
          data) {
        const auto* atoms = reinterpret_cast<Atom*>(data);
        for (unsigned long a = 0; a < items; ++a) {
          char* atom_name = XGetAtomName(display, atoms[a]);
          if (atom_name) facts.states.emplace_back(atom_name);
          XFree(atom_name);
        }
        XFree(data);
      }
    }
    XFree(children);
  }
  XCloseDisplay(display);
  return facts;
}

class RealPet : public test_support::RealPetApp {
 protected:
  PetXFacts facts_when(const std::string& title, const std::function<bool(const PetXFacts&)>& ready) {
    PetXFacts facts;
    (void)waits::until([&] {
      facts = pet_x_facts(display_, title);
      return ready(facts);
    });
    return facts;
  }
};

TEST_F(RealPet, ClaimAndSyncShowThePetWindowAndACloseReachesTheMainPageAsAHide) {
  run([&] {
    open_main();
    ASSERT_TRUE(evaluate("main",
                         "window.addEventListener('orvella:companion-window-requested', (e) => { "
                         "document.body.dataset.petRequest = JSON.stringify(e.detail); }); 'listening'"));
    const auto claimed = call_from_main("companion_window_claim", Json::object(), "claimed");
    ASSERT_EQ(claimed.size(), 38u) << claimed;  // a quoted lease
    const auto lease = Json::parse(claimed).get<std::string>();
    const Json payload = {{"selected", "dewey"},
                          {"name", "Bun"},
                          {"size", 64},
                          {"tasks", Json::array({Json{{"id", "t1"}, {"title", "Draft the essay"}, {"state", "working"},
                                                      {"label", "Now"}}})}};
    ASSERT_EQ(call_from_main("companion_window_sync", {{"lease", lease}, {"payload", payload}}, "synced"), "null");

    const auto facts = facts_when("Orvella Pet", [](const PetXFacts& f) { return f.viewable; });
    ASSERT_TRUE(facts.found && facts.viewable) << "the pet window was never mapped";
    EXPECT_EQ(facts.depth, 32) << "the pet window has no alpha visual";
    EXPECT_NE(std::find(facts.states.begin(), facts.states.end(), "_NET_WM_STATE_ABOVE"), facts.states.end());
    EXPECT_NE(std::find(facts.states.begin(), facts.states.end(), "_NET_WM_STATE_STICKY"), facts.states.end());
    EXPECT_FALSE(facts.focused);
    const auto focused = on_main<bool>([this] { return app_->window("companion-window")->is_focused(); });
    EXPECT_EQ(focused, std::optional<bool>(false));
    // 1280 x 1024 at scale 1: 164 x 106, 20 from the right edge, 60 from the bottom.
    EXPECT_EQ(facts.width, 164);
    EXPECT_EQ(facts.height, 106);
    EXPECT_EQ(facts.x, 1280 - 164 - 20);
    EXPECT_EQ(facts.y, 1024 - 106 - 60);

    // The pet page drew the snapshot it read (or was sent).
    EXPECT_EQ(wait_for("companion-window", "document.body && document.body.dataset.lease || ''"), lease);
    EXPECT_EQ(wait_for("companion-window", "document.getElementById('pet-name').textContent"), "Bun");

    // The user closes the pet: it stays, hidden, and the main page hears a hide.
    on_main<bool>([this] { return app_->window("companion-window")->close(); });
    EXPECT_EQ(wait_for("main", "document.body.dataset.petRequest || ''"),
              R"({"lease":")" + lease + R"(","action":{"type":"hide"}})");
    const auto hidden = facts_when("Orvella Pet", [](const PetXFacts& f) { return f.found && !f.viewable; });
    EXPECT_TRUE(hidden.found);
    EXPECT_FALSE(hidden.viewable);
    EXPECT_EQ(wait_for("companion-window", "document.body.dataset.lease === '' ? 'cleared' : ''"), "cleared");
  });
}

TEST_F(RealPet, TheVoiceOrbAppearsOnceHidesAndShowsInPlaceAndAloneHearsItsUpdates) {
  run([&] {
    open_main();
    ASSERT_TRUE(evaluate("main",
                         "window.__RIDAVAVOVIZ__.listen('voice-orb-update', () => { document.body.dataset.orbHeard = "
                         "'yes'; }); Promise.all([window.__RIDAVAVOVIZ__.invoke('voice_orb_show', {}), "
                         "window.__RIDAVAVOVIZ__.invoke('voice_orb_show', {})]).then(() => { "
                         "document.body.dataset.shown = 'both'; }, (e) => { document.body.dataset.shown = String(e); }); "
                         "'showing'"));
    ASSERT_EQ(wait_for("main", "document.body.dataset.shown || ''"), "both");
    const auto windows = on_main<std::size_t>([this] { return app_->windows().size(); });
    EXPECT_EQ(windows, std::optional<std::size_t>(2));
    const auto shown = facts_when("Voice", [](const PetXFacts& f) { return f.viewable; });
    ASSERT_TRUE(shown.viewable);
    EXPECT_EQ(shown.x, 1280 - 24 - 96);
    EXPECT_EQ(shown.y, 1024 - 96 - 72);
    EXPECT_NE(std::find(shown.states.begin(), shown.states.end(), "_NET_WM_STATE_ABOVE"), shown.states.end());

    ASSERT_EQ(call_from_main("voice_orb_hide", Json::object(), "hidden"), "null");
    EXPECT_FALSE(facts_when("Voice", [](const PetXFacts& f) { return !f.viewable; }).viewable);
    ASSERT_EQ(call_from_main("voice_orb_show", Json::object(), "again"), "null");
    const auto again = facts_when("Voice", [](const PetXFacts& f) { return f.viewable; });
    EXPECT_TRUE(again.viewable);
    EXPECT_EQ(again.x, shown.x);
    EXPECT_EQ(again.y, shown.y);

    // The orb page hears its update only once its listener is in place.
    ASSERT_EQ(wait_for("voice-orb", "window.__RIDAVAVOVIZ__ ? 'ready' : ''"), "ready");
    ASSERT_EQ(call_from_main("voice_orb_update", {{"level", 0.42}, {"state", "listening"}}, "updated"), "null");
    EXPECT_EQ(wait_for("voice-orb", "document.body.dataset.state || ''"), "listening");
    EXPECT_EQ(wait_for("voice-orb", "document.body.dataset.level || ''"), "0.42");
    EXPECT_EQ(evaluate("main", "document.body.dataset.orbHeard || 'no'"), support::Result<std::string>("no"));
  });
}

}  // namespace
