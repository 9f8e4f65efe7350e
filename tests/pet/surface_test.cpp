// The pet surface without a display: its rules as tables (hit test, clamping,
// the card's frame, the buttons, the input region), and its entry points and
// input over a recording overlay.
#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "src/pet/pet_surface.hpp"
#include "tests/harness/pet_png.hpp"
#include "tests/harness/scoped_env.hpp"
#include "tests/harness/scratch_dir.hpp"

namespace {

using pet_surface::Json;
using pet_surface::Point;
using pet_surface::Rect;
namespace model = pet_surface_model;

// ---- a recording overlay ----

struct StubWindow final : host::BackendWindow {
  void set_title(const std::string&) override {}
  support::Status set_visible(bool) override { return support::ok(); }
  void focus() override {}
  support::Status set_geometry(host::Geometry) override { return support::ok(); }
  std::unique_ptr<host::BackendWebview> add_webview(const host::WebviewSpec&) override { return nullptr; }
  void close() override {}
};
struct StubPage final : host::BackendWebview {
  void navigate(const std::string&) override {}
  void reload() override {}
  void eval(const std::string&) override {}
  void deliver_event(const host::Event&) override {}
  void deliver_channel_message(std::uint32_t, const Json&) override {}
  void set_bounds(host::Geometry) override {}
  void set_visible(bool) override {}
  void close() override {}
};

// The test and the overlay share one record by reference, so a test can flip a switch between two
// calls and the overlay answers by it at once. The defaults describe a host on which a sync
// succeeds; each refusal needs just one switch changed.
struct Record {
  std::vector<std::string> calls;
  // Scripts are kept apart from the calls, so checks on the order of overlay calls are not
  // disturbed by the actions sent to the page.
  std::vector<std::string> scripts;
  bool main_thread = true;
  bool content = true;
  bool install_ok = true;
  bool opaque = false;
  bool card = false;
  std::filesystem::path log;
};

// Answers the surface's questions from the record and notes the requests in the order they come.
// It draws nothing, so the tests see just the decisions of the core.
class RecordingOverlay final : public host::overlay::Surface {
 public:
  explicit RecordingOverlay(Record& r) : r_(r) {}
  bool on_main_thread() const override { return r_.main_thread; }
  bool has_content(host::BackendWindow*) const override { return r_.content; }
  host::BackendWindow* window() const override { return window_; }
  std::filesystem::path log_folder() const override { return r_.log; }
  // The call is noted before the failure switch is read, so a failed install still appears in the
  // calls. The window is kept on success alone, which leaves window() null after a failure.
  support::Status install(host::BackendWindow* window, host::BackendWebview*, host::overlay::Client&) override {
    r_.calls.push_back("install");
    if (!r_.install_ok) return support::fail("no surface");
    window_ = window;
    return {};
  }
  // Forgets the window and drops the card as well, so has_panel() answers false after a dispose
  // until a test sets the card again.
  void dispose() override {
    r_.calls.push_back("dispose");
    window_ = nullptr;
    r_.card = false;
  }
  void prepare_window() override { r_.calls.push_back("prepare"); }
  bool window_opaque() const override { return r_.opaque; }
  void present() override { r_.calls.push_back("present"); }
  bool has_panel() const override { return r_.card; }
  void position_panel() override { r_.calls.push_back("position"); }
  void update() override { r_.calls.push_back("update"); }
  void evaluate(const std::string& script) override { r_.scripts.push_back(script); }

 private:
  Record& r_;
  host::BackendWindow* window_ = nullptr;
};

// 1 for a sync that succeeded, else the number of the failure whose text it gave (0 for none).
std::int32_t code(const support::Status& status) {
  // Success is tested first because only a failed status carries an error text to compare.
  if (status) return 1;
  for (auto why : {pet_surface::SyncFailure::off_main_thread, pet_surface::SyncFailure::no_window,
                   pet_surface::SyncFailure::no_content, pet_surface::SyncFailure::not_made,
                   pet_surface::SyncFailure::opaque}) {
    // The failures are told apart by their text, and the enumerator's own value becomes the
    // number, so the tables below can say -2 to -6. Two failures with the same text would both
    // give the number of the earlier one in the list.
    if (pet_surface::failure(why).error() == status.error()) return static_cast<std::int32_t>(why);
  }
  // A failure whose text belongs to none of the listed reasons ends here, so it cannot pass for a
  // success (1) or for an expected refusal.
  return 0;
}

// One core over one recording overlay, for tests that carry state from call to call. Tests that
// run a table of independent cases build their own set for each case instead.
class PetSurface : public ::testing::Test {
 protected:
  // The overlay holds a reference to the record and the core is built on the overlay, so the
  // members must stay declared in the order record, overlay, core. They are destroyed in reverse,
  // which ends the core before the things it uses.
  PetSurface() : overlay(rec), core(overlay) {}
  // A null window here means the fixture's own window, so this helper cannot pass a null window to
  // the core; the table of statuses calls the core directly for that.
  std::int32_t sync(const Json& snapshot, host::BackendWindow* w = nullptr) {
    return code(core.sync(w ? w : &window, &page, snapshot.dump()));
  }
  // The payload is always present, with a size of 64 unless given. Tests that need a snapshot
  // without a lease or payload write the JSON by hand.
  Json snapshot(const std::string& lease = "L1", bool expanded = false, Json payload = Json{{"size", 64}}) {
    return Json{{"lease", lease}, {"expanded", expanded}, {"payload", std::move(payload)}};
  }
  Record rec;
  StubWindow window, other_window;
  StubPage page;
  RecordingOverlay overlay;
  pet_surface::Core core;
};

// Spells out the whole script rather than using the model's builder, so a change in the builder
// shows. The keys stand in sorted order, as the JSON library writes them: action before lease,
// expanded before type. The lease is pasted in without escaping, so it must hold no quotes or
// backslashes.
std::string expand_script(const std::string& lease, bool expanded) {
  return "window.dispatchEvent(new CustomEvent('orvella:companion-native-action',{detail:{\"action\":{\"expanded\":" +
         std::string(expanded ? "true" : "false") + ",\"type\":\"expand\"},\"lease\":\"" + lease + "\"}}));";
}

// ---- entry points ----

TEST_F(PetSurface, SyncAnswersEachStatusAndChangesNothingWhenItRefuses) {
  // The last column says whether install is reached, not whether it succeeds: it is true for -5,
  // where the overlay refuses, and for -6, where the window is found opaque after the install.
  struct Case {
    const char* name;
    std::function<void(Record&)> arrange;
    std::string text;
    bool null_window;
    std::int32_t status;
    bool installs;
  };
  const std::vector<Case> cases = {
      {"off the main thread", [](Record& r) { r.main_thread = false; }, R"({"lease":"a"})", false, -2, false},
      {"a null window", [](Record&) {}, R"({"lease":"a"})", true, -3, false},
      {"an array", [](Record&) {}, "[1]", false, -3, false},
      {"a number", [](Record&) {}, "12", false, -3, false},
      {"broken text", [](Record&) {}, "{\"lease\":", false, -3, false},
      {"no content view", [](Record& r) { r.content = false; }, R"({"lease":"a"})", false, -4, false},
      {"no surface made", [](Record& r) { r.install_ok = false; }, R"({"lease":"a"})", false, -5, true},
      {"an opaque window", [](Record& r) { r.opaque = true; }, R"({"lease":"a"})", false, -6, true},
      {"installed", [](Record&) {}, R"({"lease":"a"})", false, 1, true},
  };
  // A new record, overlay and core for each case, since a surface left installed by one case would
  // keep the next from calling install.
  for (const auto& c : cases) {
    Record r;
    c.arrange(r);
    RecordingOverlay overlay(r);
    pet_surface::Core surface(overlay);
    StubWindow w;
    StubPage p;
    EXPECT_EQ(code(surface.sync(c.null_window ? nullptr : &w, &p, c.text)), c.status) << c.name;
    const bool installed = std::find(r.calls.begin(), r.calls.end(), "install") != r.calls.end();
    EXPECT_EQ(installed, c.installs) << c.name;
    // The refusals -2, -3 and -4 come before the overlay is asked to do anything, so no call at
    // all may be recorded. With -5 the failed install must be the last call as well as the first.
    // For -6 only the install itself is checked.
    if (c.status >= -4 && c.status < 0) {
      EXPECT_TRUE(r.calls.empty()) << c.name;
    } else if (c.status == -5) {
      EXPECT_EQ(r.calls, std::vector<std::string>{"install"}) << c.name;
    }
  }
  // The table has a column for a null window but none for a null page, so this case stands alone.
  // It shares the number -3 with the null window and with text that is not a JSON object.
  Record r;
  RecordingOverlay overlay(r);
  pet_surface::Core surface(overlay);
  StubWindow w;
  EXPECT_EQ(code(surface.sync(&w, nullptr, "{}")), -3) << "a null page";
}

TEST_F(PetSurface, TheSurfaceIsMadeOncePerWindowAndAnotherWindowDisposesTheFirst) {
  ASSERT_EQ(sync(snapshot()), 1);
  ASSERT_EQ(sync(snapshot()), 1);
  EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), "install"), 1);
  // The first sync makes the surface, prepares the window, presents and updates. The fifth call
  // belongs to the second sync, which starts at prepare because the window is unchanged and
  // install is skipped.
  EXPECT_EQ((std::vector<std::string>(rec.calls.begin(), rec.calls.begin() + 5)),
            (std::vector<std::string>{"install", "prepare", "present", "update", "prepare"}));
  rec.calls.clear();
  // Another window must let go of the old surface before the new one is installed; in the other
  // order the dispose would clear the window just taken.
  ASSERT_EQ(sync(snapshot(), &other_window), 1);
  EXPECT_EQ((std::vector<std::string>(rec.calls.begin(), rec.calls.begin() + 2)),
            (std::vector<std::string>{"dispose", "install"}));
  core.clear();
  core.clear();
  // The calls were cleared before the change of window, so the two are the dispose for that change
  // and the one from the first clear.
  EXPECT_EQ(std::count(rec.calls.begin(), rec.calls.end(), "dispose"), 2) << "a second clear does nothing";
  // The thread is asked about on each sync, not just on the first one.
  rec.main_thread = false;
  ASSERT_EQ(sync(snapshot()), -2);
}

TEST_F(PetSurface, ANewLeaseDropsTheFrameAndTheCardHeightAndTheSameLeaseKeepsThem) {
  struct Case {
    Json first, second;
    bool kept;
  };
  // The third case goes from a lease to none, which counts as a change. The fourth has no lease
  // either time, which counts as the same one, so a missing lease compares equal to a missing
  // lease.
  const std::vector<Case> cases = {
      {snapshot("L1", true), snapshot("L1", true), true},
      {snapshot("L1", true), snapshot("L2", true), false},
      {snapshot("L1", true), Json{{"expanded", true}}, false},
      {Json{{"expanded", true}}, Json{{"expanded", true}}, true},
  };
  for (const auto& c : cases) {
    Record r;
    // The card must be there for layout to accept a height. Setting it before the sync works
    // because install leaves the switch alone.
    r.card = true;
    RecordingOverlay overlay(r);
    pet_surface::Core surface(overlay);
    StubWindow w;
    StubPage p;
    ASSERT_TRUE(surface.sync(&w, &p, c.first.dump()));
    // The frame and the height are both set away from their starting state between the two syncs,
    // so the checks below can tell keeping from dropping.
    ASSERT_EQ(surface.paint(test_support::png_image(4, 4)), 1);
    ASSERT_EQ(surface.layout(200), 1);
    ASSERT_TRUE(surface.sync(&w, &p, c.second.dump()));
    EXPECT_EQ(surface.frame() != nullptr, c.kept) << c.second.dump();
    // 384 is the height the card falls back to, and also the largest that layout accepts; 200 was
    // chosen above to differ from it.
    EXPECT_EQ(surface.card_height(), c.kept ? 200 : 384) << c.second.dump();
  }
}

TEST_F(PetSurface, LayoutTakes144To384OnlyWhileExpandedWithACard) {
  ASSERT_EQ(sync(snapshot("L1", false)), 1);
  rec.card = true;
  // Heights on both sides of each limit are refused alike, so while collapsed the refusal does not
  // come from the range.
  for (int h : {143, 144, 200, 384, 385}) EXPECT_EQ(core.layout(static_cast<std::uint16_t>(h)), 0) << "collapsed " << h;
  ASSERT_EQ(sync(snapshot("L1", true)), 1);
  struct Case {
    std::uint16_t height;
    std::int32_t answer;
  };
  // 143 and 385 lie one outside the limits, 144 and 384 on them, and 0 and 65535 are the ends of
  // the 16-bit type. The last accepted height is 384, which the next step relies on.
  for (const auto& c : std::vector<Case>{{143, 0}, {385, 0}, {144, 1}, {384, 1}, {0, 0}, {65535, 0}}) {
    EXPECT_EQ(core.layout(c.height), c.answer) << c.height;
  }
  rec.calls.clear();
  // The height is already 384 after the table, so the answer is still 1 but the panel is neither
  // positioned nor updated again.
  EXPECT_EQ(core.layout(384), 1);
  EXPECT_TRUE(rec.calls.empty()) << "the same height moves nothing";
  rec.card = false;
  // 200 is in range and the snapshot is expanded, so the missing card is the only reason left to
  // refuse.
  EXPECT_EQ(core.layout(200), 0) << "no card";
}

// Builds a valid PNG of exactly the wanted number of bytes by putting a text chunk of filler
// before the end chunk. The pixels stay 2 by 2, so only the byte limit can decide the answer.
std::string png_of_exact_size(std::size_t total) {
  const std::string image = test_support::png_image(2, 2);
  const std::string iend = test_support::png_chunk("IEND", "");
  // The end chunk must stay last in a PNG, so it is cut off here and put back after the filler.
  // This relies on the image ending with the same bytes that png_chunk gives for an empty IEND.
  const std::string head = image.substr(0, image.size() - iend.size());
  // A chunk costs 12 bytes besides its data: 4 for the length, 4 for the type and 4 for the
  // checksum. The total must leave room for these and at least 2 bytes of data, or the unsigned
  // subtraction wraps around.
  const std::size_t padding = total - head.size() - iend.size() - 12;
  // A text chunk starts with a keyword and a zero byte. These two count towards the padding, hence
  // the 2 taken off the filler. The zero byte needs the counted constructor, as a plain literal
  // would end at it.
  return head + test_support::png_chunk("tEXt", "k" + std::string(1, '\0') + std::string(padding - 2, 'x')) + iend;
}

TEST_F(PetSurface, PaintTakesOneToAQuarterMebibyteOfPngOfOneTo512PixelsASide) {
  // Valid bytes are refused too while there is no surface to show them on.
  EXPECT_EQ(core.paint(test_support::png_image(4, 4)), 0) << "before any sync";
  ASSERT_EQ(sync(snapshot()), 1);
  struct Case {
    const char* name;
    std::string bytes;
    std::int32_t answer;
  };
  // Width and height are exceeded one at a time, so a check on only one side would show. The
  // accepted cases stand last, and the very last is 512 wide, which the checks on the kept frame
  // need.
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"not an image", "hello, this is no PNG", 0},
      {"513 wide", test_support::png_image(513, 10), 0},
      {"513 high", test_support::png_image(10, 513), 0},
      {"one byte too many", png_of_exact_size(model::kFrameByteLimit + 1), 0},
      {"exactly the limit", png_of_exact_size(model::kFrameByteLimit), 1},
      {"512 a side", test_support::png_image(512, 512), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(core.paint(c.bytes), c.answer) << c.name;
  ASSERT_NE(core.frame(), nullptr);
  EXPECT_EQ(core.frame()->width, 512);
  EXPECT_EQ(core.paint("not a png"), 0);
  EXPECT_EQ(core.frame()->width, 512) << "a refused frame keeps the previous one";
  // An empty view may carry a null pointer, so the length has to be looked at before the bytes are
  // read.
  EXPECT_EQ(core.paint(std::string_view(nullptr, 0)), 0);
}

// ---- geometry ----

model::Frame frame_of(int w, int h, std::vector<std::uint8_t> alphas) {
  // The frame starts without pixels; the caller gives width times height alphas, row by row from
  // the top.
  model::Frame f{w, h, {}};
  // Each alpha becomes one pixel of four bytes with black colour, since the hit test and the input
  // region look at the alpha alone.
  for (auto a : alphas) f.rgba.insert(f.rgba.end(), {0, 0, 0, a});
  return f;
}

TEST(PetGeometry, TheHitTestReadsAlphaAboveTheThresholdWithRowsTurnedOverAndHalfOpenEdges) {
  // Two rows: the top one opaque, the bottom one at the threshold's sides.
  const auto frame = frame_of(2, 2, {255, 255, 15, 16});
  // The square is 20 wide for 2 pixels, so each pixel covers 10 by 10. Its y grows upwards while
  // the rows of the frame run downwards.
  const Rect r{10, 10, 20, 20};
  struct Case {
    Point p;
    bool hit;
  };
  // For (12, 28) the point is 2 from the left and 2 below the top, which is column 0 of row 0 with
  // alpha 255. For (12, 12) it is 2 above the bottom, so row 1 with alpha 15, and 15/255 is about
  // 0.059. For (28, 12) it is column 1 of row 1, and 16/255 is about 0.063.
  const std::vector<Case> cases = {
      {{12, 28}, true},    // the top row is drawn at the top
      {{12, 12}, false},   // bottom left: 15/255, under 0.06
      {{28, 12}, true},    // bottom right: 16/255, over 0.06
      {{10, 10}, false},   // bottom left corner belongs, transparent there
      {{29.99, 29.99}, true},
      {{30, 25}, false},   // the right edge does not belong
      {{15, 30}, false},   // nor the top edge
      {{9.99, 25}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(model::surface_hit(c.p, r, &frame), c.hit) << c.p.x << "," << c.p.y;
  // surface_hit without a frame is a miss; the ellipse stands in only in on_pet.
  EXPECT_FALSE(model::surface_hit({12, 28}, r, nullptr));
  // A square without width can hold no point, and mapping a point to a pixel would divide by zero.
  EXPECT_FALSE(model::surface_hit({12, 28}, Rect{10, 10, 0, 20}, &frame));
  // Without a frame the pet is the ellipse of its square inset by 12.
  EXPECT_TRUE(model::on_pet({20, 20}, r.inset(-12), nullptr));
  // The square of 40 inset by 12 leaves 12 to 28 on both axes, so a point at 10.5 is inside the
  // square but outside the ellipse.
  EXPECT_FALSE(model::on_pet({10.5, 10.5}, Rect{0, 0, 40, 40}, nullptr));
}

TEST(PetGeometry, FramesAreClampedEightInsideTheWorkArea) {
  const Rect screen{0, 0, 1440, 875};
  struct Case {
    Rect frame, expected;
  };
  // The usable area runs from 8 to 1432 across and from 8 to 867 up. In the first case y 900
  // becomes 867 - 96 = 771; in the third x 1400 becomes 1432 - 96 = 1336. A frame larger than the
  // area is also shrunk, to 1424 by 859.
  const std::vector<Case> cases = {
      {{-50, 900, 96, 96}, {8, 771, 96, 96}},
      {{100, 100, 96, 96}, {100, 100, 96, 96}},
      {{1400, -20, 96, 96}, {1336, 8, 96, 96}},
      {{0, 0, 2000, 1000}, {8, 8, 1424, 859}},
  };
  for (const auto& c : cases) EXPECT_EQ(model::clamped_frame(c.frame, screen), c.expected) << c.frame.x;
}

TEST(PetGeometry, TheCardOpensAboveThePetWhenItFitsElseBelowRightAligned) {
  const Rect screen{0, 0, 1440, 875};
  struct Case {
    Rect anchor;
    double height;
    Rect expected;
  };
  // The right edges meet: 1300 + 96 - 320 = 1076. Above the pet, with a gap of 8, the card starts
  // at 100 + 96 + 8 = 204. From 700 it would start at 804 and pass the upper limit of 867, so it
  // goes below: 700 - 8 - 384 = 308. At x 10 the left edge would be -214 and is clamped to 8. A
  // height of 5000 is cut to 859.
  const std::vector<Case> cases = {
      {{1300, 100, 96, 96}, 384, {1076, 204, 320, 384}},
      {{1300, 700, 96, 96}, 384, {1076, 308, 320, 384}},
      {{10, 100, 96, 96}, 384, {8, 204, 320, 384}},
      {{1300, 100, 96, 96}, 200, {1076, 204, 320, 200}},
      {{1300, 700, 96, 96}, 200, {1076, 492, 320, 200}},
      {{1300, 100, 96, 96}, 5000, {1076, 8, 320, 859}},
  };
  for (const auto& c : cases) EXPECT_EQ(model::card_frame(c.anchor, screen, c.height), c.expected) << c.anchor.y;
}

TEST(PetGeometry, ThePetSquareFitsTheSurface) {
  // The side is the smallest of the wanted size, the width less 16 and the height less 42:
  // min(500, 80, 54) = 54. The square is centred across, (96 - 54) / 2 = 21, and starts 30 up,
  // above the buttons.
  EXPECT_EQ(model::pet_rect({0, 0, 96, 96}, Json{{"payload", {{"size", 500}}}}), (Rect{21, 30, 54, 54}));
  EXPECT_EQ(model::pet_rect({0, 0, 96, 122}, Json::object()), (Rect{8, 30, 80, 80}));
  // One less in height gives 121 - 42 = 79, below the 80 that the width allows, so the height
  // decides here.
  EXPECT_EQ(model::pet_rect({0, 0, 96, 121}, Json::object()).width, 79);
}

// ---- buttons, texts, actions ----

TEST(PetControls, EnablingLabelsAndFramesFollowTheVoiceRecordAndTheLocale) {
  struct Case {
    const char* name;
    Json voice;
    std::array<bool, 4> enabled;
    std::array<const char*, 4> labels;
  };
  // The four columns are conversation, microphone, speaker and voice. The first is always enabled,
  // the two mute buttons follow active, and the voice button follows the token. Labels follow the
  // state alone, so the voice button reads End while active even when it is disabled.
  const std::vector<Case> cases = {
      {"no voice", Json(), {true, false, false, false},
       {"Open conversation", "Mute microphone", "Mute speaker", "Start voice conversation"}},
      {"active without a token", Json{{"active", true}}, {true, true, true, false},
       {"Open conversation", "Mute microphone", "Mute speaker", "End voice conversation"}},
      {"a token, not active", Json{{"token", "t"}}, {true, false, false, true},
       {"Open conversation", "Mute microphone", "Mute speaker", "Start voice conversation"}},
      {"all muted", Json{{"token", "t"}, {"active", true}, {"muted", true}, {"outputMuted", true}},
       {true, true, true, true},
       {"Open conversation", "Unmute microphone", "Unmute speaker", "End voice conversation"}},
  };
  for (const auto& c : cases) {
    Json payload = Json::object();
    // Without a voice record the key is left out altogether, instead of being present as null.
    if (!c.voice.is_null()) payload["voice"] = c.voice;
    const auto list = model::controls({0, 0, 164, 106}, Json{{"payload", payload}}, false, true);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(list[i].enabled, c.enabled[i]) << c.name << " " << i;
      EXPECT_EQ(list[i].label, c.labels[i]) << c.name << " " << i;
      // The row starts 56 left of the middle and steps by 30: for a width of 164 the buttons stand
      // at 26, 56, 86 and 116.
      EXPECT_EQ(list[i].frame, (Rect{82 - 56 + 30.0 * i, 2, 24, 24}));
    }
  }
  const auto names = model::controls({0, 0, 96, 96}, Json::object(), true, false);
  EXPECT_EQ(names[0].identifier, "orvella-companion-compose");
  EXPECT_EQ(names[3].identifier, "orvella-companion-voice");
  EXPECT_EQ(names[0].label, "Collapse conversation");
  EXPECT_EQ(names[0].glyph, "\u2304");
  const Json zh{{"payload", {{"locale", "zh"}}}};
  EXPECT_EQ(model::controls({0, 0, 96, 96}, zh, false, false)[0].label, "打开对话");
  EXPECT_EQ(model::surface_tooltip(zh), "点击对话 · 拖动移动 · 右键更多");
  EXPECT_EQ(model::surface_label(zh), "Orvella · 点击对话，拖动移动");
  EXPECT_EQ(model::surface_label(Json{{"payload", {{"name", "Bun"}}}}), "Bun · Click to talk; drag to move");
  // Region tags, capitals and an empty locale stay English, while zh and zht both give Chinese. A
  // test for the prefix zh would therefore be too wide.
  for (const char* locale : {"zh-CN", "ZH", "zh_TW", ""}) {
    EXPECT_FALSE(model::chinese(Json{{"payload", {{"locale", locale}}}})) << locale;
    EXPECT_EQ(model::menu_items(Json{{"payload", {{"locale", locale}}}})[1].title, "Tuck away pet");
  }
  EXPECT_EQ(model::menu_items(Json{{"payload", {{"locale", "zht"}}}})[1].title, "收起精灵");
}

TEST(PetControls, ButtonsShowWhileHoveredExpandedOrInAVoiceConversation) {
  const Json voice{{"payload", {{"voice", {{"active", true}}}}}};
  // The last two arguments are expanded and hovered. Each line after this one turns on a single
  // reason to show the buttons, so every reason has to work by itself.
  EXPECT_TRUE(model::controls({0, 0, 96, 96}, Json::object(), false, false)[0].hidden);
  EXPECT_FALSE(model::controls({0, 0, 96, 96}, Json::object(), false, true)[0].hidden);
  EXPECT_FALSE(model::controls({0, 0, 96, 96}, Json::object(), true, false)[0].hidden);
  EXPECT_FALSE(model::controls({0, 0, 96, 96}, voice, false, false)[0].hidden);
}

TEST(PetControls, EachButtonAsksForItsActionAndNothingElse) {
  const auto payload = [](Json voice) { return Json{{"payload", {{"voice", std::move(voice)}}}}; };
  struct Case {
    const char* name;
    int tag;
    Json snapshot;
    bool expanded;
    std::optional<Json> action;
  };
  // Without a token the microphone cannot be muted, so its button opens the conversation instead.
  // With a token but no active conversation the mute buttons ask for nothing. Otherwise the action
  // carries the state wanted next: a missing or false flag asks for true, and an active
  // conversation asks for active false.
  const std::vector<Case> cases = {
      {"compose collapsed", 0, Json::object(), false, model::expand_action(true)},
      {"compose expanded", 0, Json::object(), true, model::expand_action(false)},
      {"microphone without a token", 1, payload({{"active", true}}), false, model::expand_action(true)},
      {"microphone", 1, payload({{"token", "t"}, {"active", true}}), false,
       Json{{"type", "mute"}, {"token", "t"}, {"muted", true}}},
      {"microphone not active", 1, payload({{"token", "t"}}), false, std::nullopt},
      {"speaker", 2, payload({{"token", "t"}, {"active", true}, {"muted", false}}), false,
       Json{{"type", "output"}, {"token", "t"}, {"muted", true}}},
      {"speaker not active", 2, payload({{"token", "t"}}), false, std::nullopt},
      {"voice start", 3, payload({{"token", "t"}}), false, Json{{"type", "voice"}, {"token", "t"}, {"active", true}}},
      {"voice end", 3, payload({{"token", "t"}, {"active", true}}), false,
       Json{{"type", "voice"}, {"token", "t"}, {"active", false}}},
      {"no such button", 4, payload({{"token", "t"}}), false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(model::control_action(c.tag, c.snapshot, c.expanded), c.action) << c.name;
}

TEST(PetNativeActions, TheScriptCarriesTheLeaseAndTheActionAsWrittenAndNothingWithoutALease) {
  EXPECT_EQ(model::action_script(Json{{"lease", "L1"}}, model::expand_action(true)), expand_script("L1", true));
  EXPECT_EQ(model::action_script(Json{{"lease", "L1"}}, model::hide_action()),
            "window.dispatchEvent(new CustomEvent('orvella:companion-native-action',{detail:"
            "{\"action\":{\"type\":\"hide\"},\"lease\":\"L1\"}}));");
  EXPECT_EQ(model::action_script(Json{{"lease", ""}}, model::hide_action()), std::nullopt);
  EXPECT_EQ(model::action_script(Json::object(), model::hide_action()), std::nullopt);
  // A lease that is not text counts as none; it is not turned into text.
  EXPECT_EQ(model::action_script(Json{{"lease", 7}}, model::hide_action()), std::nullopt);
}

// ---- pointer, keys, menu ----

TEST_F(PetSurface, PointerSequencesSendExpandOnlyForAClick) {
  ASSERT_EQ(sync(snapshot()), 1);
  struct Case {
    const char* name;
    std::vector<Point> drags;  // after the press at (100, 100)
    Point release;
    bool click;
  };
  // The release at (103, 104) is 3 and 4 away, so exactly 5, which is still a click. In the last
  // case the pointer went 20 away before it came back: once a press has become a drag, the place
  // of the release no longer matters.
  const std::vector<Case> cases = {
      {"a click", {}, {100, 100}, true},
      {"a wobble under the threshold", {{102, 101}, {98, 99}}, {103, 104}, true},
      {"exactly five apart", {}, {105, 100}, true},
      {"just past five", {}, {105.01, 100}, false},
      {"a drag", {{110, 100}, {140, 120}}, {150, 130}, false},
      {"out and back", {{120, 100}}, {100, 100}, false},
  };
  for (const auto& c : cases) {
    rec.scripts.clear();
    // The first point is the pointer, the second the window's origin, both at the moment of the
    // press.
    core.press({100, 100}, {500, 600});
    std::optional<Point> origin;
    for (auto p : c.drags) {
      if (auto step = core.drag(p); step.origin) origin = step.origin;
    }
    core.release(c.release);
    EXPECT_EQ(rec.scripts, c.click ? std::vector<std::string>{expand_script("L1", true)} : std::vector<std::string>{})
        << c.name;
    if (!c.drags.empty() && !c.click && std::string(c.name) == "a drag") {
      // The last drag is (40, 20) away from the press, so the origin moves from (500, 600) to
      // (540, 620). It is counted from the press, not added up step by step.
      EXPECT_EQ(origin, (Point{540, 620})) << "the window follows the pointer";
    }
  }
  rec.scripts.clear();
  core.release({100, 100});
  EXPECT_TRUE(rec.scripts.empty()) << "a release without a press";
  // Activating twice sends the same request twice. The core does not flip its own state; it still
  // sees the collapsed snapshot until the page answers with another sync.
  core.activate();
  core.activate();
  core.menu_chosen(0);
  core.menu_chosen(3);
  // A request to close asks the page to collapse the card; it does not hide the pet.
  core.close_requested();
  EXPECT_EQ(rec.scripts, (std::vector<std::string>{expand_script("L1", true), expand_script("L1", true),
                                                   expand_script("L1", true),
                                                   *model::action_script(snapshot(), model::hide_action()),
                                                   expand_script("L1", false)}));
}

TEST_F(PetSurface, HoverStaysInsideTheSurfaceAndInputIsThePetAndTheVisibleButtons) {
  ASSERT_EQ(sync(snapshot("L1", false, Json{{"size", 64}})), 1);
  const Rect bounds{0, 0, 164, 106};
  // The placeholder: the ellipse of (50, 30, 64, 64) inset by 12.
  EXPECT_FALSE(core.hover({5, 5}, bounds)) << "off the pet";
  EXPECT_FALSE(core.takes_input({5, 5}, bounds));
  // hover answers whether the state changed, not whether the pointer is over the pet; hovered()
  // tells the state.
  EXPECT_TRUE(core.hover({82, 62}, bounds));
  EXPECT_TRUE(core.hovered());
  EXPECT_FALSE(core.hover({5, 100}, bounds)) << "inside the surface it stays hovered";
  EXPECT_TRUE(core.hovered());
  EXPECT_FALSE(core.takes_input({5, 100}, bounds)) << "but input falls through there";
  // The first button starts at x 26. Grown by 3 it takes input from 23, so 23.1 is in and 22.9 is
  // out. This holds only because the hover above made the buttons visible.
  EXPECT_TRUE(core.takes_input({82 - 56 - 2.9, 2}, bounds)) << "within 3 of a visible button";
  EXPECT_FALSE(core.takes_input({82 - 56 - 3.1, 2}, bounds));
  EXPECT_TRUE(core.hover({200, 50}, bounds)) << "leaving the surface ends it";
  EXPECT_FALSE(core.hovered());
  // The point lies inside the first button's frame, so the refusal comes from the button being
  // hidden.
  EXPECT_FALSE(core.takes_input({82 - 56 + 1, 3}, bounds)) << "hidden buttons take nothing";
}

TEST(PetInputRegion, APaintedFrameGivesItsOpaquePixelsAndVisibleButtonsTheirGrownFrames) {
  // An 8 x 8 frame drawn one to one: surface 40 x 50 gives side min(8, 24, 8).
  std::vector<std::uint8_t> alphas(64, 0);
  // Single pixels, a run of three and a gap within the top row: a region that joined pixels across
  // the gap would cover too much. The shape also differs from its mirror image top to bottom, so
  // rows turned over would show.
  const std::set<std::pair<int, int>> opaque = {{0, 0}, {1, 0}, {7, 0}, {3, 4}, {4, 4}, {5, 4}, {0, 7}};
  for (auto [x, y] : opaque) alphas[static_cast<std::size_t>(y * 8 + x)] = 200;
  const auto frame = frame_of(8, 8, alphas);
  const Json snapshot{{"payload", {{"size", 8}}}};
  const auto region = model::input_region(40, 50, snapshot, &frame, false, false);
  // The pet's square: x 16 to 24, y up 30 to 38, so rows 12 to 19 from the top.
  std::set<std::pair<int, int>> covered;
  for (const auto& r : region) {
    // The pixels are gathered in a set, so the test does not depend on how the region is cut into
    // rectangles. Taking off 16 and 12 brings them back to the frame's own columns and rows.
    for (int y = r.y; y < r.y + r.height; ++y)
      for (int x = r.x; x < r.x + r.width; ++x) covered.insert({x - 16, y - 12});
  }
  EXPECT_EQ(covered, opaque);
  const auto hovered = model::input_region(40, 50, snapshot, &frame, false, true);
  ASSERT_EQ(hovered.size(), region.size() + 4);
  // Buttons follow the pet's rectangles. The first starts at 20 - 56 = -36 and reaches up to 26,
  // so from the top it starts at 50 - 26 = 24; growing by 3 gives (-39, 21) and 30 a side. The
  // negative x is kept as it is.
  EXPECT_EQ(hovered[region.size()], (model::PixelRect{20 - 56 - 3, 50 - 26 - 3, 30, 30}));
}

// ---- the pointer log ----

TEST(PetPointerLog, OnlyExactlyOneTurnsTheLogOn) {
  for (const char* value : {"true", "yes", "01", "", "1 "}) {
    test_support::ScopedEnv env("ORVELLA_PET_POINTER_DEBUG", value);
    EXPECT_FALSE(model::pointer_debug_from_environment()) << value;
  }
  {
    test_support::ScopedEnv env("ORVELLA_PET_POINTER_DEBUG", std::nullopt);
    EXPECT_FALSE(model::pointer_debug_from_environment());
  }
  test_support::ScopedEnv env("ORVELLA_PET_POINTER_DEBUG", "1");
  EXPECT_TRUE(model::pointer_debug_from_environment());
}

// A file that cannot be opened gives an empty list, so a log that was never written reads as no
// lines.
std::vector<std::string> log_lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(PetPointerLog, RecordsAreSortedLinesAtMost128ASurfaceOfPressesAroundThePet) {
  test_support::ScratchDir dir;
  // The test does not make the logs folder itself, yet the records below must reach the file.
  const auto file = dir.path() / "logs" / "orvella-pet-pointer.log";
  model::PointerLog off(false, file);
  // With the log off, even a press for which every other condition holds is not wanted.
  EXPECT_FALSE(off.wants(model::PointerKind::down, true, true, true));

  model::PointerLog log(true, file);
  // A press outside the pet's frame, not of its window, no press of the surface: nothing.
  EXPECT_FALSE(log.wants(model::PointerKind::down, false, false, false));
  EXPECT_FALSE(log.wants(model::PointerKind::dragged, false, false, false));
  // A press inside the frame turns tracking on until the logged release.
  EXPECT_TRUE(log.wants(model::PointerKind::down, true, false, false));
  log.write(model::PointerKind::down, Json{{"phase", "surface-down"}, {"event", 1}, {"bodyHit", true}});
  // All three conditions are false, so only the tracking begun by the press makes this release
  // wanted.
  EXPECT_TRUE(log.wants(model::PointerKind::up, false, false, false));
  log.write(model::PointerKind::up, Json{{"phase", "surface-up"}, {"event", 2}});
  EXPECT_FALSE(log.tracking());
  const auto lines = log_lines(file);
  ASSERT_EQ(lines.size(), 2u);
  // The record was given with phase first; the line has its keys sorted and leaves out no field.
  EXPECT_EQ(lines[0], R"({"bodyHit":true,"event":1,"phase":"surface-down"})");

  while (log.count() < model::kPointerRecordLimit) log.write(model::PointerKind::dragged, Json{{"n", log.count()}});
  EXPECT_FALSE(log.wants(model::PointerKind::down, true, true, true)) << "128 records a surface";
  EXPECT_EQ(log_lines(file).size(), 128u);
  // A write that fails still counts.
  model::PointerLog blocked(true, dir.path() / "file-not-folder" / "x.log");
  // A plain file takes the place where the folder would have to be, so the log cannot be opened
  // there.
  std::ofstream(dir.path() / "file-not-folder") << "x";
  blocked.write(model::PointerKind::down, Json::object());
  EXPECT_EQ(blocked.count(), 1);
}

TEST(PetPointerLog, AFileLargerThan128KiBIsReplacedByTheNextLine) {
  test_support::ScratchDir dir;
  const auto file = dir.path() / "orvella-pet-pointer.log";
  // The stream is a temporary and closes at the end of this statement, so its bytes are in the
  // file before the next line is appended.
  std::ofstream(file) << std::string(model::kPointerLogLimit, 'x');
  ASSERT_TRUE(model::append_pointer_line(file, "{\"a\":1}\n"));
  // The added line is 7 characters and a line break, hence 8. The size is compared before writing,
  // so a file exactly at the limit still grows past it.
  EXPECT_EQ(std::filesystem::file_size(file), model::kPointerLogLimit + 8) << "exactly the limit is appended to";
  // Now the file is 8 over the limit, so this line replaces all of it, the line added just before
  // included.
  ASSERT_TRUE(model::append_pointer_line(file, "{\"b\":2}\n"));
  EXPECT_EQ(log_lines(file), std::vector<std::string>{"{\"b\":2}"});
}

}  // namespace
