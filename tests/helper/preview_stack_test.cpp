// The previews stack as a model: its geometry, its cards and their images,
// the toolbar, and one scripted sequence of the user's select, drag, keys,
// close and open with the events it returns.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "helper/previews/preview_stack.hpp"
#include "support/crypto.hpp"

#include "tests/harness/png_header.hpp"

namespace {

namespace cuh = computer_use_helper;
using Json = nlohmann::json;
using cuh::preview_frames::PreviewPoint;
using cuh::preview_frames::PreviewRect;
using cuh::preview_stack::PreviewStack;
using namespace std::chrono_literals;

using test_support::png_header_url;

// The title is a Json value so that a test can pass something other than text, as the labels test
// does with 5. The default image of 800 by 600 pixels is shown at 400 by 300 points when its card
// is in front.
Json item(const std::string& id, const std::string& image = png_header_url(800, 600), const Json& title = "Notes") {
  return {{"id", id}, {"title", title}, {"image", image}};
}

// The keys of extra are merged last, so they replace a top-level key of the same name.
Json payload(std::vector<Json> items, const Json& selected = nullptr, const Json& extra = Json::object()) {
  Json out = {{"windows", std::move(items)}, {"selected", selected}};
  out.update(extra);
  return out;
}

Json event(const std::string& id, const std::string& action) { return {{"id", id}, {"action", action}}; }

// Records what the stack asks of its surroundings, for the tests to read afterwards. One flag goes
// the other way: reduce is the answer the stack gets from reduce_motion().
class RecordingHost final : public cuh::preview_stack::PreviewStackHost {
 public:
  void touch() override { ++touches; }
  void pointer(std::optional<PreviewPoint> at) override { pointers.push_back(at); }
  void capture_stop_from_preview(const std::string& id) override { stops.push_back(id); }
  void order_out() override { ++order_outs; }
  bool reduce_motion() override { return reduce; }

  int touches = 0;
  std::vector<std::optional<PreviewPoint>> pointers;
  std::vector<std::string> stops;
  int order_outs = 0;
  bool reduce = false;
};

class PreviewStackTest : public ::testing::Test {
 protected:
  // Dereferences card() unchecked, so the id must be one the stack still holds; for a closed card
  // card() returns null.
  PreviewRect image(const std::string& id) { return stack_.card(id)->image_rect(); }
  // Runs the animation until every card is in place.
  void settle() {
    // The cap of 600 steps of 16 ms, 9.6 s on the manual clock, makes an animation that does not
    // end fail the test instead of hanging it. The clock moves before each tick, since time stands
    // still otherwise.
    for (int ticks = 0; stack_.animating() && ticks < 600; ++ticks) {
      clock_->advance(16ms);
      stack_.tick();
    }
    // A failure here returns from settle() alone; the calling test goes on with its next line.
    ASSERT_FALSE(stack_.animating());
  }

  // The clock and the host are declared before stack_, whose initializer uses both. Destruction
  // runs in reverse, so the host outlives the stack that holds a plain pointer to it.
  std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>();
  RecordingHost host_;
  PreviewStack stack_{{900, 700}, clock_, &host_};
};

TEST_F(PreviewStackTest, FirstLayoutPlacesTheGroupWithoutAnimation) {
  EXPECT_EQ(stack_.sync(payload({item("one")})), Json::array());
  EXPECT_EQ(stack_.leader(), (PreviewPoint{470, 140}));
  // The image's right edge is at 470 + 400 = 870, 30 points short of the stack's width of 900.
  EXPECT_EQ(image("one"), (PreviewRect{470, 140, 400, 300}));
  // The frame is the image grown by 12 points on every side: 470 - 12 = 458 and 400 + 24 = 424.
  EXPECT_EQ(stack_.card("one")->frame, (PreviewRect{458, 128, 424, 324}));
  EXPECT_FALSE(stack_.animating());

  stack_.sync(payload({item("one"), item("two")}, "two"));
  EXPECT_EQ(stack_.front(), "two");
  EXPECT_EQ(stack_.paint_order(), (std::vector<std::string>{"one", "two"}));
  settle();
  EXPECT_EQ(image("two"), (PreviewRect{470, 140, 400, 300}));
  // A card behind has 84 percent of its size in front, 400 x 0.84 = 336 and 300 x 0.84 = 252. It
  // starts 44 points further left, with the top edges level.
  EXPECT_EQ(image("one"), (PreviewRect{426, 140, 336, 252}));
  EXPECT_TRUE(stack_.close_control().hidden) << "no card hovered or focused";

  // Emptying the list takes effect without a closing animation, and the selection goes back to the
  // empty string.
  stack_.sync(payload({}));
  EXPECT_TRUE(stack_.cards().empty());
  EXPECT_TRUE(stack_.order().empty());
  EXPECT_EQ(stack_.selected(), "");
  EXPECT_FALSE(stack_.animating());
}

TEST_F(PreviewStackTest, ReadsOnlyWellFormedPngDataUrls) {
  const std::string good = png_header_url(800, 600);
  const struct {
    const char* name;
    Json image;
    bool shown;
  } cases[] = {
      {"a PNG data URL", good, true},
      {"another media type", "data:image/jpeg;base64," + good.substr(22), false},
      {"Base64 with a stray character", good + "*", false},
      {"Base64 with white space", good.substr(0, 30) + " " + good.substr(30), false},
      {"not a PNG", "data:image/png;base64," + support::crypto::base64_encode("GIF89a and some more bytes here ok"),
       false},
      {"a zero width", png_header_url(0, 600), false},
      {"not text", 42, false},
      {"absent", nullptr, false},
  };
  // The cases share one stack and one id, and the first gives the card an image. The later ones
  // therefore also show that an unreadable image takes away the one from the request before.
  for (const auto& c : cases) {
    Json entry = {{"id", "card"}, {"title", "T"}};
    if (!c.image.is_null()) entry["image"] = c.image;
    stack_.sync(payload({entry}));
    ASSERT_NE(stack_.card("card"), nullptr) << c.name;
    EXPECT_EQ(stack_.card("card")->frame_image.has_value(), c.shown) << c.name;
    // A rejected image does not reject its card: card() still finds it, hidden, while
    // visible_order() leaves it out.
    EXPECT_EQ(stack_.card("card")->hidden, !c.shown) << c.name;
    EXPECT_EQ(stack_.visible_order().size(), c.shown ? 1U : 0U) << c.name;
  }
}

TEST_F(PreviewStackTest, ScriptedSelectDragKeysCloseAndOpen) {
  const auto three = payload({item("a"), item("b"), item("c")}, "c");
  stack_.sync(three);
  EXPECT_EQ(image("c"), (PreviewRect{470, 140, 400, 300}));
  // The cards behind keep the request's order with the selected one left out: "a" comes first at
  // 470 - 44 = 426, then "b" at 470 - 88 = 382.
  EXPECT_EQ(image("a"), (PreviewRect{426, 140, 336, 252}));
  EXPECT_EQ(image("b"), (PreviewRect{382, 140, 336, 252}));

  // A click on "a": it takes the front card's place, animated, and gets the toolbar.
  stack_.mouse_down("a", {100, 100});
  stack_.mouse_up("a", {100, 100});
  EXPECT_EQ(stack_.selected(), "a");
  // events() just looks at the pending list, while sync() hands it over and empties it. This event
  // therefore still shows in the checks further down.
  EXPECT_EQ(stack_.events(), Json::array({event("a", "select")}));
  EXPECT_TRUE(stack_.animating());
  EXPECT_EQ(host_.pointers.back(), (PreviewPoint{100, 100}));
  settle();
  EXPECT_EQ(image("a"), (PreviewRect{470, 140, 400, 300}));
  // "b" moves up and "c" goes to the far end, because the order behind is again a, b, c without
  // the selected card, not the order of last use.
  EXPECT_EQ(image("b"), (PreviewRect{426, 140, 336, 252}));
  EXPECT_EQ(image("c"), (PreviewRect{382, 140, 336, 252}));
  EXPECT_EQ(stack_.toolbar_identity(), "a");
  // The toolbar starts 34 points above the image, at 140 - 34 = 106, and its height of 36 reaches
  // 2 points into it. The open control follows the close control after a gap of 4: 470 + 32 + 4 =
  // 506.
  EXPECT_EQ(stack_.toolbar_rect(), (PreviewRect{470, 106, 70, 36}));
  EXPECT_FALSE(stack_.close_control().hidden);
  EXPECT_EQ(stack_.close_control().frame, (PreviewRect{470, 106, 32, 32}));
  EXPECT_EQ(stack_.open_control().frame, (PreviewRect{506, 106, 32, 32}));

  // A press that moves 3 points is a click; from 4 points on the group follows
  // the pointer (screen y up is stack y down), the front card at once.
  stack_.mouse_down("a", {200, 200});
  stack_.mouse_dragged("a", {203, 200});
  EXPECT_EQ(stack_.leader(), (PreviewPoint{470, 140}));
  EXPECT_FALSE(stack_.dragging());
  // The offset counts from the press at (200, 200), not from the last drag event: x is 10 less,
  // giving 470 - 10 = 460, and y is 5 less, giving 140 + 5 = 145. Counted from (203, 200), x would
  // become 457.
  stack_.mouse_dragged("a", {190, 195});
  EXPECT_TRUE(stack_.dragging());
  EXPECT_EQ(stack_.leader(), (PreviewPoint{460, 145}));
  EXPECT_EQ(image("a"), (PreviewRect{460, 145, 400, 300})) << "the front card moves without animation";
  EXPECT_EQ(host_.touches, 1) << "a drag renews the previews";
  stack_.mouse_up("a", {190, 195});
  EXPECT_FALSE(stack_.dragging());
  EXPECT_FALSE(stack_.pointer_held());
  settle();
  EXPECT_EQ(stack_.events().size(), 1U) << "selecting the selected card records nothing";

  // Keys move the group: 10 points, 40 with Shift; Down is down on screen.
  const struct {
    cuh::preview_stack::PreviewKey key;
    bool shift;
    PreviewPoint leader;
  } keys[] = {
      {cuh::preview_stack::PreviewKey::left, false, {450, 145}},
      {cuh::preview_stack::PreviewKey::left, true, {410, 145}},
      {cuh::preview_stack::PreviewKey::down, false, {410, 155}},
      {cuh::preview_stack::PreviewKey::up, true, {410, 115}},
      {cuh::preview_stack::PreviewKey::right, false, {420, 115}},
  };
  // The rows build on one another, starting from the (460, 145) that the drag left, so reordering
  // them changes the expected points.
  for (const auto& k : keys) {
    EXPECT_TRUE(stack_.key_down("a", static_cast<int>(k.key), k.shift));
    EXPECT_EQ(stack_.leader(), k.leader) << static_cast<int>(k.key);
  }
  EXPECT_FALSE(stack_.key_down("a", 0, false)) << "other keys are the platform's";

  // Escape closes the hovered card; the selection falls to the last id left.
  EXPECT_TRUE(stack_.key_down("a", static_cast<int>(cuh::preview_stack::PreviewKey::escape), false));
  // The host hears of the closing at once, while the close event waits for the next request.
  EXPECT_EQ(host_.stops, (std::vector<std::string>{"a"}));
  EXPECT_EQ(stack_.order(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(stack_.selected(), "c");
  EXPECT_EQ(stack_.toolbar_identity(), "");
  // With nothing hovered or focused, open acts on the selected card.
  stack_.open_selected();
  EXPECT_EQ(stack_.events(), Json::array({event("a", "select"), event("a", "close"), event("c", "open")}));

  // The next request gets the events once; while they were pending its
  // "selected" was ignored, and the closed card stays closed while listed.
  EXPECT_EQ(stack_.sync(payload({item("a"), item("b"), item("c")}, "b")),
            Json::array({event("a", "select"), event("a", "close"), event("c", "open")}));
  EXPECT_EQ(stack_.selected(), "c");
  EXPECT_EQ(stack_.card("a"), nullptr);
  // Nothing is pending any more, so the request's "selected" counts again.
  EXPECT_EQ(stack_.sync(payload({item("a"), item("b"), item("c")}, "b")), Json::array());
  EXPECT_EQ(stack_.selected(), "b");
  // A request without "a" makes the stack forget that it was closed; without this line the next
  // one would still leave it out.
  stack_.sync(payload({item("b"), item("c")}, "b"));
  stack_.sync(three);
  EXPECT_NE(stack_.card("a"), nullptr) << "left the list, then listed again: back";

  // Closing every card orders the panel out.
  for (const auto& id : {"a", "b", "c"}) {
    // image() dereferences the card, so it is read before this round closes it. An empty rectangle
    // means a card not laid out, and the pointer then goes to the origin.
    stack_.hover(image(id) == PreviewRect{} ? PreviewPoint{} : PreviewPoint{image(id).x + 15, image(id).y + 15},
                 true);
    stack_.select(id);
    stack_.cancel_interaction();
    stack_.close_selected();
  }
  EXPECT_TRUE(stack_.visible_order().empty());
  // The first two closings still leave a visible card, so the host gets this call once, at the
  // third.
  EXPECT_EQ(host_.order_outs, 1);
}

TEST_F(PreviewStackTest, BusyRefusesSelectAndOpenButNotClose) {
  stack_.sync(payload({item("a"), item("b")}, "b", {{"busy", true}}));
  EXPECT_FALSE(stack_.open_control().enabled);
  stack_.select("a");
  // Both refused calls are dropped, not queued: they record no event and leave the selection
  // alone.
  stack_.open_selected();
  EXPECT_EQ(stack_.selected(), "b");
  EXPECT_EQ(stack_.events(), Json::array());
  stack_.close_selected();
  EXPECT_EQ(stack_.events(), Json::array({event("b", "close")}));
  // The busy state does not outlast its request: the true of the first one is overwritten here.
  stack_.sync(payload({item("a")}, "a", {{"busy", "yes"}}));
  EXPECT_TRUE(stack_.open_control().enabled) << "a busy that is not a boolean is false";
}

TEST_F(PreviewStackTest, HoverHitTestingAndTheToolbar) {
  // No settle() is needed, as a first layout places the cards at once. "a" spans x 426 to 762 and
  // "b" 470 to 870, so they overlap from 470 to 762.
  stack_.sync(payload({item("a"), item("b")}, "b"));
  // The front card is painted on top where the two overlap.
  EXPECT_EQ(stack_.hit_card({480, 150}), "b");
  EXPECT_EQ(stack_.hit_card({430, 150}), "a");
  // This point is half a point inside the image rectangle of "a", so a plain rectangle test would
  // report a hit.
  EXPECT_EQ(stack_.hit_card({426.5, 140.5}), std::nullopt) << "outside the rounded corner";
  EXPECT_EQ(stack_.hit_card({429, 143}), "a") << "inside the rounded corner";
  EXPECT_EQ(stack_.hit_card({100, 600}), std::nullopt);
  stack_.focus("a");
  EXPECT_EQ(stack_.toolbar_identity(), "a");
  // The second argument is false for a check with the pointer at rest and true for a real
  // movement.
  stack_.hover({480, 150}, false);
  EXPECT_EQ(stack_.hovered(), "b");
  EXPECT_EQ(stack_.focused(), "a") << "a re-evaluation keeps the focus";
  const auto toolbar = *stack_.toolbar_rect();
  // The point's y is 106 + 5 = 111, above both images, whose top is at 140. No card lies under it,
  // so it is the toolbar that keeps the hover.
  stack_.hover({toolbar.x + 40, toolbar.y + 5}, true);
  EXPECT_EQ(stack_.hovered(), "b") << "the toolbar stays over its card";
  EXPECT_TRUE(stack_.interactive({toolbar.x + 40, toolbar.y + 5}));
  stack_.hover({100, 600}, true);
  EXPECT_EQ(stack_.hovered(), "");
  EXPECT_EQ(stack_.focused(), "") << "real pointer movement clears the focus";
  EXPECT_EQ(stack_.key_card(), "a") << "but the keyboard stays with the card";
  EXPECT_FALSE(stack_.interactive({100, 600}));
  EXPECT_TRUE(stack_.close_control().hidden);
}

TEST_F(PreviewStackTest, LabelsFollowTheLocaleAndTheLiveCard) {
  // The title 5 is not text, so the label falls back to "application".
  stack_.sync(payload({item("a", png_header_url(800, 600), 5), item("com.example:7")}, nullptr, {{"locale", "zh-CN"}}));
  // Set after the first request, so the card has already taken an image from it. The request below
  // then offers one that cannot be read.
  stack_.native_identity = "com.example:7";
  EXPECT_EQ(stack_.card("a")->label, "显示 application 预览");
  EXPECT_EQ(stack_.card("a")->help, "选择预览；拖动或使用方向键在 Orvella 内移动整组预览。");
  EXPECT_EQ(stack_.open_control().label, "打开原应用");
  stack_.focus("a");
  EXPECT_EQ(stack_.close_control().label, "关闭预览");
  stack_.sync(payload({item("a"), item("com.example:7", "not an image")}, nullptr, {{"locale", "ZH"}}));
  EXPECT_EQ(stack_.card("a")->label, "Show Notes preview") << "the prefix test is case-sensitive";
  EXPECT_EQ(stack_.card("a")->help, "Select a preview. Drag or use arrow keys to move the group inside Orvella.");
  EXPECT_TRUE(stack_.card("com.example:7")->frame_image) << "the live card keeps its image";
  stack_.focus("com.example:7");
  EXPECT_EQ(stack_.close_control().label, "Stop sharing");
  EXPECT_EQ(stack_.open_control().label, "Open original application");

  // The block shows at the next sync(), although that request brings a readable image for "a".
  stack_.blocked_images = {"a"};
  stack_.sync(payload({item("a"), item("com.example:7")}));
  EXPECT_FALSE(stack_.card("a")->frame_image) << "a blocked card shows no image";
}

TEST_F(PreviewStackTest, TheLeaderSwitchesAlignmentOnlyOutsideTheMiddleBand) {
  stack_.sync(payload({item("a"), item("b")}, "b"));
  const struct {
    double y;
    bool aligned_before;
    bool aligned_after;
  } cases[] = {{0.4 * 700, false, false}, {0.4 * 700, true, true}, {0.3 * 700, true, false},
               {0.6 * 700, false, true}};
  for (const auto& c : cases) {
    // This first move forces the starting alignment; the second is the one tested. At a height of
    // 700, a leader at 280 keeps the alignment it had, 210 switches to the top and 420 to the
    // bottom.
    stack_.move_leader({400, c.aligned_before ? 0.6 * 700 : 0.3 * 700});
    ASSERT_EQ(stack_.bottom_aligned(), c.aligned_before);
    stack_.move_leader({400, c.y});
    EXPECT_EQ(stack_.bottom_aligned(), c.aligned_after) << c.y;
  }
  // Bottom aligned, a selection change by a request keeps the old front
  // image's bottom edge.
  settle();
  // The last case left the stack bottom aligned. The new image of "a" is 4:1 where that of "b" is
  // 4:3, so the heights change while this edge has to stay.
  const double bottom = image("b").max_y();
  stack_.sync(payload({item("a", png_header_url(400, 100)), item("b")}, "a"));
  settle();
  EXPECT_EQ(stack_.front(), "a");
  EXPECT_DOUBLE_EQ(image("a").max_y(), bottom);
  EXPECT_DOUBLE_EQ(image("b").max_y(), bottom);
}

TEST(PreviewStackSize, TooSmallAStackLaysNothingOut) {
  const auto clock = std::make_shared<support::ManualClock>();
  for (const cuh::preview_frames::PreviewSize size :
       {cuh::preview_frames::PreviewSize{48, 400}, cuh::preview_frames::PreviewSize{400, 88}}) {
    // One size fails by its width and the other by its height. No host is passed, so the stack has
    // to work without one.
    PreviewStack stack(size, clock);
    stack.sync(payload({item("a")}));
    // Focus brings up the toolbar in a stack that is laid out, so the controls stay hidden here
    // because of the size.
    stack.focus("a");
    EXPECT_FALSE(stack.placed()) << size.width;
    EXPECT_EQ(stack.card("a")->frame, PreviewRect{}) << size.width;
    EXPECT_TRUE(stack.close_control().hidden) << size.width;
    EXPECT_TRUE(stack.open_control().hidden) << size.width;
  }
}

TEST_F(PreviewStackTest, ReducedMotionPlacesEveryCardAtTheFirstTick) {
  stack_.sync(payload({item("a"), item("b")}, "b"));
  stack_.select("a");
  ASSERT_TRUE(stack_.animating());
  // Set after the animation began, so the stack has to ask the host again during the tick; one
  // step of 16 ms then ends the movement.
  host_.reduce = true;
  clock_->advance(16ms);
  stack_.tick();
  EXPECT_FALSE(stack_.animating());
  EXPECT_EQ(image("a"), (PreviewRect{470, 140, 400, 300}));
}

}  // namespace
