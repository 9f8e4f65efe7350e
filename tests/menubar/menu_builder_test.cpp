// The menu-bar menu as it is built from snapshots, task updates and the stale
// flag: each language, the history and Computer Use states, the task groups,
// the label cleaner and the signature's form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/menubar/menu_bar.hpp"

namespace {

using menu_bar::ComputerMenuTask;
using menu_bar::ComputerMenuTaskState;
using menu_bar::ComputerMenuUpdate;
using menu_bar::native::Snapshot;
using Lines = std::vector<std::string>;

// One line per entry: "id label" ("-" for a separator, "(off)" when
// disabled), submenus indented by two spaces; an entry without an id is a
// submenu title shown as "> label".
void flatten_menu(const host::StatusMenu& menu, const std::string& indent, Lines& out) {
  for (const auto& e : menu) {
    // A separator has neither label nor children to print, so it is done here.
    if (e.separator) {
      out.push_back(indent + "-");
      continue;
    }
    std::string line = indent;
    if (e.id.empty()) {
      line += "> " + e.label;
    } else {
      // Cuts the 13 characters of the common prefix, so "orvella-menu-quit" prints as "quit". The
      // prefix is not compared here, and an id shorter than it would make substr throw; the test
      // of the ids checks the prefix itself.
      line += e.id.substr(std::string("orvella-menu-").size()) + " " + e.label;
    }
    if (!e.enabled) line += " (off)";
    out.push_back(line);
    // The children follow their parent directly, two spaces deeper. An entry without children adds
    // nothing and ends the recursion.
    flatten_menu(e.children, indent + "  ", out);
  }
}

// The defaults are an update without tasks and the stale flag set. Without tasks the stale flag
// adds no line, so they give the plain menu.
Lines lines_of(const Snapshot& s, const ComputerMenuUpdate& u = {}, bool stale = true) {
  Lines out;
  flatten_menu(menu_bar::native::menu(s, u, stale), "", out);
  return out;
}

// The lines of one submenu (0: history, 1: Computer Use).
Lines submenu_lines(const Snapshot& s, std::size_t at, const std::string& language = "") {
  ComputerMenuUpdate u;
  u.language = language;
  const auto menu = menu_bar::native::menu(s, u, true);
  Lines out;
  // The children start without indent, so the expected lines read as a menu of their own. A
  // position outside the menu makes at() throw and the test fail.
  flatten_menu(menu.at(at).children, "", out);
  return out;
}

TEST(MenuBuilder, TheEmptySnapshotsMenuInEachLanguage) {
  // Sixteen lines: thirteen for the two submenus with their titles, a separator, and the two items
  // for the application. The test of the tasks relies on the first fourteen when it cuts them off.
  EXPECT_EQ(lines_of(Snapshot{}), (Lines{
                                      "> Computer History",
                                      "  history-status History collection is paused (off)",
                                      "  history-resume Resume Computer History (off)",
                                      "  -",
                                      "  history-all Show All History",
                                      "  history-clear Clear History…",
                                      "  history-settings Settings…",
                                      "> Computer Use",
                                      "  control-status Computer Use is off (off)",
                                      "  stop-sharing Stop Sharing (off)",
                                      "  control-pause Pause Computer Use (off)",
                                      "  -",
                                      "  computer-settings Permissions and Settings…",
                                      "-",
                                      "open Open Orvella Edu",
                                      "quit Quit Orvella Edu",
                                  }));
  struct Case {
    std::string language;
    std::string status;
    std::string open;
  };
  // The language codes are matched exactly. "ZH" and "zh-Hant" are not known and fall back to
  // English, as an empty code does.
  for (const auto& c : std::vector<Case>{{"zh", "电脑操作未启用", "打开 Orvella Edu"},
                                         {"zht", "電腦操作未啟用", "開啟 Orvella Edu"},
                                         {"en", "Computer Use is off", "Open Orvella Edu"},
                                         {"ZH", "Computer Use is off", "Open Orvella Edu"},
                                         {"zh-Hant", "Computer Use is off", "Open Orvella Edu"}}) {
    SCOPED_TRACE(c.language);
    ComputerMenuUpdate u;
    u.language = c.language;
    const auto menu = menu_bar::native::menu(Snapshot{}, u, true);
    // The titles of the two submenus stay English in each language, while the lines inside them
    // are translated.
    EXPECT_EQ(menu.at(0).label, "Computer History");
    EXPECT_EQ(menu.at(1).label, "Computer Use");
    EXPECT_EQ(menu.at(1).children.at(0).label, c.status);
    // Position 3 is the open item because without tasks only the two submenus and a separator
    // stand before it.
    EXPECT_EQ(menu.at(3).label, c.open);
    EXPECT_FALSE(menu.at(0).icon_png.empty());
    EXPECT_FALSE(menu.at(1).icon_png.empty());
  }
}

TEST(MenuBuilder, EveryItemIdCarriesThePrefix) {
  // The snapshot and the update fill the parts that add entries of their own: recent and allowed
  // applications, history and a task. That way ids built from outside values are checked as well
  // as the fixed ones.
  Snapshot s;
  s.recent = {{"org.example.A", "A"}};
  s.allowed = {"org.example.A"};
  s.all_apps = true;
  s.history_recent = {{"org.example.B", "B"}};
  ComputerMenuUpdate u{"en", true, {{"t1", "One", ComputerMenuTaskState::running}}};
  // Walks the tree with a list of pointers instead of recursion. They point into the menu, which
  // is const and lives to the end of the test, so they stay valid while the list grows.
  std::vector<const host::StatusMenuEntry*> pending;
  const auto menu = menu_bar::native::menu(s, u, false);
  for (const auto& e : menu) pending.push_back(&e);
  std::size_t items = 0;
  while (!pending.empty()) {
    const auto* e = pending.back();
    pending.pop_back();
    for (const auto& c : e->children) pending.push_back(&c);
    // Separators and submenu titles cannot be chosen, so only entries without children need the
    // prefix.
    if (e->separator || !e->children.empty()) continue;
    ++items;
    EXPECT_TRUE(e->id.starts_with("orvella-menu-")) << e->id;
  }
  // Without this a menu that came out empty would pass, as the loop would have had nothing to
  // check.
  EXPECT_GT(items, 10u);
}

TEST(MenuBuilder, TheHistorySectionsStates) {
  struct Case {
    const char* name;
    Snapshot snapshot;
    Lines head;  // the lines before the last separator
  };
  Snapshot unavailable;
  // This text must not appear in the menu: the expected line is a general one that sends the user
  // to the settings, and it is translated as well.
  unavailable.history_error = "Private storage is locked";
  Snapshot recording;
  recording.history_collecting = true;
  // Six entries for a list that shows five, so the sixth has to be missing from the expected
  // lines.
  recording.history_recent = {{"a.1", "One"}, {"a.2", "Two"}, {"a.3", "Three"},
                              {"a.4", "Four"}, {"a.5", "Five"}, {"a.6", "Six"}};
  Snapshot resumable;
  resumable.history_resumable = true;
  // Pause and resume share one place: pause while recording, otherwise resume, which is enabled
  // only when the snapshot says that history can be resumed.
  const std::vector<Case> cases = {
      {"no private profile", unavailable,
       {"history-status History unavailable — open settings (off)", "history-resume Resume Computer History (off)"}},
      {"recording, first five recents", recording,
       {"history-status Recording allowed apps (off)", "history-pause Pause Computer History", "-",
        "history-recents Recents (off)", "history-app-a.1 One", "history-app-a.2 Two", "history-app-a.3 Three",
        "history-app-a.4 Four", "history-app-a.5 Five"}},
      {"paused and resumable", resumable,
       {"history-status History collection is paused (off)", "history-resume Resume Computer History"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = submenu_lines(c.snapshot, 0);
    // Cutting from the end works for each state, since the part in front has two to nine lines and
    // the tail is the same.
    lines.resize(lines.size() - 4);  // the separator and the three fixed items
    EXPECT_EQ(lines, c.head);
  }
  EXPECT_EQ(submenu_lines(unavailable, 0, "zht").at(0), "history-status 歷史狀態無法取得，請開啟設定 (off)");
}

TEST(MenuBuilder, TheComputerUseStates) {
  struct Case {
    const char* name;
    Snapshot snapshot;
    Lines lines;
  };
  // Three facts at once: paused, an error and ready, with Computer Use not enabled. The expected
  // status is "paused", so it comes before the others, and the error gets a line of its own.
  Snapshot paused;
  paused.paused = true;
  paused.control_error = "helper went away";
  paused.ready = true;
  Snapshot waiting;
  waiting.enabled = true;
  Snapshot ready;
  ready.enabled = true;
  ready.ready = true;
  Snapshot sharing = ready;
  sharing.capture = true;
  // The direction mark is removed and does not count: "Texteditor " has 11 characters, so 39 of
  // the 70 x fit into the 50.
  sharing.capture_name = "Text\u202Eeditor " + std::string(70, 'x');
  Snapshot sharing_paused = sharing;
  sharing_paused.capture_paused = true;
  sharing_paused.capture_name = "Notes";
  Snapshot unavailable;
  // Not enabled as in the plain off state, yet the error turns the status into "unavailable". The
  // text is cut to 100 characters.
  unavailable.control_error = std::string(150, 'e');
  Snapshot recoverable;
  // Something can be stopped but there is no name to show: Stop Sharing is enabled and the line
  // saying what is shared is left out.
  recoverable.capture = true;  // recoverable only, no name
  // Each item follows its own fact: Stop Sharing follows the capture, Pause is enabled with
  // Computer Use even while a permission is missing, and Resume takes the place of Pause when
  // paused.
  const std::vector<Case> cases = {
      {"off", Snapshot{},
       {"control-status Computer Use is off (off)", "stop-sharing Stop Sharing (off)",
        "control-pause Pause Computer Use (off)"}},
      {"paused with an error", paused,
       {"control-status Computer Use is paused (off)", "control-error helper went away (off)",
        "stop-sharing Stop Sharing (off)", "control-resume Resume Computer Use"}},
      {"on but waiting", waiting,
       {"control-status Permission or an unlocked desktop is required (off)", "stop-sharing Stop Sharing (off)",
        "control-pause Pause Computer Use"}},
      {"ready", ready,
       {"control-status Authorized and ready (off)", "stop-sharing Stop Sharing (off)",
        "control-pause Pause Computer Use"}},
      {"sharing, the name cut to 50", sharing,
       {"control-status Authorized and ready (off)",
        "capture-status Currently sharing: Texteditor " + std::string(39, 'x') + " (off)",
        "stop-sharing Stop Sharing", "control-pause Pause Computer Use"}},
      {"sharing paused", sharing_paused,
       {"control-status Authorized and ready (off)", "capture-status Sharing paused: Notes (off)",
        "stop-sharing Stop Sharing", "control-pause Pause Computer Use"}},
      {"unavailable, the error cut to 100", unavailable,
       {"control-status Status unavailable — open settings (off)", "control-error " + std::string(100, 'e') + " (off)",
        "stop-sharing Stop Sharing (off)", "control-pause Pause Computer Use (off)"}},
      {"recoverable only", recoverable,
       {"control-status Computer Use is off (off)", "stop-sharing Stop Sharing", "control-pause Pause Computer Use (off)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = submenu_lines(c.snapshot, 1);
    // The last two lines are the same in each state and are left out of the table.
    lines.resize(lines.size() - 2);  // the separator and the settings item
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(MenuBuilder, RecentAndAllowedApplications) {
  Snapshot s;
  s.enabled = true;
  // Seven recent applications for a list of five, so "r.6" and "r.7" get no line there.
  for (int i = 1; i <= 7; ++i) s.recent.push_back({"r." + std::to_string(i), "Recent " + std::to_string(i)});
  // Ten allowed applications for a list of eight: after "r.6" come "a.1" to "a.7", and the last
  // two are dropped.
  for (int i = 0; i < 10; ++i) s.allowed.push_back("a." + std::to_string(i));
  s.allowed[0] = "r.6";  // sixth in recent: still named
  const auto lines = submenu_lines(s, 1);
  const Lines expected = {
      "control-status Permission or an unlocked desktop is required (off)",
      "stop-sharing Stop Sharing (off)",
      "control-pause Pause Computer Use",
      "-",
      "recent-label Recently used apps (off)",
      "control-app-r.1 Recent 1",
      "control-app-r.2 Recent 2",
      "control-app-r.3 Recent 3",
      "control-app-r.4 Recent 4",
      "control-app-r.5 Recent 5",
      "> Allowed applications",
      "  control-app-r.6 Recent 6",
      "  control-app-a.1 a.1",
      "  control-app-a.2 a.2",
      "  control-app-a.3 a.3",
      "  control-app-a.4 a.4",
      "  control-app-a.5 a.5",
      "  control-app-a.6 a.6",
      "  control-app-a.7 a.7",
      "-",
      "computer-settings Permissions and Settings…",
  };
  // An allowed application takes its name from the full recent list, not just from the five shown,
  // so "r.6" reads "Recent 6". The others are not found there and show their id as the label.
  EXPECT_EQ(lines, expected);

  Snapshot all;
  all.all_apps = true;
  const auto all_lines = submenu_lines(all, 1, "zh");
  // The end of the submenu is a separator and the settings item; the two lines before them are the
  // allowed section. With all applications allowed it holds one disabled line instead of a list.
  EXPECT_EQ(Lines(all_lines.end() - 4, all_lines.end() - 2),
            (Lines{"> 已授权应用", "  all-apps 已允许所有应用 (off)"}));
}

TEST(MenuBuilder, TasksGroupedOrStale) {
  // The running task stands between the two unread ones on purpose: grouping has to move it to the
  // front, and the stale list has to leave it where it is.
  const ComputerMenuUpdate u{"en",
                             true,
                             {{"u1", "First unread", ComputerMenuTaskState::unread},
                              {"r1", "Running one", ComputerMenuTaskState::running},
                              {"u2", "Second unread", ComputerMenuTaskState::unread}}};
  // Drops the first fourteen lines, which are the submenus and the separator of an empty snapshot.
  // Another snapshot, or a change to the fixed items, would need another number.
  const auto tail = [](Lines lines) { return Lines(lines.begin() + 14, lines.end()); };
  // Running comes before unread whatever the order in the update. Inside a group the order of the
  // update stays, so u1 is before u2.
  EXPECT_EQ(tail(lines_of(Snapshot{}, u, false)),
            (Lines{"tasks-running Running (off)", "task-r1 Running one", "tasks-unread Unread (off)",
                   "task-u1 First unread", "task-u2 Second unread", "-", "open Open Orvella Edu",
                   "quit Quit Orvella Edu"}));
  // The same update with the stale flag set: one heading that asks for a refresh, and the tasks in
  // the order they came. The flag given to the builder decides this, although the update calls
  // itself fresh.
  EXPECT_EQ(tail(lines_of(Snapshot{}, u, true)),
            (Lines{"tasks-status Tasks — status needs refresh (off)", "task-u1 First unread", "task-r1 Running one",
                   "task-u2 Second unread", "-", "open Open Orvella Edu", "quit Quit Orvella Edu"}));
  ComputerMenuUpdate zht = u;
  zht.language = "zht";
  zht.tasks = {{"x", "X", ComputerMenuTaskState::recent}};
  // A group without tasks gets no heading, so a single recent task leaves just its own.
  EXPECT_EQ(tail(lines_of(Snapshot{}, zht, false)),
            (Lines{"tasks-recent 最近任務 (off)", "task-x X", "-", "open 開啟 Orvella Edu", "quit 結束 Orvella Edu"}));
}

TEST(MenuLabel, TheCleaningTable) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string cleaned;
  };
  // The order of the steps shows in the numbers: characters that may not appear are removed, then
  // the limit is applied, then the ends are trimmed. Five spaces and 80 b with a limit of 80
  // therefore leave 75 b. The limit counts characters, not bytes: three of the Japanese ones are
  // nine bytes in UTF-8.
  const std::vector<Case> cases = {
      {"plain", 80, "plain"},
      {std::string(100, 'a'), 80, std::string(80, 'a')},
      {"     " + std::string(80, 'b'), 80, std::string(75, 'b')},
      {"tab\tand\nline", 80, "tabandline"},
      {"c1\u0085\u009Fend\u007F", 80, "c1end"},
      {"\u202Abidi\u202E \u2066iso\u2069", 80, "bidi iso"},
      {"\u202A\u2066\u0001\u0009", 80, ""},
      {"\u3000 wide space\u00A0", 80, "wide space"},
      {"日本語のタイトル", 3, "日本語"},
      {"  ab  ", 3, "a"},  // the limit counts before the trimming
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(menu_bar::label(c.text, c.limit), c.cleaned);
  }
}

TEST(MenuSignature, TheSnapshotUpdateAndStaleFlagInOrder) {
  // Sets a few fields and leaves the rest, so the expected text also fixes how defaults are
  // written: false for flags, null for the two errors, an empty list for the history.
  Snapshot s;
  s.capture_name = "Notes";
  s.recent = {{"org.a", "A"}};
  s.allowed = {"org.a"};
  // Whether the update is fresh is left open here, and the signature writes that as false.
  const ComputerMenuUpdate u{"zh", std::nullopt, {{"t", "T", ComputerMenuTaskState::unread}}};
  // A list of three: the snapshot, the update, the stale flag. The text is compared exactly, so
  // the order of the keys is part of the form. A recent application is a pair of id and name,
  // while a task is an object with its state as a word.
  EXPECT_EQ(menu_bar::native::signature(s, u, true),
            "[{\"paused\":false,\"enabled\":false,\"ready\":false,\"capture\":false,\"capture_name\":\"Notes\","
            "\"capture_paused\":false,\"control_error\":null,\"recent\":[[\"org.a\",\"A\"]],\"allowed\":[\"org.a\"],"
            "\"all_apps\":false,\"history_collecting\":false,\"history_resumable\":false,\"history_error\":null,"
            "\"history_recent\":[]},{\"language\":\"zh\",\"fresh\":false,\"tasks\":[{\"id\":\"t\",\"title\":\"T\","
            "\"state\":\"unread\"}]},true]");
}

}  // namespace
