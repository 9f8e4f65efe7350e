// The browser panel's commands as the main window's page calls them, on the
// headless host: panels as child views of "main", the page's signals fired as
// the engine would (PanelSignals), the transport of script results on the
// panel's private channel, and the Computer Use control epoch that an agent's
// actions are held to.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/facilities.hpp"
#include "src/app/commands.hpp"
#include "src/app/typed_events.hpp"
#include "src/browser/browser_capture.hpp"
#include "src/browser/browser_download.hpp"
#include "src/browser/browser_eval.hpp"
#include "src/browser/browser_panel.hpp"
#include "src/browser/browser_signals.hpp"
#include "src/computer/control/computer_control.hpp"
#include "support/crypto.hpp"
#include "tests/harness/fake_page.hpp"
#include "tests/harness/panel_signals.hpp"
#include "tests/harness/scoped_env.hpp"
#include "tests/harness/scratch_dir.hpp"
#include "tests/harness/waits.hpp"

namespace {

namespace bp = browser_panel;
using test_support::Json;
using namespace std::chrono_literals;

// Prefix that sets a script's result record apart from ordinary text. The colon is part of it: the
// same word without the colon is treated as a normal page title.
constexpr std::string_view kMarker = "__OV_BROWSER_RESULT__:";

// One event as a listener heard it, with the payload parsed again from its JSON text so that tests
// can compare it by value.
struct Seen {
  std::string name;
  Json payload;
};

// Wires the panel commands, events and control state into a headless app. Tests call commands
// through main_ as the page would, play the engine through engine(), and read the raised events
// with seen(). Time moves only when a test advances clock_.
class BrowserPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    // Control state is shared by the whole process, so an earlier test's pause would carry over.
    // After the reset the epoch is 0, which the tests send as the current one.
    computer::control::testing::reset();
    auto facilities = platform::fake_facilities();
    // Taken before the facilities are moved into the app below. The panel state gets this same
    // clock, so evaluation deadlines follow clock_->advance().
    clock_ = std::dynamic_pointer_cast<support::ManualClock>(facilities.clock);
    ASSERT_TRUE(clock_);
    ASSERT_TRUE(platform::install(app(), std::move(facilities)));
    state_ = std::make_shared<bp::BrowserPanelState>(clock_);
    app().manage_shared(state_);
    app().set_command_handler(commands::make_command_builder());
    auto registrations = events::registrations();
    ASSERT_TRUE(registrations);
    events::mount(app(), *registrations);
    // Lets a control change reach the open panels; the test that looks for pushed controlState
    // scripts depends on it.
    computer::control::set_panel_synchronizer(&bp::synchronize_control);
    for (const auto name :
         {bp::kLoadedEvent, bp::kTitleEvent, bp::kErrorEvent, bp::kMessageEvent, bp::kOpenTabEvent, bp::kDownloadEvent,
          bp::kDownloadFinishedEvent, std::string_view("browser-panel-open-requested")}) {
      app().listen(std::string(name), [this, name](const host::Event& event) {
        // Events can arrive on another thread than the test's, so seen_ is touched only under the
        // lock.
        std::lock_guard lock(mutex_);
        seen_.push_back({std::string(name), Json::parse(event.payload.dump())});
      });
    }
    main_.emplace(test_support::FakePage::open(app(), "main", "orvella://localhost/"));
  }
  void TearDown() override {
    // Lets outstanding control work finish while the app still runs.
    EXPECT_TRUE(computer::control::testing::settle());
    // The listeners hold a pointer to this fixture, so the app has to stop before the members they
    // write to are destroyed.
    fake_.stop();
  }

  host::App& app() { return fake_.app(); }
  test_support::CallResult call(const std::string& command, Json args = Json::object()) {
    return main_->call(command, std::move(args));
  }
  // Folds both results into one string. A success is dumped as JSON, so a returned string keeps
  // its quotes ("\"2\"") and no value reads "null"; an error is bare text ("eval failed"). That
  // difference tells the two apart in the expectations.
  static std::string outcome(const test_support::CallResult& answer) {
    return answer.ok ? answer.value.dump() : answer.error_text();
  }
  // The id and url arguments overwrite any in extra; the default bounds apply only when extra has
  // none.
  std::string open(const std::string& id, const std::string& url, Json extra = Json::object()) {
    extra["id"] = id;
    extra["url"] = url;
    if (!extra.contains("bounds")) extra["bounds"] = {{"x", 10}, {"y", 20}, {"width", 300}, {"height", 200}};
    return outcome(call("browser_panel_open", extra));
  }
  std::shared_ptr<host::Webview> panel(const std::string& id) { return app().webview(bp::browser_label(id)); }
  test_support::PanelSignals engine(const std::string& id) { return {fake_.shared(), panel(id)}; }
  // Returns a copy made under the lock, so a test can index it while further events arrive. The
  // list builds up over the whole test and is not cleared.
  std::vector<Seen> seen(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<Seen> out;
    for (const auto& s : seen_) {
      if (s.name == name) out.push_back(s);
    }
    return out;
  }
  // Takes the epoch from 0 to 1 and marks control paused. Tickets issued at epoch 0 are stale from
  // here on.
  void pause() { ASSERT_TRUE(computer::control::change(app(), true, std::nullopt)); }

  // The evaluation id of the newest evaluation script handed to panel `id`
  // (in its private world).
  std::string evaluation_in(const std::string& id, std::size_t count = 1) {
    test_support::FakePage page(panel(id));
    std::string found;
    // Scripts are handed over asynchronously, hence the wait. Each pass scans every private script
    // again and keeps the last match. Earlier evaluations stay in that record, so the second
    // evaluation in a test must pass a count of 2, or it could get the first one's id.
    waits::until([&] {
      std::size_t seen_count = 0;
      for (const auto& script : page.private_scripts()) {
        std::smatch m;
        if (std::regex_search(script, m, std::regex("const __ovId = \"(ov[0-9a-f]{32})\""))) {
          found = m[1];
          ++seen_count;
        }
      }
      return seen_count >= count;
    });
    return found;
  }
  static std::string marker(const Json& body) { return std::string(kMarker) + body.dump(); }

  // Declared first and so destroyed last, after the pages and the panel state that belong to it.
  test_support::FakeApp fake_;
  std::shared_ptr<support::ManualClock> clock_;
  std::shared_ptr<bp::BrowserPanelState> state_;
  // Optional because the page can open only once SetUp has prepared the app, and because a test
  // replaces it to bring the main window back.
  std::optional<test_support::FakePage> main_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

TEST_F(BrowserPanel, OpenPlacesAPanelViewInMainThatKeepsItsPageUntilClosed) {
  // Bounds may be an array of x, y, width and height or an object with those keys. Width 0 and
  // height -5 are both raised to 1, and the spaces around the URL are trimmed.
  EXPECT_EQ(open("a b", " https://example.org/start ", {{"bounds", Json::array({10, 20, 0, -5})}}), "null");
  auto view = panel("a-b");
  ASSERT_TRUE(view) << "ids that differ only in replaced characters name one panel";
  EXPECT_EQ(view->window()->label(), "main");
  EXPECT_EQ(view->bounds(), (host::Geometry{10, 20, 1, 1}));
  ASSERT_TRUE(view->panel());
  EXPECT_NE(view->panel()->init_script.find("window.__OV_AGENT__"), std::string::npos);
  EXPECT_FALSE(view->panel()->data_dir.empty()) << "website data in a folder of its own without a private profile";
  test_support::FakePage page(view);
  EXPECT_FALSE(page.record().key_given) << "a panel page never gets the invocation key";
  EXPECT_TRUE(page.page_start_scripts().empty()) << "no plug-in scripts";
  // Without an id the command acts on the active panel, here the only one open.
  EXPECT_EQ(outcome(call("browser_panel_status")), "\"https://example.org/start\"");

  // Zoom is held between 0.2 and 10: 0 becomes 0.2, and 50 below becomes 10.
  EXPECT_EQ(outcome(call("browser_panel_set_zoom", {{"zoom", 0}})), "null");
  EXPECT_EQ(view->zoom(), 0.2);
  EXPECT_EQ(outcome(call("browser_panel_set_zoom", {{"id", "a b"}, {"zoom", 50}})), "null");
  EXPECT_EQ(view->zoom(), 10);
  EXPECT_EQ(outcome(call("browser_panel_set_visible", {{"visible", false}})), "null");
  EXPECT_FALSE(view->is_visible());
  // Opening an id that already has a panel shows it again and moves it, but does not load the URL
  // given.
  EXPECT_EQ(open("a b", "https://other.test/", {{"bounds", {{"x", 1}, {"y", 2}, {"width", 30}, {"height", 40}}}}),
            "null");
  EXPECT_TRUE(view->is_visible());
  EXPECT_EQ(view->bounds(), (host::Geometry{1, 2, 30, 40}));
  EXPECT_EQ(view->url(), "https://example.org/start") << "an existing panel keeps its page";
  // The scheme is still checked for an existing panel, even though its URL would not be loaded.
  EXPECT_EQ(open("a b", "ftp://x.test/"), "unsupported url scheme: ftp://x.test/");

  EXPECT_EQ(outcome(call("browser_panel_close")), "null");
  EXPECT_FALSE(panel("a b"));
  // Closing with no panel open is not an error, so a page may close twice.
  EXPECT_EQ(outcome(call("browser_panel_close")), "null");
  EXPECT_EQ(outcome(call("browser_panel_status")), "null");
  // Commands that act on a page fail without a panel, while the status, title and loaded queries
  // answer with null or false.
  for (const auto& [command, args] :
       std::vector<std::pair<std::string, Json>>{{"browser_panel_navigate", {{"url", "https://x.test/"}}},
                                                 {"browser_panel_reload", Json::object()},
                                                 {"browser_panel_history", {{"forward", true}}},
                                                 {"browser_panel_eval", {{"js", "1"}}},
                                                 {"browser_panel_eval_result", {{"expression", "1"}}}}) {
    EXPECT_EQ(outcome(call(command, args)), "browser panel not open") << command;
  }
  EXPECT_EQ(outcome(call("browser_panel_title")), "null");
  EXPECT_EQ(outcome(call("browser_panel_is_loaded")), "false");
}

TEST_F(BrowserPanel, WithoutTheMainWindowNothingIsCreated) {
  auto other = test_support::FakePage::open(app(), "notes", "orvella://localhost/");  // keeps the app running
  main_->window()->destroy();
  EXPECT_EQ(outcome(other.call("browser_panel_open",
                               {{"id", "p"}, {"url", "https://x.test/"}, {"bounds", Json::array({0, 0, 10, 10})}})),
            "main window not found");
  EXPECT_FALSE(panel("p"));
}

TEST_F(BrowserPanel, AnAgentsUrlWaitsForTheNextOpenAndClosingForgetsThePanel) {
  // The answer false means that no panel was open. The URL is kept for later and the page is asked
  // to open a panel. A second request replaces the first, so only the newer URL is used.
  EXPECT_EQ(outcome(call("browser_panel_agent_navigate", {{"url", "https://first.test/"}})), "false");
  EXPECT_EQ(outcome(call("browser_panel_agent_navigate", {{"url", " https://agent.test/ "}})), "false");
  const auto asked = seen("browser-panel-open-requested");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].payload, Json({{"url", "https://agent.test/"}}));
  // The waiting agent URL wins over the URL passed to open.
  EXPECT_EQ(open("p", "https://arg.test/"), "null");
  EXPECT_EQ(panel("p")->url(), "https://agent.test/");

  auto signals = engine("p");
  // The flag says whether the load has finished. Only a finished load sets the loaded state and
  // raises the event.
  signals.load(false, "https://agent.test/page");
  EXPECT_EQ(outcome(call("browser_panel_is_loaded")), "false");
  signals.load(true, "https://agent.test/page");
  EXPECT_EQ(outcome(call("browser_panel_is_loaded", {{"id", "p"}})), "true");
  ASSERT_EQ(seen(bp::kLoadedEvent).size(), 1u);
  EXPECT_EQ(seen(bp::kLoadedEvent)[0].payload, Json::array({"ov-browser-panel-p", "https://agent.test/page"}));

  // With a panel open the navigation happens at once and the answer is true. The loaded state is
  // cleared by the command itself, without waiting for the engine to report a start; otherwise a
  // tool asking right away would take the old page for the new one.
  EXPECT_EQ(outcome(call("browser_panel_agent_navigate", {{"url", "https://next.test/"}})), "true");
  EXPECT_EQ(panel("p")->url(), "https://next.test/");
  EXPECT_EQ(outcome(call("browser_panel_is_loaded")), "false") << "agent tools wait for the new page";

  // The main window goes and comes back: the panel reopens at its last committed page.
  auto keeper = test_support::FakePage::open(app(), "notes", "orvella://localhost/");
  main_->window()->destroy();
  main_.emplace(test_support::FakePage::open(app(), "main", "orvella://localhost/"));
  // The later navigation never got a load signal, so the remembered address is still the one whose
  // load was reported.
  EXPECT_EQ(open("p", "https://arg.test/"), "null");
  EXPECT_EQ(panel("p")->url(), "https://agent.test/page");
  // Closing by command also forgets the remembered address, unlike losing the window, so the next
  // open uses its own argument.
  EXPECT_EQ(outcome(call("browser_panel_close", {{"id", "p"}})), "null");
  EXPECT_EQ(open("p", "https://arg.test/"), "null");
  EXPECT_EQ(panel("p")->url(), "https://arg.test/");
}

TEST_F(BrowserPanel, PageSignalsRaiseTheirEventsAndKeepNavigationInThePanel) {
  ASSERT_EQ(open("p", "https://a.test/"), "null");
  auto signals = engine("p");
  // Web addresses and about:blank stay in the panel. Local files, data and script URLs, mail links
  // and the app's own schemes are refused.
  for (const auto& [url, allowed] : std::vector<std::pair<std::string, bool>>{{"https://a.test/next", true},
                                                                              {"about:blank", true},
                                                                              {"file:///etc/passwd", false},
                                                                              {"data:text/html,hi", false},
                                                                              {"mailto:a@b.test", false},
                                                                              {"orvella://localhost/", false},
                                                                              {"mcp-app://x/t/view", false},
                                                                              {"javascript:alert(1)", false}}) {
    EXPECT_EQ(signals.navigation(url), allowed) << url;
  }
  // A new-window request for something other than a web address raises no event.
  signals.new_window("mailto:a@b.test");
  EXPECT_TRUE(seen(bp::kOpenTabEvent).empty());
  signals.new_window("HTTPS://B.test/x");
  ASSERT_EQ(seen(bp::kOpenTabEvent).size(), 1u);
  EXPECT_EQ(seen(bp::kOpenTabEvent)[0].payload, "HTTPS://B.test/x") << "the URL as the page asked for it";
  EXPECT_EQ(panel("p")->url(), "https://b.test/x") << "the same panel loads it";
  // A new-window request loads in the same panel, so no second window appears.
  EXPECT_EQ(app().windows().size(), 1u);

  // The event carries the title untouched. The title command trims it, and a title of blanks alone
  // reads as null.
  signals.title("  Hello  ");
  EXPECT_EQ(seen(bp::kTitleEvent).back().payload, Json::array({"ov-browser-panel-p", "  Hello  "}));
  EXPECT_EQ(outcome(call("browser_panel_title")), "\"Hello\"");
  signals.title("__OV_BROWSER_RESULT__");  // no colon: an ordinary title
  EXPECT_EQ(outcome(call("browser_panel_title")), "\"__OV_BROWSER_RESULT__\"");
  signals.title("   ");
  EXPECT_EQ(outcome(call("browser_panel_title")), "null");
  // The full marker makes this a result record, and an array is not a valid one, so it raises an
  // error event. The title count stays at 3: the greeting, the marker word without its colon, and
  // the blanks.
  signals.title(std::string(kMarker) + "[1]");
  ASSERT_EQ(seen(bp::kErrorEvent).size(), 1u);
  EXPECT_EQ(seen(bp::kErrorEvent)[0].payload, "marker is not a JSON object (raw: [1])");
  EXPECT_EQ(seen(bp::kTitleEvent).size(), 3u) << "a marker is never a title";

  // The raw text must parse as JSON, but it is passed on as text: the payload is the string "42",
  // not a number. Text that does not parse is refused and raises no event.
  EXPECT_EQ(outcome(call("browser_panel_message", {{"raw", "42"}})), "null");
  EXPECT_EQ(seen(bp::kMessageEvent).back().payload, "42");
  EXPECT_NE(outcome(call("browser_panel_message", {{"raw", "{\"a\":"}})), "null");
  EXPECT_EQ(seen(bp::kMessageEvent).size(), 1u);

  test_support::FakePage page(panel("p"));
  EXPECT_EQ(outcome(call("browser_panel_history", {{"forward", false}})), "null");
  EXPECT_EQ(page.scripts().back(), "history.back()");
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// and keeps the permission and special bits; a path that cannot be read gives 0.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(BrowserPanel, DownloadsAreStagedPrivatelyAndPlacedWithoutReplacingAnything) {
  test_support::ScratchDir downloads;
  test_support::ScopedEnv folder("XDG_DOWNLOAD_DIR", downloads.path().string());
  // The plain name is already taken, so the first free one is "report (2).pdf". The contents are
  // checked after every case to show that this file was left alone.
  std::ofstream(downloads.path() / "report.pdf") << "mine";
  ASSERT_EQ(open("p", "https://a.test/"), "null");
  auto signals = engine("p");
  const auto staging = app().dirs().app_cache / bp::kDownloadStagingFolder;
  const std::string url = "https://a.test/files/report.pdf";
  const auto reserved = downloads.path() / "report (2).pdf";

  // One run of a download: what the engine leaves on disk, what it reports, and the name the file
  // must end up under.
  struct Case {
    std::string what;
    std::function<void(const std::filesystem::path& engine_file)> engine;  // what the engine wrote
    bool success;
    std::optional<std::string> lands_as;  // none: the download failed
  };
  // The file is made readable by others so that the later check for 0600 shows that placing it
  // tightens the mode. The extra file beside it shows that the whole folder is cleaned up, not
  // just the download.
  const auto writes = [](const std::filesystem::path& file) {
    std::ofstream(file) << "downloaded";
    ::chmod(file.c_str(), 0644);
    std::ofstream(file.string() + ".wkdownload~") << "left beside it";
  };
  const std::vector<Case> cases = {
      {"a finished download", writes, true, "report (2).pdf"},
      {"its reserved name taken meanwhile",
       [&](const std::filesystem::path& file) {
         // Replaces the reservation with a file of the same name that is not the download's.
         // Placing must notice this, leave that file alone and move on to number 3.
         writes(file);
         std::filesystem::remove(reserved);
         std::ofstream(reserved) << "someone else's";
       },
       true, "report (3).pdf"},
      {"a failed download", writes, false, std::nullopt},
      {"a success without a file", [](const std::filesystem::path&) {}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Events from earlier cases stay in the list, so the wait below looks for growth past this
    // count.
    const auto before = seen(bp::kDownloadFinishedEvent).size();
    // Returns the staging path that the engine should write to; the event reports the final name
    // in the download folder instead.
    const auto engine_file = signals.download_started(url);
    ASSERT_TRUE(engine_file);
    EXPECT_EQ(seen(bp::kDownloadEvent).back().payload, Json::array({url, reserved.string()}));
    EXPECT_TRUE(std::filesystem::exists(reserved)) << "the name is reserved when chosen";
    const std::filesystem::path file(*engine_file);
    // The staging folder holds a separate folder per download, so two levels up from the engine's
    // file is the staging root.
    EXPECT_EQ(file.parent_path().parent_path(), staging) << "the engine writes into a folder of its own";
    EXPECT_EQ(mode_of(staging), 0700u);
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
    c.engine(file);
    signals.download_finished(url, *engine_file, c.success);
    // Placing the file can finish after the signal returns, so the result has to be waited for.
    ASSERT_TRUE(waits::until([&] { return seen(bp::kDownloadFinishedEvent).size() > before; }));
    const auto finished = seen(bp::kDownloadFinishedEvent).back().payload;
    if (c.lands_as) {
      const auto placed = downloads.path() / *c.lands_as;
      EXPECT_EQ(finished, Json::array({url, placed.string(), true}));
      EXPECT_EQ(read_file(placed), "downloaded");
      EXPECT_EQ(mode_of(placed), 0600u);
      if (placed != reserved) {
        EXPECT_EQ(read_file(reserved), "someone else's");
      }
    } else {
      // A failure names the reserved path, even though the reservation is removed.
      EXPECT_EQ(finished, Json::array({url, reserved.string(), false}));
      EXPECT_FALSE(std::filesystem::exists(reserved)) << "a failed download gives its reservation up";
    }
    EXPECT_TRUE(std::filesystem::is_empty(staging)) << "nothing stays in the staging folder";
    EXPECT_EQ(read_file(downloads.path() / "report.pdf"), "mine");
    // Frees the numbered names so that the next case starts again at number 2.
    std::filesystem::remove(reserved);
    std::filesystem::remove(downloads.path() / "report (3).pdf");
  }

  // The engine's own report of a download it was not given a file for passes as it is.
  signals.download_finished("https://a.test/files/x", std::nullopt, false);
  EXPECT_EQ(seen(bp::kDownloadFinishedEvent).back().payload, Json::array({"https://a.test/files/x", nullptr, false}));

  // With the name and every numbered name taken, the download is cancelled and reported finished.
  for (int n = 1; n <= 999; ++n) ASSERT_TRUE(bp::unique_path(downloads.path(), "full.bin"));
  // Each of the 999 calls above reserved the name it returned: the plain one and 998 numbered
  // ones. No name is left, so the engine gets no file to write.
  EXPECT_FALSE(signals.download_started("https://a.test/full.bin"));
  EXPECT_EQ(seen(bp::kDownloadFinishedEvent).back().payload, Json::array({"https://a.test/full.bin", nullptr, false}));
  EXPECT_TRUE(std::filesystem::is_empty(staging));
}

TEST_F(BrowserPanel, ControlEpochsAreCheckedBeforeAnythingIsLookedUp) {
  // The current epoch is 0, so 4 does not match. The answer is about control and not about the
  // missing panel, which shows which check comes first.
  EXPECT_EQ(outcome(call("browser_panel_navigate", {{"url", "https://x.test/"}, {"controlEpoch", 4}})),
            computer::control::kChanged)
      << "a stale epoch is refused even without a panel";
  EXPECT_EQ(open("p", "https://x.test/", {{"controlEpoch", 4}}), computer::control::kChanged);
  EXPECT_FALSE(panel("p"));
  // This is 2 to the power 53, one more than the largest integer a JavaScript number holds safely.
  // The message is searched for inside the error because the command layer may put text around it.
  EXPECT_EQ(outcome(call("browser_panel_open", {{"id", "p"},
                                                {"url", "https://x.test/"},
                                                {"bounds", Json::array({0, 0, 1, 1})},
                                                {"controlEpoch", 9007199254740992ULL}}))
                    .find("Computer control epoch must be a safe integer") != std::string::npos,
            true);
  pause();
  // 1 is the current epoch after the pause, so it is not stale, and the refusal gives the pause as
  // the reason.
  EXPECT_EQ(open("p", "https://x.test/", {{"controlEpoch", 1}}), computer::control::kPaused);
  EXPECT_EQ(open("p", "https://x.test/"), "null") << "the user's own open needs no epoch";
  // Without an epoch a navigation counts as the user's own and goes through even while control is
  // paused.
  EXPECT_EQ(outcome(call("browser_panel_navigate", {{"url", "https://y.test/"}})), "null");
  EXPECT_EQ(panel("p")->url(), "https://y.test/");
}

TEST_F(BrowserPanel, APauseBetweenTheTicketAndTheCreationCancelsTheOpen) {
  // The open is held at its registry step, then the main thread is held while
  // Computer Use pauses.
  std::promise<void> release_state, state_held, release_main, main_held;
  // This thread takes the panel state's lock and stays inside it, so the open stops when it
  // reaches the registry.
  std::thread holder([&] {
    state_->with([&](bp::BrowserPanelState::Record&) {
      state_held.set_value();
      release_state.get_future().wait();
    });
  });
  state_held.get_future().wait();
  // invoke returns without waiting for an answer. Epoch 0 is current at this point, so the open
  // gets its ticket.
  auto pending = main_->invoke(
      "browser_panel_open",
      {{"id", "p"}, {"url", "https://x.test/"}, {"bounds", Json::array({0, 0, 5, 5})}, {"controlEpoch", 0}});
  // Occupies the main thread. The view is created there, so the open cannot get past its registry
  // step until release_main is set.
  app().post_to_main([&] {
    main_held.set_value();
    release_main.get_future().wait();
  });
  main_held.get_future().wait();
  // The state is released first, with the main thread still held, so the open can register the
  // panel but not create it.
  release_state.set_value();
  holder.join();
  // A set active label shows that the registry step is done. Pausing before this point would test
  // an earlier check and not the one made at creation.
  ASSERT_TRUE(waits::until(
      [&] { return state_->with([](bp::BrowserPanelState::Record& r) { return r.active_label.has_value(); }); }));
  pause();
  // Creation now runs with a ticket from epoch 0 while the epoch is 1. It has to be refused, and
  // no panel may be left behind.
  release_main.set_value();
  const auto answer = pending.wait();
  ASSERT_TRUE(answer);
  EXPECT_EQ(outcome(*answer), "The browser action was cancelled");
  EXPECT_FALSE(panel("p"));
}

TEST_F(BrowserPanel, ATicketedPanelRefusesNavigationOnceControlMovesUntilItsFirstPageLoaded) {
  // Two panels opened with a ticket and one without. The pause below must affect only the ticketed
  // one whose first page has not loaded.
  ASSERT_EQ(open("agent", "https://a.test/", {{"controlEpoch", 0}}), "null");
  ASSERT_EQ(open("agent2", "https://b.test/", {{"controlEpoch", 0}}), "null");
  ASSERT_EQ(open("user", "https://c.test/"), "null");
  auto agent = engine("agent");
  auto loaded = engine("agent2");
  auto user = engine("user");
  EXPECT_TRUE(agent.navigation("https://a.test/next"));
  loaded.load(false, "https://b.test/");
  loaded.load(true, "https://b.test/");  // the first page loaded at its own address: the ticket goes
  pause();
  // The first panel had no finished load, so it still holds its ticket from epoch 0 and refuses.
  // The second has given its ticket up, and the third never had one.
  EXPECT_FALSE(agent.navigation("https://a.test/next"));
  EXPECT_TRUE(loaded.navigation("https://b.test/next"));
  EXPECT_TRUE(user.navigation("https://c.test/next"));

  test_support::FakePage agent_page(panel("agent"));
  auto other = test_support::FakePage::open(app(), "ov-browser-pane", "https://x.test/");
  ASSERT_TRUE(waits::until([&] {
    const auto scripts = agent_page.scripts();
    const auto own = agent_page.private_scripts();
    // The new epoch, then whether control is paused. It has to reach the page's own world and the
    // private one.
    const std::string pushed = "window.__OV_AGENT__?.controlState(1, true)";
    return std::find(scripts.begin(), scripts.end(), pushed) != scripts.end() &&
           std::find(own.begin(), own.end(), pushed) != own.end();
  })) << "both copies of the driver hear of it";
  const auto main_scripts = main_->scripts();
  EXPECT_TRUE(std::none_of(main_scripts.begin(), main_scripts.end(),
                           [](const std::string& s) { return s.find("controlState") != std::string::npos; }));
  // Waits until all pushes are done. Checking for the absence of scripts any earlier could pass
  // just because one was still on its way.
  ASSERT_TRUE(computer::control::testing::settle());
  EXPECT_TRUE(other.scripts().empty()) << "a label shorter than the prefix never matches";
}

TEST_F(BrowserPanel, AnInlineResultComesBackOnThePrivateChannelAndThePagesTitleStaysItsOwn) {
  ASSERT_EQ(open("p", "https://a.test/"), "null");
  auto signals = engine("p");
  signals.title("Page");
  test_support::FakePage page(panel("p"));
  auto pending = main_->invoke("browser_panel_eval_result", {{"expression", "document.title"}});
  const auto id = evaluation_in("p");
  ASSERT_FALSE(id.empty());
  // Evaluation scripts go to the private world alone, where the page cannot see or change them.
  EXPECT_TRUE(page.scripts().empty()) << "nothing of the core's runs in the page's own world";
  signals.private_message(marker({{"id", id}, {"ok", true}, {"result", {{"a", Json::array({1, "\u2192"})}}}}));
  const auto answer = pending.wait();
  ASSERT_TRUE(answer);
  // Two layers of JSON: the command returns the result as JSON text in a string, and outcome()
  // dumps that string once more.
  EXPECT_EQ(outcome(*answer), Json(Json({{"a", Json::array({1, "\u2192"})}}).dump()).dump());
  // An answered evaluation is removed from the registry, so a later record with its id finds
  // nothing.
  EXPECT_TRUE(state_->with([](bp::BrowserPanelState::Record& r) { return r.evaluations.empty(); }));

  // A failure record without an error, and a late result for the same id.
  auto failing = main_->invoke("browser_panel_eval_result", {{"expression", "x()"}});
  const auto second = evaluation_in("p", 2);
  // A failure record without an error text gets the fixed message. The title in it is ignored.
  signals.private_message(marker({{"id", second}, {"ok", false}, {"title", "Q"}}));
  EXPECT_EQ(outcome(*failing.wait()), "eval failed");
  // A record for an evaluation that has already ended must not answer the call a second time.
  signals.private_message(marker({{"id", second}, {"ok", true}, {"result", 1}}));
  EXPECT_EQ(failing.answers(), 1);
  EXPECT_TRUE(page.scripts().empty()) << "the page's title is never written";
  EXPECT_EQ(outcome(call("browser_panel_title")), "\"Page\"");
}

// The page writes its title at will, even a marker naming a pending
// evaluation's id: that must not answer the evaluation, whole or a chunk at a
// time.
TEST_F(BrowserPanel, AResultMarkerThePageWritesIntoItsTitleAnswersNothing) {
  ASSERT_EQ(open("p", "https://a.test/"), "null");
  auto signals = engine("p");
  test_support::FakePage page(panel("p"));
  // The chunk form of the forged record. Its base64 text fits into one chunk, so if it were
  // accepted it would complete the evaluation at once.
  const auto forged = Json({{"ok", true}, {"result", "forged"}}).dump();
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> page;
  };
  const Case cases[] = {
      {"an inline result",
       [&](const std::string& id) {
         signals.title(marker({{"id", id}, {"ok", true}, {"result", "forged"}}));
       }},
      {"a header and its one chunk",
       [&](const std::string& id) {
         signals.title(marker({{"id", id}, {"chunks", 1}, {"chunk_size", 700}}));
         signals.title(marker({{"id", id}, {"chunk_seq", 0}, {"chunk_b64", support::crypto::base64_encode(forged)}}));
       }},
  };
  std::size_t count = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pending = main_->invoke("browser_panel_eval_result", {{"expression", "1 + 1"}});
    // Earlier evaluation scripts stay in the page's record, so the count grows with each case to
    // reach the newest id.
    const auto id = evaluation_in("p", ++count);
    // An accepted chunk header would hand the page a script asking for a chunk, so an unchanged
    // number of scripts shows that the header was ignored.
    const auto pulls = page.private_scripts().size();
    c.page(id);
    EXPECT_EQ(page.private_scripts().size(), pulls) << "no chunk is pulled for a header in the title";
    // The page's own bridge answers next, on the channel only the core's scripts reach.
    signals.private_message(marker({{"id", id}, {"ok", true}, {"result", 2}}));
    const auto answer = pending.wait();
    ASSERT_TRUE(answer);
    // The answer is the 2 from the channel and not the forged text, so the evaluation was still
    // waiting after the titles.
    EXPECT_EQ(outcome(*answer), "\"2\"");
  }
  EXPECT_TRUE(seen(bp::kTitleEvent).empty()) << "a marker is never a title";
}

TEST_F(BrowserPanel, AChunkedResultIsPulledChunkByChunk) {
  ASSERT_EQ(open("p", "https://a.test/"), "null");
  auto signals = engine("p");
  test_support::FakePage page(panel("p"));
  auto pending = main_->invoke("browser_panel_eval_result", {{"expression", "big()"}});
  const auto id = evaluation_in("p");
  // The record is 873 bytes: 65 of JSON around and including the 34-character id, and 808 for the
  // string, whose last two characters take 3 and 4 bytes. Base64 makes that 1164 characters, split
  // into chunks of 700 and 464.
  const auto record = Json({{"ok", true}, {"result", std::string(801, 'z') + "\u6f22\U0001F600"}, {"id", id}}).dump();
  const auto b64 = support::crypto::base64_encode(record);
  const auto size = b64.size();
  signals.private_message(marker({{"id", id}, {"chunks", 2}, {"chunk_size", 700}}));
  // The header alone brings no data. It makes the panel ask for chunk 0, and the rest follows one
  // request at a time.
  EXPECT_EQ(page.private_scripts().back(), "window.__OV_CHUNK__(0);");
  signals.private_message(marker({{"id", id}, {"chunk_seq", 5}, {"chunk_b64", "AAAA"}}));          // out of range
  signals.private_message(marker({{"id", "ov-other"}, {"chunk_seq", 0}, {"chunk_b64", "AAAA"}}));  // no such evaluation
  // Chunk 1 arrives before chunk 0. It is kept, and chunk 0 is asked for again because it is still
  // missing.
  signals.private_message(marker({{"id", id}, {"chunk_seq", 1}, {"chunk_b64", b64.substr(700)}}));
  EXPECT_EQ(page.private_scripts().back(), "window.__OV_CHUNK__(0);") << "the lowest missing chunk is asked for";
  // The first copy of a chunk counts. If this one replaced it, the joined text would no longer
  // decode to the record.
  signals.private_message(marker({{"id", id}, {"chunk_seq", 1}, {"chunk_b64", "AAAA"}}));  // repeated: ignored
  // The last missing chunk completes the set, so the record is joined, decoded and answered.
  signals.private_message(marker({{"id", id}, {"chunk_seq", 0}, {"chunk_b64", b64.substr(0, 700)}}));
  const auto answer = pending.wait();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value.get<std::string>(), Json(std::string(801, 'z') + "\u6f22\U0001F600").dump());
  EXPECT_GT(size, 700u);
}

TEST_F(BrowserPanel, TransferFailuresEndTheEvaluationWithTheirText) {
  ASSERT_EQ(open("p", "https://a.test/"), "null");
  auto signals = engine("p");
  struct Case {
    std::function<void(const std::string& id)> page;
    std::string starts;
  };
  // In order: too many chunks announced, none announced, too much data, a payload that is another
  // header, and text that is not base64. The first two end on the header, before any chunk is
  // sent.
  const std::vector<Case> cases = {
      {[&](const std::string& id) {
         signals.private_message(marker({{"id", id}, {"chunks", 32'769}}));
       },
       "chunked result too large"},
      {[&](const std::string& id) {
         signals.private_message(marker({{"id", id}, {"chunks", 0}}));
       },
       "parse marker: "},
      {[&](const std::string& id) {
         const std::string half(std::size_t{13} << 20, 'A');  // two of them join past 24 MiB
         signals.private_message(marker({{"id", id}, {"chunks", 2}}));
         signals.private_message(marker({{"id", id}, {"chunk_seq", 0}, {"chunk_b64", half}}));
         signals.private_message(marker({{"id", id}, {"chunk_seq", 1}, {"chunk_b64", half}}));
       },
       "chunked result too large"},
      {[&](const std::string& id) {
         signals.private_message(marker({{"id", id}, {"chunks", 1}}));
         // The decoded payload has to be a result. A header inside a chunk ends the evaluation and
         // does not start a second transfer.
         const auto header = support::crypto::base64_encode(Json({{"id", id}, {"chunks", 1}}).dump());
         signals.private_message(marker({{"id", id}, {"chunk_seq", 0}, {"chunk_b64", header}}));
       },
       "chunked payload was not a result"},
      {[&](const std::string& id) {
         signals.private_message(marker({{"id", id}, {"chunks", 1}}));
         signals.private_message(marker({{"id", id}, {"chunk_seq", 0}, {"chunk_b64", "%%%"}}));
       },
       "decode chunked result: "},
  };
  std::size_t count = 0;
  for (const auto& c : cases) {
    auto pending = main_->invoke("browser_panel_eval_result", {{"expression", "1"}});
    const auto id = evaluation_in("p", ++count);
    c.page(id);
    const auto answer = pending.wait();
    ASSERT_TRUE(answer);
    // Only the start is compared, since the parse and decode messages go on with details of the
    // particular error.
    EXPECT_TRUE(outcome(*answer).starts_with(c.starts)) << outcome(*answer);
  }
  // A panel closed while chunks are pulled.
  auto pending = main_->invoke("browser_panel_eval_result", {{"expression", "1"}});
  const auto id = evaluation_in("p", ++count);
  // Keeps the view from before the close, because panel("p") finds nothing afterwards and the
  // signal still has to come from it.
  auto view = panel("p");
  ASSERT_EQ(outcome(call("browser_panel_close")), "null");
  // The evaluation outlives the close itself. It ends here, when the header calls for a chunk and
  // there is no panel left to ask.
  test_support::PanelSignals(fake_.shared(), view).private_message(marker({{"id", id}, {"chunks", 2}}));
  EXPECT_EQ(outcome(*pending.wait()), "browser panel closed during transfer");
}

TEST_F(BrowserPanel, AnEvaluationEndsAfterThirtySecondsOnTheClock) {
  ASSERT_EQ(open("p", "https://a.test/"), "null");
  auto pending = main_->invoke("browser_panel_eval_result", {{"expression", "new Promise(() => {})"}});
  // Waits until the evaluation has reached the page before moving the clock, so that the 29
  // seconds are counted within it.
  ASSERT_FALSE(evaluation_in("p").empty());
  clock_->advance(29s);
  // A short wait in real time, so that an answer given too early would show up.
  EXPECT_FALSE(pending.wait(100ms)) << "still waiting before the deadline";
  // 29 and 1 make the full 30 seconds, and the evaluation ends exactly at the limit.
  clock_->advance(1s);
  const auto answer = pending.wait();
  ASSERT_TRUE(answer);
  EXPECT_EQ(outcome(*answer), "eval timed out (no result marker from the page)");
  EXPECT_TRUE(state_->with([](bp::BrowserPanelState::Record& r) { return r.evaluations.empty(); }));
}

TEST_F(BrowserPanel, ControlledEvaluationsNeedAnOperationAndStopWhenComputerUsePauses) {
  ASSERT_EQ(open("p", "https://a.test/"), "null");
  // An operation id must have 1 to 200 characters. Empty and 201 are refused here, a missing one
  // just after, and 200 is accepted below.
  for (const auto& bad : {std::string(), std::string(201, 'o')}) {
    EXPECT_EQ(
        outcome(call("browser_panel_eval_result", {{"expression", "1"}, {"controlEpoch", 0}, {"operationId", bad}})),
        "Browser input requires an operation identity");
  }
  EXPECT_EQ(outcome(call("browser_panel_eval_result", {{"expression", "1"}, {"controlEpoch", 0}})),
            "Browser input requires an operation identity");
  auto signals = engine("p");
  auto pending = main_->invoke(
      "browser_panel_eval_result",
      {{"expression", "window.__OV_AGENT__.click(3)"}, {"controlEpoch", 0}, {"operationId", std::string(200, 'o')}});
  const auto id = evaluation_in("p");
  test_support::FakePage page(panel("p"));
  // The expression becomes the body of a function passed to controlled() along with the epoch and
  // operation id, so the driver in the page can check them before it acts.
  EXPECT_NE(page.private_scripts().back().find("window.__OV_AGENT__.controlled(0, \"" + std::string(200, 'o') +
                                               "\", async () => (window.__OV_AGENT__.click(3)))"),
            std::string::npos);
  // The pause falls after the script was handed over and before its reply, so the ticket must be
  // checked again when the reply arrives.
  pause();
  signals.private_message(marker({{"id", id}, {"ok", true}, {"result", 1}}));
  const auto answer = pending.wait();
  ASSERT_TRUE(answer);
  EXPECT_EQ(outcome(*answer), computer::control::kPaused) << "the refused ticket wins over the reply";
}

TEST_F(BrowserPanel, CaptureRunsTheToolOnTheMainWindowsRectangle) {
  test_support::ScratchDir dir;
  const auto tool = dir.path() / "capture-tool";
  const auto args = dir.path() / "args";
  std::ofstream(tool) << "#!/bin/sh\necho \"$@\" > '" << args.string() << "'\n"
                      << "test -d \"$(dirname \"$5\")\" && printf 'PNG!' > \"$5\"\n"
                      << "stat -c %a \"$(dirname \"$5\")\" >> '" << args.string() << "'\n";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  test_support::ScopedEnv setting("ORVELLA_REGION_CAPTURE", tool.string());
  // The region is relative to the window: 200 + 10 and 100 + 20 give 210,120 on the screen, and
  // the size stays as it is. A whole number such as 160.0 is printed without a fraction, while
  // 463.5 keeps its own.
  main_->window()->set_geometry({200, 100, 800, 600});
  const auto answer =
      call("browser_panel_capture", {{"region", {{"x", 10}, {"y", 20}, {"width", 160.0}, {"height", 463.5}}},
                                     {"context", {{"id", "p"}, {"url", "https://a.test/"}}}});
  ASSERT_TRUE(answer.ok) << answer.error_text();
  EXPECT_EQ(answer.value, "data:image/png;base64,UE5HIQ==");
  std::ifstream seen_args(args);
  std::string line, mode;
  std::getline(seen_args, line);
  std::getline(seen_args, mode);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(-x -o -R 210,120,160,463\.5 /\S+/ov-browser-capture-[0-9]+\.png)")))
      << line;
  EXPECT_EQ(mode, "700");
  // The output path follows the last space in the recorded line, and its parent is the folder made
  // for this capture.
  const auto folder = std::filesystem::path(line.substr(line.rfind(' ') + 1)).parent_path();
  EXPECT_FALSE(std::filesystem::exists(folder)) << "the private folder is removed";

  // Writing over the file keeps its permission bits, so the tool stays executable.
  std::ofstream(tool) << "#!/bin/sh\nexit 3\n";
  EXPECT_EQ(outcome(call("browser_panel_capture", {{"region", Json::array({0, 0, 5, 5})}})),
            "screencapture exited with exit status: 3");
  // The tool reports success but leaves an empty file, so the exit status alone does not decide
  // the outcome.
  std::ofstream(tool) << "#!/bin/sh\n: > \"$5\"\n";
  EXPECT_EQ(outcome(call("browser_panel_capture", {{"region", Json::array({0, 0, 5, 5})}})),
            "capture produced an empty image");

  // The label must be "main" itself; one that merely starts with it is refused.
  auto other = test_support::FakePage::open(app(), "main-2", "orvella://localhost/");
  EXPECT_EQ(outcome(other.call("browser_panel_capture", {{"region", Json::array({0, 0, 5, 5})}})),
            "Browser capture requires its main window");
  main_->follow_link("https://elsewhere.test/");
  EXPECT_EQ(outcome(call("browser_panel_capture", {{"region", Json::array({0, 0, 5, 5})}})),
            "Browser capture requires its main window")
      << "the main window showing another origin";
}

}  // namespace
