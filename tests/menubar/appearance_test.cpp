// The application icon choice through its commands from the main page, its
// settings file and the start-up restore: the recolouring, the file's forms
// and limits, the texts of a failed save with the rollback, and the icon every
// window is given.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/facilities.hpp"
#include "src/app/commands.hpp"
#include "src/menubar/appearance.hpp"
#include "src/menubar/dock_artwork.hpp"
#include "support/crypto.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/pipe_trap.hpp"

namespace {

using appearance::DockIconChoice;
using test_support::FakeApp;
using test_support::FakePage;
using test_support::Json;
namespace fs = std::filesystem;

// Every window of the icon tests opens at this address, so a refusal right after opening can come
// only from the window's label. The address gets its own check when the main window follows a link
// away.
constexpr const char* kIconPage = "orvella://localhost/";

// Reads through stream buffer iterators, which skip no white space, so a comparison covers every
// byte. A file that cannot be opened gives an empty string, and the caller's comparison then
// reports it.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Makes the missing parent folders first, because the settings test removes its whole root before
// each case. The stream is a temporary: it replaces any earlier content and is closed at the end
// of the statement, so the bytes are in the file when this returns.
void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The straight RGBA pixels a choice's PNG decodes to.
std::vector<std::uint8_t> pixels_of(DockIconChoice choice) {
  auto png = appearance::png(choice);
  EXPECT_TRUE(png) << png.error();
  // A gtest ASSERT can only be used in a function returning void. The failure is therefore
  // recorded with EXPECT and the function leaves by hand, with no pixels, before the missing value
  // is used.
  if (!png) return {};
  auto pixels = dock_artwork::decode(*png);
  EXPECT_TRUE(pixels) << pixels.error();
  return pixels ? pixels->rgba : std::vector<std::uint8_t>{};
}

// The expected values follow from red alone: undo the premultiplication, take t = (red - 13) / 242
// held to 0..1, move each base channel t of the way to 255, and premultiply again. Green and blue
// of the input do not count, which is why {13, 200, 7} becomes the plain base colour.
TEST(DockIconRecolor, TransparentStaysWhiteStaysWhiteAndDarkTakesTheBaseColour) {
  struct Case {
    const char* what;
    std::array<std::uint8_t, 4> pixel;  // premultiplied
    appearance::Rgb base;
    std::array<std::uint8_t, 4> expected;
  };
  const appearance::Rgb graphite{53, 56, 64};
  const appearance::Rgb indigo{73, 69, 134};
  // The mid tone in numbers: red 134 gives t = 0.5, so graphite becomes 53 + 101 = 154, 56 + 99.5
  // rounded to 156 and 64 + 95.5 rounded to 160. The half covered dark pixel has straight red 6 *
  // 255 / 128, about 12, which is below 13, so t is 0 and the base is scaled to 27, 28, 32.
  const Case cases[] = {
      {"fully transparent, whatever its bytes", {10, 20, 30, 0}, graphite, {10, 20, 30, 0}},
      {"opaque white", {255, 255, 255, 255}, graphite, {255, 255, 255, 255}},
      {"opaque red 13", {13, 200, 7, 255}, graphite, {53, 56, 64, 255}},
      {"opaque black", {0, 0, 0, 255}, indigo, {73, 69, 134, 255}},
      {"opaque red 13, indigo", {13, 13, 13, 255}, indigo, {73, 69, 134, 255}},
      // Straight red (134 - 13) / 242 = 0.5 of the way to white.
      {"opaque mid tone", {134, 0, 0, 255}, graphite, {154, 156, 160, 255}},
      // Half covered and dark: the base colour, premultiplied by 128/255.
      {"half covered dark", {6, 6, 6, 128}, graphite, {27, 28, 32, 128}},
      {"half covered white", {128, 128, 128, 128}, indigo, {128, 128, 128, 128}},
  };
  for (const auto& c : cases) {
    // The recolouring works in place and the table is const, so each case changes a copy.
    auto pixel = c.pixel;
    appearance::recolor(pixel, c.base);
    EXPECT_EQ(pixel, c.expected) << c.what;
  }
}

TEST(DockIconArtwork, IsA256SquareWithDarkWhiteAndClearPartsAndVariantsAreNewEncodings) {
  auto artwork = dock_artwork::decode(dock_artwork::png());
  ASSERT_TRUE(artwork) << artwork.error();
  EXPECT_EQ(artwork->width, 256u);
  EXPECT_EQ(artwork->height, 256u);
  bool dark = false, white = false, clear = false;
  // Four bytes make a pixel: red, green, blue, alpha. The three flags show that the artwork has
  // something for each branch of the recolouring to act on.
  for (std::size_t i = 0; i < artwork->rgba.size(); i += 4) {
    const auto* p = artwork->rgba.data() + i;
    // Red 13 is the level up to which a pixel takes the base colour unmixed. Asking for alpha 255
    // as well makes the premultiplied and the straight value the same, so the raw byte can be
    // compared.
    if (p[3] == 255 && p[0] <= 13) dark = true;
    if (p[3] == 255 && p[0] == 255 && p[1] == 255 && p[2] == 255) white = true;
    if (p[3] == 0) clear = true;
  }
  EXPECT_TRUE(dark && white && clear);
  // The default choice hands out the artwork's own bytes, while the other two must differ from
  // them, stay within the size limit and keep the 256 by 256 size.
  EXPECT_EQ(*appearance::png(DockIconChoice::Default), std::string(dock_artwork::png()));
  for (const auto choice : {DockIconChoice::Graphite, DockIconChoice::Indigo}) {
    auto png = appearance::png(choice);
    ASSERT_TRUE(png) << png.error();
    EXPECT_NE(*png, std::string(dock_artwork::png()));
    EXPECT_LE(png->size(), appearance::kMaxImageBytes);
    auto decoded = dock_artwork::decode(*png);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 256u);
    EXPECT_EQ(decoded->height, 256u);
  }
  // An opaque dark pixel of the artwork takes exactly the base colour.
  const auto graphite = pixels_of(DockIconChoice::Graphite);
  // The loop below uses one index for both buffers, so their sizes must agree before it starts.
  ASSERT_EQ(graphite.size(), artwork->rgba.size());
  for (std::size_t i = 0; i < graphite.size(); i += 4) {
    // The pixel is picked in the untouched artwork and looked up at the same place in the graphite
    // icon. The first match is enough, and the check for a dark pixel above reports an artwork
    // that has none.
    if (artwork->rgba[i + 3] == 255 && artwork->rgba[i] <= 13) {
      EXPECT_EQ(std::vector<std::uint8_t>(graphite.begin() + i, graphite.begin() + i + 4),
                (std::vector<std::uint8_t>{53, 56, 64, 255}));
      break;
    }
  }
}

TEST(DockIconSettings, ReadsTheFormsItKeepsAndRefusesTheRest) {
  // The random part of the name keeps test runs at the same time out of each other's folder.
  const auto root = fs::temp_directory_path() / ("orvella-dock-" + support::crypto::uuid_v4());
  const auto file = root / "dock-icon.json";
  std::string padded = R"({"choice":"graphite"})";
  // The object is 21 bytes long, so 1,003 spaces go in front of it. With the object at the very
  // end, a reader that cut a 1,025 byte file at 1,024 would still find a valid choice, and the
  // case one byte over the limit would show it.
  padded = std::string(1024 - padded.size(), ' ') + padded;
  ASSERT_EQ(padded.size(), 1024u);
  const std::string invalid(appearance::kInvalid);
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no file
    std::string expected;                // a choice's name, or the error
  };
  // Each refused form breaks one rule and all of them give the same text. The key given twice is
  // refused even though both values agree, and the file of 1,025 bytes is valid JSON apart from
  // its length.
  const Case cases[] = {
      {"no file", std::nullopt, "default"},
      {"as written", R"({"choice":"indigo"})", "indigo"},
      {"white space around", " \n{ \"choice\" : \"default\" }\t\n", "default"},
      {"exactly 1,024 bytes", padded, "graphite"},
      {"1,025 bytes", padded + " ", invalid},
      {"an extra key", R"({"choice":"indigo","extra":1})", invalid},
      {"wrong case", R"({"choice":"Indigo"})", invalid},
      {"no key", "{}", invalid},
      {"the key twice", R"({"choice":"indigo","choice":"indigo"})", invalid},
      {"something after the object", R"({"choice":"indigo"} x)", invalid},
      {"not text", R"({"choice":1})", invalid},
      {"not JSON", "indigo", invalid},
      {"empty", "", invalid},
  };
  for (const auto& c : cases) {
    // Each case starts without the folder, so nothing of the case before is read, and the case
    // without a file also covers a missing parent folder.
    fs::remove_all(root);
    if (c.content) put(file, *c.content);
    const auto read = appearance::read(file);
    // The one expected column serves both outcomes: a successful read is turned into the choice's
    // name, a failed one gives its error text.
    EXPECT_EQ(read ? std::string(appearance::choice_name(*read)) : read.error(), c.expected) << c.what;
  }
  fs::remove_all(root);
  fs::create_directories(file);  // a folder in its place cannot be read
  const auto read = appearance::read(file);
  // Content that breaks the rules and a path that cannot be read have different texts; this is the
  // second kind, and a missing file is neither.
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), appearance::kUnreadable);
  fs::remove_all(root);
}

class DockIcon : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset takes no application, so what it clears outlives a single test's application. It
    // runs before and after each test, so that no selection, error or planned failure passes from
    // one to the next.
    appearance::testing::reset();
    // A fatal failure here makes gtest skip the test body, so no test runs with the facilities
    // half installed.
    ASSERT_TRUE(platform::install(app(), platform::fake_facilities()));
    app().set_command_handler(commands::make_command_builder());
  }
  void TearDown() override {
    appearance::testing::reset();
    app_.stop();
  }
  host::App& app() { return app_.app(); }
  fs::path file() { return app().dirs().app_data / "dock-icon.json"; }

  test_support::CallResult status(FakePage& page) { return page.call("dock_icon_status"); }
  // The choice goes to the command as plain text, unchecked, so the tests can also send names that
  // do not exist.
  test_support::CallResult choose(FakePage& page, const char* choice) {
    return page.call("dock_icon_update", {{"choice", choice}});
  }
  // No icon set and an icon without pixels both come back as an empty vector; tests that need to
  // tell whether an icon is set ask the application itself.
  std::vector<std::uint8_t> shown() {
    const auto icon = app().default_icon();
    return icon ? icon->rgba : std::vector<std::uint8_t>{};
  }
  // Waits until the restore has finished, so the checks after it see its result and not a state in
  // between.
  void restore() { runtime::block_on(appearance::restore(app())); }

  FakeApp app_;
};

TEST_F(DockIcon, OnlyTheMainWindowsOwnPageManagesTheIcon) {
  auto main = FakePage::open(app(), "main", kIconPage);
  auto further = FakePage::open(app(), "main-1", kIconPage);
  auto foreign = FakePage::open(app(), "main-chat-ses_0123456789abcdefghijklmnop", kIconPage);
  // Both windows are on the application's own page and are still refused, for reading the status
  // as well as for changing the choice: the label has to be exactly "main".
  for (auto* page : {&further, &foreign}) {
    for (const auto& reply : {status(*page), choose(*page, "indigo")}) {
      EXPECT_FALSE(reply.ok);
      EXPECT_EQ(reply.error_text(), appearance::kNotMainWindow) << page->webview().label();
    }
  }
  // The label is still "main" but the page is now a foreign one. The check therefore goes by the
  // address the window shows at the time of the call, not the one it was opened with.
  main.follow_link("https://example.com/");
  EXPECT_EQ(status(main).error_text(), appearance::kNotMainWindow);
  // None of the refused calls, the changes to indigo included, wrote the file or set an icon.
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(shown().empty());
}

TEST_F(DockIcon, StatusOffersTheThreeChoicesWithTheirPreviews) {
  auto main = FakePage::open(app(), "main", kIconPage);
  const auto reply = status(main);
  ASSERT_TRUE(reply.ok) << reply.text;
  EXPECT_EQ(reply.value["supported"], true);
  EXPECT_EQ(reply.value["selected"], "default");
  EXPECT_TRUE(reply.value["error"].is_null());
  ASSERT_EQ(reply.value["options"].size(), 3u);
  const char* ids[] = {"default", "graphite", "indigo"};
  const char* names[] = {"Default", "Graphite", "Indigo"};
  const std::string prefix = "data:image/png;base64,";
  // The ids, the names and kChoices are walked with one index, so the test also fixes the order in
  // which the page gets the options.
  for (int i = 0; i < 3; ++i) {
    const auto& option = reply.value["options"][i];
    EXPECT_EQ(option["id"], ids[i]);
    EXPECT_EQ(option["name"], names[i]);
    const auto image = option["image"].get<std::string>();
    ASSERT_TRUE(image.starts_with(prefix));
    const auto bytes = support::crypto::base64_decode(image.substr(prefix.size()));
    ASSERT_TRUE(bytes);
    // The preview is the choice's PNG itself, byte for byte once the base64 is undone, not a
    // smaller or newly encoded picture.
    EXPECT_EQ(*bytes, *appearance::png(appearance::kChoices[i])) << ids[i];
  }
  // The record's keys in their order.
  EXPECT_TRUE(reply.text.starts_with(R"({"supported":true,"selected":"default","options":[{"id":"default","name":"Default","image":")"))
      << reply.text.substr(0, 120);
  // The reply is compared as text because a parsed value would not tell the order of the keys.
  // Here the options end and the error is the last key.
  EXPECT_TRUE(reply.text.ends_with(R"("}],"error":null})"));
}

TEST_F(DockIcon, AChoiceIsShownSavedOwnerOnlyAndAnUnknownOneIsRefusedBeforeAnything) {
  auto main = FakePage::open(app(), "main", kIconPage);
  const auto indigo = choose(main, "indigo");
  ASSERT_TRUE(indigo.ok) << indigo.text;
  EXPECT_EQ(indigo.value["selected"], "indigo");
  EXPECT_TRUE(indigo.value["error"].is_null());
  // The file is written in compact form, with no white space and no line break at its end.
  EXPECT_EQ(slurp(file()), R"({"choice":"indigo"})");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask leaves out the bits for the file type. What remains must be read and write for the
  // owner and nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(shown(), pixels_of(DockIconChoice::Indigo));

  // The same choice again is shown and written again.
  fs::remove(file());
  // The selection is already indigo here, so only a save that is not skipped for an unchanged
  // choice can bring the removed file back.
  ASSERT_TRUE(choose(main, "indigo").ok);
  EXPECT_EQ(slurp(file()), R"({"choice":"indigo"})");

  const auto back = choose(main, "default");
  ASSERT_TRUE(back.ok) << back.text;
  EXPECT_EQ(back.value["selected"], "default");
  EXPECT_EQ(slurp(file()), R"({"choice":"default"})");
  EXPECT_EQ(shown(), pixels_of(DockIconChoice::Default));

  // The names are matched with their case, and an empty one does not stand for the default. The
  // error has to name the argument, so the page can tell what was wrong.
  for (const char* bad : {"Indigo", "blue", ""}) {
    const auto refused = choose(main, bad);
    EXPECT_FALSE(refused.ok) << bad;
    EXPECT_NE(refused.error_text().find("choice"), std::string::npos) << refused.error_text();
  }
  EXPECT_EQ(slurp(file()), R"({"choice":"default"})");
  // No temporary file is left beside the settings.
  std::vector<std::string> names;
  // The whole listing is compared, so a leftover under whatever name fails the test.
  for (const auto& entry : fs::directory_iterator(app().dirs().app_data)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"dock-icon.json"});
}

TEST_F(DockIcon, AFailedSaveShowsThePreviousIconAgainOrSaysItCouldNot) {
  auto main = FakePage::open(app(), "main", kIconPage);
  // Graphite becomes the previous icon that the failed save below has to return to, so the test
  // cannot go on without it.
  ASSERT_TRUE(choose(main, "graphite").ok);
  // A folder where the file goes: the rename cannot replace it, whoever runs.
  fs::remove(file());
  fs::create_directories(file());

  const std::string not_saved(appearance::kNotSaved);
  // Three steps: indigo is shown, its save fails, graphite is shown again. The command fails, yet
  // the pixels and the selection are those from before, and the status keeps the reason for later
  // calls.
  const auto rolled_back = choose(main, "indigo");
  EXPECT_FALSE(rolled_back.ok);
  EXPECT_EQ(rolled_back.error_text(), not_saved + ". The previous icon was restored.");
  EXPECT_EQ(shown(), pixels_of(DockIconChoice::Graphite));
  auto after = status(main);
  EXPECT_EQ(after.value["selected"], "graphite");
  EXPECT_EQ(after.value["error"], not_saved + ". The previous icon was restored.");

  // The previous icon cannot be shown either: the new one stays for this run.
  appearance::testing::fail_showing(DockIconChoice::Graphite, "the window system went away");
  // Only showing graphite is set to fail, so indigo still appears, its save fails and the way back
  // is blocked. The selection then follows what is on the screen, not what was last saved.
  const auto stuck = choose(main, "indigo");
  EXPECT_EQ(stuck.error_text(),
            not_saved + ". The current icon changed only for this run; the previous icon could not be restored.");
  EXPECT_EQ(shown(), pixels_of(DockIconChoice::Indigo));
  after = status(main);
  EXPECT_EQ(after.value["selected"], "indigo");
  EXPECT_EQ(after.value["error"], stuck.error_text());

  // A choice that cannot be shown changes nothing but the error.
  const auto unshown = choose(main, "graphite");
  EXPECT_EQ(unshown.error_text(), "the window system went away");
  EXPECT_EQ(status(main).value["selected"], "indigo");
  EXPECT_TRUE(fs::is_directory(file()));

  // A later successful change clears the error.
  appearance::testing::fail_showing(DockIconChoice::Graphite, std::nullopt);
  // Both obstacles have to go: the planned failure for graphite, lifted above, and the folder that
  // blocks the rename.
  fs::remove_all(file());
  const auto saved = choose(main, "graphite");
  ASSERT_TRUE(saved.ok) << saved.text;
  EXPECT_TRUE(saved.value["error"].is_null());
  EXPECT_EQ(slurp(file()), R"({"choice":"graphite"})");
}

TEST_F(DockIcon, TheStartShowsTheSavedChoiceAndKeepsWhyItCouldNot) {
  auto main = FakePage::open(app(), "main", kIconPage);
  // No file: nothing is shown, nothing is written.
  restore();
  EXPECT_FALSE(app().default_icon());
  EXPECT_FALSE(fs::exists(file()));
  auto reply = status(main);
  EXPECT_EQ(reply.value["selected"], "default");
  EXPECT_TRUE(reply.value["error"].is_null());

  put(file(), R"({"choice":"indigo"})");
  restore();
  EXPECT_EQ(shown(), pixels_of(DockIconChoice::Indigo));
  reply = status(main);
  EXPECT_EQ(reply.value["selected"], "indigo");
  EXPECT_TRUE(reply.value["error"].is_null());

  // A broken file: "default" stays and the status says why.
  appearance::testing::reset();
  put(file(), R"({"choice":"Indigo"})");
  restore();
  reply = status(main);
  EXPECT_EQ(reply.value["selected"], "default");
  EXPECT_EQ(reply.value["error"], appearance::kInvalid);
  EXPECT_EQ(slurp(file()), R"({"choice":"Indigo"})");  // the start writes nothing

  // A saved "default" shows nothing new.
  appearance::testing::reset();
  put(file(), R"({"choice":"default"})");
  // Earlier restores in this test have already set an icon, so the check is that the restore
  // leaves the current one as it was, not that there is none.
  const auto before = app().default_icon();
  restore();
  EXPECT_EQ(app().default_icon(), before);
  EXPECT_TRUE(status(main).value["error"].is_null());
}

// The start reads only a regular file and never waits at its open (the
// start-up, and every window after it, waits for the restore): anything else
// in its place is unreadable at once.
TEST_F(DockIcon, TheStartReadsOnlyARegularFileAndNeverWaitsForOne) {
  auto main = FakePage::open(app(), "main", kIconPage);
  for (const auto planted : test_support::kPlanted) {
    SCOPED_TRACE(test_support::planted_name(planted));
    appearance::testing::reset();
    // What was planted in the round before may be a folder, so the removal is recursive.
    fs::remove_all(file());
    std::optional<test_support::PipeTrap> trap;
    // The planted content is a valid indigo choice. Had the start read it, the status would say
    // "indigo" without an error, so a wrong read cannot pass as a refusal.
    test_support::plant(planted, file(), R"({"choice":"indigo"})", trap);
    restore();
    const auto reply = status(main);
    EXPECT_EQ(reply.value["selected"], "default");
    EXPECT_EQ(reply.value["error"], appearance::kUnreadable);
    // This application has shown no icon in any round, so an icon here could come only from the
    // planted entry.
    EXPECT_FALSE(app().default_icon());
  }
}

}  // namespace
