// The text field a hot-key take dictates into, on scripted facilities: the
// replacement of the captured selection (UTF-16 ranges, surrogate halves, the
// size limits), the secure walk up a fake tree, what capture refuses, returns
// none for or captures, and what keeps insert from touching the field.
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/accessibility/accessibility_fake.hpp"
#include "platform/window_system/window_system_fake.hpp"
#include "src/dictation/dictation_target.hpp"
#include "tests/harness/dictation_engine.hpp"

namespace {

namespace ax = platform::accessibility;
namespace ws = platform::window_system;
using dictation_engine::DictationTarget;

// "a", U+1F600 (two UTF-16 units), "b": four units.
const std::string kEmojiText = "a\xF0\x9F\x98\x80" "b";

// Each row gives a field's text, a {location, length} range in UTF-16 units and the text to put
// there. The result is the whole new text and the caret after the insertion, or nothing when the
// input is refused.
TEST(DictationReplacement, ReplacesTheUtf16RangeWithinTheLimits) {
  struct Case {
    const char* name;
    std::string value;
    ax::TextRange range;
    std::string text;
    // The second half is the caret: the range's location plus the UTF-16 length of the inserted
    // text. An emoji and "c" put at 0 give 2 + 1 = 3, though they are five bytes.
    std::optional<std::pair<std::string, std::int64_t>> answer;
  };
  // The limits count bytes of UTF-8. These strings are ASCII, so bytes and UTF-16 units agree, and
  // adding one character goes exactly one byte over.
  const std::string most_value(dictation_engine::kTargetTextLimit, 'v');
  const std::string most_text(dictation_engine::kTargetInsertLimit, 't');
  // In kEmojiText "a" is unit 0, the emoji units 1 and 2, and "b" unit 3. So {1, 2} covers the
  // whole emoji, while {2, 0} starts and {1, 1} ends at unit 2, between its halves, and both are
  // refused. The huge length would overflow a signed sum of location and length, so it must be
  // refused without relying on that sum.
  const Case cases[] = {
      {"at the end", "Hello", {5, 0}, "abc", std::pair{std::string("Helloabc"), std::int64_t{8}}},
      {"over the whole", "Hello", {0, 5}, "abc", std::pair{std::string("abc"), std::int64_t{3}}},
      {"in the middle", "Hello", {1, 3}, "", std::pair{std::string("Ho"), std::int64_t{1}}},
      {"the emoji replaced", kEmojiText, {1, 2}, "x", std::pair{std::string("axb"), std::int64_t{2}}},
      {"after the emoji", kEmojiText, {3, 1}, "\xC3\xA9", std::pair{"a\xF0\x9F\x98\x80\xC3\xA9", std::int64_t{4}}},
      {"an emoji inserted counts two units", "", {0, 0}, "\xF0\x9F\x98\x80" "c",
       std::pair{std::string("\xF0\x9F\x98\x80" "c"), std::int64_t{3}}},
      {"before a leading emoji", "\xF0\x9F\x98\x80", {0, 0}, "x", std::pair{"x\xF0\x9F\x98\x80", std::int64_t{1}}},
      {"after a trailing emoji", "\xF0\x9F\x98\x80", {2, 0}, "x", std::pair{"\xF0\x9F\x98\x80x", std::int64_t{3}}},
      {"starting between the halves", kEmojiText, {2, 0}, "x", std::nullopt},
      {"ending between the halves", kEmojiText, {1, 1}, "x", std::nullopt},
      {"a location past the end", "Hello", {6, 0}, "x", std::nullopt},
      {"a length past the end", "Hello", {3, 3}, "x", std::nullopt},
      {"a huge length", "Hello", {1, std::numeric_limits<std::int64_t>::max()}, "x", std::nullopt},
      {"a negative location", "Hello", {-1, 1}, "x", std::nullopt},
      {"a negative length", "Hello", {1, -1}, "x", std::nullopt},
      {"a field of exactly 1 MiB", most_value, {0, 0}, "", std::pair{most_value, std::int64_t{0}}},
      {"a field one byte over", most_value + "v", {0, 0}, "", std::nullopt},
      {"a transcript of exactly 64,000 bytes", "", {0, 0}, most_text, std::pair{most_text, std::int64_t{64000}}},
      {"a transcript one byte over", "", {0, 0}, most_text + "t", std::nullopt},
      {"a transcript that is no UTF-8", "Hello", {0, 0}, "\xFF", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dictation_engine::dictationReplacement(c.value, c.range, c.text), c.answer) << c.name;
}

// A read that fails with `error`, and one that succeeds with `value`.
dictation_engine::SecureRead failing(std::string_view error) { return ax::failed(error); }
// Passing nullopt makes a read that succeeds but holds nothing, which the walk must tell apart
// from a read failing with kNoValue.
dictation_engine::SecureRead holding(std::optional<ax::Value> value) { return value; }

// One element of a fake tree, from the field up: its reads. The element above
// it is its parent; the last one's parent read answers `top`.
struct TreeLevel {
  // The role has no default that would pass: a level that leaves it out does not describe a
  // readable element.
  dictation_engine::SecureRead role;
  // An unsupported subrole or protection is harmless to the walk, so a level that names only its
  // role stands for an ordinary element, and a row spells out just the read it is about.
  dictation_engine::SecureRead subrole = failing(ax::kAttributeUnsupported);
  dictation_engine::SecureRead protection = failing(ax::kAttributeUnsupported);
};

dictation_engine::SecureRead named(std::string text) { return holding(ax::Value{std::move(text)}); }

// Runs dictationSecure from the first level upwards with a reader that answers from the table
// instead of from the fake. The result is true when the field must be treated as secure, which
// includes every chain that could not be judged.
bool secure_over(const std::vector<TreeLevel>& levels, dictation_engine::SecureRead top) {
  // Element i of the chain is levels[i].
  auto fake = std::make_shared<ax::FakeAccessibility>(std::make_shared<support::ManualClock>());
  // The elements serve only as identities here. The "AXGroup" they are added with is never read,
  // since the reader below answers a role from the level at the same index.
  std::vector<ax::Element> chain;
  for (std::size_t at = 0; at < levels.size(); ++at) chain.push_back(fake->add(1, "AXGroup"));
  return dictation_engine::dictationSecure(chain.front(), [&](const ax::Element& element, std::string_view name) {
    // Turns the element back into its index. One that is not in the chain gives levels.size(), and
    // at() then throws instead of reading past the end.
    const auto at = static_cast<std::size_t>(std::find(chain.begin(), chain.end(), element) - chain.begin());
    const auto& level = levels.at(at);
    if (name == ax::kRole) return level.role;
    if (name == ax::kSubrole) return level.subrole;
    if (name == ax::kProtectedContent) return level.protection;
    // Links the levels: with three of them, the parent of element 1 is chain[2], and the parent
    // read of element 2 answers `top`, so each row decides how its chain ends.
    if (name == ax::kParent) return at + 1 == levels.size() ? top : holding(ax::Value{chain[at + 1]});
    // The walk may read only the four attributes above; a read of anything else fails the test.
    ADD_FAILURE() << "read of " << name;
    return failing(ax::kFailure);
  });
}

// False is the result that has to be earned: every role readable as text, no sign of a secure
// element on the way, and a top that is the application or the system-wide element. Doubt at any
// level gives true.
TEST(DictationSecure, OnlyAReadableChainUpToTheApplicationIsSafe) {
  // A parent read with no value is the normal end of a tree. It is enough only when the last
  // element's role fits: after "AXApplication" it gives false, after "AXGroup" true.
  const dictation_engine::SecureRead ended = failing(ax::kNoValue);
  const TreeLevel field{named("AXTextField")};
  const TreeLevel group{named("AXGroup")};
  const TreeLevel app{named("AXApplication")};
  struct Case {
    const char* name;
    std::vector<TreeLevel> levels;
    dictation_engine::SecureRead top;
    bool secure;
  };
  // Eleven groups with the first replaced by the field, then the application: one field, ten
  // groups and the application make twelve elements.
  std::vector<TreeLevel> twelve(11, group);
  twelve.front() = field;
  twelve.push_back(app);
  // One more group right after the field gives thirteen. Nothing else differs from the accepted
  // chain, so the length alone turns the answer to true.
  std::vector<TreeLevel> thirteen = twelve;
  thirteen.insert(thirteen.begin() + 1, group);
  // The braces of a level hold role, subrole and protection in that order. For the subrole,
  // kNoValue and kAttributeUnsupported are acceptable failures, but kCannotComplete is not, and
  // neither is a read that succeeds without text. Protection must be a readable false or
  // unsupported; a text such as "yes" counts as secure.
  const Case cases[] = {
      {"field, group, application", {field, group, app}, ended, false},
      {"the chain ends with an unsupported parent", {field, app}, failing(ax::kAttributeUnsupported), false},
      {"the chain ends at the system-wide element", {field, {named("AXSystemWide")}}, ended, false},
      {"the chain ends below the application", {field, group}, ended, true},
      {"password text by role", {{named("AXSecureTextField")}, app}, ended, true},
      {"password text by subrole", {{named("AXTextField"), named("AXSecureTextField")}, app}, ended, true},
      {"a secure ancestor", {field, {named("AXGroup"), named("AXSecureTextField")}, app}, ended, true},
      {"protected content", {{named("AXTextField"), failing(ax::kNoValue), holding(ax::Value{true})}, app},
       ended, true},
      {"content said not protected", {{named("AXTextField"), failing(ax::kNoValue), holding(ax::Value{false})}, app},
       ended, false},
      {"protection that is no boolean", {{named("AXTextField"), failing(ax::kNoValue), named("yes")}, app}, ended,
       true},
      {"protection that cannot be read", {{named("AXTextField"), failing(ax::kNoValue), failing(ax::kCannotComplete)}, app},
       ended, true},
      {"a subrole of a web page's element unsupported", {{named("AXTextField"), failing(ax::kAttributeUnsupported)}, app},
       ended, false},
      {"a subrole read that succeeds with no text", {{named("AXTextField"), holding(ax::Value{true})}, app}, ended, true},
      {"a subrole read that succeeds empty", {{named("AXTextField"), holding(std::nullopt)}, app}, ended, true},
      {"a subrole that cannot be read", {{named("AXTextField"), failing(ax::kCannotComplete)}, app}, ended, true},
      {"a role that is no text", {{holding(ax::Value{2.0})}, app}, ended, true},
      {"a role that cannot be read", {{failing(ax::kInvalidElement)}, app}, ended, true},
      {"a parent that cannot be read", {field}, failing(ax::kCannotComplete), true},
      {"a parent that is no element", {field}, named("up"), true},
      {"twelve elements up to the application", twelve, ended, false},
      {"thirteen elements", thirteen, ended, true},
  };
  for (const auto& c : cases) EXPECT_EQ(secure_over(c.levels, c.top), c.secure) << c.name;
}

constexpr std::int32_t kNotesPid = 4242;

// A desktop with Notes in front, its window focused and its text field
// holding "Hello" with the caret at the end; the engine attached to it. Each
// case of a table makes one of its own.
struct NotesDesktop {
  // The fakes are reached by casting the engine's facilities to their concrete types, so that a
  // test can change the same desktop the engine looks at. The `engine` member is already built
  // when this body runs.
  NotesDesktop() {
    const auto facilities = dictation_engine::engine_facilities();
    fake = std::dynamic_pointer_cast<ax::FakeAccessibility>(facilities->accessibility);
    system = std::dynamic_pointer_cast<ws::FakeWindowSystem>(facilities->window_system);
    EXPECT_TRUE(fake && system);
    system->change([](ws::World& world) {
      // The desktop entry given here is what the target later reports as its bundle. One test
      // removes it and another replaces it with this application's own, and both make capture
      // refuse.
      world.running = {{kNotesPid, "org.example.Notes", "org.example.Notes.desktop", std::nullopt}};
      world.foreground = kNotesPid;
    });
    app = fake->app(kNotesPid);
    window = fake->add(kNotesPid, "AXWindow");
    group = fake->add(kNotesPid, "AXGroup");
    field = fake->add(kNotesPid, "AXTextField");
    other = fake->add(kNotesPid, "AXTextField");
    // The tree is application, window, group, then the two text fields side by side. The group
    // gives the secure walk an ancestor to stumble on, and `other` is a second field the focus can
    // move to.
    fake->adopt(app, window);
    fake->adopt(window, group);
    fake->adopt(group, field);
    fake->adopt(group, other);
    fake->set(app, ax::kFocusedElement, field);
    fake->set(app, ax::kFocusedWindow, window);
    // The field meets every condition of capture: enabled, a text value, a valid selection, and
    // both value and selection settable. The later tables break these one at a time, so a failing
    // row points at a single condition.
    fake->set(field, ax::kEnabled, true);
    fake->set(field, ax::kValue, std::string("Hello"));
    // Location 5 with length 0 is the caret after the fifth unit of "Hello", so an insert appends
    // and replaces nothing.
    fake->set(field, ax::kSelectedTextRange, ax::TextRange{5, 0});
    fake->set_settable(field, ax::kValue, true);
    fake->set_settable(field, ax::kSelectedTextRange, true);
  }

  // Runs on the application's main thread and has three outcomes: an error when capture refuses, a
  // null pointer when there is no usable field, and otherwise the target.
  support::Result<std::shared_ptr<DictationTarget>> capture() {
    return test_support::on_main(engine.app.app(), [] { return DictationTarget::capture(); });
  }
  // For tests that need a target. An error and a null target are reported separately, and both
  // return null, so callers assert on the result before using it.
  std::shared_ptr<DictationTarget> captured() {
    auto made = capture();
    EXPECT_TRUE(made) << made.error();
    EXPECT_TRUE(made && *made) << "no target";
    return made ? *made : nullptr;
  }
  bool insert(DictationTarget& target, std::string text) {
    return test_support::on_main(engine.app.app(), [&] { return target.insert(text); });
  }
  // The deliveries of new values and carets, as "<attribute> <text or location>".
  std::vector<std::string> written() {
    // A delivery with a range is a caret and is written as its location; one without is a value
    // and is written as its text. The length of the range is left out, so a caret at 11 reads
    // "AXSelectedTextRange 11".
    std::vector<std::string> out;
    for (const auto& delivery : fake->deliveries())
      out.push_back(delivery.what + " " + (delivery.range ? std::to_string(delivery.range->location) : delivery.text));
    return out;
  }

  // Members are destroyed in reverse order, so the elements go first, then the two fakes, and the
  // engine last.
  test_support::EngineApp engine;
  std::shared_ptr<ax::FakeAccessibility> fake;
  std::shared_ptr<ws::FakeWindowSystem> system;
  ax::Element app, window, group, field, other;
};

// One change to the desktop, made before or after capture.
struct NotesCase {
  const char* name;
  std::function<void(NotesDesktop&)> change;
};

// Follows one target through its whole life: capture, insert, close, release. It also checks that
// the observers and element references taken on the way are given back.
TEST(DictationTarget, ACapturedFieldTakesTheTranscriptInPlaceOfItsSelectionThenItsCaret) {
  NotesDesktop scene;
  auto target = scene.captured();
  ASSERT_TRUE(target);
  EXPECT_EQ(target->pid(), kNotesPid);
  EXPECT_EQ(target->bundle(), "org.example.Notes.desktop");
  EXPECT_FALSE(target->invalid());
  // Capture must set a timeout on the application's element, so that an application that does not
  // answer cannot hold up the reads and writes for longer than that.
  EXPECT_EQ(scene.fake->messaging_timeout(scene.app), dictation_engine::kTargetTimeout);
  EXPECT_EQ(scene.fake->open_observers(), 2u) << "the application's observer and the activation watch";

  EXPECT_TRUE(scene.insert(*target, " world"));
  // The value goes first because the caret, 5 + 6 = 11, lies past the end of the old five-unit
  // text and exists only once the new text is in.
  EXPECT_EQ(scene.written(), (std::vector<std::string>{"AXValue Hello world", "AXSelectedTextRange 11"}));
  target->close();
  // A second close must do no harm: the counts below would show an observer or a reference
  // released twice.
  target->close();
  EXPECT_EQ(scene.fake->open_observers(), 0u);
  // The target is dropped before the references are counted, since it may hold elements for as
  // long as it lives, even when closed.
  target.reset();
  EXPECT_EQ(scene.fake->outstanding(), 0) << "every element reference given back";
  EXPECT_EQ(scene.fake->over_released(), 0);
}

// These rows concern the desktop and the application in front, not the field. Capture answers them
// with the error kTargetUnavailable, which callers can tell from the null target of an unusable
// field.
TEST(DictationTarget, CaptureRefusesWithoutAnotherUnlockedApplicationInFront) {
  // Turns a change of the window system's world into a change of the scene. The function is
  // captured by value because the returned lambda outlives this call.
  const auto world = [](std::function<void(ws::World&)> f) {
    return [f](NotesDesktop& scene) { scene.system->change(f); };
  };
  const NotesCase cases[] = {
      {"a locked desktop", world([](ws::World& w) { w.session = ws::Session::locked; })},
      {"another user's session in front", world([](ws::World& w) { w.session = ws::Session::inactive; })},
      {"not trusted", [](NotesDesktop& scene) { scene.fake->set_trusted(false); }},
      {"nothing in front", world([](ws::World& w) { w.foreground.reset(); })},
      {"a process in front with no managed window", world([](ws::World& w) { w.foreground = 999; })},
      {"an application without an identity", world([](ws::World& w) { w.running[0].entry.reset(); })},
      {"this application's entry", world([](ws::World& w) { w.running[0].entry = "edu.orvella.desk.desktop"; })},
      {"this process", world([](ws::World& w) {
         // The running entry and the foreground both take this process's id. If only the
         // foreground changed, no running entry would match it, and the row would repeat the one
         // with process 999.
         w.running[0].pid = ::getpid();
         w.foreground = ::getpid();
       })},
  };
  for (const auto& c : cases) {
    // A new desktop for each row, changed before capture, keeps one row's damage out of the next.
    NotesDesktop scene;
    c.change(scene);
    const auto made = scene.capture();
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error(), dictation_engine::kTargetUnavailable) << c.name;
  }
}

// A secure field has an error of its own, kTargetSecure, and an element that cannot be judged gets
// the same one. The last two rows leave the field itself ordinary and break the chain above it, at
// the group and at the window.
TEST(DictationTarget, ASecureOrUnjudgeableFocusedElementIsRefusedWithItsOwnText) {
  const NotesCase cases[] = {
      {"password text", [](NotesDesktop& s) { s.fake->set(s.field, ax::kRole, std::string("AXSecureTextField")); }},
      {"a secure subrole", [](NotesDesktop& s) { s.fake->set(s.field, ax::kSubrole, std::string("AXSecureTextField")); }},
      {"protected content", [](NotesDesktop& s) { s.fake->set(s.field, ax::kProtectedContent, true); }},
      {"an ancestor that cannot be read", [](NotesDesktop& s) { s.fake->fail(s.group, ax::kRole, ax::kCannotComplete); }},
      {"a chain that never reaches the application", [](NotesDesktop& s) { s.fake->forget(s.window, ax::kParent); }},
  };
  for (const auto& c : cases) {
    NotesDesktop scene;
    c.change(scene);
    const auto made = scene.capture();
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error(), dictation_engine::kTargetSecure) << c.name;
    // A refusal must leave no observer registered and no element reference held, just as a closed
    // and released target does.
    EXPECT_EQ(scene.fake->open_observers(), 0u) << c.name;
    EXPECT_EQ(scene.fake->outstanding(), 0) << c.name;
  }
}

// Here capture succeeds with a null target: the application may be dictated into, but the focused
// element cannot take the text. In the last row the field is in order and one notification is
// refused, so whatever was registered by then has to be undone.
TEST(DictationTarget, AnUnusableFieldGivesNoTargetAndLeavesNothingBehind) {
  const NotesCase cases[] = {
      {"nothing focused", [](NotesDesktop& s) { s.fake->forget(s.app, ax::kFocusedElement); }},
      {"focus on no element", [](NotesDesktop& s) { s.fake->set(s.app, ax::kFocusedElement, std::string("field")); }},
      {"no focused window", [](NotesDesktop& s) { s.fake->forget(s.app, ax::kFocusedWindow); }},
      {"no application element", [](NotesDesktop& s) { s.fake->refuse_application(kNotesPid); }},
      {"a button", [](NotesDesktop& s) { s.fake->set(s.field, ax::kRole, std::string("AXButton")); }},
      {"disabled", [](NotesDesktop& s) { s.fake->set(s.field, ax::kEnabled, false); }},
      {"enabled unknown", [](NotesDesktop& s) { s.fake->forget(s.field, ax::kEnabled); }},
      {"a value that cannot be set", [](NotesDesktop& s) { s.fake->set_settable(s.field, ax::kValue, false); }},
      {"a caret that cannot be set",
       [](NotesDesktop& s) { s.fake->set_settable(s.field, ax::kSelectedTextRange, false); }},
      {"a value that is no text", [](NotesDesktop& s) { s.fake->set(s.field, ax::kValue, 3.0); }},
      {"a selection that is no range",
       [](NotesDesktop& s) { s.fake->set(s.field, ax::kSelectedTextRange, std::string("5")); }},
      {"a selection past the end",
       [](NotesDesktop& s) { s.fake->set(s.field, ax::kSelectedTextRange, ax::TextRange{6, 0}); }},
      {"a selection inside a surrogate pair",
       [](NotesDesktop& s) {
         // The text has four units, so location 2 is within its bounds. Only the split of the
         // emoji's two halves makes the selection unusable.
         s.fake->set(s.field, ax::kValue, kEmojiText);
         s.fake->set(s.field, ax::kSelectedTextRange, ax::TextRange{2, 0});
       }},
      {"a text over 1 MiB",
       [](NotesDesktop& s) {
         // The selection {5, 0} stays valid in this long text, which leaves the size as the only
         // reason to give no target.
         s.fake->set(s.field, ax::kValue, std::string(dictation_engine::kTargetTextLimit + 1, 'x'));
       }},
      {"a refused registration",
       [](NotesDesktop& s) { s.fake->refuse_notification("AXSelectedTextChanged", ax::kFailure); }},
  };
  for (const auto& c : cases) {
    NotesDesktop scene;
    c.change(scene);
    const auto made = scene.capture();
    // Stops at a refusal, because the next line reads the value of the result, which exists only
    // on success.
    ASSERT_TRUE(made) << c.name << ": " << made.error();
    EXPECT_EQ(*made, nullptr) << c.name;
    EXPECT_EQ(scene.fake->open_observers(), 0u) << c.name;
    EXPECT_EQ(scene.fake->outstanding(), 0) << c.name;
  }
  // A field of exactly 1 MiB, caret at its end, is captured.
  NotesDesktop scene;
  // The text is ASCII, so its size in bytes is also its length in UTF-16 units, and this location
  // is exactly its end.
  const auto most = static_cast<std::int64_t>(dictation_engine::kTargetTextLimit);
  scene.fake->set(scene.field, ax::kValue, std::string(dictation_engine::kTargetTextLimit, 'x'));
  scene.fake->set(scene.field, ax::kSelectedTextRange, ax::TextRange{most, 0});
  EXPECT_TRUE(scene.captured());
}

// Insert has two guards, and the table covers both. A notification marks the target invalid at
// once; a change that sent none has to be found by reading the field and the desktop again just
// before writing.
TEST(DictationTarget, AnythingChangedSinceCaptureLeavesTheFieldUntouched) {
  struct Case {
    NotesCase change;
    bool invalid;  // the change was observed
  };
  // Sends the notification and changes nothing else. The field still holds "Hello" with its caret
  // at 5, so only the notification can make insert refuse.
  const auto notified = [](const char* name) {
    return [name](NotesDesktop& s) { s.fake->notify(kNotesPid, name); };
  };
  // The rows marked false alter the state silently. Several leave a field that could be captured
  // afresh, such as the selection {0, 5} or the focus on `other`; insert must refuse them because
  // they differ from what was captured.
  const Case cases[] = {
      {{"typing", notified("AXValueChanged")}, true},
      {{"the caret moved", notified("AXSelectedTextChanged")}, true},
      {{"the focus moved", notified("AXFocusedUIElementChanged")}, true},
      {{"another window", notified("AXFocusedWindowChanged")}, true},
      {{"the field went away", notified("AXUIElementDestroyed")}, true},
      {{"another application activated", [](NotesDesktop& s) { s.fake->activate_application(); }}, true},
      {{"a new text", [](NotesDesktop& s) { s.fake->set(s.field, ax::kValue, std::string("Hello!")); }}, false},
      {{"a new selection",
        [](NotesDesktop& s) { s.fake->set(s.field, ax::kSelectedTextRange, ax::TextRange{0, 5}); }},
       false},
      {{"another field focused", [](NotesDesktop& s) { s.fake->set(s.app, ax::kFocusedElement, s.other); }}, false},
      {{"another window focused", [](NotesDesktop& s) { s.fake->set(s.app, ax::kFocusedWindow, s.group); }}, false},
      {{"another application in front",
        [](NotesDesktop& s) { s.system->change([](ws::World& w) { w.foreground = 77; }); }},
       false},
      {{"the desktop locked",
        [](NotesDesktop& s) { s.system->change([](ws::World& w) { w.session = ws::Session::locked; }); }},
       false},
      {{"trust lost", [](NotesDesktop& s) { s.fake->set_trusted(false); }}, false},
      {{"the field now secure",
        [](NotesDesktop& s) { s.fake->set(s.field, ax::kSubrole, std::string("AXSecureTextField")); }},
       false},
      {{"the field disabled", [](NotesDesktop& s) { s.fake->set(s.field, ax::kEnabled, false); }}, false},
      {{"its value no longer settable", [](NotesDesktop& s) { s.fake->set_settable(s.field, ax::kValue, false); }},
       false},
  };
  for (const auto& c : cases) {
    NotesDesktop scene;
    auto target = scene.captured();
    ASSERT_TRUE(target) << c.change.name;
    c.change.change(scene);
    // Read before insert runs, so that it shows what the observers alone noticed.
    EXPECT_EQ(target->invalid(), c.invalid) << c.change.name;
    EXPECT_FALSE(scene.insert(*target, " world")) << c.change.name;
    EXPECT_TRUE(scene.written().empty()) << c.change.name;
  }
  // Typed and typed back: the text is as captured, the target invalid for good.
  NotesDesktop scene;
  auto target = scene.captured();
  ASSERT_TRUE(target);
  scene.fake->set(scene.field, ax::kValue, std::string("Hello!"));
  // The notification comes while the text is "Hello!". By the time of the insert the text matches
  // again, so comparing texts would find nothing, and only the remembered invalidation stops the
  // write.
  scene.fake->notify(kNotesPid, "AXValueChanged");
  scene.fake->set(scene.field, ax::kValue, std::string("Hello"));
  EXPECT_FALSE(scene.insert(*target, " world"));
  EXPECT_TRUE(scene.written().empty());
}

// One target goes through all three attempts. Neither a transcript that is too long nor a refused
// write makes it invalid, so the last insert still succeeds.
TEST(DictationTarget, TheTranscriptLimitAndARefusedValue) {
  NotesDesktop scene;
  auto target = scene.captured();
  ASSERT_TRUE(target);
  const std::string most(dictation_engine::kTargetInsertLimit, 'w');
  EXPECT_FALSE(scene.insert(*target, most + "w"));
  EXPECT_TRUE(scene.written().empty());
  // The application refuses the new text: false, whatever it kept of it.
  scene.fake->set_delivery_error(scene.field, ax::kFailure);
  EXPECT_FALSE(scene.insert(*target, "abc"));
  scene.fake->set_delivery_error(scene.field, "");
  // Exactly 64,000 bytes go in; the caret lands after them.
  EXPECT_TRUE(scene.insert(*target, most));
  // The caret is 5 + 64,000 = 64,005. The list holds just this insert's two writes, so the earlier
  // attempts added none.
  EXPECT_EQ(scene.written(), (std::vector<std::string>{"AXValue Hello" + most, "AXSelectedTextRange 64005"}));
}

}  // namespace
