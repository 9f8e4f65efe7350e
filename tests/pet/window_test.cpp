// The pet window's checks and life through its commands on the headless host:
// the caller rule, the window lease on the manual clock and its watcher, the
// geometry, the page-event script, a sync's steps with a scripted surface and
// its failures, focus, hide and the close request.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/headless/backend.hpp"
#include "src/pet/companion_window.hpp"
#include "src/pet/companion_png.hpp"
#include "support/log.hpp"
#include "tests/harness/capturing_sink.hpp"
#include "tests/harness/pet_png.hpp"
#include "tests/harness/waits.hpp"
#include "tests/pet/pet_fixture.hpp"

namespace {

namespace pet = companion_window;
using pet_test::Json;
using pet_test::PetCommands;
using pet_test::pet_payload;
using namespace std::chrono_literals;

// One caller and the answer it gets: a web view with this label and address, inside this window,
// asked either the main page's rule or the pet page's. Label and window are separate because a web
// view can be a child in a window of another name, and both rules refuse that.
struct TrustCase {
  const char* label;
  const char* window;  // the window holding the web view: its own when equal to label
  const char* url;
  bool main_form;
  // Compared as text with the rule's error, so a default view stands for no error at all.
  std::string_view answer;  // empty: passes
};

// The pet's two caller rules on real web views: the main page (kMainPage) and
// the pet page (kPetPage), as the rows, the main-thread bodies and the page
// events ask them (the navigation filter asks the pet page's address rule).
TEST(PetCaller, RulesOverLabelsPathsQueriesFragmentsPortsUsersAndUnreadableAddresses) {
  constexpr std::string_view pass;
  const std::string_view refused = pet::kNoAccess;
  const std::string_view unverified = pet::kUnverified;
  // The main page's rule takes the custom scheme on localhost with whatever path, query or
  // fragment; the pet page's rule takes one exact address, so even a bare "?" or "#" is refused.
  // An unreadable address is answered before the label is judged: main-1 gets the refusal at a
  // good address but the unverified text at an empty one.
  const TrustCase cases[] = {
      {"main", "main", "orvella://localhost/", true, pass},
      {"main", "main", "orvella://localhost/deep/page.html?x=1#top", true, pass},
      {"main", "main", "http://orvella.localhost/", true, refused},
      {"main", "main", "https://orvella.localhost/index.html", true, refused},
      {"main", "main", "https://orvella.localhost:443/", true, refused},
      {"main", "main", "orvella://localhost:1/", true, refused},
      {"main", "main", "orvella://user@localhost/", true, refused},
      {"main", "main", "orvella://:secret@localhost/", true, refused},
      {"main", "main", "orvella://example.com/", true, refused},
      {"main", "main", "https://example.com/", true, refused},
      {"main", "main", "", true, unverified},
      {"main", "main", "not a url", true, unverified},
      {"main-1", "main-1", "orvella://localhost/", true, refused},
      {"main-1", "main-1", "", true, unverified},
      {"main", "other", "orvella://localhost/", true, refused},
      {"companion-window", "companion-window", "orvella://localhost/companion-window.html", true, refused},
      {"companion-window", "companion-window", "orvella://localhost/companion-window.html", false, pass},
      {"companion-window", "companion-window", "http://orvella.localhost/companion-window.html", false, refused},
      {"companion-window", "companion-window", "https://orvella.localhost/companion-window.html", false, refused},
      {"companion-window", "companion-window", "orvella://localhost/companion-window.html?", false, refused},
      {"companion-window", "companion-window", "orvella://localhost/companion-window.html?a=1", false, refused},
      {"companion-window", "companion-window", "orvella://localhost/companion-window.html#", false, refused},
      {"companion-window", "companion-window", "orvella://localhost/Companion-window.html", false, refused},
      {"companion-window", "companion-window", "orvella://localhost/index.html", false, refused},
      {"companion-window", "companion-window", "orvella://localhost:8080/companion-window.html", false, refused},
      {"companion-window", "companion-window", "orvella://pet@localhost/companion-window.html", false, refused},
      {"companion-window", "companion-window", "", false, unverified},
      {"companion-window", "main", "orvella://localhost/companion-window.html", false, refused},
      {"main", "main", "orvella://localhost/companion-window.html", false, refused},
  };
  test_support::FakeApp app;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " in " + c.window + " at " + c.url +
                 (c.main_form ? " (main form)" : " (pet form)"));
    // One side has to be a string_view: comparing two const char pointers would compare addresses,
    // not the names.
    const bool own = std::string_view(c.label) == c.window;
    auto page = test_support::FakePage::open(app.app(), c.window, own ? c.url : "orvella://localhost/");
    auto webview = page.shared_webview();
    // For a borrowed window the page itself sits at the ordinary main address, and the web view
    // under test is a child added to it with the row's label and address. A rule that looked only
    // at the child's label and address would wrongly pass these rows.
    if (!own) webview = *page.window()->add_child_webview({c.label, c.url});
    const auto checked = commands::check(c.main_form ? pet::kMainPage : pet::kPetPage, *webview);
    EXPECT_EQ(checked ? std::string() : checked.error(), std::string(c.answer));
    // Rows repeat the same labels, so each row's window goes before the next row opens its own.
    page.window()->destroy();
  }
}

// One call of the placement rule: the display, the window's present outer rectangle, the pet's
// size, and whether the window is new. Rectangles are in physical pixels, while the pet's size and
// the margins are scaled by the monitor's factor.
struct PlaceCase {
  const char* name;
  host::Monitor monitor;
  host::Geometry outer;
  std::uint16_t size;
  // A new window ignores the position in outer and goes to the corner, 60 units above the bottom;
  // an existing one keeps its own bottom-right corner and is only pulled back to a 20 unit margin.
  bool created;
  host::Geometry expected;
};

// The unscaled window is 164 wide and the pet's size plus 42 high. At scale 2 a size of 48 gives
// 328 by 180, at x = 2880 - 328 - 40 = 2512 and y = 1800 - 180 - 120 = 1500. Growing from 64 to
// 128 at y 500 keeps the bottom edge at 606, so y becomes 606 - 170 = 436. On the 150 by 100
// display the corner would be at x = -34 and y = -66, and the left and top margins of 20 replace
// both.
TEST(PetGeometry, SizeAndPlaceOverScaleSizeAndPosition) {
  const host::Monitor retina{{0, 0, 2880, 1800}, 2.0};
  const host::Monitor plain{{0, 0, 1920, 1080}, 1.0};
  const host::Monitor second{{1920, 0, 1280, 1024}, 1.0};
  const PlaceCase cases[] = {
      {"scale 2, size 48, new: bottom-right corner", retina, {0, 0, 96, 96}, 48, true, {2512, 1500, 328, 180}},
      {"scale 1.25, size 48: 112.5 rounds up", {{0, 0, 2000, 1500}, 1.25}, {0, 0, 96, 96}, 48, true,
       {2000 - 205 - 25, 1500 - 113 - 75, 205, 113}},
      {"size 128 at scale 1: width stays 164", plain, {0, 0, 96, 96}, 128, true, {1920 - 164 - 20, 1080 - 170 - 60, 164, 170}},
      {"a second display: its origin counts", second, {0, 0, 96, 96}, 64, true, {1920 + 1280 - 164 - 20, 1024 - 106 - 60, 164, 106}},
      {"a larger pet keeps the bottom-right corner", plain, {1000, 500, 164, 106}, 128, false, {1000, 436, 164, 170}},
      {"moved too far: pulled back with the margin", plain, {1800, 1000, 164, 106}, 64, false, {1920 - 164 - 20, 1080 - 106 - 20, 164, 106}},
      {"left and top margins win on a small display", {{0, 0, 150, 100}, 1.0}, {0, 0, 96, 96}, 64, true, {20, 20, 164, 106}},
      {"unchanged", plain, {900, 400, 164, 106}, 64, false, {900, 400, 164, 106}},
  };
  for (const auto& c : cases) EXPECT_EQ(pet::placement(c.monitor, c.outer, c.size, c.created), c.expected) << c.name;
}

TEST(PetEvents, ScriptEscapesAndTheDetailParsesBack) {
  // The ordered type matters: "z" is put in before "a" and has to come out first, which a type
  // sorting its keys would not give.
  support::json::OrderedJson detail = support::json::OrderedJson::object();
  detail["z"] = "</script><b>\u2028\u2029";
  detail["a"] = 1;
  const auto text = pet::script("orvella:companion-window-changed", detail);
  ASSERT_TRUE(text);
  // The angle brackets and the two Unicode line separators come out as escapes, so the text can
  // neither close a script element nor break a line in a string literal; the plain slash stays.
  EXPECT_EQ(*text,
            "window.dispatchEvent(new CustomEvent(\"orvella:companion-window-changed\",{detail:"
            "{\"z\":\"\\u003c/script\\u003e\\u003cb\\u003e\\u2028\\u2029\",\"a\":1}}));");
  // The 8 is the length of "{detail:", and the 4 taken off below is the closing "}));", which
  // leaves exactly the JSON value between them.
  const auto start = text->find("{detail:") + 8;
  const auto back = support::json::parse_strict_ordered(text->substr(start, text->size() - start - 4));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, detail);
}

TEST(PetDecode, TrialDecodeWithLibpng) {
  EXPECT_TRUE(pet::decode(test_support::png_url(test_support::png_image(1, 1))));
  EXPECT_TRUE(pet::decode(test_support::png_url(test_support::png_image(512, 512))));
  // A wrong CRC never refuses an image the check admits.
  auto image = test_support::png_image(2, 2);
  // The closing IEND chunk has no data and takes 12 bytes (length, type, CRC), so the 13th byte
  // from the end is the last byte of the CRC before it.
  image[image.size() - 13] ^= 0x55;  // the IDAT chunk's CRC
  EXPECT_TRUE(pet::decode(test_support::png_url(image)));
  // The chunks are in a valid order with a valid header, but forty bytes of 0x42 are no zlib
  // stream. The image therefore gets past the structural check and fails only in the trial decode,
  // which has its own error text.
  const std::string broken = std::string(test_support::kPngSignature) +
                             test_support::png_chunk("IHDR", test_support::png_ihdr_data(4, 4)) +
                             test_support::png_chunk("IDAT", std::string(40, '\x42')) + test_support::png_chunk("IEND", "");
  const auto refused = pet::decode(test_support::png_url(broken));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The pet PNG could not be decoded");
  // Two base64 letters carry at most one whole byte, too few for the PNG signature of eight, so
  // this one is refused as invalid before a decode is tried.
  EXPECT_EQ(pet::decode("data:image/png;base64,AA").error(), "The pet PNG is invalid");
}

// ---- leases ----

TEST_F(PetCommands, LeaseIsCurrentUntil45SecondsAndComparedByteForByte) {
  // The lease is a version 4 UUID in its usual text form: 36 characters with the hyphens, the
  // version digit at index 14 and the variant digit, one of 8, 9, a or b, at index 19.
  const auto lease = claim();
  ASSERT_EQ(lease.size(), 36u);
  EXPECT_EQ(lease[14], '4');
  EXPECT_NE(std::string("89ab").find(lease[19]), std::string::npos);
  // Upper case would name the same UUID, but the lease is matched as text, so it counts as a
  // different and therefore expired one.
  std::string upper = lease;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(outcome(sync(upper)), std::string(pet::kExpired));
  EXPECT_EQ(outcome(sync("")), std::string(pet::kExpired));

  // The limit itself is already too late: at 44.999 s the lease holds, at 45.000 s it is gone.
  // Asking accepts does not renew it, or the last millisecond would not end it.
  clock_->advance(44'999ms);
  EXPECT_TRUE(pet::accepts(app(), lease));
  clock_->advance(1ms);
  EXPECT_EQ(pet::accepts(app(), lease).error(), std::string(pet::kExpired));
  EXPECT_EQ(outcome(sync(lease)), std::string(pet::kExpired));
}

TEST_F(PetCommands, SecondClaimSupersedesTheFirstAndItsWatcher) {
  const auto first = claim();
  const auto second = claim();
  EXPECT_NE(first, second);
  EXPECT_EQ(outcome(sync(first)), std::string(pet::kExpired));
  ASSERT_EQ(outcome(sync(second)), "");
  // Both watchers wake: the first finds its lease replaced, the second keeps watching.
  ASSERT_TRUE(runtime::await_sleepers(*clock_, 2));
  clock_->advance(5s);
  EXPECT_TRUE(last_event_is("WatchSuperseded"));
  EXPECT_NE(state_text().find(second), std::string::npos);
}

TEST_F(PetCommands, WatcherClearsAnExpiredLease) {
  const auto lease = claim();
  // Eight passes of 5 s bring the clock to 40 s, all within the lease's 45 s; the ninth, below,
  // lands exactly on the limit.
  for (int pass = 0; pass < 8; ++pass) {
    ASSERT_TRUE(runtime::await_sleepers(*clock_, 1));
    clock_->advance(5s);
  }
  ASSERT_TRUE(runtime::await_sleepers(*clock_, 1));
  EXPECT_EQ(events().back(), "Claimed");  // the keep passes record nothing
  advance_through_watch_pass(5s);  // 45 s since the claim
  EXPECT_TRUE(last_event_is("WatchExpired"));
  EXPECT_EQ(state_text(), R"({"lease":"","payload":null,"expanded":false})");
}

// The lease is only 5 s old at the watcher's pass, so the missing main window alone can be the
// reason it is cleared.
TEST_F(PetCommands, WatcherClearsWhenTheOwnerIsGone) {
  claim();
  ASSERT_TRUE(runtime::await_sleepers(*clock_, 1));
  // Another window keeps the application running once the main one is gone.
  auto other = test_support::FakePage::open(app(), "main-1", "orvella://localhost/");
  main_page().window()->destroy();
  advance_through_watch_pass(5s);
  EXPECT_TRUE(last_event_is("WatchOwnerUnavailable"));
  EXPECT_EQ(state_text(), R"({"lease":"","payload":null,"expanded":false})");
}

TEST_F(PetCommands, ReadClearsAStaleLeaseFirst) {
  const auto lease = claim();
  ASSERT_TRUE(runtime::await_sleepers(*clock_, 1));
  clock_->advance(1s);
  ASSERT_EQ(outcome(sync(lease)), "");  // renewed at 1 s
  // Keep passes at 6.5, 11.5, ... 41.5 s; each sleeps 5 s from its own pass.
  for (int pass = 0; pass < 8; ++pass) {
    // The extra half second keeps the watcher out of the way. With plain 5 s steps from 1 s its
    // passes would fall at 6, 11, ... 41 and 46 s, and 46 s is the very moment the renewed lease
    // ends, so the watcher could clear it before the read does.
    advance_through_watch_pass(pass == 0 ? 5'500ms : 5s);
    ASSERT_TRUE(runtime::await_sleepers(*clock_, 1));
  }
  clock_->advance(4'400ms);  // 45.9 s: 44.9 s after the renewal
  // The explicit this is needed because the new local has the method's name and already hides it
  // in its own initializer.
  auto pet_page = this->pet_page();
  auto read = pet_page.call("companion_window_read");
  ASSERT_TRUE(read.ok) << read.error_text();
  // Counted from the claim the lease would have ended at 45 s, so getting it back at 45.9 s shows
  // that the sync renewed it.
  EXPECT_TRUE(read.text.starts_with(R"({"lease":")" + lease + R"(","payload":{"selected":"dewey")")) << read.text;
  clock_->advance(100ms);  // 45 s after the renewal; the watcher sleeps until 46.5 s
  read = pet_page.call("companion_window_read");
  ASSERT_TRUE(read.ok) << read.error_text();
  EXPECT_EQ(read.text, R"({"lease":"","payload":null,"expanded":false})");
  // The event names the read as the one that cleared the lease; it also hid the window, as the
  // next check shows.
  EXPECT_EQ(events().back(), "ReadExpired");
  EXPECT_FALSE(pet_window()->is_visible());
  // The main page may not read the pet.
  EXPECT_EQ(outcome(main_page().call("companion_window_read")), std::string(pet::kNoAccess));
}

// The window and its page outlive the emptied state, so the read still has a caller, and it
// answers with the empty snapshot instead of an error.
TEST_F(PetCommands, ReadAfterTheStateWasEmptiedIsTheEmptySnapshot) {
  ASSERT_EQ(outcome(sync(claim())), "");
  pet::testing::reset();
  auto read = pet_page().call("companion_window_read");
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.text, R"({"lease":"","payload":null,"expanded":false})");
}

// ---- sync ----

TEST_F(PetCommands, SyncRunsItsStepsInOrder) {
  const auto lease = claim();
  ASSERT_EQ(outcome(sync(lease)), "");
  auto pet = pet_window();
  ASSERT_TRUE(pet);
  EXPECT_TRUE(pet->is_visible());
  // The pet is shown without taking the focus from the window the user is working in.
  EXPECT_FALSE(pet->is_focused());
  EXPECT_EQ(pet->geometry(), (host::Geometry{1920 - 164 - 20, 1080 - 106 - 60, 164, 106}));
  EXPECT_EQ(pet->title(), "Orvella Pet");
  // The surface was refreshed by the sync while the window was hidden (after
  // the pet page had its snapshot), then again by the show.
  const auto calls = surface_->calls();
  ASSERT_EQ(surface_->names(), (std::vector<std::string>{"clear", "sync", "sync"}));
  EXPECT_FALSE(calls[1].window_visible);
  EXPECT_TRUE(calls[2].window_visible);
  // The surface is given the same text that the state holds at the end, so both describe one
  // snapshot.
  EXPECT_EQ(calls[1].snapshot, state_text());
  const auto scripts = pet_page().scripts();
  ASSERT_FALSE(scripts.empty());
  // The state is parsed with its key order kept, because the script is compared as text and a
  // reordered detail would differ.
  EXPECT_EQ(*pet::script(pet::kChangedEvent, support::json::parse_strict_ordered(state_text()).value()), scripts.back());
  EXPECT_EQ(events(), (std::vector<std::string>{"Replaced", "Claimed", "Shown"}));
  EXPECT_TRUE(pet::last_level().has_value());

  // A second sync reuses the window, records no Shown and moves nothing.
  surface_->forget();
  ASSERT_EQ(outcome(sync(lease)), "");
  EXPECT_EQ(pet_window(), pet);
  EXPECT_EQ(surface_->names(), (std::vector<std::string>{"sync"}));
  const auto seen = events();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), std::string("Shown")), 1);
}

// A good sync comes first so that there is a lease and a payload to lose; each row then spoils a
// fresh valid payload in one way, and the state text has to stay identical.
TEST_F(PetCommands, RefusedPayloadsLeaveTheStateUnchanged) {
  const auto lease = claim();
  ASSERT_EQ(outcome(sync(lease)), "");
  const auto before = state_text();
  struct Case {
    const char* name;
    std::function<void(Json&)> mutate;
    std::string message;
  };
  const Case cases[] = {
      {"size 47", [](Json& p) { p["size"] = 47; }, "The desktop pet presentation is invalid"},
      {"a known pet's image", [](Json& p) { p["image"] = test_support::png_url(test_support::png_image(1, 1)); },
       "Custom pets require a local PNG image"},
      {"repeated task", [](Json& p) { p["tasks"].push_back(p["tasks"][0]); }, "The desktop task list is invalid"},
      {"an unknown key", [](Json& p) { p["extra"] = true; }, "unknown field"},
      {"an undecodable custom image",
       [](Json& p) {
         // The selection has to be custom as well: an image sent with a known pet is refused
         // earlier, with the text of the second row, and would never reach the decoder.
         p["selected"] = "custom";
         p["image"] = test_support::png_url(std::string(test_support::kPngSignature) +
                                            test_support::png_chunk("IHDR", test_support::png_ihdr_data(4, 4)) +
                                            test_support::png_chunk("IDAT", std::string(40, 'B')) +
                                            test_support::png_chunk("IEND", ""));
       },
       "The pet PNG could not be decoded"},
  };
  for (const auto& c : cases) {
    Json payload = pet_payload();
    c.mutate(payload);
    const auto got = outcome(sync(lease, payload));
    // A substring search, because a row such as "unknown field" gives only part of the message.
    EXPECT_NE(got.find(c.message), std::string::npos) << c.name << ": " << got;
    EXPECT_EQ(state_text(), before) << c.name;
  }
}

TEST_F(PetCommands, ASyncFromAnotherPageIsRefusedOnItsTaskAndRecordedAsSyncCallerAlone) {
  // The lease and the payload are both good, so the calling page is the only reason left to
  // refuse.
  const auto lease = claim();
  ASSERT_EQ(outcome(sync(lease)), "");
  const auto before = state_text();
  auto further = test_support::FakePage::open(app(), "main-1", "orvella://localhost/");
  auto unreadable = test_support::FakePage::open(app(), "main-2", "not a url");
  const struct {
    test_support::FakePage* page;
    std::string_view refusal;
  } cases[] = {{&further, pet::kNoAccess}, {&unreadable, pet::kUnverified}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    const auto seen = events().size();
    const auto reply = c.page->call("companion_window_sync", {{"lease", lease}, {"payload", pet_payload()}});
    EXPECT_EQ(outcome(reply), std::string(c.refusal));
    const auto after = events();
    // Guards the range below, which starts at the old count and would run past the end if the
    // events had shrunk.
    ASSERT_GE(after.size(), seen);
    // A refused caller leaves this one event, without the SyncDispatch that follows a failed
    // surface or geometry step.
    EXPECT_EQ(std::vector<std::string>(after.begin() + seen, after.end()), (std::vector<std::string>{"SyncCaller"}));
    EXPECT_EQ(state_text(), before);
  }
}

TEST_F(PetCommands, SurfaceStatusOtherThanOneClearsAndWarns) {
  auto sink = std::make_shared<test_support::CapturingSink>();
  support::log::reset_for_tests();
  ASSERT_TRUE(support::log::install(sink));
  const auto lease = claim();
  surface_->answer(pet_surface::failure(pet_surface::SyncFailure::opaque));
  const std::string message = "The transparent pet surface could not be prepared (native status -6)";
  EXPECT_EQ(outcome(sync(lease)), message);
  EXPECT_EQ(state_text(), R"({"lease":"","payload":null,"expanded":false})");
  EXPECT_FALSE(pet_window()->is_visible());
  const auto seen = events();
  EXPECT_EQ(std::vector<std::string>(seen.end() - 2, seen.end()), (std::vector<std::string>{"SyncSurface", "SyncDispatch"}));
  const auto lines = sink->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "sidecar Desktop pet synchronization failed step=SyncSurface error=" + message),
            lines.end());
  // The lease ended with the failed step.
  surface_->answer({});
  EXPECT_EQ(outcome(sync(lease)), std::string(pet::kExpired));
  // Detaches the capturing sink, so that tests run later in this process do not log into it.
  support::log::reset_for_tests();
}

TEST_F(PetCommands, WithoutASurfaceTheSyncFailsAsForANullWindow) {
  pet_surface::set(app(), nullptr);
  const auto lease = claim();
  EXPECT_EQ(outcome(sync(lease)), "The transparent pet surface could not be prepared (native status -3)");
}

TEST_F(PetCommands, FocusAndHideWithMatchingAndStaleLeases) {
  const auto lease = claim();
  ASSERT_EQ(outcome(sync(lease)), "");
  const auto focus = [&](const std::string& l, const std::string& task) {
    return outcome(main_page().call("companion_window_focus", {{"lease", l}, {"taskId", task}}));
  };
  const auto hide = [&](const std::string& l) {
    return outcome(main_page().call("companion_window_hide", {{"lease", l}}));
  };
  EXPECT_EQ(focus(lease, "t1"), "");
  EXPECT_TRUE(main_page().window()->is_focused());
  // Task ids are matched with their case: "t1" is in the synced payload, "T1" is not.
  EXPECT_EQ(focus(lease, "T1"), "That pet task is no longer available");
  EXPECT_EQ(focus("stale", "t1"), std::string(pet::kExpired));
  // Unlike focus, hide answers a stale lease with success and leaves the window as it is, so a
  // late hide from an earlier lease cannot take down the current pet.
  EXPECT_EQ(hide("stale"), "");
  EXPECT_TRUE(pet_window()->is_visible());
  EXPECT_EQ(hide(lease), "");
  EXPECT_FALSE(pet_window()->is_visible());
  EXPECT_EQ(events().back(), "RendererHide");
  EXPECT_EQ(outcome(sync(lease)), std::string(pet::kExpired));
  // The empty text equals the empty lease: the clear finds nothing to clear.
  EXPECT_EQ(hide(""), "");
  EXPECT_EQ(events().back(), "RendererHide");
  // The pet page drives nothing.
  EXPECT_EQ(outcome(pet_page().call("companion_window_hide", {{"lease", ""}})), std::string(pet::kNoAccess));
}

// A window system that says no: each refusal is the sync's own text, and what
// was refused stays as it was (a refused move keeps the new size). A pet of
// size 64 is 164 x 106 in the bottom-right corner; 128 grows it upwards.
TEST_F(PetCommands, RefusedGeometryFailsTheSyncWithItsText) {
  struct Case {
    const char* name;
    host::headless::Refusals refusals;
    std::string message;
    host::Geometry after;
  };
  const host::Geometry placed{1920 - 164 - 20, 1080 - 106 - 60, 164, 106};
  const Case cases[] = {
      {"its place cannot be told", {.tell_position = true}, "The pet position is unavailable", placed},
      {"the size is refused", {.resize = true}, "The desktop pet could not be resized", placed},
      {"the move is refused", {.move = true}, "The desktop pet could not be positioned",
       {placed.x, placed.y, 164, 170}},
  };
  // The new size is what makes the sync touch the geometry: from 106 to 170 high, with y going
  // from 914 to 850 to keep the bottom edge at 1020. The size is set before the place, so a
  // refused move leaves the window 170 high at y 914.
  auto larger = pet_payload();
  larger["size"] = 128;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a claim of its own, because the failed step of the row before ended its
    // lease.
    const auto lease = claim();
    ASSERT_EQ(outcome(sync(lease)), "");
    auto pet = pet_window();
    ASSERT_EQ(pet->geometry(), placed);
    // Refusals start only after the first sync has placed the window, so they meet the resizing
    // sync alone.
    ASSERT_TRUE(host::headless::refuse(pet->backend(), c.refusals));
    EXPECT_EQ(outcome(sync(lease, larger)), c.message);
    EXPECT_EQ(pet->geometry(), c.after);
    const auto seen = events();
    EXPECT_EQ(std::vector<std::string>(seen.end() - 2, seen.end()),
              (std::vector<std::string>{"SyncGeometry", "SyncDispatch"}));
    EXPECT_FALSE(pet->is_visible()) << "the failed step cleared the pet";
    // The refusals are lifted first, or they would also stop the line that puts the window back.
    // The window is reused by the next row and would not return to the corner by itself: from 164
    // x 170 at y 914 a size of 64 would land at y 954, not 914.
    ASSERT_TRUE(host::headless::refuse(pet->backend(), {}));
    ASSERT_TRUE(pet->set_geometry(placed));
  }
}

// The state is reset before the window is hidden: a refused hide is the
// clear's text, with the lease already ended.
TEST_F(PetCommands, ARefusedHideIsTheHidesTextAfterTheLeaseEnded) {
  const auto lease = claim();
  ASSERT_EQ(outcome(sync(lease)), "");
  ASSERT_TRUE(host::headless::refuse(pet_window()->backend(), {.hide = true}));
  EXPECT_EQ(outcome(main_page().call("companion_window_hide", {{"lease", lease}})),
            "The desktop pet could not be hidden");
  // Window and state disagree after the refused hide: the pet is still on screen while its lease
  // and payload are gone.
  EXPECT_TRUE(pet_window()->is_visible());
  EXPECT_EQ(state_text(), R"({"lease":"","payload":null,"expanded":false})");
  EXPECT_EQ(outcome(sync(lease)), std::string(pet::kExpired));
}

TEST_F(PetCommands, CloseRequestReachesTheMainPageAsAHide) {
  const auto lease = claim();
  ASSERT_EQ(outcome(sync(lease)), "");
  // Counted before the close is posted, so the wait below is for a script that came after it.
  const auto before = main_page().scripts().size();
  app().post_to_main([this] { pet_window()->close(); });
  ASSERT_TRUE(main_page().wait_scripts(before + 1));
  EXPECT_EQ(main_page().scripts().back(),
            "window.dispatchEvent(new CustomEvent(\"orvella:companion-window-requested\",{detail:{\"lease\":\"" + lease +
                "\",\"action\":{\"type\":\"hide\"}}}));");
  // The close request is turned into a hide: the window still exists afterwards, its lease has
  // ended, and the main page is told which lease the hide belongs to.
  ASSERT_TRUE(pet_window());
  EXPECT_TRUE(last_event_is("UserHide"));
  fake_sync();
  EXPECT_FALSE(pet_window()->is_visible());
  EXPECT_FALSE(pet::accepts(app(), lease));
}

TEST_F(PetCommands, ShutdownEndsEverythingAndDestroysTheWindow) {
  const auto lease = claim();
  ASSERT_EQ(outcome(sync(lease)), "");
  // With the state broken the clear inside shutdown cannot succeed, which shows that destroying
  // the window does not depend on it. The state stays broken, so the claim at the end gets that
  // error.
  pet::testing::break_state();
  pet::shutdown(app());  // the clear fails silently; the window still goes
  (void)waits::until([&] { return !(pet_window()); });
  EXPECT_FALSE(pet_window());
  const auto seen = events();
  EXPECT_EQ(std::vector<std::string>(seen.end() - 2, seen.end()), (std::vector<std::string>{"Shutdown", "WindowDestroyed"}));
  EXPECT_EQ(outcome(main_page().call("companion_window_claim")), std::string(pet::kStateBroken));
}

TEST_F(PetCommands, PetPageMayNotLeaveItsPage) {
  const auto lease = claim();
  ASSERT_EQ(outcome(sync(lease)), "");
  auto pet = app().webview("companion-window");
  // The navigation filter holds the page to its one exact address: another path or an added query
  // is refused, while loading the same page again is allowed.
  EXPECT_FALSE(pet->navigate("orvella://localhost/index.html"));
  EXPECT_FALSE(pet->navigate("orvella://localhost/companion-window.html?x"));
  EXPECT_TRUE(pet->navigate("orvella://localhost/companion-window.html"));
}

TEST_F(PetCommands, AfterTheLoopEndedAClaimFindsTheServiceUnavailable) {
  // The web view is fetched while the application still runs, since the claim needs a caller after
  // the loop has stopped.
  auto webview = main_page().shared_webview();
  stop_app();
  // The command is called directly and driven to its end on this thread, without the main loop. It
  // has to return an error instead of waiting for a loop that will not run, and it leaves no lease
  // behind.
  const auto claimed = runtime::block_on(companion_window::companion_window_claim(app(), webview));
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error(), std::string(companion_window::kUnavailable));
  EXPECT_EQ(state_text(), R"({"lease":"","payload":null,"expanded":false})");
}

}  // namespace
