// The window system's pieces that need no display: the logind session rule,
// the world files of the scripted window system, and the desktop-entry search
// over private data folders, the catalog that keeps what it found, and the
// icons kept by entry file.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "platform/window_system/window_system_fake.hpp"
#include "platform/window_system/window_system_linux.hpp"
#include "platform/workspace/workspace_fake.hpp"
#include "tests/harness/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = platform::window_system;
using test_support::ScratchDir;

// Each row feeds one set of facts to session_of. The rows fix the precedence: a missing or
// unreadable fact, or a type other than x11, gives unavailable; then not being active gives
// inactive; the lock is looked at last.
TEST(WindowSystemSession, LogindFactsMakeTheSession) {
  struct Case {
    const char* what;
    ws::LogindSession facts;
    ws::Session expected;
  };
  // The facts are positional: whether there is a session, then Active, LockedHint and Type. The
  // last three can be nullopt, so a property that could not be read stays apart from one that
  // reads false. The row that is both not active and locked expects inactive, so swapping those
  // two checks would break it.
  const Case cases[] = {
      {"no session", {false, true, false, "x11"}, ws::Session::unavailable},
      {"an active x11 session", {true, true, false, "x11"}, ws::Session::active},
      {"locked", {true, true, true, "x11"}, ws::Session::locked},
      {"not the active one", {true, false, false, "x11"}, ws::Session::inactive},
      {"not active and locked", {true, false, true, "x11"}, ws::Session::inactive},
      {"a wayland session", {true, true, false, "wayland"}, ws::Session::unavailable},
      {"a text console", {true, true, false, "tty"}, ws::Session::unavailable},
      {"Active unreadable", {true, std::nullopt, false, "x11"}, ws::Session::unavailable},
      {"LockedHint unreadable", {true, true, std::nullopt, "x11"}, ws::Session::unavailable},
      {"Type unreadable", {true, true, false, std::nullopt}, ws::Session::unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ws::session_of(c.facts), c.expected);
  }
}

TEST(WindowSystemWorld, AFullWorldFileScriptsEveryAnswer) {
  // The second window leaves out its owner, and the second running application its entry and
  // launch time, to show that absent members arrive as nullopt and not as zero or empty text. The
  // y of 20.5 shows that bounds keep their fraction.
  auto world = ws::parse_world(R"({
    "display": true, "windowManager": false, "session": "locked",
    "windows": [
      {"number": 4194310, "owner": 812, "layer": 0, "onScreen": true,
       "bounds": {"x": 10, "y": 20.5, "width": 640, "height": 480}},
      {"number": 7, "layer": 2, "onScreen": false, "bounds": {"x": 0, "y": 0, "width": 1, "height": 1}}],
    "running": [{"pid": 812, "applicationId": "org.example.Notes", "entry": "org.example.Notes.desktop",
                 "launched": 1766000000000},
                {"pid": 900, "applicationId": "xterm"}],
    "foreground": 812, "accessibility": false, "screenReadable": true,
    "entries": [{"id": "org.example.Notes.desktop", "name": "Notes", "path": "/a/org.example.Notes.desktop"},
                {"id": "edu.orvella.desk.desktop", "name": "Orvella Edu", "path": "/a/edu.orvella.desk.desktop"}]})");
  // ASSERT, because the lines below dereference the result; the parser's message is printed if it
  // refused the text.
  ASSERT_TRUE(world) << world.error();
  // The icon is put straight into the parsed world, keyed by the entry's ID. Its size is exactly
  // the limit, so the single push_back further down is enough to cross it.
  world->icons["org.example.Notes.desktop"] = std::string(ws::icon_bytes_limit, 'p');
  // The world is moved into the fake, so later edits have to go through change() or set_world().
  ws::FakeWindowSystem fake(std::move(*world));

  EXPECT_EQ(fake.status(), (ws::Status{true, false, "a scripted desktop"}));
  EXPECT_EQ(fake.session(), ws::Session::locked);
  const auto windows = fake.windows();
  ASSERT_TRUE(windows) << windows.error();
  ASSERT_EQ(windows->size(), 2u);
  EXPECT_EQ((*windows)[0], (ws::Window{4194310, 812, 0, true, {10, 20.5, 640, 480}}));
  // The file gave no owner for window 7, so nullopt is expected here; a 0 would read as a process
  // ID.
  EXPECT_EQ((*windows)[1], (ws::Window{7, std::nullopt, 2, false, {0, 0, 1, 1}}));
  const auto running = fake.running();
  ASSERT_EQ(running.size(), 2u);
  EXPECT_EQ(running[0], (ws::RunningApplication{812, "org.example.Notes", "org.example.Notes.desktop", 1766000000000}));
  EXPECT_EQ(running[1], (ws::RunningApplication{900, "xterm", std::nullopt, std::nullopt}));
  EXPECT_EQ(fake.foreground(), 812);
  EXPECT_FALSE(fake.accessibility_answers());
  EXPECT_TRUE(fake.screen_readable());
  // The application's own entry is never listed.
  const auto entries = fake.entries();
  // The world lists two entries and one comes back. The check also guards the entries[0] uses that
  // follow.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, "org.example.Notes.desktop");
  // An icon of exactly the limit is delivered; one byte more is dropped.
  EXPECT_TRUE(fake.icon_png(entries[0]));
  // Edits the world the fake already holds. The entry copied out earlier still finds its icon,
  // since the icon is looked up for that entry's ID and the ID has not changed.
  fake.change([](ws::World& w) { w.icons["org.example.Notes.desktop"].push_back('p'); });
  EXPECT_FALSE(fake.icon_png(entries[0]));
}

TEST(WindowSystemWorld, DefaultsAndAMissingWindowList) {
  // Every member of a world file is optional: an empty object parses, and the checks below pin
  // what the absent members default to.
  auto empty = ws::parse_world("{}");
  ASSERT_TRUE(empty) << empty.error();
  ws::FakeWindowSystem fake(std::move(*empty));
  EXPECT_EQ(fake.session(), ws::Session::active);
  // Comparing with an empty vector demands a successful answer that holds no windows, which is
  // different from the failed answer tested below.
  EXPECT_EQ(fake.windows(), std::vector<ws::Window>{});
  EXPECT_EQ(fake.foreground(), std::nullopt);

  // noWindowList makes windows() itself fail, so a test can script "the list could not be had"
  // apart from "there are no windows".
  auto none = ws::parse_world(R"({"noWindowList": true})");
  ASSERT_TRUE(none) << none.error();
  fake.set_world(std::move(*none));
  EXPECT_FALSE(fake.windows());
}

TEST(WindowSystemWorld, RefusesWhatIsNotAWorld) {
  // Builds 513 entries, one more than the 512 allowed. The comma goes before each entry except the
  // first, so the text stays well-formed JSON and is not refused for its syntax.
  std::string many_entries = R"({"entries": [)";
  for (int i = 0; i < 513; ++i)
    many_entries += std::string(i ? "," : "") + R"({"id": "a.desktop", "name": "a", "path": "/a"})";
  many_entries += "]}";
  // Unknown and duplicate members are refused, so a slip such as "sessions" cannot silently leave
  // the default session in place. The process ID 4294967296 is 2 to the power 32, one past the
  // largest unsigned 32-bit value. The text is a std::string because one row is built at run time.
  const std::pair<const char*, std::string> cases[] = {
      {"not JSON", "{"},
      {"not an object", "[]"},
      {"an unknown member", R"({"sessions": "active"})"},
      {"a duplicate member", R"({"session": "active", "session": "locked"})"},
      {"an unknown session", R"({"session": "asleep"})"},
      {"a session that is not text", R"({"session": 1})"},
      {"a window without bounds", R"({"windows": [{"number": 1}]})"},
      {"bounds without a width", R"({"windows": [{"number": 1, "bounds": {"x": 0, "y": 0, "height": 1}}]})"},
      {"an unknown window member", R"({"windows": [{"number": 1, "title": "x", "bounds": {"x": 0, "y": 0, "width": 1, "height": 1}}]})"},
      {"a negative window number", R"({"windows": [{"number": -1, "bounds": {"x": 0, "y": 0, "width": 1, "height": 1}}]})"},
      {"a fractional window number", R"({"windows": [{"number": 1.5, "bounds": {"x": 0, "y": 0, "width": 1, "height": 1}}]})"},
      {"a flag that is not a boolean", R"({"accessibility": "yes"})"},
      {"a process id out of range", R"({"foreground": 4294967296})"},
      {"a running application without its id", R"({"running": [{"pid": 3}]})"},
      {"no list and windows", R"({"noWindowList": true, "windows": [{"number": 1, "bounds": {"x": 0, "y": 0, "width": 1, "height": 1}}]})"},
      {"more than 512 entries", many_entries},
      {"nesting too deep", R"({"windows": [[[[[[[[[[1]]]]]]]]]]})"},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    const auto world = ws::parse_world(text);
    // EXPECT and not ASSERT, so one accepted text does not hide the results of the rows after it.
    EXPECT_FALSE(world);
  }
}

TEST(WindowSystemWorld, LoadsAFileAndRefusesAnOversizedOne) {
  ScratchDir dir;
  {
    // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
    // closed before load_world opens it.
    std::ofstream(dir / "world.json") << R"({"session": "inactive"})";
  }
  const auto world = ws::load_world(dir / "world.json");
  ASSERT_TRUE(world) << world.error();
  EXPECT_EQ(world->session, ws::Session::inactive);

  {
    // The named stream lives until the closing brace of this block; without the block, the tail of
    // the file could still be in its buffer when it is loaded.
    std::ofstream big(dir / "big.json");
    // Padding with spaces before the closing brace keeps the JSON valid, so size is the one thing
    // wrong with it: 20 bytes of text, the limit in spaces and the brace make the limit plus 21
    // bytes.
    big << "{\"session\": \"active\"" << std::string(ws::world_file_bytes_limit, ' ') << "}";
  }
  const auto big = ws::load_world(dir / "big.json");
  ASSERT_FALSE(big);
  // The message is checked too, so that a parse error cannot pass for the size refusal.
  EXPECT_NE(big.error().find("larger"), std::string::npos) << big.error();
  EXPECT_FALSE(ws::load_world(dir / "missing.json"));
}

// A desktop entry file with the given body after its group line.
void write_entry(const fs::path& path, const std::string& body) {
  // Creates the missing parent folders, so callers can name nested paths directly. An existing
  // file is truncated and rewritten in place, unlike install() in the catalog tests, which renames
  // a new file over the old one.
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "[Desktop Entry]\n" << body;
}

// Keeps the order in which the entries were found; a caller that compares against a fixed list
// sorts the result first.
std::vector<std::string> ids(const std::vector<ws::DesktopEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.id);
  return out;
}

TEST(WindowSystemEntries, WhatIsListedFromTheDataFolders) {
  ScratchDir dir;
  const auto first = dir / "first";
  const auto second = dir / "second";
  // The lines a listable application needs apart from its name. Each file below adds a Name and
  // the one property it is there to test.
  const std::string app = "Type=Application\nExec=true\n";
  write_entry(first / "applications/org.example.Notes.desktop", app + "Name=Notes\n");
  write_entry(first / "applications/kde/org.kde.Paint.desktop", app + "Name=Paint\n");   // ID kde-org.kde.Paint.desktop
  write_entry(first / "applications/a/b/deep.desktop", app + "Name=Deep\n");             // depth 2: found
  write_entry(first / "applications/a/b/c/deeper.desktop", app + "Name=Deeper\n");       // depth 3: not
  write_entry(first / "applications/hidden.desktop", app + "Name=H\nHidden=true\n");
  write_entry(first / "applications/nodisplay.desktop", app + "Name=N\nNoDisplay=true\n");
  write_entry(first / "applications/link.desktop", "Type=Link\nName=L\nURL=https://example.org\n");
  write_entry(first / "applications/edu.orvella.desk.desktop", app + "Name=Orvella Edu\n");
  // Has no Name line: it is still listed, under a name taken from its file name.
  write_entry(first / "applications/noname.desktop", app);
  // The content is a valid entry, so the missing .desktop suffix is what keeps it out.
  write_entry(first / "applications/readme.txt", app + "Name=Text\n");
  // Has the same ID as an entry in the first folder but another name, which lets the loop below
  // tell which of the two was kept.
  write_entry(second / "applications/org.example.Notes.desktop", app + "Name=Other Notes\n");
  write_entry(second / "applications/xterm.desktop", app + "Name=XTerm\n");
  fs::create_directories(dir / "elsewhere");
  write_entry(dir / "elsewhere/linked.desktop", app + "Name=Linked folder\n");
  // If the link were followed, the file behind it would add an extra ID to the list and the
  // comparison would fail.
  fs::create_directory_symlink(dir / "elsewhere", first / "applications/linked");  // not followed

  // The third folder does not exist: it must be passed over without spoiling the results from the
  // other two.
  auto entries = ws::find_entries({first, second, dir / "missing"});
  auto listed = ids(entries);
  // Folder iteration has no fixed order, so the IDs are sorted before they are compared.
  std::sort(listed.begin(), listed.end());
  // Folders below applications become part of the ID, joined with dashes: a/b/deep.desktop gives
  // a-b-deep.desktop.
  EXPECT_EQ(listed, (std::vector<std::string>{"a-b-deep.desktop", "kde-org.kde.Paint.desktop", "noname.desktop",
                                              "org.example.Notes.desktop", "xterm.desktop"}));
  for (const auto& entry : entries) {
    if (entry.id == "org.example.Notes.desktop") {
      EXPECT_EQ(entry.name, "Notes");  // the first data folder's entry wins
      EXPECT_EQ(entry.path, (first / "applications/org.example.Notes.desktop").string());
    }
    if (entry.id == "noname.desktop") {
      // The fallback name is the file name without its .desktop suffix.
      EXPECT_EQ(entry.name, "noname");
    }
  }
}

TEST(WindowSystemEntries, AnIconIsDrawnOnceWhileItsEntryFileStaysAsItWas) {
  ScratchDir dir;
  const auto path = dir / "applications/org.example.Notes.desktop";
  const auto plain = dir / "applications/org.example.Plain.desktop";
  write_entry(path, "Type=Application\nExec=true\nName=Notes\nIcon=notes\n");
  write_entry(plain, "Type=Application\nExec=true\nName=Plain\n");
  // The fake workspace is shared between the system and the test, which can thus swap the pictures
  // and count how often each entry's icon was really asked for.
  auto workspace = std::make_shared<platform::workspace::FakeWorkspace>();
  workspace->set_icon(path.string(), std::string("first picture"));
  ws::LinuxWindowSystem system(workspace);
  const ws::DesktopEntry notes{"org.example.Notes.desktop", "Notes", path.string()};
  const ws::DesktopEntry without{"org.example.Plain.desktop", "Plain", plain.string()};

  EXPECT_EQ(system.icon_png(notes), "first picture");
  EXPECT_EQ(system.icon_png(notes), "first picture");
  // No picture was set for this entry. Having no icon is an answer worth keeping as well, so the
  // second call must not reach the workspace.
  EXPECT_EQ(system.icon_png(without), std::nullopt);
  EXPECT_EQ(system.icon_png(without), std::nullopt);
  EXPECT_EQ(workspace->icon_requests(path.string()), 1) << "the unchanged entry's icon is drawn once";
  EXPECT_EQ(workspace->icon_requests(plain.string()), 1) << "so is the answer that it has none";

  // The entry rewritten (another icon name): drawn again.
  workspace->set_icon(path.string(), std::string("second picture"));
  // The new Icon line is two characters longer, so the file's size changes even if both writes
  // fall within the same tick of the file clock.
  write_entry(path, "Type=Application\nExec=true\nName=Notes\nIcon=notes-2\n");
  EXPECT_EQ(system.icon_png(notes), "second picture");
  EXPECT_EQ(workspace->icon_requests(path.string()), 2);
  // An entry file that is gone asks every time (nothing to keep it by).
  fs::remove(plain);
  (void)system.icon_png(without);
  (void)system.icon_png(without);
  // One request from the first pair of calls, plus one for each of the two calls made after the
  // file was removed.
  EXPECT_EQ(workspace->icon_requests(plain.string()), 3);
}

TEST(WindowSystemEntries, At512FilesTheLaterFoldersAreNotRead) {
  ScratchDir dir;
  // 600 files in the first folder go well past the limit of 512, so the search has to stop inside
  // it and never reach the second. Which 512 are kept depends on iteration order and is not
  // checked.
  for (int i = 0; i < 600; ++i)
    write_entry(dir / "first/applications" / ("app" + std::to_string(i) + ".desktop"), "Type=Application\nName=x\n");
  write_entry(dir / "second/applications/late.desktop", "Type=Application\nName=Late\n");
  const auto entries = ws::find_entries({dir / "first", dir / "second"});
  EXPECT_EQ(entries.size(), 512u);
  for (const auto& entry : entries) EXPECT_NE(entry.id, "late.desktop");
}

// The catalog over a data folder whose folders' times the test sets: an
// entry file is read (counted through the catalog's reader) only on the
// first look and after a folder of the search changed.
class EntryCatalogTest : public ::testing::Test {
 protected:
  // The reader does what read_entry does and counts each call. It uses reads, which is declared
  // further down, but it runs only when a test asks for entries, after the fixture is fully built.
  ws::EntryCatalog catalog{[this](const std::string& id, const fs::path& path) {
    ++reads;
    return ws::read_entry(id, path);
  }};
  ScratchDir dir;
  int reads = 0;
  // Counts the calls of age(), so that no two calls in a test give the folders the same time.
  int ages = 0;

  // The second folder does not exist until a test installs something there, so the catalog also
  // has to cope with a folder that appears later.
  std::vector<fs::path> folders() const { return {dir / "first", dir / "second"}; }
  // Gives every folder below the scratch folder a time of its own, long past
  // (as one that changed an hour ago): each call is another change.
  void age() {
    // The first call sets a time about 61 minutes back, the second about 62. Folder times
    // therefore move backwards from look to look, and the catalog has to react to a different
    // time, not just to a newer one.
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(1) - std::chrono::minutes(++ages);
    // Only folders are touched; the entry files keep their own times. The iterator does not yield
    // the scratch folder itself, which is not one of the searched folders.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
      if (entry.is_directory()) fs::last_write_time(entry.path(), when);
  }
  // Writes an entry as installers and editors do: a new file renamed into place.
  void install(const fs::path& path, const std::string& name) {
    // While being written, the file ends in .new and is not an entry. The rename then changes the
    // containing folder's time even when it replaces an existing file; rewriting that file in
    // place would leave the folder's time as it was.
    write_entry(path.string() + ".new", "Type=Application\nName=" + name + "\n");
    fs::rename(path.string() + ".new", path);
  }
  // Each call is one look at the catalog. Joining ID and name shows in a single list both which
  // entries exist and whether their content is current.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& entry : catalog.entries(folders())) out.push_back(entry.id + "=" + entry.name);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(EntryCatalogTest, EntriesAreReadAgainOnlyAfterTheirFoldersChanged) {
  install(dir / "first/applications/a.desktop", "A");
  install(dir / "first/applications/kde/b.desktop", "B");
  // Must come before the first look: folders changed just now would be read again on the next
  // look, and the count of 2 below would not hold.
  age();
  EXPECT_EQ(names(), (std::vector<std::string>{"a.desktop=A", "kde-b.desktop=B"}));
  EXPECT_EQ(reads, 2);
  for (int look = 0; look < 3; ++look) EXPECT_EQ(names().size(), 2u);
  EXPECT_EQ(reads, 2) << "nothing changed, yet entries were read again";

  struct Change {
    const char* what;
    std::function<void()> make;
    std::vector<std::string> seen;
  };
  // The rows build on each other and must stay in this order: each expected list is the state
  // after all changes so far. The entry removed by the third row, for instance, is still absent in
  // the fourth.
  const std::vector<Change> changes = {
      {"an entry added", [&] { install(dir / "first/applications/c.desktop", "C"); },
       {"a.desktop=A", "c.desktop=C", "kde-b.desktop=B"}},
      {"an entry in a subfolder replaced", [&] { install(dir / "first/applications/kde/b.desktop", "Bee"); },
       {"a.desktop=A", "c.desktop=C", "kde-b.desktop=Bee"}},
      {"an entry removed", [&] { fs::remove(dir / "first/applications/a.desktop"); },
       {"c.desktop=C", "kde-b.desktop=Bee"}},
      {"an applications folder that was absent appears",
       [&] { install(dir / "second/applications/d.desktop", "D"); },
       {"c.desktop=C", "d.desktop=D", "kde-b.desktop=Bee"}},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    change.make();
    // Gives the changed folders a settled time, so the first look below sees a change and the
    // second may rely on what was kept.
    age();
    const int before = reads;
    EXPECT_EQ(names(), change.seen);
    // One changed folder makes the catalog read everything again, not just that folder. Over the
    // four rows the reads grow by 3, 3, 2 and 3, taking the total from 2 to 13.
    EXPECT_EQ(reads - before, static_cast<int>(change.seen.size())) << "every entry is read again after a change";
    EXPECT_EQ(names(), change.seen);
    EXPECT_EQ(reads - before, static_cast<int>(change.seen.size())) << "read again with nothing changed";
  }
}

// A folder's time has a coarse grain: a second change just after a look can
// leave it as it was. A folder changed just now is therefore read again on
// the next look, until its time lies far enough behind.
TEST_F(EntryCatalogTest, AFolderChangedJustNowIsReadAgainOnTheNextLook) {
  // No age() here on purpose: the folder's time is that of the install itself, which is the recent
  // case under test.
  install(dir / "first/applications/a.desktop", "A");
  EXPECT_EQ(names(), (std::vector<std::string>{"a.desktop=A"}));
  install(dir / "first/applications/b.desktop", "B");
  EXPECT_EQ(names(), (std::vector<std::string>{"a.desktop=A", "b.desktop=B"}));
  // One read on the first look, then two on the second, as both entries are read again.
  EXPECT_EQ(reads, 3);
  // The new time counts as a change, so the next look reads both entries once more. It also lies
  // far enough back for the look after that to read nothing, which makes 5 in all.
  age();
  EXPECT_EQ(names().size(), 2u);
  EXPECT_EQ(names().size(), 2u);
  EXPECT_EQ(reads, 5);
}

// The suffix is part of the identifier, so these values have the same form as the IDs returned by
// the folder search.
TEST(WindowSystemEntries, IdentifiersKeepTheDesktopSuffix) {
  EXPECT_EQ(ws::entry_identifier("firefox.desktop"), "firefox.desktop");
  EXPECT_EQ(ws::entry_identifier("org.gnome.Calculator.desktop"), "org.gnome.Calculator.desktop");
}

}  // namespace
