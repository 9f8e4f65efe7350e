// The previews window controller over the headless previews panel: scope,
// owner window, stacking, expiry on a manual clock, the capture hooks and the
// pointer's pass-through; and its C entry.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/link/c_entries.hpp"
#include "helper/previews/preview_window.hpp"
#include "support/crypto.hpp"

#include "tests/harness/png_header.hpp"

namespace {

namespace cuh = computer_use_helper;
using Json = nlohmann::json;
using cuh::panels::PanelRect;
using cuh::preview_frames::PreviewPoint;
using namespace std::chrono_literals;

// The one window id the fixture's owner lookup accepts; another id gets no answer, as if that
// window did not qualify.
constexpr std::uint32_t kOwnerWindow = 77;

using test_support::png_header_url;

// Each pixel takes four bytes of 0x80, so 640 by 400 makes 1,024,000 bytes. The width is widened
// to size_t first, since the product would otherwise be computed in 32 bits.
cuh::capture_preview::CaptureImage live_frame(std::uint32_t width, std::uint32_t height) {
  return {width, height,
          std::make_shared<const cuh::capture_preview::CapturePixels>(
              std::vector<std::uint8_t>(std::size_t{width} * height * 4, 0x80))};
}

// Drives the controller with a manual clock and scheduler and a headless panel. The tests change
// the gate, the owner's state or its frame, then advance time or send a request and read the
// panel's recorded state.
class PreviewWindowTest : public ::testing::Test {
 protected:
  PreviewWindowTest() {
    // This scope matches the owner and revision that request() sends by default, so a plain
    // request is in scope until a test changes one of the two sides.
    gate_.update({"project", 1});
    window_ = std::make_unique<cuh::preview_window::ComputerPreviewWindow>(cuh::preview_window::PreviewWindowContext{
        .clock = clock_,
        .scheduler = scheduler_,
        .panel = panel_,
        .gate = &gate_,
        .owner = [this](std::uint32_t id) -> std::optional<cuh::preview_scope::ComputerPreviewOwner::Snapshot> {
          // Both members are read at the time of the call, through the captured this, so a test
          // can take the owner away or move it between two checks.
          if (!owner_ok_ || id != kOwnerWindow) return std::nullopt;
          return cuh::preview_scope::ComputerPreviewOwner::Snapshot{id, owner_frame_};
        },
        .capture_stop_from_preview = [this](const std::string& id) { stops_.push_back(id); },
        .reduce_motion = {},
    });
  }

  Json request(std::vector<Json> windows, bool visible = true, std::uint64_t revision = 1,
               const Json& anchor = {{"main", kOwnerWindow}}) {
    return {{"owner", "project"}, {"revision", revision}, {"visible", visible}, {"anchor", anchor},
            {"windows", std::move(windows)}, {"locale", "en"}};
  }
  static Json card(const std::string& id, const std::string& image = png_header_url(800, 600)) {
    return {{"id", id}, {"title", id}, {"image", image}};
  }
  // stack() is dereferenced unchecked, so this may be used just while the previews exist: after an
  // accepted request and before a removal.
  cuh::preview_stack::PreviewCard* card_of(const std::string& id) { return window_->stack()->card(id); }
  // A screen point (window-system space) at a stack point of the panel.
  PreviewPoint screen(PreviewPoint local) const {
    // Screen y grows upward, stack y downward from the owner's top edge. With the owner at {100,
    // 200, 900, 700}, the stack point (100, 600) has x 100 + 100 = 200 and y 200 + 700 - 600 =
    // 300.
    return {owner_frame_.x + local.x, owner_frame_.y + owner_frame_.height - local.y};
  }

  // Declared before the scheduler, which is built from it. Both share one time, so advancing the
  // scheduler also ages the previews.
  std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>();
  std::shared_ptr<cuh::main_scheduler::ManualScheduler> scheduler_ =
      std::make_shared<cuh::main_scheduler::ManualScheduler>(clock_);
  std::shared_ptr<cuh::panels::HeadlessPreviewsPanel> panel_ = std::make_shared<cuh::panels::HeadlessPreviewsPanel>();
  cuh::preview_scope::ComputerPreviewScopeGate gate_;
  bool owner_ok_ = true;
  cuh::preview_scope::ComputerPreviewOwner::Rect owner_frame_{100, 200, 900, 700};
  std::vector<std::string> stops_;
  // Declared last and so destroyed first, while the gate it points to and the members its
  // callbacks use are still alive.
  std::unique_ptr<cuh::preview_window::ComputerPreviewWindow> window_;
};

TEST_F(PreviewWindowTest, OutOfScopeOrOwnerlessShowingCreatesNothing) {
  const struct {
    const char* name;
    Json payload;
  } cases[] = {
      {"an older revision", request({card("a")}, true, 0)},
      {"another owner", [&] { auto p = request({card("a")}); p["owner"] = "other"; return p; }()},
      {"no scope at all", {{"visible", true}, {"windows", {card("a")}}}},
      {"a revision that is not an integer", [&] { auto p = request({card("a")}); p["revision"] = 1.5; return p; }()},
  };
  // Each payload asks to be visible and holds a card, and the owner window qualifies, so the scope
  // is what refuses it. The gate stands at "project", revision 1.
  for (const auto& c : cases) {
    EXPECT_EQ(window_->sync(c.payload), Json::array()) << c.name;
    EXPECT_FALSE(window_->has_panel()) << c.name;
    EXPECT_FALSE(panel_->state().created) << c.name;
  }
  // A null owner with revision 0 matches this default gate, so the scope lets the request through
  // and the absent owner lookup is what prevents showing.
  cuh::preview_scope::ComputerPreviewScopeGate ownerless;  // owner absent, revision 0
  cuh::preview_window::ComputerPreviewWindow other({.clock = clock_,
                                                    .scheduler = nullptr,
                                                    .panel = panel_,
                                                    .gate = &ownerless,
                                                    .owner = {},
                                                    .capture_stop_from_preview = {},
                                                    .reduce_motion = {}});
  EXPECT_EQ(other.sync({{"owner", nullptr}, {"revision", 0}, {"visible", true}, {"windows", {card("a")}}}),
            Json::array());
  EXPECT_FALSE(other.has_panel());
  other.sync({{"owner", nullptr}, {"revision", 0}, {"visible", false}, {"windows", {card("a")}}});
  EXPECT_TRUE(other.has_panel()) << "hidden previews need no owner";
  EXPECT_FALSE(panel_->visible());
}

TEST_F(PreviewWindowTest, ReadsTheAnchor) {
  const struct {
    Json anchor;
    std::uint32_t want;
  } cases[] = {
      {{{"main", kOwnerWindow}}, kOwnerWindow}, {nullptr, 0}, {{{"main", 0}}, 0}, {{{"main", -1}}, 0},
      {{{"main", 4294967296ULL}}, 0}, {{{"main", 4294967295ULL}}, 4294967295U}, {{{"main", 7.0}}, 0},
      {{{"main", 7}, {"other", "x"}}, 0}, {{{"other", 7}}, 0}, {Json::array({7}), 0},
  };
  // An id is read from an object whose one key is "main" with a positive integer that fits 32
  // bits. 4294967295 fits, while 4294967296 is 2^32 and gives 0, as do the floating 7.0 and an
  // object with a second key. The largest id is read but not shown, because the lookup accepts 77
  // alone. The first case shows the panel, so the later ones also check that it is hidden again.
  for (const auto& c : cases) {
    window_->sync(request({card("a")}, true, 1, c.anchor));
    EXPECT_EQ(window_->owner_id(), c.want) << c.anchor.dump();
    EXPECT_EQ(panel_->visible(), c.want == kOwnerWindow) << c.anchor.dump();
  }
}

TEST_F(PreviewWindowTest, LiesOverTheOwnerWindowWhileItQualifies) {
  EXPECT_EQ(window_->sync(request({card("a"), card("b")})), Json::array());
  EXPECT_TRUE(panel_->visible());
  EXPECT_EQ(panel_->state().above, kOwnerWindow);
  EXPECT_EQ(panel_->state().frame, (PanelRect{100, 200, 900, 700}));
  EXPECT_EQ(panel_->state().scene.cards.size(), 2U);
  EXPECT_TRUE(window_->watching());

  owner_ok_ = false;  // another application came to the front
  // No request is sent here: within 40 ms the controller's own timer runs, looks the owner up
  // again and reacts.
  scheduler_->advance(40ms);
  EXPECT_FALSE(panel_->visible());
  // The region is emptied along with the hiding, so it holds no leftover area from the time the
  // panel was shown.
  EXPECT_TRUE(panel_->state().input_region.empty());
  owner_ok_ = true;
  owner_frame_ = {50, 60, 1000, 800};  // and the main window moved and grew meanwhile
  scheduler_->advance(40ms);
  EXPECT_TRUE(panel_->visible());
  EXPECT_EQ(panel_->state().frame, (PanelRect{50, 60, 1000, 800}));
  // The stack is resized with the panel, so its cards are laid out for the new area.
  EXPECT_EQ(window_->stack()->size(), (cuh::preview_frames::PreviewSize{1000, 800}));

  // Lowered under the owner by someone else: put back at the next stacking
  // check, at most every 0.1 s.
  const int orders = panel_->state().orders;
  panel_->state().stacked = false;
  // 150 ms is past the 0.1 s limit. The count rises by exactly one, because the first check puts
  // the panel back and the following ones find it in place.
  scheduler_->advance(150ms);
  EXPECT_EQ(panel_->state().orders, orders + 1);
  EXPECT_TRUE(panel_->above(kOwnerWindow));

  // The owner still qualifies, so this hiding comes from the request, and the timer run after it
  // must not undo it.
  window_->sync(request({card("a")}, false));
  scheduler_->advance(40ms);
  EXPECT_FALSE(panel_->visible()) << "a request that hides";
}

TEST_F(PreviewWindowTest, RemovesEverythingAfterFifteenSecondsWithoutRenewal) {
  window_->sync(request({card("a")}));
  scheduler_->advance(15s);
  window_->watch();  // exactly 15 s: still there
  EXPECT_TRUE(window_->has_panel());
  // The clock is moved directly, not through the scheduler, so no timer fires by itself and the
  // call to watch() is what removes the previews. The limit has to be exceeded: 15 s is kept, 15 s
  // and 1 ns is not.
  clock_->advance(1ns);
  window_->watch();
  EXPECT_FALSE(window_->has_panel());
  EXPECT_FALSE(window_->watching());
  // The removal also cancels the timer; a leftover one would go on running for a panel that is
  // gone.
  EXPECT_EQ(scheduler_->timers(), 0U);
  EXPECT_FALSE(panel_->state().created);

  // Heartbeats of a running capture, live frames and drags renew it; a
  // heartbeat without a running capture does not.
  window_->sync(request({card("a")}));
  scheduler_->advance(10s);
  // No capture runs, so this does not count, and the age at the end is 10 + 10 = 20 s.
  window_->capture_heartbeat();
  scheduler_->advance(10s);
  EXPECT_FALSE(window_->has_panel());

  window_->sync(request({card("a")}));
  window_->capture_started("com.example:7", "project");
  scheduler_->advance(10s);
  // With a capture running the age starts again here, so 10 s later the previews are still there.
  // touch() restarts it once more: 14 s is within the limit, 14 + 2 = 16 s is past it.
  window_->capture_heartbeat();
  scheduler_->advance(10s);
  EXPECT_TRUE(window_->has_panel());
  window_->touch();
  scheduler_->advance(14s);
  EXPECT_TRUE(window_->has_panel());
  scheduler_->advance(2s);
  EXPECT_FALSE(window_->has_panel());
}

TEST_F(PreviewWindowTest, ScopeChangesAndEmptyListsClearThePreviews) {
  window_->sync(request({card("a"), card("b")}));
  // Without a "selected" in the request the last card, "b", is in front, so selecting "a" is a
  // change and leaves an event pending.
  window_->stack()->select("a");
  // An empty list returns the pending events once and removes the panel.
  EXPECT_EQ(window_->sync(request({})), Json::array({{{"id", "a"}, {"action", "select"}}}));
  EXPECT_FALSE(window_->has_panel());
  EXPECT_EQ(window_->sync(request({})), Json::array());

  window_->sync(request({card("a"), card("b")}));
  // The empty list removed the first panel, so this request had to create a second one.
  EXPECT_EQ(panel_->state().creations, 2);
  window_->stack()->select("a");
  gate_.update({"project", 2});
  // A newer scope removes the old previews, pending events included.
  EXPECT_EQ(window_->sync(request({card("a"), card("b")}, true, 2)), Json::array());
  EXPECT_EQ(panel_->state().creations, 3);

  window_->scope_changed({"project", 2});
  EXPECT_TRUE(window_->has_panel()) << "the scope shown";
  // Revision 1 also differs from the shown revision 2, so a difference alone does not clear the
  // previews. Further down the gate moves to 3 first, and the notice that matches it does clear
  // them.
  window_->scope_changed({"project", 1});
  EXPECT_TRUE(window_->has_panel()) << "an older scope than the gate's";
  gate_.update({"project", 3});
  window_->scope_changed({"project", 3});
  EXPECT_FALSE(window_->has_panel());
}

TEST_F(PreviewWindowTest, LiveFramesAndTheCaptureHooks) {
  const std::string live = "com.example:7";
  // The capture starts before there is a panel; the controller remembers it and applies it to the
  // cards of the request that follows.
  window_->capture_started(live, "project");
  window_->sync(request({card("a"), card(live)}));
  // The request does carry a readable 800 by 600 image for this card, but it is not used while the
  // capture is running.
  EXPECT_FALSE(card_of(live)->frame_image) << "the live card waits for a frame";
  window_->capture_frame(live_frame(640, 400), "com.other:1");
  EXPECT_FALSE(card_of(live)->frame_image) << "frames of another window are ignored";
  window_->capture_frame(live_frame(640, 400), live);
  ASSERT_TRUE(card_of(live)->frame_image);
  EXPECT_EQ(card_of(live)->frame_image->width, 640U);
  // bgra is true for the pixels of a live frame and false for an image taken from a request, as
  // the check after the replacement shows.
  EXPECT_TRUE(card_of(live)->frame_image->pixels.bgra);
  window_->sync(request({card("a"), card(live, png_header_url(100, 100))}));
  EXPECT_EQ(card_of(live)->frame_image->width, 640U) << "the request's image does not replace live frames";

  // A pause blocks only the live card until resumed and the next frame.
  window_->capture_paused(false);
  EXPECT_FALSE(card_of(live)->frame_image);
  EXPECT_TRUE(card_of("a")->frame_image);
  EXPECT_TRUE(panel_->visible());
  window_->capture_resumed();
  EXPECT_FALSE(window_->blocked_images().contains(live));
  window_->capture_frame(live_frame(640, 400), live);
  EXPECT_TRUE(card_of(live)->frame_image);

  // A stop by the user hides the panel and blanks every card, whatever the
  // requests say, until a capture starts again, which brings back only its card.
  window_->capture_paused(true);
  EXPECT_FALSE(panel_->visible());
  EXPECT_FALSE(card_of("a")->frame_image);
  // This request asks to be visible and brings images, and neither gets through. The timer run
  // after it checks that the periodic look at the owner does not show the panel either.
  window_->sync(request({card("a"), card(live)}));
  scheduler_->advance(40ms);
  EXPECT_FALSE(panel_->visible());
  EXPECT_FALSE(card_of("a")->frame_image);
  // A new start lifts the block for this id and lets the panel show again, while "a" stays blank
  // although its request image is readable.
  window_->capture_started(live, "project");
  window_->capture_frame(live_frame(320, 200), live);
  window_->sync(request({card("a"), card(live)}));
  EXPECT_TRUE(panel_->visible());
  EXPECT_TRUE(card_of(live)->frame_image);
  EXPECT_FALSE(card_of("a")->frame_image) << "still blocked";

  // Replaced: the card takes its request image at the next request.
  window_->capture_replaced();
  EXPECT_FALSE(window_->stack()->native_identity);
  // The earlier request image of 100 by 100 was ignored because the card was live; with that
  // identity gone, this one of 100 by 50 is taken.
  window_->sync(request({card("a"), card(live, png_header_url(100, 50))}));
  ASSERT_TRUE(card_of(live)->frame_image);
  EXPECT_EQ(card_of(live)->frame_image->width, 100U);
  EXPECT_FALSE(card_of(live)->frame_image->pixels.bgra);

  // A capture started under another project's scope feeds no card here.
  window_->capture_started(live, "other");
  // The frame carries the right id, but its capture belongs to another owner than the scope shown,
  // so the width stays 100 and does not become 640.
  window_->capture_frame(live_frame(640, 400), live);
  EXPECT_EQ(card_of(live)->frame_image->width, 100U);
}

TEST_F(PreviewWindowTest, TakesThePointerOnlyOverCardsAndTheToolbar) {
  window_->sync(request({card("a"), card("b")}));  // b in front at (470, 140, 400, 300)
  window_->pointer(screen({100, 600}));
  EXPECT_TRUE(window_->ignores_mouse());
  const auto region = panel_->state().input_region;
  ASSERT_EQ(region.size(), 2U) << "the two cards' images";
  // The region is in the panel's own coordinates, from its top left corner, so this entry equals
  // the image rectangle without the owner's offset. The entries follow the paint order, the front
  // card last.
  EXPECT_EQ(region[1], (PanelRect{470, 140, 400, 300}));

  // The stack point (600, 300) is (700, 600) on screen: 100 + 600 and 200 + 700 - 300.
  window_->pointer(screen({600, 300}));
  EXPECT_FALSE(window_->ignores_mouse());
  EXPECT_EQ(window_->stack()->hovered(), "b");
  EXPECT_EQ(panel_->state().input_region.size(), 3U) << "and the toolbar over the hovered card";

  // The watchdog's re-evaluation reads where the pointer is now: moved off
  // the cards over another window, the hover ends.
  const auto away = screen({100, 600});
  // The test sets what the panel reports as the pointer and does not call pointer(), so the hover
  // can end just through the timer run.
  panel_->state().pointer = cuh::panels::PanelPoint{away.x, away.y};
  scheduler_->advance(40ms);
  EXPECT_EQ(window_->stack()->hovered(), "");
  EXPECT_TRUE(window_->ignores_mouse());
  panel_->state().pointer.reset();
  window_->pointer(screen({600, 300}));

  // A press holds the whole panel until released; a button released in
  // another application ends it as well.
  auto* input = panel_->input();
  ASSERT_NE(input, nullptr);
  input->panel_pointer(cuh::panels::PreviewsPanelInput::Pointer::down, {screen({600, 300}).x, screen({600, 300}).y});
  EXPECT_TRUE(window_->stack()->pointer_held());
  // While the button is down the region covers all 900 by 700 points, so a drag is still followed
  // once the pointer has left the cards.
  EXPECT_EQ(panel_->state().input_region, (std::vector<PanelRect>{{0, 0, 900, 700}}));
  // Screen (10, 10) is the stack point (-90, 890), outside the panel, so nothing is under the
  // pointer after the release and clicks pass through again.
  window_->foreign_button_up(screen({10, 10}));
  EXPECT_FALSE(window_->stack()->pointer_held());
  EXPECT_TRUE(window_->ignores_mouse());

  // A click on the toolbar's close button closes the hovered card.
  window_->pointer(screen({600, 300}));
  const auto close = window_->stack()->close_control().frame;
  // Half of the control's 32 points is 16, so this is its centre. For an image at (470, 140) the
  // control starts at (470, 106), its centre is (486, 122), and the screen point is (586, 778).
  const auto at = screen({close.x + 16, close.y + 16});
  // The move comes first so that the controller finds the pointer on the toolbar, which keeps "b"
  // hovered; the press and the release then land on the same control.
  input->panel_pointer(cuh::panels::PreviewsPanelInput::Pointer::moved, {at.x, at.y});
  input->panel_pointer(cuh::panels::PreviewsPanelInput::Pointer::down, {at.x, at.y});
  input->panel_pointer(cuh::panels::PreviewsPanelInput::Pointer::up, {at.x, at.y});
  // The stop callback runs although no capture was started: closing a card reports its id in
  // either case. The event itself is handed over by the next request, which still lists "b".
  EXPECT_EQ(stops_, (std::vector<std::string>{"b"}));
  EXPECT_EQ(window_->sync(request({card("a"), card("b")})), Json::array({{{"id", "b"}, {"action", "close"}}}));
}

// What the panel hands accessibility tools: every card's label and help, the
// controls' labels; and their presses, which act as clicks do.
TEST_F(PreviewWindowTest, TheSceneCarriesTheLabelsAndAccessibilityPressesActAsClicks) {
  const std::string live = "com.example:7";
  window_->capture_started(live, "project");
  window_->capture_frame(live_frame(640, 400), live);
  auto notes = card("notes");
  notes["title"] = "Notes";
  auto shared = card(live);
  shared["title"] = "Mail";
  // The shared window is listed first and so painted behind; "notes", as the last one, is in
  // front.
  window_->sync(request({shared, notes}));
  const auto& scene = panel_->state().scene;
  ASSERT_EQ(scene.cards.size(), 2U);
  const std::string help = "Select a preview. Drag or use arrow keys to move the group inside Orvella.";
  std::vector<std::string> labels;
  for (const auto& drawn : scene.cards) {
    labels.push_back(drawn.label);
    EXPECT_EQ(drawn.help, help);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Show Mail preview", "Show Notes preview"})) << "in paint order";
  // Index 0 is the close control and index 1 the open control. Both have their labels even while
  // the toolbar is hidden.
  EXPECT_EQ(scene.controls[0].label, "Close preview");
  EXPECT_EQ(scene.controls[1].label, "Open original application");
  auto* input = panel_->input();
  ASSERT_NE(input, nullptr);

  // The toolbar is hidden: its controls take no press.
  input->panel_control_press(false);
  EXPECT_EQ(window_->stack()->events(), Json::array());
  EXPECT_EQ(window_->stack()->order().size(), 2U);

  // Pressing the shared window's card selects and focuses it; the toolbar
  // comes over it, and its close control stops the sharing.
  input->panel_press(0);
  EXPECT_EQ(window_->stack()->selected(), live);
  EXPECT_EQ(window_->stack()->focused(), live);
  EXPECT_FALSE(panel_->state().scene.controls[0].hidden);
  EXPECT_EQ(panel_->state().scene.controls[0].label, "Stop sharing");
  input->panel_control_press(false);
  EXPECT_EQ(stops_, std::vector<std::string>{live});
  EXPECT_EQ(window_->sync(request({shared, notes})),
            Json::array({{{"id", live}, {"action", "select"}}, {{"id", live}, {"action", "close"}}}));
  // The request still lists the shared window, but a closed card stays out, so index 0 means
  // "notes" from here on.
  ASSERT_EQ(panel_->state().scene.cards.size(), 1U);
  EXPECT_EQ(panel_->state().scene.cards[0].label, "Show Notes preview");

  // The open control while the previews are busy is disabled: no press.
  input->panel_press(0);
  auto busy = request({shared, notes});
  busy["busy"] = true;
  // The answer is ignored here, but the call also hands over whatever was pending. The empty
  // answer after the press therefore shows that the press itself recorded nothing.
  window_->sync(busy);
  EXPECT_FALSE(panel_->state().scene.controls[1].enabled);
  input->panel_control_press(true);
  EXPECT_EQ(window_->sync(busy), Json::array());
  window_->sync(request({shared, notes}));
  // The refused press was not kept for later: one open event comes back, from this press.
  input->panel_control_press(true);
  EXPECT_EQ(window_->sync(request({shared, notes})), Json::array({{{"id", "notes"}, {"action", "open"}}}));
}

TEST(PreviewWindowEntry, AnswersNullForBadArgumentsAndMallocdTextOtherwise) {
  auto clock = std::make_shared<support::ManualClock>();
  auto panel = std::make_shared<cuh::panels::HeadlessPreviewsPanel>();
  cuh::preview_scope::ComputerPreviewScopeGate gate;
  auto window = std::make_shared<cuh::preview_window::ComputerPreviewWindow>(
      cuh::preview_window::PreviewWindowContext{.clock = clock,
                                                .scheduler = nullptr,
                                                .panel = panel,
                                                .gate = &gate,
                                                .owner = {},
                                                .capture_stop_from_preview = {},
                                                .reduce_motion = {}});
  // This has to run before bind(). The entry reaches its window through a binding shared by the
  // whole process, and without one even a well-formed request gets null.
  EXPECT_EQ(ov_computer_preview_window(R"({"owner":null,"revision":0})"), nullptr) << "nothing bound";
  // The binding holds a plain pointer and does not keep the window alive, which is why it is
  // cleared again before the end of the test.
  cuh::c_entries::bind({.previews = window.get()});
  // The request has to be a JSON object: an array and a string parse as JSON but are refused as
  // well. The cast gives the list a single element type, since nullptr has a type of its own.
  for (const char* bad : {static_cast<const char*>(nullptr), "[1]", "not json", "\"text\""})
    EXPECT_EQ(ov_computer_preview_window(bad), nullptr) << (bad ? bad : "null");
  char* answer = ov_computer_preview_window(R"({"owner":null,"revision":0,"windows":[]})");
  ASSERT_NE(answer, nullptr);
  EXPECT_STREQ(answer, "[]");
  // The caller owns the text and has to release it with free(), as it comes from malloc.
  std::free(answer);
  // Called directly, the window returns a result object instead of C text, and a request without
  // "windows" is answered with an empty list of events.
  EXPECT_EQ(window->request({{"owner", nullptr}, {"revision", 0}}).value(), Json::array());
  // Cleared while the window still exists, so that a later caller in this process does not reach a
  // destroyed one.
  cuh::c_entries::bind({});
  // This object reports the failure as an error text, where the C entry has just null to return.
  EXPECT_EQ(cuh::seams::no_previews().request({{"owner", nullptr}, {"revision", 0}}).error(),
            "The native Computer Use operation returned no result");
}

}  // namespace
