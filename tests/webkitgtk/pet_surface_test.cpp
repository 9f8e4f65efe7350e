// The pet surface drawn for real (Xvfb of the test's own): the entry points'
// answers on the real surface, the pet window's input shape equal to the
// painted frame's opaque pixels, a click on a transparent pixel reaching the
// window below and one on the pet reaching the pet page as an expand, the card (the overlay's panel)
// taking the page and giving it back, "Tuck away pet" hiding the pet, and the
// pointer log of the click.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/app.hpp"
#include "host/webkitgtk/backend.hpp"
#include "src/config/context.hpp"
#include "src/pet/companion_window.hpp"
#include "src/pet/pet_surface.hpp"
#include "tests/harness/pet_png.hpp"
#include "tests/harness/real_app.hpp"
#include "tests/harness/real_pet_app.hpp"
#include "tests/harness/scoped_env.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/waits.hpp"
#include "tests/harness/xvfb.hpp"

// Xlib's macros come after every other header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#undef Status

namespace {

using namespace std::chrono_literals;
using support::json::Json;

// The pet window: 164 x 106 at the bottom right of 1280 x 1024; a 64 pt pet
// is drawn one to one at (50, 12) from its top left.
constexpr int kPetX = 1280 - 164 - 20, kPetY = 1024 - 106 - 60;
constexpr int kSquareX = 50, kSquareY = 12;

std::set<std::pair<int, int>> input_shape_pixels(Display* display, unsigned long window) {
  std::set<std::pair<int, int>> out;
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(display, window, ShapeInput, &count, &ordering);
  for (int i = 0; i < count; ++i) {
    for (int y = rects[i].y; y < rects[i].y + rects[i].height; ++y)
      for (int x = rects[i].x; x < rects[i].x + rects[i].width; ++x) out.insert({x, y});
  }
  if (rects) XFree(rects);
  return out;
}

void click_at(Display* display, int x, int y, unsigned int button = 1) {
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XSync(display, False);
  std::this_thread::sleep_for(60ms);
  XTestFakeButtonEvent(display, button, True, CurrentTime);
  XTestFakeButtonEvent(display, button, False, CurrentTime);
  XSync(display, False);
}

// 1 for a sync that succeeded, else the number of the failure whose text it gave (0 for none).
std::int32_t sync_code(const support::Status& status) {
  if (status) return 1;
  for (auto why : {pet_surface::SyncFailure::off_main_thread, pet_surface::SyncFailure::no_window}) {
    if (pet_surface::failure(why).error() == status.error()) return static_cast<std::int32_t>(why);
  }
  return 0;
}

class RealPetSurface : public test_support::RealPetApp {
 protected:
  host::webkitgtk::OverlayFacts surface_facts() {
    return on_main<host::webkitgtk::OverlayFacts>([] { return host::webkitgtk::overlay_facts(); })
        .value_or(host::webkitgtk::OverlayFacts{});
  }
};

TEST_F(RealPetSurface, ThePetIsDrawnClickedThroughExpandedIntoItsCardAndTuckedAway) {
  test_support::ScopedEnv debug("ORVELLA_PET_POINTER_DEBUG", "1");
  run([&] {
    open_main();
    const auto claimed = call_from_main("companion_window_claim", Json::object(), "claimed");
    ASSERT_EQ(claimed.size(), 38u) << claimed;
    const auto lease = Json::parse(claimed).get<std::string>();
    ASSERT_EQ(call_from_main("companion_window_sync", {{"lease", lease}, {"payload", {{"selected", "dewey"}, {"name", "Bun"}, {"size", 64}, {"tasks", Json::array()}}}},
                        "synced"),
              "null");
    ASSERT_EQ(wait_for("companion-window", "window.__RIDAVAVOVIZ__ ? 'ready' : ''"), "ready");
    // The channel is there from the page's start; the listener goes into the loaded page.
    ASSERT_TRUE(page_ready("companion-window"));
    // The pet page hands every native action on to the pet's action command, as the real one does.
    ASSERT_TRUE(evaluate("companion-window",
                       "window.addEventListener('orvella:companion-native-action', (e) => { "
                       "document.body.dataset.native = (document.body.dataset.native || '') + JSON.stringify(e.detail) + ';'; "
                       "window.__RIDAVAVOVIZ__.invoke('companion_window_action', {request: e.detail}).then("
                       "() => { document.body.dataset.acted = (document.body.dataset.acted || '') + 'ok;'; }, "
                       "(err) => { document.body.dataset.acted = (document.body.dataset.acted || '') + String(err) + ';'; }); "
                       "}); 'listening'"));
    EXPECT_EQ(surface_facts().page, "window");

    // The entry points on the real surface.
    std::string left_half;
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) left_half += x < 32 ? std::string("\x10\x20\x30\xFF", 4) : std::string(4, '\0');
    const std::string frame = test_support::png_pixels(64, 64, left_half);
    struct Case {
      const char* name;
      std::function<std::int32_t()> call;
      std::int32_t answer;
    };
    const std::vector<Case> cases = {
        {"paint 513 wide", [&] { return int(pet_surface::paint(*app_, test_support::png_image(513, 10))); }, 0},
        {"paint no image", [&] { return int(pet_surface::paint(*app_, "no image")); }, 0},
        {"layout collapsed", [&] { return int(pet_surface::layout(*app_, 200)); }, 0},
        {"sync an array", [&] { return sync_code(pet_surface::sync(*app_, *app_->window("companion-window"), "[1]")); }, -3},
        {"paint the frame", [&] { return int(pet_surface::paint(*app_, frame)); }, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(on_main<std::int32_t>(c.call), std::optional<std::int32_t>(c.answer)) << c.name;
    std::int32_t off_main = 7;
    std::thread([&] { off_main = sync_code(pet_surface::sync(*app_, *app_->window("companion-window"), "{}")); }).join();
    EXPECT_EQ(off_main, -2);

    // The input shape is the frame's opaque pixels.
    Display* x = XOpenDisplay(display_.c_str());
    ASSERT_NE(x, nullptr);
    const auto xid = on_main<std::uint64_t>([this] { return app_->window("companion-window")->number(); });
    ASSERT_TRUE(xid && *xid != 0);
    std::set<std::pair<int, int>> opaque;
    for (int y = 0; y < 64; ++y)
      for (int c = 0; c < 32; ++c) opaque.insert({kSquareX + c, kSquareY + y});
    EXPECT_TRUE(waits::until([&] { return input_shape_pixels(x, *xid) == opaque; }))
        << "input shape pixels: " << input_shape_pixels(x, *xid).size();

    // A window of the test's own below the pet hears a click on a transparent pixel.
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = ButtonPressMask;
    const Window below = XCreateWindow(x, DefaultRootWindow(x), kPetX, kPetY, 164, 106, 0, CopyFromParent, InputOutput,
                                       CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapWindow(x, below);
    XLowerWindow(x, below);
    XSync(x, False);
    click_at(x, kPetX + 130, kPetY + 40);
    XEvent event{};
    EXPECT_TRUE(waits::until([&] { return XCheckWindowEvent(x, below, ButtonPressMask, &event) == True; }))
        << "the click on a transparent pixel did not fall through";

    // A click on the pet sends the expand action into the pet page, which opens the card with the page in it.
    click_at(x, kPetX + kSquareX + 10, kPetY + kSquareY + 30);
    EXPECT_EQ(wait_for("companion-window", "document.body.dataset.native || ''"),
              R"({"action":{"expanded":true,"type":"expand"},"lease":")" + lease + R"("};)");
    EXPECT_TRUE(waits::until([&] {
      const auto f = surface_facts();
      return f.page == "panel" && f.panel_shown;
    })) << "the card did not open with the page inside: "
        << wait_for("companion-window", "document.body.dataset.acted || ''");
    EXPECT_EQ(on_main<std::int32_t>([&] { return int(pet_surface::layout(*app_, 200)); }), std::optional<std::int32_t>(1));
    ASSERT_TRUE(evaluate("companion-window",
                       "window.__RIDAVAVOVIZ__.invoke('companion_window_action', {request: {lease: " +
                           Json(lease).dump() + ", action: {type: 'expand', expanded: false}}}); 'collapsing'"));
    EXPECT_TRUE(waits::until([&] {
      const auto f = surface_facts();
      return f.page == "window" && !f.panel_shown;
    })) << "the page did not come back from the card";

    // The pointer log has the click: a press and a release of the surface, sorted keys.
    const auto log = app_->dirs().app_log / "orvella-pet-pointer.log";
    std::vector<Json> records;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) records.push_back(Json::parse(line));
    ASSERT_GE(records.size(), 3u) << log;
    EXPECT_EQ(records[0]["phase"], "view");
    EXPECT_EQ(records[1]["phase"], "surface-down");
    EXPECT_EQ(records.back()["phase"], "surface-up");
    EXPECT_EQ(records[0].size(), 24u);
    EXPECT_EQ(records[1]["bodyHit"], true);
    EXPECT_EQ(records.back()["event"], 2);

    // "Tuck away pet" from the context menu hides the pet.
    click_at(x, kPetX + kSquareX + 10, kPetY + kSquareY + 30, 3);
    EXPECT_TRUE(waits::until([&] { return surface_facts().menu == std::vector<std::string>{"Open conversation", "Tuck away pet"}; }));
    EXPECT_EQ(on_main<bool>([] { return host::webkitgtk::choose_overlay_menu_item("Tuck away pet"); }),
              std::optional<bool>(true));
    EXPECT_TRUE(waits::until([&] {
      return on_main<bool>([this] {
               auto pet = app_->window("companion-window");
               return !pet || !pet->is_visible();
             }).value_or(false);
    })) << "the pet is still shown";
    // The pointer leaves the pet's corner: a window shown there later would take the focus from it.
    XTestFakeMotionEvent(x, -1, 5, 5, CurrentTime);
    XDestroyWindow(x, below);
    XSync(x, False);
    XCloseDisplay(x);
  });
}

TEST_F(RealPetSurface, TheFolderChooserOpensInFolderModeAndAnswersTheFolderOrACancel) {
  run([&] {
    struct Case {
      const char* name;
      std::optional<std::filesystem::path> folder;
    };
    const auto chosen = scratch_.path() / "pet-folder";
    std::filesystem::create_directories(chosen);
    for (const auto& c : std::vector<Case>{{"chosen", chosen}, {"cancelled", std::nullopt}}) {
      auto answer = std::async(std::launch::async, [this] { return app_->ask_folder({"Choose a pet folder"}); });
      EXPECT_TRUE(waits::until([&] {
        return on_main<std::vector<std::string>>([] { return host::webkitgtk::folder_choosers(); }) ==
               std::optional<std::vector<std::string>>(std::vector<std::string>{"Choose a pet folder"});
      })) << c.name;
      EXPECT_EQ(on_main<bool>([&] { return host::webkitgtk::answer_folder_chooser("Choose a pet folder", c.folder); }),
                std::optional<bool>(true));
      ASSERT_EQ(answer.wait_for(waits::bound()), std::future_status::ready) << c.name;
      const auto got = answer.get();
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.folder ? std::optional<std::string>("file://" + c.folder->string()) : std::nullopt) << c.name;
    }
  });
}

}  // namespace
